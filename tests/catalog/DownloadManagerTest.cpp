/*
 * Drives a download manager from start to final entry without network traffic or real waiting. The
 * fixture supplies the transport, the clock, the main queue and the free space, and a test plays
 * the transport's part: it writes bytes into the file of the running request and then calls that
 * request's progress and completion callbacks. The outcome is read from the manager's entry, the
 * images folder and the log. When a checksum list is given, a second request follows the image,
 * and the image is put in place after the list confirms it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/DownloadManager.h"
#include "catalog/ImageCatalog.h"
#include "common/Digest.h"
#include "support/ManualMainQueue.h"
#include "support/ScriptedDownloadTransport.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using test::readText;
using test::ScriptedDownloadTransport;
using test::TemporaryDirectory;
using test::writeText;
using Result = DownloadTransport::Result;

class DownloadManagerTest : public ::testing::Test {
protected:
    DownloadManagerTest() {
        DownloadManager::Services services;
        services.transport = transport_;
        // The services read the fixture's members at the time of each call, so a test can change
        // the clock or the free space after the manager has been built.
        services.now = [this] { return now_; };
        services.mainQueue = &queue_;
        services.freeSpace = [this](const std::filesystem::path&) { return freeSpace_; };
        services.log = [this](LogType type, const std::string& message) {
            log_.push_back({type, message});
        };
        services.imageInPlace = [this](const std::string& file) {
            // Calling an empty std::function throws, and most tests set no hook.
            if (imageInPlace_) imageInPlace_(file);
        };
        manager_ = std::make_unique<DownloadManager>(std::move(services));
    }

    std::filesystem::path images() const { return bundles_ / "images"; }
    // The address is made from the file name. The optional last argument is the address of a
    // checksum list; without it the image is accepted unchecked.
    DownloadStartResult start(const std::string& file,
                              const std::optional<std::string>& list = std::nullopt) {
        return manager_->startDownload(file, "https://h/" + file, bundles_.path(), list);
    }
    DownloadEntry entry(const std::string& file) const {
        DownloadEntry none;
        none.file = "<none>";
        return manager_->entryForFile(file).value_or(none);
    }
    // The hidden files left in the images folder.
    std::vector<std::string> hiddenFiles() const {
        std::vector<std::string> names;
        // The images folder must exist by now, because the iterator throws when it does not.
        for (const auto& item : std::filesystem::directory_iterator(images())) {
            const std::string name = item.path().filename().string();
            if (name.starts_with(".")) names.push_back(name);
        }
        return names;
    }
    // Writes `bytes` into the running transfer's file as the transport would.
    void deliver(const std::string& bytes) {
        // A request that is kept in memory has a negative descriptor, so this works for image
        // transfers and not for checksum lists. A failed ASSERT leaves this helper but not the
        // test that called it.
        const int descriptor = transport_->last()->request.fileDescriptor;
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::write(descriptor, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Ends the latest request. The digest is computed from the argument and not from the file, so
    // pass the same bytes that were delivered.
    void complete(long status, const std::string& bytes) {
        transport_->last()->completion(
            Result{Result::Kind::completed, {}, status, common::sha256Hex(bytes), {}});
    }
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        for (const auto& [type, message] : log_) {
            if (type == LogType::error) lines.push_back(message);
        }
        return lines;
    }

    // Shared with the manager, which lets a test reach the requests the manager makes.
    std::shared_ptr<ScriptedDownloadTransport> transport_ =
        std::make_shared<ScriptedDownloadTransport>();
    // Stands still until a test moves it, which makes the measured rates exact.
    std::chrono::steady_clock::time_point now_{};
    // 2 to the power of 40 bytes, enough that the space check stays out of the way until a test
    // lowers it.
    std::optional<std::int64_t> freeSpace_ = std::int64_t{1} << 40;
    // Delayed work runs when a test calls advance(). This time is separate from now_, so moving
    // one does not move the other.
    test::ManualMainQueue queue_;
    std::vector<std::pair<LogType, std::string>> log_;
    std::function<void(const std::string&)> imageInPlace_;
    TemporaryDirectory bundles_;
    // Declared last and so destroyed first, while the clock, queue, log and folder that its
    // services use still exist.
    std::unique_ptr<DownloadManager> manager_;
};

TEST_F(DownloadManagerTest, RateAndProgressFollowTheCounters) {
    ASSERT_EQ(start("a.iso"), (DownloadStartResult{true, "Download started for 'a.iso'"}));
    const auto progress = transport_->last()->progress;
    now_ += 400ms;
    EXPECT_TRUE(progress(100'000, 3'000'000));
    // 400 ms is too short a span for a rate, so the speed stays 0 while the byte count is already
    // updated.
    EXPECT_EQ(entry("a.iso").speedBytesPerSec, 0);
    EXPECT_EQ(entry("a.iso").bytesDownloaded, 100'000);
    now_ += 200ms;
    EXPECT_TRUE(progress(600'000, 3'000'000));
    // 600,000 bytes over the 0.6 s since the start give 1,000,000 bytes per second, and 600,000 of
    // 3,000,000 bytes give a progress of 0.2.
    EXPECT_DOUBLE_EQ(entry("a.iso").speedBytesPerSec, 1'000'000);
    EXPECT_DOUBLE_EQ(entry("a.iso").progress, 0.2);
    now_ += 600ms;
    EXPECT_TRUE(progress(1'800'000, 3'000'000));
    // The latest span alone is 1,200,000 bytes in 0.6 s, or 2,000,000 per second. The reported
    // speed is smoothed: 0.6 x 1,000,000 + 0.4 x 2,000,000 = 1,400,000.
    EXPECT_DOUBLE_EQ(entry("a.iso").speedBytesPerSec, 1'400'000);
    EXPECT_EQ(entry("a.iso").totalBytes, 3'000'000);
    // A total of 0 means the size is unknown; progress then reads 0 instead of dividing by it.
    EXPECT_TRUE(progress(1'900'000, 0));
    EXPECT_EQ(entry("a.iso").totalBytes, 0);
    EXPECT_EQ(entry("a.iso").progress, 0);
    // More bytes than announced are capped at a progress of 1. The status stays at downloading,
    // because it is the completion that ends a transfer.
    EXPECT_TRUE(progress(4'000'000, 3'000'000));
    EXPECT_EQ(entry("a.iso").progress, 1);
    EXPECT_EQ(entry("a.iso").status, DownloadStatus::downloading);
}

TEST_F(DownloadManagerTest, ACompletedTransferReplacesTheImageAndIsLogged) {
    start("a.iso");
    const std::string bytes = "image bytes";
    deliver(bytes);
    transport_->last()->progress(static_cast<std::int64_t>(bytes.size()), 0);
    // Made after the start, since a file already there would have been answered as downloaded. The
    // finished transfer replaces it.
    writeText(images() / "a.iso", "appeared after the start");
    complete(200, bytes);
    EXPECT_EQ(readText(images() / "a.iso"), bytes);
    const DownloadEntry done = entry("a.iso");
    EXPECT_EQ(done.status, DownloadStatus::done);
    EXPECT_EQ(done.progress, 1);
    EXPECT_EQ(done.bytesDownloaded, 11);
    // The transport reported no total, so the finished entry takes the 11 bytes received as its
    // total.
    EXPECT_EQ(done.totalBytes, 11);
    EXPECT_TRUE(hiddenFiles().empty());
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0].second, "Image downloaded: a.iso");
    EXPECT_EQ(log_[1].second, "SHA-256 of a.iso: " + common::sha256Hex(bytes));
    // A finished entry stays visible for a minute and is then removed.
    queue_.advance(60s);
    EXPECT_FALSE(manager_->entryForFile("a.iso"));
}

TEST_F(DownloadManagerTest, StartsAreRefusedOrAnsweredByWhatIsThere) {
    // A name that leads out of the images folder is refused before any request is made.
    EXPECT_EQ(manager_->startDownload("../x.iso", "https://h/x", bundles_.path()),
              (DownloadStartResult{false, "Invalid file name '../x.iso'"}));
    EXPECT_EQ(transport_->count(), 0u);

    start("a.iso");
    EXPECT_EQ(start("a.iso"),
              (DownloadStartResult{false, "Download already in progress for 'a.iso'"}));
    EXPECT_EQ(transport_->count(), 1u);

    writeText(images() / "there.iso", "12345");
    writeText(images() / "empty.iso", "");
    EXPECT_EQ(start("there.iso"), (DownloadStartResult{true, "'there.iso' is already downloaded"}));
    // Being there is what counts: an empty file is also taken as downloaded, with a total of 0.
    EXPECT_EQ(start("empty.iso"), (DownloadStartResult{true, "'empty.iso' is already downloaded"}));
    EXPECT_EQ(entry("there.iso").status, DownloadStatus::done);
    EXPECT_EQ(entry("there.iso").progress, 1);
    EXPECT_EQ(entry("there.iso").bytesDownloaded, 5);
    EXPECT_EQ(entry("there.iso").totalBytes, 5);
    EXPECT_EQ(entry("empty.iso").totalBytes, 0);
    EXPECT_EQ(manager_->statusForFile("there.iso"), "done");

    // The entry exists but is already done, so there is nothing to cancel and the image must stay.
    EXPECT_EQ(manager_->cancelDownload("there.iso"),
              (DownloadStartResult{false, "No active download found for 'there.iso'"}));
    EXPECT_EQ(readText(images() / "there.iso"), "12345");
    // The minute ends the entry of the finished file but not that of the running transfer.
    queue_.advance(60s);
    EXPECT_FALSE(manager_->entryForFile("there.iso"));
    EXPECT_EQ(manager_->statusForFile("a.iso"), "downloading");
    EXPECT_TRUE(log_.empty());
}

TEST_F(DownloadManagerTest, CancelRemovesOnlyTheTransfersOwnFile) {
    start("a.iso");
    deliver("partial");
    ASSERT_EQ(hiddenFiles().size(), 1u);
    EXPECT_EQ(manager_->cancelDownload("a.iso"),
              (DownloadStartResult{true, "Download cancelled for 'a.iso'"}));
    EXPECT_TRUE(transport_->last()->cancelled);
    EXPECT_EQ(entry("a.iso").status, DownloadStatus::cancelled);
    EXPECT_TRUE(hiddenFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(images() / "a.iso"));
    // The transfer's own end changes nothing more.
    EXPECT_FALSE(transport_->last()->progress(10, 100));
    transport_->last()->completion(Result{Result::Kind::cancelled, {}, 0, {}, {}});
    EXPECT_EQ(entry("a.iso").status, DownloadStatus::cancelled);
    EXPECT_TRUE(log_.empty());

    // Within the minute a new start begins anew.
    EXPECT_EQ(start("a.iso").message, "Download started for 'a.iso'");
    EXPECT_EQ(entry("a.iso").status, DownloadStatus::downloading);
    EXPECT_EQ(transport_->count(), 2u);
}

TEST_F(DownloadManagerTest, ACancelEitherPreventsTheImageOrFindsTheTransferOver) {
    // At the earliest moment the image is in place, a cancel finds nothing to stop.
    const std::string bytes = "image bytes";
    std::optional<DownloadStartResult> lateCancel;
    // The hook runs inside the completion, so this cancel re-enters the manager. The transfer must
    // already count as over at that point, or the cancel would report success for an image that is
    // in place.
    imageInPlace_ = [&](const std::string& file) { lateCancel = manager_->cancelDownload(file); };
    start("a.iso");
    deliver(bytes);
    complete(200, bytes);
    ASSERT_TRUE(lateCancel);
    EXPECT_EQ(*lateCancel, (DownloadStartResult{false, "No active download found for 'a.iso'"}));
    EXPECT_EQ(entry("a.iso").status, DownloadStatus::done);
    EXPECT_EQ(readText(images() / "a.iso"), bytes);
    EXPECT_FALSE(transport_->last()->cancelled);

    // While the image waits for its checksum list, a cancel still wins: nothing is put in place.
    imageInPlace_ = nullptr;
    start("b.iso", "https://h/SUMS");
    deliver(bytes);
    complete(200, bytes);
    EXPECT_EQ(manager_->cancelDownload("b.iso").message, "Download cancelled for 'b.iso'");
    // The list arrives after the cancel and even holds the right digest, yet it must not bring the
    // download back.
    transport_->last()->completion(
        Result{Result::Kind::completed, {}, 200, {}, common::sha256Hex(bytes) + "  b.iso\n"});
    EXPECT_EQ(entry("b.iso").status, DownloadStatus::cancelled);
    EXPECT_FALSE(std::filesystem::exists(images() / "b.iso"));
    EXPECT_TRUE(hiddenFiles().empty());
    EXPECT_EQ(log_.size(), 2u);  // only a.iso's two lines
}

TEST_F(DownloadManagerTest, StartsAfterShutdownAreRefused) {
    start("a.iso");
    deliver("partial");
    writeText(images() / "there.iso", "12345");
    manager_->shutdown();
    EXPECT_TRUE(hiddenFiles().empty());
    // One file was running, one is new and one is on disk. The same answer for the three shows
    // that the shutdown check comes before the check for an existing image.
    for (const char* file : {"a.iso", "b.iso", "there.iso"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(start(file), (DownloadStartResult{
                                   false, "Downloads are stopped: the application is quitting"}));
    }
    EXPECT_EQ(transport_->count(), 1u);
    EXPECT_TRUE(hiddenFiles().empty());
    EXPECT_FALSE(manager_->entryForFile("b.iso"));
}

TEST_F(DownloadManagerTest, ANewerTransferKeepsItsEntryWhenTheOldRemovalFires) {
    start("a.iso");
    transport_->last()->completion(Result{Result::Kind::failed, "boom", 0, {}, {}});
    EXPECT_EQ(entry("a.iso").status, DownloadStatus::error);
    // The failure has set a removal for second 60. The restart at second 30 makes a new entry
    // under the same name, and when the old removal fires at second 60 it must leave that entry
    // alone.
    queue_.advance(30s);
    start("a.iso");
    queue_.advance(30s);
    EXPECT_EQ(manager_->statusForFile("a.iso"), "downloading");
    transport_->last()->completion(Result{Result::Kind::failed, "again", 0, {}, {}});
    // The second failure sets a removal of its own, which does take the entry away.
    queue_.advance(60s);
    EXPECT_FALSE(manager_->entryForFile("a.iso"));
}

TEST_F(DownloadManagerTest, LeftoversGoAndAMissingFolderRefusesTheTransfer) {
    std::filesystem::create_directories(images());
    // Partial files are named after their image, so a start can clear the remains of its own file
    // and leave those of another image, whose transfer may be running.
    writeText(images() / ".a.iso.part-abc123", "old");
    writeText(images() / ".b.iso.part-abc123", "other image");
    start("a.iso");
    EXPECT_FALSE(std::filesystem::exists(images() / ".a.iso.part-abc123"));
    EXPECT_TRUE(std::filesystem::exists(images() / ".b.iso.part-abc123"));

    TemporaryDirectory other;
    // A plain file with the folder's name makes it impossible to create anything below it. The
    // caller gets the same text that is logged.
    writeText(other / "images", "a file where the folder belongs");
    const std::string refusal =
        "Cannot download 'c.iso': no file can be made in the images folder (Not a directory).";
    EXPECT_EQ(manager_->startDownload("c.iso", "https://h/c.iso", other.path()),
              (DownloadStartResult{false, refusal}));
    EXPECT_FALSE(manager_->entryForFile("c.iso")) << "a refused download is not followed";
    EXPECT_EQ(errorLines(), std::vector<std::string>{refusal});
}

TEST_F(DownloadManagerTest, TooLittleSpaceStopsTheTransfer) {
    // 1 MiB free against the 3 MiB announced below. The size is first known when progress is
    // reported, so the start itself succeeds.
    freeSpace_ = 1024 * 1024;
    start("a.iso");
    deliver("x");
    EXPECT_FALSE(transport_->last()->progress(0, 3 * 1024 * 1024));
    // The transport reports a cancel because progress told it to stop, but the entry must end as
    // an error with the reason found earlier, not as cancelled.
    transport_->last()->completion(Result{Result::Kind::cancelled, {}, 0, {}, {}});
    EXPECT_EQ(entry("a.iso").status, DownloadStatus::error);
    EXPECT_EQ(entry("a.iso").error,
              "Download failed: not enough disk space (3145728 bytes needed, 1048576 bytes free)");
    EXPECT_TRUE(hiddenFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(images() / "a.iso"));
}

TEST_F(DownloadManagerTest, EveryFailureEndsInOneErrorLineAndNoFile) {
    struct Case {
        const char* file;
        Result result;
        std::string message;
    };
    std::filesystem::create_directories(images());
    // Status 206 is refused like 404, although it is a success code, because it stands for a part
    // of the file.
    for (const Case& c : std::vector<Case>{
             {"f.iso", Result{Result::Kind::failed, "Connection refused", 0, {}, {}},
              "Download failed: Connection refused"},
             {"g.iso", Result{Result::Kind::completed, {}, 404, {}, {}},
              "Server returned HTTP 404 \u2014 URL may be outdated"},
             {"h.iso", Result{Result::Kind::completed, {}, 206, {}, {}},
              "Server returned HTTP 206 \u2014 URL may be outdated"},
             {"d.iso", Result{Result::Kind::completed, {}, 200, {}, {}},
              "Failed to save file: Is a directory"},
         }) {
        SCOPED_TRACE(c.file);
        // Each case must add exactly one error line, so the lines of the case before are dropped.
        log_.clear();
        start(c.file);
        deliver("bytes");
        // The folder appears once the transfer is running, so the start goes through and it is the
        // final step of putting the image in place that fails.
        if (std::string(c.file) == "d.iso") std::filesystem::create_directory(images() / "d.iso");
        transport_->last()->completion(c.result);
        EXPECT_EQ(entry(c.file).status, DownloadStatus::error);
        EXPECT_EQ(entry(c.file).error, c.message);
        EXPECT_EQ(errorLines(), std::vector<std::string>{c.message});
        EXPECT_TRUE(hiddenFiles().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(images() / "f.iso"));
    EXPECT_TRUE(std::filesystem::is_directory(images() / "d.iso"));
}

TEST_F(DownloadManagerTest, ImagesWithAChecksumListMustMatchIt) {
    const std::string bytes = "the image";
    const std::string digest = common::sha256Hex(bytes);
    struct Case {
        const char* file;
        std::string list;
        std::optional<std::string> message;  // none: accepted
    };
    // The rows cover a matching digest, a well-formed digest that differs, and a list that names a
    // different file. A list without a line for the image counts as a failure, even though the
    // digest in it would match.
    for (const Case& c : std::vector<Case>{
             {"ok.iso", digest + "  ok.iso\n", std::nullopt},
             {"bad.iso", std::string(64, '0') + "  bad.iso\n",
              "Checksum mismatch for 'bad.iso' \u2014 the download was discarded"},
             {"none.iso", digest + "  other.iso\n",
              "Cannot verify 'none.iso': no SHA-256 for 'none.iso' in the checksum list"},
         }) {
        SCOPED_TRACE(c.file);
        start(c.file, "https://h/SUMS");
        deliver(bytes);
        complete(200, bytes);
        // The bytes are complete, but the image is not accepted yet: the entry stays at
        // downloading until the list has been read.
        EXPECT_EQ(entry(c.file).status, DownloadStatus::downloading);
        EXPECT_EQ(entry(c.file).progress, 1);
        const auto list = transport_->last();
        EXPECT_EQ(list->request.url, "https://h/SUMS");
        // A negative descriptor means that the list is collected in memory, with a limit of 1 MiB,
        // and not written to a file.
        EXPECT_LT(list->request.fileDescriptor, 0);
        EXPECT_EQ(list->request.maxMemoryBytes, 1024u * 1024u);
        list->completion(Result{Result::Kind::completed, {}, 200, {}, c.list});
        if (c.message) {
            EXPECT_EQ(entry(c.file).error, *c.message);
            EXPECT_FALSE(std::filesystem::exists(images() / c.file));
        } else {
            EXPECT_EQ(entry(c.file).status, DownloadStatus::done);
            EXPECT_EQ(readText(images() / c.file), bytes);
        }
        EXPECT_TRUE(hiddenFiles().empty());
    }
    start("gone.iso", "https://h/SUMS");
    complete(200, "");
    // A list that cannot be fetched also fails the download, so an image is not accepted
    // unverified when a list was asked for.
    transport_->last()->completion(
        Result{Result::Kind::failed, "Could not resolve host", 0, {}, {}});
    EXPECT_EQ(entry("gone.iso").error, "Cannot verify 'gone.iso': Could not resolve host");
}

TEST_F(DownloadManagerTest, CatalogStartsCheckTheirAddresses) {
    EXPECT_EQ(manager_->startLinuxDownload("nope", bundles_.path()).message,
              "Unknown Linux distro alias 'nope'. Use 'zelk download list' to see valid "
              "aliases.");
    EXPECT_EQ(manager_->startMacOSDownload("nope", bundles_.path()).message,
              "Unknown macOS version alias 'nope'. Use 'zelk download list' to see valid "
              "aliases.");
    // This alias is known, unlike the one above, but the download is still refused.
    EXPECT_EQ(
        manager_->startMacOSDownload("latest", bundles_.path()),
        (DownloadStartResult{false, "macOS IPSW downloads are not offered on this computer"}));
    // The manager looks up custom aliases in the catalog file of the folder passed to the start.
    // The first entry has a file address, which is refused; the second has a plain http address,
    // which is accepted.
    writeText(
        bundles_ / "custom_catalog.json",
        R"([{"id":"ABCDEF12-0000-4000-8000-000000000001","name":"F","url":"file:///etc/passwd",
                   "osType":"Linux","fileName":"f.iso"},
                  {"id":"12345678-0000-4000-8000-000000000001","name":"M","url":"http://h/m.ipsw",
                   "osType":"macOS","fileName":"m.ipsw"}])");
    EXPECT_EQ(manager_->startLinuxDownload("custom-abcdef12", bundles_.path()),
              (DownloadStartResult{false, "Invalid download URL for 'custom-abcdef12'"}));
    EXPECT_EQ(manager_->startMacOSDownload("custom-12345678", bundles_.path()).message,
              "Download started for 'm.ipsw'");
    EXPECT_EQ(transport_->last()->request.url, "http://h/m.ipsw");
    // Built-in rows fetch this build's address with the published checksum list.
    EXPECT_EQ(manager_->startLinuxDownload("debian", bundles_.path()).success, true);
    // The row is picked by position, so this index must follow if rows are added or moved ahead of
    // Debian in the built-in list.
    EXPECT_EQ(transport_->last()->request.url, *LinuxISOEntry::builtInCatalog()[8].downloadURL);
}

}  // namespace
}  // namespace brennix
