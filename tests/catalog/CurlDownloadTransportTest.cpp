/*
 * Runs the download manager over the libcurl transport against a local test server and checks what
 * a user would see: the entry's state, the file in the images folder and the log. A test makes a
 * manager, starts a download, polls the entry until it leaves the downloading state, and then
 * looks at the folder. Failed and cancelled transfers must leave neither the image nor a partial
 * file behind. Log lines are collected under a mutex, since they may come from another thread than
 * the one reading them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalog/CurlDownloadTransport.h"
#include "catalog/DownloadManager.h"
#include "common/Digest.h"
#include "support/DownloadTestServer.h"
#include "support/FileSizeLimit.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using test::DownloadTestServer;
using test::readText;
using test::TemporaryDirectory;

// A real manager over libcurl against the test server; its log lines are recorded.
class CurlDownloadTest : public ::testing::Test {
protected:
    // May be called again within a test: the new manager is built first, and the assignment then
    // destroys the one before it. The recorded log lines stay.
    void makeManager(CurlDownloadTransport::Options options = {},
                     std::optional<std::int64_t> freeSpace = std::nullopt) {
        DownloadManager::Services services;
        services.transport = std::make_shared<CurlDownloadTransport>(std::move(options));
        services.mainQueue = &queue_;
        if (freeSpace) {
            services.freeSpace = [freeSpace](const std::filesystem::path&) { return freeSpace; };
        }
        // Holds `this`, so the manager must not outlive the fixture.
        services.log = [this](LogType type, const std::string& message) {
            const std::lock_guard guard(logMutex_);
            log_.push_back({type, message});
        };
        manager_ = std::make_unique<DownloadManager>(std::move(services));
    }

    std::filesystem::path images() const { return bundles_ / "images"; }
    DownloadStartResult start(const DownloadTestServer& server, const std::string& path,
                              const std::string& file,
                              const std::optional<std::string>& list = std::nullopt) {
        // The image and its checksum list are both given as paths on the test server and turned
        // into full addresses here; without a list, none is passed on.
        return manager_->startDownload(
            file, server.url(path), bundles_.path(),
            list ? std::optional<std::string>(server.url(*list)) : std::nullopt);
    }
    // The entry once it left "downloading" (or after 30 s, the entry as it is).
    DownloadEntry finished(const std::string& file) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            // An entry that does not exist yet counts as unfinished and is polled again. If there
            // is still none at the deadline, a default entry comes back and the caller's checks
            // fail instead of the test hanging.
            auto entry = manager_->entryForFile(file);
            if ((entry && entry->status != DownloadStatus::downloading) ||
                std::chrono::steady_clock::now() > deadline) {
                return entry.value_or(DownloadEntry{});
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    bool nothingLeft(const std::string& file) const {
        // Needs the images folder to exist, as directory_iterator throws otherwise, so it is
        // called after a download was started.
        for (const auto& item : std::filesystem::directory_iterator(images())) {
            const std::string name = item.path().filename().string();
            // Partial files are named after the image: for "ok.iso" any name that starts with
            // ".ok.iso.part-" counts as a leftover.
            if (name == file || name.starts_with("." + file + ".part-")) return false;
        }
        return true;
    }
    bool logged(LogType type, const std::string& message) {
        const std::lock_guard guard(logMutex_);
        // Type and text must both match in full; a line that merely contains the message does not
        // count.
        for (const auto& [t, m] : log_) {
            if (t == type && m == message) return true;
        }
        return false;
    }

    test::ManualMainQueue queue_;
    TemporaryDirectory bundles_;
    std::mutex logMutex_;
    std::vector<std::pair<LogType, std::string>> log_;
    // Declared last, so it is destroyed first, while the queue, the log and the folder its
    // services use still exist.
    std::unique_ptr<DownloadManager> manager_;
};

TEST_F(CurlDownloadTest, AWholeImageLandsWithItsDigestLogged) {
    DownloadTestServer server;
    makeManager();
    EXPECT_EQ(start(server, "/ok.iso", "ok.iso").message, "Download started for 'ok.iso'");
    const DownloadEntry entry = finished("ok.iso");
    EXPECT_EQ(entry.status, DownloadStatus::done) << entry.error;
    EXPECT_EQ(entry.progress, 1);
    // 3 MiB, or 3145728 bytes; with the length known, the total and the received bytes agree at
    // the end.
    EXPECT_EQ(entry.bytesDownloaded, 3 * 1024 * 1024);
    EXPECT_EQ(entry.totalBytes, 3 * 1024 * 1024);
    EXPECT_TRUE(readText(images() / "ok.iso") == DownloadTestServer::okBytes());
    struct stat status {};
    ASSERT_EQ(::stat((images() / "ok.iso").c_str(), &status), 0);
    // The finished image must be readable by other users, with write access for its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_TRUE(logged(LogType::info, "Image downloaded: ok.iso"));
    EXPECT_TRUE(logged(LogType::info,
                       "SHA-256 of ok.iso: " + common::sha256Hex(DownloadTestServer::okBytes())));
    // Partial files start with a dot, so this finds a leftover of any download in the folder.
    for (const auto& item : std::filesystem::directory_iterator(images())) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
    }
}

TEST_F(CurlDownloadTest, HttpsNeedsATrustedCertificate) {
    DownloadTestServer server(DownloadTestServer::Options{true});
    // The same server is used twice: a transport given its CA file completes the download, and one
    // with default options must refuse the certificate.
    makeManager(CurlDownloadTransport::Options{server.caFile()});
    start(server, "/ok.iso", "ok.iso");
    EXPECT_EQ(finished("ok.iso").status, DownloadStatus::done) << finished("ok.iso").error;

    makeManager();
    start(server, "/ok.iso", "other.iso");
    const DownloadEntry refused = finished("other.iso");
    EXPECT_EQ(refused.status, DownloadStatus::error);
    EXPECT_TRUE(refused.error.starts_with("Download failed: ")) << refused.error;
    // Looks for a single word, because the rest of the text is libcurl's and may differ between
    // its versions and TLS libraries.
    EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
    EXPECT_TRUE(nothingLeft("other.iso"));
}

TEST_F(CurlDownloadTest, ChecksumListsDecideWhetherTheImageIsKept) {
    DownloadTestServer server;
    makeManager();
    struct Case {
        const char* list;
        std::string error;  // empty: kept
    };
    for (const Case& c : std::vector<Case>{
             {"/SHA256SUMS", ""},
             {"/CHECKSUM", ""},
             {"/BAD-SUMS", "Checksum mismatch for 'ok.iso' \u2014 the download was discarded"},
             {"/missing-list", "Cannot verify 'ok.iso': the checksum list answered HTTP 404"},
         }) {
        SCOPED_TRACE(c.list);
        // Clears the image a kept case left behind; otherwise the first discarded case would find
        // it and `nothingLeft` would fail. In the first round there is nothing to remove, which is
        // not an error.
        std::filesystem::remove(images() / "ok.iso");
        start(server, "/ok.iso", "ok.iso", std::string(c.list));
        const DownloadEntry entry = finished("ok.iso");
        if (c.error.empty()) {
            EXPECT_EQ(entry.status, DownloadStatus::done) << entry.error;
            EXPECT_TRUE(readText(images() / "ok.iso") == DownloadTestServer::okBytes());
        } else {
            // A list that does not match and a list that cannot be fetched both cost the image:
            // without a successful check the download is not kept.
            EXPECT_EQ(entry.error, c.error);
            EXPECT_TRUE(nothingLeft("ok.iso"));
        }
    }
}

TEST_F(CurlDownloadTest, UnknownLengthsAndRedirects) {
    DownloadTestServer server;
    makeManager();
    start(server, "/chunked.iso", "chunked.iso");
    // Read right after the start: while the length is unknown, total and progress are both 0, so
    // progress is not computed from a guessed size.
    const auto running = manager_->entryForFile("chunked.iso");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->totalBytes, 0);
    EXPECT_EQ(running->progress, 0);
    const DownloadEntry chunked = finished("chunked.iso");
    EXPECT_EQ(chunked.status, DownloadStatus::done) << chunked.error;
    EXPECT_EQ(chunked.bytesDownloaded, 2 * 1024 * 1024);
    // The total is filled in once the transfer is complete, from 0 to the 2097152 bytes that
    // arrived.
    EXPECT_EQ(chunked.totalBytes, 2 * 1024 * 1024);
    EXPECT_TRUE(readText(images() / "chunked.iso") == DownloadTestServer::chunkedBytes());

    // The redirect is followed, and the image is stored under the name asked for with the content
    // of the redirect's target.
    start(server, "/redirect.iso", "redirect.iso");
    EXPECT_EQ(finished("redirect.iso").status, DownloadStatus::done);
    EXPECT_TRUE(readText(images() / "redirect.iso") == DownloadTestServer::okBytes());
}

TEST_F(CurlDownloadTest, FailedTransfersLeaveNothing) {
    DownloadTestServer server;
    makeManager();
    struct Case {
        const char* path;
        std::string error;
        bool whole;  // false: the error starts with `error`, and curl's own words follow
    };
    // The first two cases end on the HTTP status and have a fixed text. A 206 is refused although
    // it is in the success range, since it announces only a part of the content.
    for (const Case& c : std::vector<Case>{
             {"/missing.iso", "Server returned HTTP 404 \u2014 URL may be outdated", true},
             {"/partial.iso", "Server returned HTTP 206 \u2014 URL may be outdated", true},
             {"/toftp.iso", "Download failed: ", false},
             {"/drop.iso", "Download failed: ", false},
         }) {
        SCOPED_TRACE(c.path);
        // Drops the leading slash, so "/drop.iso" is stored as "drop.iso".
        const std::string file = std::string(c.path).substr(1);
        start(server, c.path, file);
        const DownloadEntry entry = finished(file);
        EXPECT_EQ(entry.status, DownloadStatus::error);
        if (c.whole) {
            EXPECT_EQ(entry.error, c.error);
        } else {
            // The longer size shows that a reason follows the prefix, without fixing libcurl's
            // wording.
            EXPECT_TRUE(entry.error.starts_with(c.error) && entry.error.size() > c.error.size())
                << entry.error;
        }
        EXPECT_TRUE(nothingLeft(file));
        // The log must carry the very text the entry shows.
        EXPECT_TRUE(logged(LogType::error, entry.error));
    }
}

TEST_F(CurlDownloadTest, AnImageLargerThanTheFreeSpaceStopsAtOnce) {
    // Directly, and behind a redirect whose own answer has a small body of its own.
    for (const std::string path : {"/huge.iso", "/tohuge.iso"}) {
        SCOPED_TRACE(path);
        // Each path gets its own server and manager, so the second case does not start from what
        // the first left behind.
        DownloadTestServer server;
        makeManager();  // the real free space of the temporary folder
        const std::string file = path.substr(1);
        start(server, path, file);
        const DownloadEntry entry = finished(file);
        // Only the beginning is compared, because what follows the bracket depends on the
        // machine's free space.
        EXPECT_TRUE(entry.error.starts_with("Download failed: not enough disk space ("))
            << entry.error;
        EXPECT_TRUE(nothingLeft(file));
        server.release();
    }
}

TEST_F(CurlDownloadTest, CancelEndsTheTransferWhileTheServerHoldsTheBody) {
    DownloadTestServer server;
    makeManager();
    start(server, "/slow.iso", "slow.iso");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits until the server holds a body, so that the cancel meets a transfer in progress and not
    // one still connecting.
    while (server.holding() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.holding(), 1);
    // The cancel takes effect before it returns: the status and the folder are checked right after
    // it, without polling.
    EXPECT_EQ(manager_->cancelDownload("slow.iso"),
              (DownloadStartResult{true, "Download cancelled for 'slow.iso'"}));
    EXPECT_EQ(manager_->statusForFile("slow.iso"), "cancelled");
    EXPECT_TRUE(nothingLeft("slow.iso"));
    // The transport lets go of the transfer without waiting for the server.
    manager_->shutdown();
    // Still 1 after the shutdown, which shows that the shutdown returned while the server was
    // holding the response.
    EXPECT_EQ(server.holding(), 1);
    EXPECT_TRUE(nothingLeft("slow.iso"));
    server.release();
}

TEST_F(CurlDownloadTest, AWriteThatFailsPartWayFailsTheTransfer) {
    DownloadTestServer server;
    makeManager();
    DownloadEntry entry;
    {
        // The limit of 1048576 bytes lies below the 3 MiB image, so writing fails after part of it
        // is stored. The block keeps the limit in force until the entry is finished and lifts it
        // before the checks.
        test::FileSizeLimit limit(1024 * 1024);
        start(server, "/ok.iso", "ok.iso");
        entry = finished("ok.iso");
    }
    // The end of the text is the system's own message for EFBIG, so the cause of the failed write
    // reaches the entry.
    EXPECT_EQ(entry.error, "Download failed: File too large");
    EXPECT_TRUE(nothingLeft("ok.iso"));
}

}  // namespace
}  // namespace brennix
