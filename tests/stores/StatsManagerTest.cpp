/*
 * Checks the per-machine statistics store against a real library in a temporary folder. Each test
 * puts a "stats.json" in place or leaves it out, makes a store over it, records starts and stops,
 * and then compares the record in memory with the one read back from disk. The order matters: the
 * constructor reads the file, so it has to be there before the store is made. Later tests cover
 * trimming by size, files that do not read, a machine held by another operation and a bundle that
 * is gone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "StoreTestFixture.h"
#include "core/MachineLocks.h"
#include "core/UserDefaultManager.h"
#include "stores/StatsManager.h"
#include "support/BadFileForms.h"
#include "support/RecordPrinting.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class StatsManagerTest : public StoreTest {
protected:
    // writeMachine leaves a fresh "stats.json" in the bundle. It is removed again so that a test
    // begins without one, and the first store made has to write it.
    void SetUp() override {
        StoreTest::SetUp();
        writeMachine("vm");
        fs::remove(statsFile());
    }

    fs::path statsFile() const { return bundle("vm") / "stats.json"; }
    // Reads the disk at each call, so a test can tell what was saved from what the store only
    // holds in memory.
    Stats stored() const { return Stats::fromJSONText(readText(statsFile())); }

    // The statistics with one session of each given hour of 2026-03-01.
    static Stats withSessions(int count) {
        Stats stats = Stats::fresh();
        stats.lastStartedAt = date("2026-03-01T00:00:00Z");
        stats.lastStoppedAt = stats.lastStartedAt;
        for (int hour = 0; hour < count; ++hour) {
            // Runs of half an hour, an hour apart and oldest first: a count of 2 gives 00:00 to
            // 00:30 and 01:00 to 01:30. The trimming test relies on the newest being last.
            const auto start = date("2026-03-01T00:00:00Z") + std::chrono::hours(hour);
            stats.sessionHistory.push_back({start, start + std::chrono::minutes(30)});
        }
        return stats;
    }
};

TEST_F(StatsManagerTest, ANewStoreWritesFreshStatistics) {
    StatsManager store("vm", lib(), clock);
    EXPECT_EQ(stored(), Stats::fresh());
    EXPECT_EQ(store.stats(), Stats::fresh());
    EXPECT_TRUE(store.log());
    EXPECT_EQ(isoText(store.vmStartTime()), "(none)");
    EXPECT_EQ(store.statsFileURL(), statsFile());
}

TEST_F(StatsManagerTest, ARunAddsItsUptimeAndASession) {
    StatsManager store("vm", lib(), clock);
    // The fixture's clock reads `now` when it is called, so setting it after the store is made
    // still moves the store's time. A start takes its time from that clock, while a stop is handed
    // its time and uptime.
    now = date("2026-03-10T10:00:00Z");
    store.recordStart();
    EXPECT_EQ(isoText(store.vmStartTime()), isoText(now));
    store.recordStop(date("2026-03-10T11:30:00Z"), 5400);

    Stats expected = Stats::fresh();
    expected.lastStartedAt = date("2026-03-10T10:00:00Z");
    expected.lastStoppedAt = expected.lastStartedAt;
    expected.totalUptimeSeconds = 5400;
    expected.lastStoppedAt = date("2026-03-10T11:30:00Z");
    // The session pairs the start the store remembered with the stop time passed in. The total is
    // the uptime as passed, here 90 minutes as 5400 seconds.
    expected.sessionHistory = {{date("2026-03-10T10:00:00Z"), date("2026-03-10T11:30:00Z")}};
    EXPECT_EQ(store.stats(), expected);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(isoText(store.vmStartTime()), isoText(date("2026-03-10T10:00:00Z")));  // kept
}

TEST_F(StatsManagerTest, AResumeStartsTheRunAnew) {
    StatsManager store("vm", lib(), clock);
    now = date("2026-03-10T10:00:00Z");
    store.recordStart();
    now = date("2026-03-10T10:50:00Z");  // resumed after a pause
    store.recordStart();
    // The second start replaced the first, so the session begins at 10:50 and the 50 minutes
    // before it do not count. The 600 seconds are the ten minutes up to 11:00.
    store.recordStop(date("2026-03-10T11:00:00Z"), 600);
    EXPECT_EQ(store.stats().totalUptimeSeconds, 600);
    EXPECT_EQ(store.stats().sessionHistory,
              (std::vector<Session>{{date("2026-03-10T10:50:00Z"), date("2026-03-10T11:00:00Z")}}));
}

TEST_F(StatsManagerTest, StartsAreNotRecordedWithLoggingOffAndStopsWithoutUptimeAddNoRun) {
    StatsManager store("vm", lib(), clock);
    store.setLog(false);
    now += std::chrono::hours(1);
    store.recordStart();
    EXPECT_EQ(isoText(store.vmStartTime()), "(none)");
    EXPECT_EQ(stored(), Stats::fresh());

    // Even with logging off, a stop saves its time. Without an uptime there is no run to add, so
    // the history and the total stay as they were.
    store.recordStop(now, std::nullopt);
    EXPECT_EQ(isoText(stored().lastStoppedAt), isoText(now));
    EXPECT_TRUE(stored().sessionHistory.empty());
    EXPECT_EQ(stored().totalUptimeSeconds, 0);
}

TEST_F(StatsManagerTest, AFileAtTheSizeLimitLosesTheOlderHalfOfItsRuns) {
    // The setting counts in units of 1,048,576 bytes, so 1 here is the same size as kLimit.
    UserDefaultManager::shared().set(StatsManager::kMaxLogFileSizeKey, 1);
    constexpr std::size_t kLimit = 1'048'576;
    struct Case {
        const char* label;
        int sessions;
        std::size_t fileSize;
        int kept;
    };
    // A file exactly at the limit is trimmed already, and the half to drop is rounded down: 9 runs
    // lose 4 and keep 5, 7 lose 3 and keep 4, and 1 loses none.
    for (const Case& entry :
         {Case{"exactly at the limit", 9, kLimit, 5}, Case{"one byte below", 9, kLimit - 1, 9},
          Case{"seven runs lose three", 7, kLimit + 10, 4},
          Case{"a single run stays", 1, kLimit, 1}}) {
        SCOPED_TRACE(entry.label);
        const Stats stats = withSessions(entry.sessions);
        std::string text = stats.toJSONText();
        ASSERT_LT(text.size(), entry.fileSize);
        // The spaces go in before the last character, where JSON ignores them, so the file gets
        // its exact size without a change to the record. The check above keeps the subtraction
        // from wrapping around.
        text.insert(text.size() - 1, std::string(entry.fileSize - text.size(), ' '));
        writeText(statsFile(), text);
        ASSERT_EQ(fs::file_size(statsFile()), entry.fileSize);

        StatsManager store("vm", lib(), clock);
        EXPECT_EQ(readText(statsFile()), text);  // reading leaves the file
        // Trimming comes with a save. A stop without uptime forces one and adds no session, so the
        // count below is what trimming alone left.
        store.recordStop(now, std::nullopt);
        const auto sessions = stored().sessionHistory;
        ASSERT_EQ(sessions.size(), std::size_t(entry.kept));
        EXPECT_EQ(sessions.back(), stats.sessionHistory.back());
    }
}

// A file that does not read is said once, with the machine, the file and why; it is kept
// aside under a name that says so, and fresh statistics start and are recorded.
TEST_F(StatsManagerTest, AFileThatDoesNotReadIsSaidOnceKeptAsideAndStatisticsStartAfresh) {
    // Gives the decoder's own message for a text, so the expected alert follows its wording. A
    // text that decodes after all gives "(decoded)", which no alert would match.
    auto decoding = [this](const std::string& text) {
        try {
            Stats::fromJSONText(text);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("(decoded)");
    };
    // Still valid JSON, so it fails on the absent key and not in the parser.
    auto keyless = nlohmann::json::parse(withSessions(2).toJSONText());
    keyless.erase("sessionHistory");
    struct Case {
        std::string label;
        std::function<void()> place;
        std::string reason;
    };
    std::vector<Case> cases{{"a record without a key",
                             [&] { writeText(statsFile(), keyless.dump()); },
                             decoding(keyless.dump())}};
    for (const auto& [form, label] : badFileForms()) {
        // A missing file is left out because it is an ordinary first start, not damage.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        std::string reason = badFileFormReason(form).value_or(std::strerror(ENOENT));
        // Empty and garbage files can be read as bytes and fail only when decoded, so their reason
        // comes from the decoder and not from the file system.
        if (form == BadFileForm::empty) reason = decoding("");
        if (form == BadFileForm::garbage) reason = decoding("\x01not json {");
        // The lambda runs after this loop has ended, so it takes its own copy of the form.
        cases.push_back({label, [this, form = form] { placeBadFileForm(statsFile(), form); },
                         reason});
    }
    const fs::path aside = bundle("vm") / "stats.json.damaged";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The entry kept by the case before has to go, or this one would be put under a numbered
        // name, as the end of the test shows.
        fs::remove_all(aside);
        c.place();
        // Alerts add up over the cases, so each case looks only at those that came after this
        // point.
        const auto seen = static_cast<std::ptrdiff_t>(alertMessages().size());
        auto said = [&] {
            const auto messages = alertMessages();
            return std::vector<std::string>(messages.begin() + seen, messages.end());
        };

        auto store = std::make_unique<StatsManager>("vm", lib(), clock);
        // symlink_status does not follow links, so a link kept aside counts even when its target
        // is gone.
        ASSERT_TRUE(fs::exists(fs::symlink_status(aside)));
        EXPECT_EQ(said(),
                  std::vector<std::string>{"The statistics of 'vm' could not be read (" +
                                           statsFile().string() + ": " + c.reason +
                                           "); it is kept as \"stats.json.damaged\" and fresh "
                                           "statistics start."});
        ASSERT_EQ(said().size(), 1u);
        EXPECT_TRUE(logged("vm", said().front()));
        EXPECT_EQ(stored(), Stats::fresh());

        // Recorded from now on, and nothing more is said.
        store->recordStart();
        store->recordStop(now + std::chrono::minutes(5), 300);
        // A second store over the same file shows that the damage is behind: it reads the 300
        // seconds and raises no further alert.
        StatsManager reader("vm", lib(), clock);
        EXPECT_EQ(reader.stats().totalUptimeSeconds, 300);
        EXPECT_EQ(stored().totalUptimeSeconds, 300);
        EXPECT_EQ(said().size(), 1u);
    }
    // A name already taken by an earlier damaged file is not overwritten.
    writeText(statsFile(), "{");
    StatsManager again("vm", lib(), clock);
    EXPECT_TRUE(fs::exists(bundle("vm") / "stats.json.damaged-2"));
    EXPECT_EQ(readText(bundle("vm") / "stats.json.damaged-2"), "{");
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
}

// A run that ends while another operation holds the machine (a restore that is replacing the
// bundle) does not write into the bundle: the save is put off, which is no failure and is not
// reported, and the record kept in memory is written whole by the next save once the machine
// is free. A machine without a file, read while another operation holds it (its first start),
// has fresh statistics and reports nothing either.
TEST_F(StatsManagerTest, ASaveWhileAnotherOperationHoldsTheMachineIsPutOffAndMadeUpLater) {
    StatsManager store("vm", lib(), clock);
    now = date("2026-03-10T10:00:00Z");
    store.recordStart();
    const std::string before = readText(statsFile());
    {
        // The lease is held to the end of this block. The start recorded after the block needs the
        // machine free again.
        const MachineLease restore =
            MachineLocks::acquire("vm", MachineLocks::kRestoringSnapshot);
        ASSERT_TRUE(restore);
        store.recordStop(date("2026-03-10T11:00:00Z"), 3600);
        EXPECT_EQ(readText(statsFile()), before);
        // A direct save returns the reason to its caller, while the stop above was put off without
        // an alert.
        EXPECT_EQ(store.saveStats(),
                  Outcome::failure("Failed to save stats: VM 'vm' is busy: restoring snapshot"));
        // A reader's store made meanwhile writes nothing either.
        fs::remove(statsFile());
        // With the file gone this store would normally write a fresh one, but the lease stops that
        // too.
        StatsManager reader("vm", lib(), clock);
        EXPECT_FALSE(fs::exists(statsFile()));
        EXPECT_EQ(reader.stats(), Stats::fresh());
    }
    EXPECT_EQ(alertMessages(), std::vector<std::string>{});
    for (const LogEntry& entry : logEntries()) {
        EXPECT_NE(entry.type, LogType::error) << entry.message;
    }
    now = date("2026-03-10T12:00:00Z");
    // This save carries the whole record, so the 3600 seconds and the session of the stop that was
    // put off reach the disk with it.
    store.recordStart();
    EXPECT_EQ(stored().totalUptimeSeconds, 3600);
    EXPECT_EQ(stored().sessionHistory,
              (std::vector<Session>{{date("2026-03-10T10:00:00Z"), date("2026-03-10T11:00:00Z")}}));
}

TEST_F(StatsManagerTest, ResetReplacesAnyRecord) {
    writeText(statsFile(), withSessions(3).toJSONText());
    StatsManager store("vm", lib(), clock);
    EXPECT_EQ(store.stats().sessionHistory.size(), 3u);
    store.resetStats();
    EXPECT_EQ(store.stats(), Stats::fresh());
    EXPECT_EQ(stored(), Stats::fresh());
}

TEST_F(StatsManagerTest, NumericDatesReadAndAreWrittenAsText) {
    writeText(statsFile(),
              R"({"totalUptimeSeconds":12.5,"lastStartedAt":86400,"lastStoppedAt":172800.5,)"
              R"("sessionHistory":[{"start":0,"end":60}]})");
    StatsManager store("vm", lib(), clock);
    // Numbers count seconds from the start of 2001 in UTC: 86400 is one day on, and 172800.5 is
    // two days and half a second.
    EXPECT_EQ(isoText(store.stats().lastStartedAt), isoText(date("2001-01-02T00:00:00Z")));
    EXPECT_EQ(isoText(store.stats().lastStoppedAt),
              isoText(date("2001-01-03T00:00:00Z") + std::chrono::milliseconds(500)));
    // The stop is there to force a save; it leaves the start and the session alone. The session's
    // end of 60 is then written as one minute past midnight.
    store.recordStop(now, std::nullopt);
    const auto json = nlohmann::json::parse(readText(statsFile()));
    EXPECT_EQ(json["lastStartedAt"], "2001-01-02T00:00:00Z");
    EXPECT_EQ(json["sessionHistory"][0]["end"], "2001-01-01T00:01:00Z");
}

// The fresh record of a missing file cannot be written without a bundle: that failure is
// reported, once.
TEST_F(StatsManagerTest, WithoutABundleTheFailuresAreReported) {
    fs::remove_all(bundle("vm"));
    StatsManager store("vm", lib(), clock);
    // The alert names the machine and why.
    const auto alerts = alertMessages();
    ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(alerts);
    EXPECT_TRUE(alerts[0].starts_with("Failed to save stats of 'vm': ")) << alerts[0];
    // Something has to follow the prefix, but the wording of the reason is left open.
    EXPECT_GT(alerts[0].size(), std::string("Failed to save stats of 'vm': ").size()) << alerts[0];
    EXPECT_FALSE(fs::exists(bundle("vm")));

    // A name that leads out of the bundles folder gives the store no file at all, so a save can
    // only fail.
    StatsManager outside("../vm", lib(), clock);
    EXPECT_EQ(outside.statsFileURL(), std::nullopt);
    EXPECT_FALSE(outside.saveStats().success);
}

}  // namespace
}  // namespace brennix::test
