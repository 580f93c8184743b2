/*
 * Exercises LogViewModel against a real log file and the shared LogManager. A test normally writes
 * raw log lines first and then builds the model, which reads the file while it is being
 * constructed and queues a repair on the log's worker if some lines do not decode. What the model
 * lists is therefore checked at once, but what the file holds only after flush. Clock and reports
 * come from the fixture's recording services, so ranges and failures can be compared exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "LogsTestSupport.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/DateText.h"
#include "ui/logs/model/LogViewModel.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Messages = std::vector<std::string>;

// Reduces records to their messages, keeping order and duplicates, so one comparison covers both
// which records are listed and in what sequence.
Messages messagesOf(const std::vector<LogEntry>& entries) {
    Messages messages;
    for (const auto& entry : entries) messages.push_back(entry.message);
    return messages;
}

class LogViewModelTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        UserDefaultManager::shared().set("logs", true);
    }

    LogManager& log() { return LogManager::shared(); }
    fs::path logPath() { return log().logFileURL(); }
    // The model reads the log during construction, so a test has to put the file in place before
    // calling this. Locale and time zone are fixed, which keeps formatted times the same on every
    // machine.
    std::unique_ptr<LogViewModel> makeModel() {
        return std::make_unique<LogViewModel>(log(), services, "en_US", "UTC");
    }
    // The fixed clock as whole Unix seconds, the unit logLine takes, so records can be placed at
    // exact distances from the model's end date.
    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   services.fixedNow.time_since_epoch())
            .count();
    }

    // Supplies the time the model takes as now and collects the failures it reports. It is a
    // member so that a test can inspect it after the model has run.
    RecordingServices services;
};

// Four of the six lines must go: one has a type that is not known, one lacks its message, one is
// not JSON and one is empty. A repair that decoded and encoded the kept records again would list
// the same messages but fail the comparison of the file's text.
TEST_F(LogViewModelTest, LoadingListsTheRecordsThatDecodeAndRepairsTheFileByteForByte) {
    // Kept lines keep their own spelling: spaces, key order and an extra key are not re-encoded.
    const std::string web =
        R"({ "message": "started", "vmName": "web", "type": "info", "timestamp": 0, "x": 1 })";
    const std::string cli = logLine("CLI", LogType::error, "bad flag", 1'699'990'000);
    const std::string text = web + "\n" +
                             R"({"timestamp":0,"vmName":"web","type":"warning","message":"w"})" +
                             "\n" + R"({"timestamp":0,"vmName":"web","type":"info"})" + "\n" +
                             "not json at all\n" + "\n" + cli;  // no line feed after the last line
    writeLogText(logPath(), text);

    auto model = makeModel();
    EXPECT_EQ(messagesOf(model->logs()), (Messages{"started", "bad flag"}));
    // The repair runs on the log's worker, so the file can be compared only after the queue has
    // drained.
    log().flush();
    // The last line arrived without a line feed and gets one, so a record appended later starts on
    // a line of its own.
    EXPECT_EQ(readLogText(logPath()), web + "\n" + cli + "\n");
    EXPECT_FALSE(fs::exists(logPath().parent_path() / "temp_logs.ndjson"));
}

// Reading must not touch a log that needs no repair. The text alone could not show this, since a
// rewrite with equal content looks the same, so inode and modification time are compared too.
TEST_F(LogViewModelTest, AFileWhoseLinesAllDecodeIsNeverRewritten) {
    const std::string text =
        logLine("web", LogType::info, "a", 1'699'990'000) + "\n" +
        R"({"timestamp":"2026-03-01T14:05:09Z","vmName":"db","type":"error","message":"b"})" + "\n";
    writeLogText(logPath(), text);
    // Dating the file a day back makes a rewrite visible: it would move the time to the present,
    // however quickly the test runs.
    const auto old = fs::file_time_type::clock::now() - 24h;
    fs::last_write_time(logPath(), old);
    struct stat before {};
    ASSERT_EQ(stat(logPath().c_str(), &before), 0);

    auto model = makeModel();
    // The constructor has already loaded once. The second load checks that reading again neither
    // rewrites the file nor lists the two records twice.
    model->loadLogs();
    log().flush();
    struct stat after {};
    ASSERT_EQ(stat(logPath().c_str(), &after), 0);
    EXPECT_EQ(model->logs().size(), 2U);
    // A new file renamed over the log would have another inode, even if its time had been copied
    // from the old one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(modifiedAt(logPath()), ModifiedAt{old});
    EXPECT_EQ(readLogText(logPath()), text);
}

// Each line fails in its own way: plain text, an object without the other fields, an empty line
// and a JSON array. With nothing to keep, the repair leaves a file of no bytes.
TEST_F(LogViewModelTest, AFileWhereNoLineDecodesIsLeftEmpty) {
    writeLogText(logPath(), "garbage\n{\"vmName\":\"web\"}\n\n[]\n");
    auto model = makeModel();
    EXPECT_TRUE(model->logs().empty());
    log().flush();
    EXPECT_EQ(readLogText(logPath()), "");
}

// Timestamps read as their instant; one that is no date is kept as stored, with no instant.
TEST_F(LogViewModelTest, TimestampsReadAsTheirInstantOrAreKeptAsStored) {
    // Covers a number, a date with a fraction, a plain word and a date with an offset. All four
    // records must be listed, because a timestamp that gives no instant does not make its line
    // undecodable.
    writeLogText(
        logPath(),
        R"({"timestamp":0,"vmName":"a","type":"info","message":"zero"})"
        "\n"
        R"({"timestamp":"2026-03-01T14:05:09.250Z","vmName":"a","type":"info","message":"fraction"})"
        "\n"
        R"({"timestamp":"yesterday","vmName":"a","type":"info","message":"word"})"
        "\n"
        R"({"timestamp":"2026-03-01T15:05:09+01:00","vmName":"a","type":"info","message":"offset"})"
        "\n");
    auto model = makeModel();
    ASSERT_EQ(model->logs().size(), 4U);
    // Seconds after 2001-01-01T00:00:00Z.
    EXPECT_EQ(model->logs()[0].timestamp.instant(), Clock::time_point(978'307'200s));
    // The fraction of a second is enough to leave a date without an instant, just like the word
    // "yesterday".
    for (std::size_t i : {1U, 2U}) {
        EXPECT_EQ(model->logs()[i].timestamp.instant(), std::nullopt) << i;
    }
    EXPECT_EQ(model->logs()[1].timestamp.stored(), "2026-03-01T14:05:09.250Z");
    EXPECT_EQ(model->logs()[2].timestamp.stored(), "yesterday");
    EXPECT_EQ(model->timeText(model->logs()[2].timestamp), R"(not readable (stored as "yesterday"))");
    // 15:05:09 at +01:00 is 14:05:09 UTC, so the offset is subtracted rather than ignored.
    EXPECT_EQ(model->logs()[3].timestamp.instant(), Clock::time_point(1'772'373'909s));
}

// Runs the same failure in both modes. Each time the services get one report; beyond that, server
// mode logs the failure under "Server" without an alert, and the other mode raises an alert
// without logging it.
TEST_F(LogViewModelTest, ALogThatDoesNotReadIsReportedByTheAlertOrLogRuleAndKept) {
    for (const bool serverMode : {false, true}) {
        SCOPED_TRACE(serverMode);
        ASSERT_TRUE(UserDefaultManager::shared().setServerMode(serverMode).success);
        // Drains what is still queued before the starting counts are taken, so that records and
        // alerts from the mode change or the previous round are not counted as results of this
        // one.
        log().flush();
        mainQueue.runPending();
        services.calls.clear();
        const std::size_t alertsBefore = alertMessages().size();
        // The records logged meanwhile, which the log cannot store while it is a folder.
        std::mutex lock;
        std::vector<std::string> failures;
        // The callback runs on the log's worker and writes to locals of this loop body, hence the
        // lock. No name filter is given, so the failure is caught whichever name it is logged
        // under.
        log().addSubscriber("watch", std::nullopt, [&](const LogEntry& entry) {
            const std::lock_guard held(lock);
            if (entry.message.rfind("Failed to load logs: ", 0) == 0) {
                failures.push_back(entry.vmName);
            }
        });
        // A folder where the log should be: nothing to read, and the reason names the file.
        fs::remove_all(logPath());
        fs::create_directory(logPath());
        auto model = makeModel();
        EXPECT_TRUE(model->logs().empty());
        const std::string why =
            "Cannot read \"" + logPath().string() + "\": " + std::strerror(EISDIR);
        EXPECT_EQ(model->readFailure(), why);
        ASSERT_EQ(services.reports().size(), 1U);
        // Finding the text with rfind at position 0 tests for a prefix, so the report may carry
        // more after the reason.
        EXPECT_EQ(services.reports()[0].rfind("report|Failed to load logs: " + why, 0), 0U)
            << services.reports()[0];
        // Flush lets the worker deliver the records, and the main queue then runs what was posted
        // to it. Only after both steps is it certain that an expected alert has arrived or that an
        // unwanted one has not.
        log().flush();
        mainQueue.runPending();
        // Has to come before the end of the loop body, because the callback refers to the mutex
        // and vector declared there.
        log().removeSubscriber("watch");
        fs::remove_all(logPath());
        bool alerted = false;
        const auto shown = alertMessages();
        // The list of alerts grows over both rounds, so only entries from the remembered size
        // onwards belong to this one.
        for (std::size_t i = alertsBefore; i < shown.size(); ++i) {
            const std::string& message = shown[i];
            alerted |= message.rfind("Failed to load logs: ", 0) == 0;
        }
        if (serverMode) {
            EXPECT_EQ(failures, std::vector<std::string>{"Server"});
            EXPECT_FALSE(alerted);
        } else {
            EXPECT_TRUE(failures.empty());
            EXPECT_TRUE(alerted);
        }
        log().clearLogs();
    }
}

// A line that is not UTF-8 is one line that does not read: left out, counted and repaired away,
// while the records around it are listed.
TEST_F(LogViewModelTest, ALineThatIsNotUtf8IsLeftOutCountedAndRepaired) {
    const std::string before = logLine("web", LogType::info, "before", 1'699'990'000);
    const std::string after = logLine("web", LogType::error, "after", 1'699'990'100);
    writeLogText(logPath(), before + "\n\xff\xfe broken\n" + after + "\n");
    auto model = makeModel();
    EXPECT_EQ(messagesOf(model->logs()), (Messages{"before", "after"}));
    EXPECT_EQ(model->undecodableLines(), 1U);
    EXPECT_EQ(model->undecodableText(),
              "1 line of logs.ndjson could not be read and is not shown.");
    EXPECT_FALSE(model->readFailure());
    EXPECT_TRUE(services.reports().empty());
    log().flush();
    EXPECT_EQ(readLogText(logPath()), before + "\n" + after + "\n");
    // The count describes the latest load, not a running total: once the repaired file is read, it
    // returns to 0 and the sentence disappears.
    model->loadLogs();
    EXPECT_EQ(model->undecodableLines(), 0U);
    EXPECT_FALSE(model->undecodableText());
}

// The model reads the file first and the repair runs later, so a record can be appended in
// between. A repair that wrote back only what the model had read would lose it. The test forces
// exactly that order by blocking the worker.
TEST_F(LogViewModelTest, ARecordAppendedBeforeTheRepairRunsIsKept) {
    const std::string good = logLine("web", LogType::info, "before", 1'699'990'000);
    writeLogText(logPath(), good + "\nnot json\n");

    // Hold the log's worker inside a subscriber until the test has appended its record.
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    // Blocks the worker until open is set. Waiting with a predicate also covers the case where
    // open is already true when the worker gets here, so no wake-up can be missed.
    log().addSubscriber("gate", std::string("gate"), [&](const LogEntry&) {
        std::unique_lock held(lock);
        released.wait(held, [&] { return open; });
    });
    // Gives the worker a record named "gate", which sends it into the blocking subscriber.
    log().log("gate", LogType::info, "hold");
    auto model = makeModel();  // reads the file and queues the repair behind the gate

    const std::string late = logLine("db", LogType::error, "after the read", 1'699'990'100);
    {
        std::ofstream out(logPath(), std::ios::binary | std::ios::app);
        out << late << "\n";
    }
    {
        // The flag changes under the mutex the worker waits with. The gate must be open before
        // flush is called, since flush waits for the worker and would otherwise not return.
        std::lock_guard held(lock);
        open = true;
    }
    released.notify_all();
    log().flush();
    log().removeSubscriber("gate");

    const std::string text = readLogText(logPath());
    // The text is checked in parts, not as a whole, because the "hold" record went through the
    // same log.
    EXPECT_EQ(text.find("not json"), std::string::npos);
    EXPECT_EQ(text.rfind(good + "\n", 0), 0U) << text;
    EXPECT_NE(text.find(late + "\n"), std::string::npos) << text;
}

// One file serves every case. Its records sit on both edges of the range, one second before it, at
// equal times and under a second name, so each rule has a record that would show a mistake.
TEST_F(LogViewModelTest, FilteringFollowsNameTypeRangeAndSearch) {
    const std::int64_t now = nowSeconds();
    // The default range is seven days and includes both ends: a record at start and one at now are
    // listed, while one at start - 1 is not.
    const std::int64_t start = now - 7 * 86400;
    writeLogText(logPath(), logLine("web", LogType::error, "disk full", now - 100) + "\n" +
                                logLine("web", LogType::info, "started", now - 200) + "\n" +
                                logLine("web", LogType::error, "stopped unexpectedly", now - 300) +
                                "\n" + logLine("web", LogType::info, "first of two", now - 50) +
                                "\n" + logLine("web", LogType::info, "second of two", now - 50) +
                                "\n" + logLine("web", LogType::info, "at the start", start) + "\n" +
                                logLine("web", LogType::info, "at the end", now) + "\n" +
                                logLine("web", LogType::info, "too old", start - 1) + "\n" +
                                logLine("Server", LogType::info, "listening", now - 10) + "\n");
    struct Case {
        std::string title;
        // Left empty where the default filters are wanted; the loop tests it first, because
        // calling an empty std::function throws.
        std::function<void(LogViewModel&)> set;
        std::string name;
        Messages expected;
    };
    // Newest first, so the order differs from the file's. The two records at now - 50 compare
    // equal and stay in file order, which a sort that is not stable would not guarantee.
    const Messages allWeb{"at the end", "first of two",         "second of two", "disk full",
                          "started",    "stopped unexpectedly", "at the start"};
    const std::vector<Case> cases{
        {"everything of web, newest first, equal times in file order", {}, "web", allWeb},
        {"names are case-sensitive", {}, "Web", {}},
        {"sources are names", {}, "Server", {"listening"}},
        {"both toggles off",
         [](LogViewModel& m) {
             m.setShowInfo(false);
             m.setShowError(false);
         },
         "web",
         {}},
        {"info off",
         [](LogViewModel& m) { m.setShowInfo(false); },
         "web",
         {"disk full", "stopped unexpectedly"}},
        {"start after end",
         [&](LogViewModel& m) { m.setStartDate(Clock::time_point(std::chrono::seconds(now + 1))); },
         "web",
         {}},
        {"search ignores case",
         [](LogViewModel& m) { m.setSearchText("DISK"); },
         "web",
         {"disk full"}},
        {"search reads only the message",
         [](LogViewModel& m) { m.setSearchText("error"); },
         "web",
         {}},
        {"a name is not searched", [](LogViewModel& m) { m.setSearchText("web"); }, "web", {}},
    };
    for (const auto& c : cases) {
        // A new model for each case, so filters set by one do not carry over into the next.
        auto model = makeModel();
        if (c.set) c.set(*model);
        EXPECT_EQ(messagesOf(model->filteredLogs(c.name)), c.expected) << c.title;
    }
}

// The export follows the same filters and order as the list. Lines are joined by line feeds with
// none after the last, and a name without records, or an empty name, gives an empty text.
TEST_F(LogViewModelTest, TheExportWritesOneLinePerListedRecord) {
    const std::int64_t now = nowSeconds();
    writeLogText(logPath(), logLine("web", LogType::error, "disk full", now - 100) + "\n" +
                                logLine("web", LogType::info, "started", now - 200) + "\n");
    auto model = makeModel();
    // Formats with the locale and zone that makeModel passes, so the expected text matches to the
    // character.
    const auto time = [](std::int64_t seconds) {
        return DateText::medium(Clock::time_point(std::chrono::seconds(seconds)),
                                DateText::Time::mediumTime, "en_US", "UTC");
    };
    EXPECT_EQ(model->exportText("web"), "[" + time(now - 100) + "] [ERROR] disk full\n[" +
                                            time(now - 200) + "] [INFO] started");
    model->setShowInfo(false);
    EXPECT_EQ(model->exportText("web"), "[" + time(now - 100) + "] [ERROR] disk full");
    EXPECT_EQ(model->exportText("db"), "");
    EXPECT_EQ(model->exportText(""), "");
}

// No log is written here, so this also shows that a model without records starts empty and with
// nothing selected.
TEST_F(LogViewModelTest, TheRangeStartsAWeekBeforeOpeningAtTheSameTimeOfDay) {
    auto model = makeModel();
    EXPECT_EQ(model->endDate(), services.fixedNow);
    EXPECT_EQ(model->startDate(), services.fixedNow - 7 * 24h);  // UTC: no clock change
    EXPECT_TRUE(model->logs().empty());
    EXPECT_FALSE(model->selectedItem().has_value());
}

// Seven records give five names. Ordering by code point puts capitals before small letters, so
// "Zeta" comes before "alpha", and the accented name comes after all the ASCII ones.
TEST_F(LogViewModelTest, TheSidebarListsEachNameOnceByCodePoint) {
    std::vector<LogEntry> logs;
    for (const char* name : {"beta", "Alpha", "alpha", "beta", "Zeta", "\xC3\xA9t\xC3\xA9"}) {
        logs.push_back(LogEntry{{}, name, LogType::info, "m"});
    }
    // "e" with a combining acute accent is the same name as the precomposed "é" once normalised.
    logs.push_back(LogEntry{{}, "e\xCC\x81t\xC3\xA9", LogType::info, "m"});
    EXPECT_EQ(LogSidebar::names(logs),
              (std::vector<std::string>{"Alpha", "Zeta", "alpha", "beta", "\xC3\xA9t\xC3\xA9"}));
}

}  // namespace
}  // namespace brennix::test
