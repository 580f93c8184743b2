/*
 * Tests how the catalog's view model builds its rows from the built-in entries, the custom
 * catalog, the images folder and a table of downloads. The fixture gives the model a scripted
 * table and recording services, so a test prepares entries and files, calls a refresh or an
 * action, and then reads the rows, the recorded calls and the disk. The model learns its folder
 * from startRefreshTimer, which is why the tests that work with files call it first. Imports
 * answer through a callback, and waitFor runs an event loop until that answer is in.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <fstream>
#include <map>

#include "catalog/CustomCatalogStore.h"
#include "catalog/ImageCatalog.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/catalog/model/CatalogRowRules.h"
#include "ui/catalog/model/ImageCatalogViewModel.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, because starting the model does not create the images
// folder. The stream is a temporary that closes at the end of its statement, so the bytes are on
// disk on return, and binary mode keeps sizes exact: "12345" is 5 bytes.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so compare with expected content that is
// not empty.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A download table the test fills, with the calls the model made.
struct ScriptedDownloads {
    // Keyed by file name. The callbacks look in here when they are called, so a change made after
    // the model was built shows at its next refresh.
    std::map<std::string, DownloadEntry> entries;
    // The answer to whatever start is asked next; a test sets it to a failure to play a refusal.
    DownloadStartResult startAnswer{true, ""};
    std::vector<std::string> calls;

    // The callbacks hold a pointer to this object, so it must stay where it is and outlive the
    // model that receives them.
    CatalogDownloads downloads() {
        CatalogDownloads result;
        result.entryForFile = [this](const std::string& file) -> std::optional<DownloadEntry> {
            auto found = entries.find(file);
            if (found == entries.end()) return std::nullopt;
            return found->second;
        };
        // Reads the same table as entryForFile, so the two lookups cannot disagree about a file.
        result.statusForFile = [this](const std::string& file) -> std::optional<std::string> {
            auto found = entries.find(file);
            if (found == entries.end()) return std::nullopt;
            return catalogrows::statusText(found->second.status);
        };
        // Records the request and leaves the entry in the table: a cancelled download keeps its
        // scripted status until the test changes it.
        result.cancel = [this](const std::string& file) {
            calls.push_back("cancel " + file);
            return DownloadStartResult{true, ""};
        };
        result.start = [this](bool macOS, const std::string& alias, const fs::path&) {
            calls.push_back(std::string(macOS ? "macOS " : "linux ") + alias);
            return startAnswer;
        };
        return result;
    }
};

// Byte counts and speed keep their defaults; a test that needs them sets them on the result.
DownloadEntry entry(const std::string& file, DownloadStatus status, double progress = 0) {
    DownloadEntry result;
    result.file = file;
    result.status = status;
    result.progress = progress;
    return result;
}

class ImageCatalogModelTest : public CoreTestEnvironment {
protected:
    // The model's timer and the event loop in waitFor need a Qt application, so it is made before
    // the first test of the suite.
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        model = std::make_unique<ImageCatalogViewModel>(scripted.downloads(), services);
        linux = LinuxISOEntry::builtInCatalog();
        // The status test uses the entries at indexes 0 to 3, so fewer than four would read past
        // the end.
        ASSERT_GE(linux.size(), 4u);
    }

    void TearDown() override {
        // Destroyed here while the table and the services it was given still exist, and before the
        // base environment is taken down.
        model.reset();
        CoreTestEnvironment::TearDown();
    }

    fs::path images() const { return bundles.path() / "images"; }

    // Answers the first row with that file name, which matters when custom entries share one. A
    // miss fails the test but still returns a row, so the remaining checks can run.
    const ImageCatalogRow& linuxRow(const std::string& fileName) {
        for (const auto& row : model->linuxRows()) {
            if (row.fileName == fileName) return row;
        }
        // Static because a reference to it is returned and has to outlast this call.
        static ImageCatalogRow none;
        ADD_FAILURE() << "no row " << fileName;
        return none;
    }

    // A completion taking an outcome that hands its success to `done`.
    static std::function<void(const Outcome&)> succeeded(std::function<void(bool)> done) {
        // The callback is moved into the closure because it may run long after this function has
        // returned.
        return [done = std::move(done)](const Outcome& outcome) { done(outcome.success); };
    }

    // Runs the event loop until `completion` was called; answers its value.
    [[nodiscard]] bool waitFor(const std::function<void(std::function<void(bool)>)>& start) {
        QEventLoop loop;
        std::optional<bool> answer;
        start([&](bool value) {
            answer = value;
            loop.quit();
        });
        // The callback may already have run inside start. Its quit would then have had no effect,
        // as the loop was not running, and exec would wait for the guard's full 20 seconds.
        if (!answer) {
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);  // a guard, not a wait
            loop.exec();
        }
        // A timeout is a failure in its own right, so a test that expects false cannot pass just
        // because no answer came.
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(false);
    }

    TemporaryDirectory bundles;
    RecordingServices services;
    ScriptedDownloads scripted;
    // Declared after the services and the table: members are destroyed in reverse order, so the
    // model cannot outlive what its callbacks point to.
    std::unique_ptr<ImageCatalogViewModel> model;
    std::vector<ImageCatalogEntry> linux;
};

TEST_F(ImageCatalogModelTest, WithoutAFolderTheBuiltInRowsAreIdle) {
    // No folder has been given yet, so these rows come from the built-in lists alone.
    ASSERT_EQ(model->linuxRows().size(), linux.size());
    EXPECT_EQ(model->macOSRows().size(), MacOSIPSWEntry::builtInCatalog().size());
    for (const auto& row : model->linuxRows()) {
        EXPECT_EQ(row.status, "idle");
        EXPECT_EQ(row.progress, 0);
        EXPECT_FALSE(row.fileSize);
        EXPECT_EQ(row.type, "ISO");
        EXPECT_EQ(row.id, row.fileName);
    }
    for (const auto& row : model->macOSRows()) EXPECT_EQ(row.type, "IPSW");
    EXPECT_EQ(imageSectionFromText("Linux"), ImageSection::linux);
    // Section names are matched with their case: "Linux" is a section, "linux" is not.
    EXPECT_EQ(imageSectionFromText("linux"), std::nullopt);
}

TEST_F(ImageCatalogModelTest, StatusesFollowTheDownloadTableAndTheFiles) {
    const std::string empty = linux[0].fileName;
    const std::string complete = linux[1].fileName;
    const std::string cancelledGone = linux[2].fileName;
    const std::string downloading = linux[3].fileName;
    // Four cases side by side: an empty file, a complete one, a cancelled download without a file,
    // and a running download with 3 bytes already on disk. The empty file counts as no image, so
    // its row stays idle without a size.
    writeFile(images() / empty, "");
    writeFile(images() / complete, "12345");
    writeFile(images() / downloading, "123");
    scripted.entries[cancelledGone] = entry(cancelledGone, DownloadStatus::cancelled);
    auto running = entry(downloading, DownloadStatus::downloading, 0.5);
    running.totalBytes = 1000;
    running.bytesDownloaded = 500;
    scripted.entries[downloading] = running;
    model->startRefreshTimer(bundles.path());

    EXPECT_EQ(linuxRow(empty).status, "idle");
    EXPECT_EQ(linuxRow(empty).progress, 0);
    EXPECT_FALSE(linuxRow(empty).fileSize);
    EXPECT_EQ(linuxRow(complete).status, "done");
    EXPECT_EQ(linuxRow(complete).progress, 1.0);
    EXPECT_EQ(linuxRow(complete).fileSize, 5);
    EXPECT_EQ(linuxRow(cancelledGone).status, "cancelled");
    // The file on disk would read as "done", but a running download in the table wins over it.
    EXPECT_EQ(linuxRow(downloading).status, "downloading");
    EXPECT_EQ(linuxRow(downloading).progress, 0.5);
    EXPECT_EQ(linuxRow(downloading).totalBytes, 1000);

    // Cancelled with the file present reads "done".
    scripted.entries[complete] = entry(complete, DownloadStatus::cancelled);
    model->refresh();
    EXPECT_EQ(linuxRow(complete).status, "done");

    // Two custom entries with one file name share status and size, after the built-in rows.
    model->addCustomEntry("One", "https://h/x/shared.iso", "Linux", "shared.iso");
    model->addCustomEntry("Two", "https://h/y/shared.iso", "Linux", "shared.iso");
    writeFile(images() / "shared.iso", "abcdefgh");
    model->refresh();
    const auto& rows = model->linuxRows();
    ASSERT_EQ(rows.size(), linux.size() + 2);
    EXPECT_TRUE(rows[linux.size()].isCustom);
    EXPECT_EQ(rows[linux.size()].name, "One");
    // The id is the file name, so these two rows share it; removal goes by customEntryID instead.
    EXPECT_EQ(rows[linux.size()].id, rows[linux.size() + 1].id);
    EXPECT_EQ(rows[linux.size()].status, "done");
    EXPECT_EQ(rows[linux.size() + 1].fileSize, 8);
}

TEST_F(ImageCatalogModelTest, ProgressAndRemainingTimeTexts) {
    ImageCatalogRow row;
    EXPECT_EQ(catalogrows::progressText(row), std::nullopt);
    row.totalBytes = 2'000'000'000;
    row.bytesDownloaded = 1'998'000'000;
    row.progress = 0.999;
    // The percentage is cut, not rounded, so 0.999 gives 99% and an unfinished download does not
    // claim 100%. Sizes are rounded: 1.998 GB reads as 2.0 GB.
    EXPECT_EQ(catalogrows::progressText(row), "99%  2.0 GB / 2.0 GB");

    const std::pair<std::int64_t, std::optional<std::string>> times[] = {
        {59, "59s"}, {60, "1m 0s"}, {125, "2m 5s"}, {4500, "75m 0s"}};
    row.speedBytesPerSec = 1000;
    for (const auto& [seconds, text] : times) {
        // Leaves exactly the bytes that take the wanted time: for 125 seconds at 1000 bytes a
        // second, 125,000 bytes remain, giving "2m 5s". Minutes are not carried into hours, so
        // 4500 seconds read "75m 0s".
        row.bytesDownloaded = row.totalBytes - seconds * 1000;
        EXPECT_EQ(catalogrows::remainingTimeText(row), text);
    }
    row.speedBytesPerSec = 0;
    EXPECT_EQ(catalogrows::remainingTimeText(row), std::nullopt);
    row.speedBytesPerSec = 1000;
    row.bytesDownloaded = row.totalBytes;
    EXPECT_EQ(catalogrows::remainingTimeText(row), std::nullopt);
    row.bytesDownloaded = 0;
    // 2e9 bytes divided by 1e-300 is 2e309, beyond the largest double, so the quotient is
    // infinite. Such a time gives no text.
    row.speedBytesPerSec = 1e-300;
    EXPECT_EQ(catalogrows::remainingTimeText(row), std::nullopt);
}

TEST_F(ImageCatalogModelTest, DeletingRemovingAndRefusedStarts) {
    model->startRefreshTimer(bundles.path());
    const std::string file = linux[0].fileName;
    scripted.entries[file] = entry(file, DownloadStatus::downloading);
    int changes = 0;
    QObject::connect(model.get(), &ImageCatalogViewModel::rowsChanged, [&] { ++changes; });
    model->deleteDownloadedFile(file);  // no file there
    EXPECT_EQ(scripted.calls, std::vector<std::string>{"cancel " + file});
    // The rows are announced once even though there was no file to delete, because the download
    // was cancelled.
    EXPECT_EQ(changes, 1);

    // A removed custom entry leaves its file.
    model->addCustomEntry("Mine", "https://h/mine.iso", "Linux", "mine.iso");
    writeFile(images() / "mine.iso", "x");
    model->refresh();
    // Custom rows follow the built-in ones, so the entry just added is the last row.
    const auto id = model->linuxRows().back().customEntryID;
    ASSERT_TRUE(id);
    model->removeCustomEntry(*id);
    EXPECT_EQ(model->linuxRows().size(), linux.size());
    EXPECT_TRUE(fs::exists(images() / "mine.iso"));

    // A refused start is reported; an accepted one is not.
    model->startDownload(model->linuxRows()[1]);
    EXPECT_EQ(scripted.calls.back(), "linux " + linux[1].alias);
    EXPECT_TRUE(services.calls.empty());
    // Read when start is called, so the existing model gets the refusal without being rebuilt.
    scripted.startAnswer = {false, "No download address for this image."};
    model->startDownload(model->macOSRows().front());
    EXPECT_EQ(scripted.calls.back(), "macOS " + model->macOSRows().front().alias);
    ASSERT_EQ(services.calls.size(), 1u);
    EXPECT_EQ(services.calls[0], "report|No download address for this image.|true|");
}

TEST_F(ImageCatalogModelTest, ImportsReplaceAtomicallyAndAddEntries) {
    model->startRefreshTimer(bundles.path());
    writeFile(images() / "a.iso", "old image");
    const fs::path source = bundles.path() / "source.iso";
    writeFile(source, "new image");

    // A failed copy keeps the image it was to replace and leaves no temporary file.
    EXPECT_FALSE(waitFor([&](auto done) {
        model->reImportLocalFile(bundles.path() / "missing.iso", "a.iso", done);
    }));
    EXPECT_EQ(readFile(images() / "a.iso"), "old image");
    // One directory entry means that a.iso stands alone, with no partial copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(images()), fs::directory_iterator()), 1);

    const auto importA = [&](auto done) {
        model->importLocalFile("A", source, "Linux", "a.iso", succeeded(done));
    };
    EXPECT_TRUE(waitFor(importA));
    EXPECT_EQ(readFile(images() / "a.iso"), "new image");
    // The same import again replaces the file but adds another entry, so two entries now share one
    // image.
    EXPECT_TRUE(waitFor(importA));
    const auto custom = CustomCatalogStore::shared().load(bundles.path()).entries;
    ASSERT_EQ(custom.size(), 2u);
    EXPECT_TRUE(custom[0].isLocalFile);
    EXPECT_EQ(custom[0].url, "");
    // "new image" is 9 bytes; the import updated the rows without a call to refresh.
    EXPECT_EQ(model->linuxRows().back().fileSize, 9);
    EXPECT_EQ(std::distance(fs::directory_iterator(images()), fs::directory_iterator()), 1);
}

TEST_F(ImageCatalogModelTest, InvalidFileNamesAreNeverJoinedToTheImagesFolder) {
    model->startRefreshTimer(bundles.path());
    const fs::path source = bundles.path() / "source.iso";
    // The source exists, so a refusal below can come from the target name alone.
    writeFile(source, "data");
    for (const char* name : {"../evil.iso", ".hidden.iso", "a/b.iso", ""}) {
        EXPECT_FALSE(waitFor([&](auto done) {
            model->importLocalFile("X", source, "Linux", name, succeeded(done));
        }))
            << name;
    }
    EXPECT_TRUE(CustomCatalogStore::shared().load(bundles.path()).entries.empty());

    // A hand-edited catalog entry pointing outside the folder: listed without a size, and
    // deleting it removes nothing.
    writeFile(bundles.path() / "evil.iso", "outside");
    // Saved through the store directly, so the name reaches the catalog without passing the
    // model's import check.
    ASSERT_TRUE(CustomCatalogStore::shared()
                    .save({CustomCatalogEntry{common::UUID::random(), "Evil", "https://h/e.iso",
                                              "Linux", "../evil.iso", false}},
                          bundles.path())
                    .success);
    model->refresh();
    ASSERT_EQ(model->linuxRows().back().fileName, "../evil.iso");
    EXPECT_FALSE(model->linuxRows().back().fileSize);
    // Joined to the images folder, this name would resolve to the evil.iso written above, so that
    // file's survival shows that no join took place.
    model->deleteDownloadedFile("../evil.iso");
    EXPECT_TRUE(fs::exists(bundles.path() / "evil.iso"));
}

TEST_F(ImageCatalogModelTest, TheTimerRunsOnlyWhileStartedAndDiesWithTheModel) {
    EXPECT_EQ(model->timer(), nullptr);
    model->startRefreshTimer(bundles.path());
    ASSERT_NE(model->timer(), nullptr);
    EXPECT_TRUE(model->timer()->isActive());
    EXPECT_EQ(model->timer()->interval(), 1000);
    // Showing the catalog reads: the images folder is made by the first image written to it.
    EXPECT_FALSE(fs::exists(images()));
    model->stopRefreshTimer();
    EXPECT_EQ(model->timer(), nullptr);

    model->startRefreshTimer(bundles.path());
    // A QPointer turns null when its object is deleted, so the check below can tell without
    // touching freed memory.
    QPointer<QTimer> timer = model->timer();
    model.reset();
    EXPECT_TRUE(timer.isNull());
}

}  // namespace
}  // namespace brennix::test
