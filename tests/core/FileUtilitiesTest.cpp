/*
 * Runs the folder and file helpers on real files below the fixture's home folder and checks what
 * they leave behind. A helper's effect shows up in up to three places: the file system, the
 * records in the log file, and the alerts and desktop requests the fixture records. Alerts and
 * desktop requests are looked at after mainQueue.runPending(), so that anything posted to that
 * queue has arrived. Log records are read through logEntries(), which flushes the log first, and
 * SetUp() turns logging on so that there are records to read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;

class FileUtilitiesTest : public test::CoreTestEnvironment {
protected:
    // With "logs" off the log stores nothing, and logEntries() would be empty whatever a helper
    // did. A failed assertion here keeps the test body from running.
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    }

    // The flush comes first because a worker thread writes the records. A missing file counts as
    // empty text and a line that does not decode is dropped, so the tests count decodable records
    // only.
    std::vector<LogEntry> logEntries() {
        LogManager::shared().flush();
        std::vector<LogEntry> entries;
        const auto text = test::fileText(LogManager::shared().logFileURL()).value_or("");
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            const auto line = std::string_view(text).substr(start, end - start);
            if (auto entry = LogEntry::decodeLine(line)) entries.push_back(*entry);
            // Without a final line feed, end is npos; substr() above has already cut the length to
            // what is left. The loop must stop here, since npos + 1 wraps to 0 and would start
            // again at the first line.
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return entries;
    }

    fs::path makeFile(const std::string& name, const std::string& content = "x") {
        const auto path = home() / name;
        EXPECT_TRUE(common::writeFileAtomically(path, content).success);
        return path;
    }
};

TEST_F(FileUtilitiesTest, FileSizeIsInWholeDecimalGigabytes) {
    // truncate() extends the empty file without writing data, so even the 42 GB file needs hardly
    // any disk space where the file system supports sparse files.
    const auto sparse = [&](const std::string& name, off_t size) {
        const auto path = makeFile(name, "");
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    };
    // This is 40 × 2^30 bytes, or 42.95 × 10^9. The expected 42 therefore shows both that the unit
    // is decimal and that the fraction is cut off, not rounded.
    const auto large = sparse("large.img", 42'949'672'960);
    fs::create_symlink(large, home() / "link.img");
    // A result of 0 covers several outcomes: a file one byte short of a gigabyte, a link, a
    // missing file and a missing folder. Callers cannot tell them apart by the number.
    const struct {
        fs::path path;
        std::int64_t expected;
    } cases[] = {
        {sparse("small.img", 999'999'999), 0},
        {sparse("one.img", 1'000'000'000), 1},
        {large, 42},
        {home() / "link.img", 0},  // the link itself, not its target
        {home() / "missing.img", 0},
        {home() / "missing" / "x.img", 0},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(fileSizeAtPath(path), expected);
    }
}

TEST_F(FileUtilitiesTest, OnlyARealFolderIsADirectory) {
    fs::create_directory(home() / "folder");
    fs::create_directory_symlink(home() / "folder", home() / "link");
    // The cases are built in order, so "file" already exists when the last one looks for something
    // below it. Such a lookup fails in the system call, and that failure has to read as false.
    const struct {
        fs::path path;
        bool expected;
    } cases[] = {
        {home() / "folder", true},   {makeFile("file"), false},          {home() / "link", false},
        {home() / "missing", false}, {home() / "file" / "below", false},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(isDirectoryURL(path), expected);
    }
}

TEST_F(FileUtilitiesTest, CreatesNestedFoldersAndLogsIt) {
    const auto folder = home() / "a" / "b" / "c";

    createDirectoryIfNeeded(folder, "vm1");
    // The second call finds the folder in place and must add no record, which is why one entry is
    // expected below.
    createDirectoryIfNeeded(folder, "vm1");

    EXPECT_TRUE(fs::is_directory(folder));
    const auto entries = logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].vmName, "vm1");
    EXPECT_EQ(entries[0].type, LogType::info);
    EXPECT_EQ(entries[0].message, "Directory created successfully: " + folder.string());
}

TEST_F(FileUtilitiesTest, AFileInTheWayIsLeftAloneQuietly) {
    const auto file = makeFile("taken", "content");

    createDirectoryIfNeeded(file, "vm1");
    // Drained before the checks, so that an alert waiting in the queue could not go unnoticed.
    mainQueue.runPending();

    EXPECT_EQ(test::fileText(file), "content");
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(FileUtilitiesTest, FailureIsReportedAsAnErrorUnderTheMachine) {
    const auto file = makeFile("parent", "content");

    // A regular file as the parent makes creation fail for every user, root included, which a
    // permission-based set-up would not.
    createDirectoryIfNeeded(file / "child", "vm1");
    mainQueue.runPending();

    const auto shown = alerts.alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_TRUE(shown[0].isError);
    EXPECT_TRUE(shown[0].message.starts_with("Failed to create Directory: ")) << shown[0].message;
    const auto entries = logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].vmName, "vm1");
    EXPECT_EQ(entries[0].type, LogType::error);
    // The alert and the log record carry the same text, so what the user saw can be found in the
    // log.
    EXPECT_EQ(entries[0].message, shown[0].message);
    EXPECT_EQ(test::fileText(file), "content");
}

// What exists is shown in its folder; a file that is gone is said, and the folder that should
// hold it opened (its contents, not the folder shown among its neighbours) when that is there.
TEST_F(FileUtilitiesTest, RevealsWhatExistsAndSaysWhatIsGone) {
    const auto kept = makeFile("kept.png");
    const auto deleted = makeFile("deleted.png");
    fs::remove(deleted);
    const auto orphan = home() / "gone" / "disk.img";
    const struct {
        fs::path path;
        std::vector<fs::path> revealed;
        std::vector<fs::path> opened;
        std::string said;  // the error alert, empty for none
    } cases[] = {
        {kept, {kept}, {}, ""},
        {home(), {home()}, {}, ""},
        {deleted, {}, {home()},
         deleted.string() + " is missing: it was moved or deleted. Its folder is shown."},
        {orphan, {}, {}, orphan.string() + " is missing, and so is the folder that held it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The recorders keep everything from earlier cases, so each case notes the counts first
        // and compares only what was added after them.
        const auto revealedBefore = desktop.revealed().size();
        const auto openedBefore = desktop.opened().size();
        const auto alertsBefore = alerts.alerts().size();
        revealInFolder(c.path);
        mainQueue.runPending();
        // One copy is kept so that begin() and end() below belong to the same vector.
        const auto revealed = desktop.revealed();
        EXPECT_EQ(std::vector<fs::path>(revealed.begin() + long(revealedBefore), revealed.end()),
                  c.revealed);
        const auto opened = desktop.opened();
        EXPECT_EQ(std::vector<fs::path>(opened.begin() + long(openedBefore), opened.end()),
                  c.opened);
        const auto shown = alerts.alerts();
        // This must end the test on a mismatch, as back() below needs at least one alert.
        ASSERT_EQ(shown.size() - alertsBefore, c.said.empty() ? 0u : 1u);
        if (!c.said.empty()) {
            EXPECT_EQ(shown.back().title, "Error");
            EXPECT_EQ(shown.back().message, c.said);
        }
    }
}

}  // namespace
}  // namespace brennix
