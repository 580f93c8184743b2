/*
 * Checks the window that shows a text file from a machine's bundle, and the reading function
 * beneath it. Most tests write a log into the bundle, open the window through the router and
 * compare the editor's text with the file. Errors are read back from the service calls that
 * TestUiContext records, so no dialog has to be handled. One test also calls the reading function
 * directly, to cover the names, file kinds and bytes it refuses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "common/MainThread.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/textviewer/model/TextFileReading.h"
#include "ui/textviewer/view/TextFileWindow.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kName = UiLibraryFixture::kUbuntu;

// Binary mode writes the bytes unchanged. The stream closes when the function returns, so the text
// has left its buffer before a window reads the file.
void writeFile(const fs::path& path, const std::string& text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

class TextFileWindowTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        // The items are loaded before any window opens, since the requests name a machine of this
        // library.
        library->loadItems();
        ui = std::make_unique<TestUiContext>(*library, router);
        registerTextFileWindow(router, ui->context);
        // Only the path is set here; a test that needs the log writes it before calling open().
        log = bundle(kName) / "serial.log";
    }
    // The windows are deleted while ui still exists, because they were registered with its
    // context.
    void TearDown() override {
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Gives null when the router returns no window or one of another type, so callers assert on it
    // first.
    TextFileWindow* open(const std::string& fileName = "serial.log") {
        return qobject_cast<TextFileWindow*>(router.open(
            TextFileWindow::kWindowId, nlohmann::json{{"name", kName}, {"fileName", fileName}}));
    }
    static std::string shown(const TextFileWindow& window) {
        return window.editor()->toPlainText().toStdString();
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    fs::path log;
};

TEST_F(TextFileWindowTest, ShowsTheLogReadOnlyAndOnlyAnAskedRefreshShowsNewLines) {
    writeFile(log, "boot\nready ü\n");
    TextFileWindow* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Ubuntu Desktop - serial.log");
    EXPECT_EQ(shown(*window), "boot\nready ü\n");
    EXPECT_TRUE(window->editor()->isReadOnly());
    // A monospace face, as the reader sees it: narrow and wide letters take the same room
    // (a font may not call itself fixed-pitch and still be one).
    const QFontMetrics metrics(window->editor()->font());
    EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('W'))
        << QFontInfo(window->editor()->font()).family().toStdString();

    writeFile(log, "login:\n", true);
    // Lets pending events run, so a reload already queued by the append would show up in the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown(*window), "boot\nready ü\n");
    auto* refresh = window->findChild<IconButtonView*>("refreshButton");
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->toolTip(), "Refresh the file contents");
    // The new text is compared straight after the click, so the reload has to finish within it.
    refresh->click();
    EXPECT_EQ(shown(*window), "boot\nready ü\nlogin:\n");

    auto* reveal = window->findChild<IconButtonView*>("revealButton");
    ASSERT_NE(reveal, nullptr);
    EXPECT_EQ(reveal->toolTip(), "Show in Folder");
    reveal->click();
    // Service calls are recorded as the call's name and its arguments, joined by bars.
    EXPECT_EQ(ui->services.calls.back(), "reveal|" + log.string());
    EXPECT_TRUE(ui->services.reports().empty());
}

TEST_F(TextFileWindowTest, ARemovedFileKeepsItsTextAndTheRefreshReportsTheError) {
    writeFile(log, "kept\n");
    TextFileWindow* window = open();
    ASSERT_NE(window, nullptr);
    // The file disappears after the window has read it, so the failed reload has earlier text to
    // keep.
    fs::remove(log);
    window->loadFile();
    EXPECT_EQ(shown(*window), "kept\n");
    ASSERT_EQ(ui->services.reports().size(), 1u);
    EXPECT_EQ(ui->services.reports()[0],
              "report|Error loading file serial.log: No such file or directory|true|" +
                  std::string(kName));
}

TEST_F(TextFileWindowTest, RefusesBadNamesLinksOtherFilesAndInvalidText) {
    // The target really exists, so refusing the link to it cannot be mistaken for a missing file.
    const fs::path outside = bundles.path() / "secret.txt";
    writeFile(outside, "secret\n");
    fs::create_symlink(outside, bundle(kName) / "linked.log");
    fs::create_directory(bundle(kName) / "folder.log");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // reader that opened it that way before checking its kind would hang the test.
    ASSERT_EQ(::mkfifo((bundle(kName) / "fifo.log").c_str(), 0600), 0);
    // In UTF-8 the byte 0xE9 starts a three-byte sequence, but a newline follows it, so the text
    // is invalid.
    writeFile(bundle(kName) / "latin1.log", "caf\xe9\n");

    struct Case {
        std::string fileName;
        std::string reason;
    };
    // The first three are refused for their names alone. The others have acceptable names and fail
    // on what is found on disk, which for missing.log gives the system's own error text.
    const std::vector<Case> cases{
        {"../secret.txt", "The file name is not valid."},
        {"config.json", "The file name is not valid."},
        {"disk.img", "The file name is not valid."},
        {"linked.log", "The file is a symbolic link."},
        {"folder.log", "The file is not a regular file."},
        {"fifo.log", "The file is not a regular file."},
        {"latin1.log", "The file's contents are not valid UTF-8 text."},
        {"missing.log", "No such file or directory"},
    };
    for (const Case& c : cases) {
        // The result holds either the text or an error; get_if gives null if the read succeeded,
        // which fails the case.
        const auto result = readBundleTextFile(bundle(kName), c.fileName);
        const auto* error = std::get_if<TextFileError>(&result);
        ASSERT_NE(error, nullptr) << c.fileName;
        EXPECT_EQ(error->reason, c.reason) << c.fileName;
    }

    // Through the window: nothing shown, the error reported under the machine's name.
    TextFileWindow* window = open("linked.log");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(shown(*window), "");
    ASSERT_FALSE(ui->services.reports().empty());
    EXPECT_EQ(ui->services.reports().back(),
              "report|Error loading file linked.log: The file is a symbolic link.|true|" +
                  std::string(kName));
}

TEST_F(TextFileWindowTest, ALogTooLargeToReadWhileTheWindowsWaitIsReportedNotRead) {
    writeFile(log, "boot\n");
    // Sparse: one byte past what the windows' thread reads whole.
    fs::resize_file(log, common::kMainThreadReadLimit + 1);
    TextFileWindow* window = open();
    ASSERT_NE(window, nullptr);
    // The failure message gives the length only, since the text itself could be 64 MiB long.
    EXPECT_TRUE(shown(*window).empty()) << "it shows " << shown(*window).size() << " characters";
    ASSERT_EQ(ui->services.reports().size(), 1u);
    EXPECT_EQ(ui->services.reports()[0],
              "report|Error loading file serial.log: The file is too large to read while the "
              "windows and requests wait (67108865 bytes; at most 67108864)|true|" +
                  std::string(kName));
}

}  // namespace
}  // namespace brennix::test
