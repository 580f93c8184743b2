/*
 * Exercises the log from the call to the stored line: writing, trimming, subscribers, error
 * capture, and the rewrites behind rename, removal and clearing. Work is queued to a worker thread
 * and carried out in order, so the tests call flush() before they look at the file or at what
 * subscribers received. Alerts and completion callbacks take a further step through the main queue
 * and appear after runPending(). The file is mostly read directly from disk, so that the stored
 * bytes are checked and not just the manager's view of them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/LogManager.h"
#include "core/LoggedErrorCapture.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "", just like an empty one; tests for which the difference matters ask
// fs::exists() or stat().
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller goes on.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// A line that does not decode fails the test but does not stop the reading. Use this only on files
// whose non-empty lines are all meant to be records.
std::vector<LogEntry> readEntries(const fs::path& path) {
    std::vector<LogEntry> entries;
    for (const auto& line : nonEmptyLines(readText(path))) {
        auto entry = LogEntry::decodeLine(line);
        EXPECT_TRUE(entry) << line;
        if (entry) entries.push_back(*entry);
    }
    return entries;
}

// Records what a subscriber received, from the log's worker thread.
class Received {
public:
    // The handler holds a pointer to this object and runs on the worker thread. The object must
    // therefore outlive each delivery, so a test waits for the log to finish before it lets a
    // Received go.
    LogManager::Handler handler() {
        return [this](const LogEntry& entry) {
            std::lock_guard lock(mutex_);
            names_.push_back(entry.vmName);
        };
    }
    // Returns a copy made under the lock, because the worker may be appending at the same moment.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

class LogManagerTest : public test::CoreTestEnvironment {
protected:
    // Logging is on for each test; those that need it off change the setting again themselves.
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        settings().set("logs", true);
    }

    UserDefaultManager& settings() { return UserDefaultManager::shared(); }
    LogManager& logs() { return LogManager::shared(); }
    // Spelled out here and not taken from the manager, so that logFileURL() can be checked against
    // it.
    fs::path logPath() const { return dataHome() / "Brennix" / "logs.ndjson"; }
};

TEST_F(LogManagerTest, StoresOneCanonicalLinePerRecord) {
    // Carriage return and line feed each turn into a space, hence the two spaces in the expected
    // "a  b". Without that, one message could spread over several lines and break the rule of one
    // record per line.
    logs().log("vm1", LogType::info, "a\r\nb x/y");
    logs().flush();

    EXPECT_EQ(logs().logFileURL(), logPath());
    const std::regex line(
        R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","vmName":"vm1","type":"info",)"
        R"("message":"a  b x\\/y"\}\n)");
    // regex_match() has to cover the whole file, so a second line or a missing final line feed
    // would fail.
    EXPECT_TRUE(std::regex_match(readText(logPath()), line)) << readText(logPath());
}

TEST_F(LogManagerTest, LoggingOffStoresAndDeliversNothingButPreparesTheFile) {
    settings().set("logs", false);
    Received received;
    logs().addSubscriber("s", std::nullopt, received.handler());
    logs().log("vm1", LogType::error, "lost");
    logs().flush();

    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(stat(logPath().parent_path().c_str(), &folder), 0);
    ASSERT_EQ(stat(logPath().c_str(), &file), 0);
    // The mask drops the file type bits and leaves the permissions: the folder and the file are
    // open to their owner alone, even while logging is off.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(file.st_size, 0);
    EXPECT_TRUE(received.names().empty());
}

TEST_F(LogManagerTest, ACaptureNotesTheLastErrorOfItsThreadWithLoggingOnOrOff) {
    // Nothing is flushed before lastError() is read: the capture is filled during the log() call
    // itself, on the calling thread, and so does not depend on the setting.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "logging on" : "logging off");
        settings().set("logs", on);
        LoggedErrorCapture outer;
        {
            LoggedErrorCapture inner;
            logs().log("vm1", LogType::error, "first");
            logs().log("vm1", LogType::info, "not an error");
            logs().log("Server", LogType::error, "second");
            // Another thread's errors are its own.
            std::thread([this] { logs().log("vm2", LogType::error, "elsewhere"); }).join();
            // The info record in between does not count, and the other thread has already been
            // joined, so its error had every chance to show up here.
            EXPECT_EQ(inner.lastError(), "second");
        }
        // Of nested captures only the innermost takes the error. The outer one gets nothing until
        // the inner one is gone.
        EXPECT_EQ(outer.lastError(), "");
        logs().log("vm1", LogType::error, "after");
        EXPECT_EQ(outer.lastError(), "after");
    }
    logs().flush();
}

TEST_F(LogManagerTest, EmptiesTheFileOnlyOnceItReachesTheLimit) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> maxLogFileSize;  // none: the default of 20
        off_t size;
        bool emptied;
    };
    // The limit counts units of 1024 × 1024 bytes, so 20 gives 20971520, and reaching it is enough
    // to empty the file. With 2^60 the product is 2^80; wrapped to 64 bits it would be 0 and trim
    // at every write, so it has to act as no limit.
    const Case cases[] = {
        {"at the default limit", std::nullopt, 20971520, true},
        {"one byte below it", std::nullopt, 20971519, false},
        {"a limit beyond 64 bits never trims", std::int64_t{1} << 60, 20971520, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.maxLogFileSize) {
            settings().set("maxLogFileSize", *c.maxLogFileSize);
        } else {
            settings().removeObject("maxLogFileSize");
        }
        // Lets the manager finish preparing the file first, so that truncate() finds it and no
        // queued write changes the size afterwards.
        logs().flush();
        ASSERT_EQ(truncate(logPath().c_str(), c.size), 0);
        logs().log("vm1", LogType::info, "new");
        logs().flush();

        if (c.emptied) {
            const auto entries = readEntries(logPath());
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].message, "new");
        } else {
            // The file is now filled with zero bytes and cannot be read as records, so growth by
            // less than 200 bytes stands for one appended line.
            const auto size = fs::file_size(logPath());
            EXPECT_GT(size, static_cast<std::uintmax_t>(c.size));
            EXPECT_LT(size, static_cast<std::uintmax_t>(c.size) + 200);
        }
    }
}

TEST_F(LogManagerTest, ZeroLimitKeepsOnlyTheNewestRecord) {
    // Any size reaches a limit of 0, so the file is emptied before each record is written.
    settings().set("maxLogFileSize", 0);
    for (const char* message : {"one", "two", "three"}) logs().log("vm1", LogType::info, message);
    logs().flush();

    const auto entries = readEntries(logPath());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "three");
}

TEST_F(LogManagerTest, RecreatesAFileDeletedBetweenRecords) {
    logs().log("vm1", LogType::info, "first");
    // Without this flush the first record might be written after the removal and turn up in the
    // new file.
    logs().flush();
    fs::remove(logPath());
    logs().log("vm1", LogType::info, "second");
    logs().flush();

    const auto entries = readEntries(logPath());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "second");
}

TEST_F(LogManagerTest, AFailedWriteIsReportedAndStillReachesSubscribers) {
    logs().flush();
    fs::remove(logPath());
    // A folder in the file's place makes opening it for writing fail for every user, root
    // included.
    fs::create_directory(logPath());
    Received received;
    logs().addSubscriber("s", "vm1", received.handler());

    testing::internal::CaptureStdout();
    logs().log("vm1", LogType::error, "unstored");
    logs().flush();
    const std::string output = testing::internal::GetCapturedStdout();

    // rfind() with position 0 tests for a prefix; the text after it is not fixed here.
    EXPECT_EQ(output.rfind("⚠️ Failed to log entry: ", 0), 0u) << output;
    EXPECT_EQ(received.names(), std::vector<std::string>{"vm1"});
}

TEST_F(LogManagerTest, SubscribersGetTheirMachineExactlyOrEverything) {
    Received vm1;
    Received emptyName;
    Received noName;
    Received removed;
    logs().addSubscriber("vm1", "vm1", vm1.handler());
    // An empty name works like no name at all: this subscriber receives every record.
    logs().addSubscriber("empty", "", emptyName.handler());
    logs().addSubscriber("all", std::nullopt, noName.handler());
    logs().addSubscriber("removed", std::nullopt, removed.handler());
    logs().removeSubscriber("removed");

    // "VM1" differs only in case and "vm10" only by a suffix, so both would reach the "vm1"
    // subscriber if names were compared loosely.
    for (const char* name : {"vm1", "VM1", "vm10"}) logs().log(name, LogType::info, "m");
    logs().flush();

    const std::vector<std::string> all{"vm1", "VM1", "vm10"};
    EXPECT_EQ(vm1.names(), std::vector<std::string>{"vm1"});
    EXPECT_EQ(emptyName.names(), all);
    EXPECT_EQ(noName.names(), all);
    EXPECT_TRUE(removed.names().empty());
}

TEST_F(LogManagerTest, KeepsTheOrderOfEachThread) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 2500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int n = 0; n < kRecords; ++n) {
                logs().log("t" + std::to_string(t), LogType::info, std::to_string(n));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    logs().flush();

    // next[t] is the number expected next from thread t. Records of different threads may mix
    // freely, but each thread's own must run 0, 1, 2 and so on; the total of 10000 checked below
    // rules out lost ones.
    std::vector<int> next(kThreads, 0);
    const auto entries = readEntries(logPath());
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kRecords));
    for (const auto& entry : entries) {
        // The name is "t" and the thread's index, so "t3" gives 3.
        const int t = std::stoi(entry.vmName.substr(1));
        ASSERT_EQ(entry.message, std::to_string(next[t])) << entry.vmName;
        ++next[t];
    }
}

TEST_F(LogManagerTest, RenameRewritesDecodableLinesAndKeepsTheRest) {
    // Nothing may still be queued when the test replaces the file's content by hand.
    logs().flush();
    writeText(logPath(),
              "not a record\n"
              "{\"timestamp\":\"2024-05-01T10:00:00Z\",\"vmName\":\"a\",\"type\":\"info\","
              "\"message\":\"m\",\"extra\":1}\n"
              "\n"
              "{\"timestamp\":\"2024-05-01T10:00:01Z\",\"vmName\":\"c\",\"type\":\"error\","
              "\"message\":\"x/y\"}\n");
    logs().renameLogs("a", "b");
    logs().flush();

    // The unreadable line stays as it was and the blank one is gone. Decodable lines are encoded
    // anew even if their name does not change: "extra" is lost, and the record of "c" now has its
    // slash escaped.
    EXPECT_EQ(readText(logPath()),
              "not a record\n"
              "{\"timestamp\":\"2024-05-01T10:00:00Z\",\"vmName\":\"b\",\"type\":\"info\","
              "\"message\":\"m\"}\n"
              "{\"timestamp\":\"2024-05-01T10:00:01Z\",\"vmName\":\"c\",\"type\":\"error\","
              "\"message\":\"x\\/y\"}\n");
    EXPECT_FALSE(fs::exists(logPath().parent_path() / "temp_logs.ndjson"));
}

// Renames and deletions rewrite the whole log, thousands of times on a busy server; memory
// held for it must not follow the log's size (it stayed with the worker's allocator after each
// rewrite). Measured in a process of its own, whose peak is this test's alone; the bound is
// generous: a copy of the log in memory is 32 MiB, and it took three.
TEST_F(LogManagerTest, RewritingALargeLogTakesTheMemoryOfALineNotOfTheLog) {
    // In this style the child starts the test program afresh and runs only this test. A plain fork
    // would copy just the calling thread, leaving the child without the log's worker.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // ru_maxrss is a high-water mark, in KiB on Linux, so the difference is what the two rewrites
    // added to the peak. The entries are read back after the second measurement, as that would
    // raise the peak itself. The limit of 16 × 1024 KiB is about half the size of the log.
    EXPECT_EXIT(
        {
            logs().flush();
            const std::string message(1000, 'x');
            {
                std::ofstream out(logPath(), std::ios::binary | std::ios::trunc);
                for (int i = 0; i < 32 * 1024; ++i) {
                    // Even lines belong to "a" and odd ones to "c". After the rename and the
                    // removal 16384 lines must be left, the first of them under "b".
                    out << "{\"timestamp\":\"2024-05-01T10:00:00Z\",\"vmName\":\""
                        << (i % 2 == 0 ? "a" : "c") << "\",\"type\":\"info\",\"message\":\""
                        << message << "\"}\n";
                }
            }
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            logs().renameLogs("a", "b");
            logs().removeLogs("c");
            logs().flush();
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            const auto entries = readEntries(logPath());
            const bool rewritten = entries.size() == 16u * 1024u && entries.front().vmName == "b";
            const long grownKiB = after.ru_maxrss - before.ru_maxrss;
            std::fprintf(stderr, "rewritten %d, peak grew %ld KiB\n", rewritten, grownKiB);
            std::_Exit(rewritten && grownKiB < 16 * 1024 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogManagerTest, RenameOfAnEmptyFileLeavesALineFeedAndOfAMissingOneNothing) {
    logs().renameLogs("a", "b");
    logs().flush();
    // The rewrite of an empty file leaves one blank line, which nonEmptyLines() skips.
    EXPECT_EQ(readText(logPath()), "\n");

    fs::remove(logPath());
    logs().renameLogs("a", "b");
    logs().flush();
    mainQueue.runPending();
    // A rename must not create the file, and its absence is not reported as an error.
    EXPECT_FALSE(fs::exists(logPath()));
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(LogManagerTest, AFailedRenameLeavesTheFileAndReportsUnderTheNewName) {
    const std::string original =
        "{\"timestamp\":\"2024-05-01T10:00:00Z\",\"vmName\":\"a\",\"type\":\"info\","
        "\"message\":\"m\"}\n";
    logs().flush();
    writeText(logPath(), original);
    // A folder with the temporary file's name makes the rewrite fail before the log itself is
    // touched.
    fs::create_directory(logPath().parent_path() / "temp_logs.ndjson");

    logs().renameLogs("a", "b");
    logs().flush();
    mainQueue.runPending();

    const auto shown = alerts.alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_EQ(shown[0].message.rfind("Failed to rename logs for vm a to b: ", 0), 0u);
    const auto content = readText(logPath());
    // The old content must still stand unchanged at the start; the error record follows it, filed
    // under the new name "b".
    EXPECT_EQ(content.rfind(original, 0), 0u);
    const auto entries = readEntries(logPath());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].vmName, "b");
    EXPECT_EQ(entries[1].type, LogType::error);
}

TEST_F(LogManagerTest, RemovingTheOnlyMachineEmptiesTheFileThenCompletesOnTheMainQueue) {
    logs().log("vm1", LogType::info, "one");
    logs().log("vm1", LogType::error, "two");
    bool completed = false;
    logs().removeLogs("vm1", [&completed] { completed = true; });
    logs().flush();

    EXPECT_EQ(readText(logPath()), "");
    // After the flush the file is already empty, but the callback is still waiting in the main
    // queue. Code that waits for completion on the main thread therefore has to let that queue
    // run.
    EXPECT_FALSE(completed);
    mainQueue.runPending();
    EXPECT_TRUE(completed);
    const std::vector<test::RecordingAlertPresenter::Alert> expected{
        {"Information", "Logs of Virtual Machine vm1 removed successfully.", false}};
    EXPECT_EQ(alerts.alerts(), expected);

    // The log must still take records after it has been emptied this way.
    logs().log("vm2", LogType::info, "next");
    logs().flush();
    const auto entries = readEntries(logPath());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].vmName, "vm2");
}

TEST_F(LogManagerTest, RewriteWritesExactlyTheLines) {
    struct Case {
        std::vector<std::string> lines;
        std::string content;
    };
    // Each line gets its own line feed, and an empty list gives an empty file, not a blank line.
    // The record logged first makes sure there is old content to replace.
    for (const Case& c : {Case{{}, ""}, Case{{"x", "y"}, "x\ny\n"}}) {
        logs().log("vm1", LogType::info, "old");
        logs().rewriteLogFile(c.lines);
        logs().flush();
        EXPECT_EQ(readText(logPath()), c.content);
    }
}

TEST_F(LogManagerTest, ClearingInServerModeLogsItsOwnSuccessIntoTheEmptiedFile) {
    logs().log("vm1", LogType::info, "one");
    logs().log("vm2", LogType::info, "two");
    // In server mode the success message goes to the log under "Server" instead of to an alert. It
    // is written after the file has been emptied; the other way round it would be wiped with the
    // rest.
    settings().setServerMode(true);
    logs().clearLogs();
    logs().flush();
    mainQueue.runPending();

    const auto entries = readEntries(logPath());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].vmName, "Server");
    EXPECT_EQ(entries[0].type, LogType::info);
    EXPECT_EQ(entries[0].message, "Logs cleared successfully.");
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(LogManagerTest, WriteImmediatelyIgnoresTheSettingAndReachesSubscribers) {
    settings().set("logs", false);
    Received received;
    logs().addSubscriber("s", std::nullopt, received.handler());
    const LogEntry entry{std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)),
                         "Brennix", LogType::error, "crash"};
    // The file is read right afterwards without a flush, which works because runSync() returns
    // only when the function has run. That also keeps the captured reference to entry valid.
    logs().runSync([&] { logs().writeImmediately(entry); });

    const auto entries = readEntries(logPath());
    ASSERT_EQ(entries.size(), 1u);
    // Full equality holds because the entry's time is a whole second, the precision that is
    // stored.
    EXPECT_EQ(entries[0], entry);
    EXPECT_EQ(received.names(), std::vector<std::string>{"Brennix"});
}

}  // namespace
}  // namespace brennix
