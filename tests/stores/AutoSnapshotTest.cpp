/*
 * Checks when an automatic snapshot is taken, what it is called and which older one makes room for
 * it. The first fixture calls the rule functions directly with fixed dates. The second runs whole
 * operations of SnapshotManager on a machine "vm" and writes the caller's actions and the refresh
 * events into one list, so that their order can be compared. A new manager is made for each run
 * and for each look at the stored snapshots, so the checks see what a later manager finds. Time
 * comes from the fixture's clock, which a test moves by changing now.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "StoreTestFixture.h"
#include "core/DisplayFormats.h"
#include "core/EventBus.h"
#include "stores/AutoSnapshotRules.h"
#include "stores/SnapshotManager.h"
#include "support/BadFileForms.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Builds one automatic snapshot per date, in the given order. Only the date and the automatic mark
// are set, as the period rule has to decide from these.
std::vector<Snapshot> automaticAt(const std::vector<std::string>& dates) {
    std::vector<Snapshot> snapshots;
    for (const std::string& iso : dates) {
        Snapshot snapshot;
        snapshot.date = date(iso);
        snapshot.auto_ = true;
        snapshots.push_back(snapshot);
    }
    return snapshots;
}

class AutoSnapshotRulesTest : public StoreTest {};

TEST_F(AutoSnapshotRulesTest, PeriodTests) {
    struct Case {
        const char* label;
        AutoSnapshotType type;
        std::vector<std::string> existing;
        const char* now;
        bool alreadyTaken;
    };
    // The pairs sit on the edges of a period. Two minutes across midnight are two days, while 1
    // March 00:00:00 and 31 March 23:59:59 are one month. 7 March 2026 is a Saturday and shares no
    // week with the Sunday after it, so weeks begin on Sunday. 30 December 2024 (Monday) and 2
    // January 2025 (Thursday) share a week although the year differs. The same day or month a year
    // apart does not match, so there the year counts.
    const Case cases[] = {
        {"two starts on one day",
         AutoSnapshotType::daily,
         {"2026-03-10T08:00:00Z"},
         "2026-03-10T20:00:00Z",
         true},
        {"23:59, then 00:01",
         AutoSnapshotType::daily,
         {"2026-03-09T23:59:00Z"},
         "2026-03-10T00:01:00Z",
         false},
        {"a year apart, same day",
         AutoSnapshotType::daily,
         {"2025-03-10T10:00:00Z"},
         "2026-03-10T10:00:00Z",
         false},
        {"30 December counts to the week of 2 January",
         AutoSnapshotType::weekly,
         {"2024-12-30T12:00:00Z"},
         "2025-01-02T12:00:00Z",
         true},
        {"Saturday, then Sunday",
         AutoSnapshotType::weekly,
         {"2026-03-07T12:00:00Z"},
         "2026-03-08T12:00:00Z",
         false},
        {"first and last of March",
         AutoSnapshotType::monthly,
         {"2026-03-01T00:00:00Z"},
         "2026-03-31T23:59:59Z",
         true},
        {"15 March, then 10 March a year later",
         AutoSnapshotType::monthly,
         {"2025-03-15T12:00:00Z"},
         "2026-03-10T12:00:00Z",
         false},
        {"any of several",
         AutoSnapshotType::monthly,
         {"2025-01-01T00:00:00Z", "2026-03-02T00:00:00Z"},
         "2026-03-10T12:00:00Z",
         true},
        {"none yet", AutoSnapshotType::daily, {}, "2026-03-10T12:00:00Z", false},
        {"On Start has no period",
         AutoSnapshotType::onStart,
         {"2026-03-10T12:00:00Z"},
         "2026-03-10T12:00:00Z",
         false},
        {"On Shutdown has no period",
         AutoSnapshotType::onShutdown,
         {"2026-03-10T12:00:00Z"},
         "2026-03-10T12:00:00Z",
         false},
    };
    // The midnight cases hold only if this calendar counts its days in UTC, in which the dates are
    // written.
    const auto calendar = makeCurrentCalendar();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(hasAutoSnapshotForPeriodOf(entry.type, date(entry.now),
                                             automaticAt(entry.existing), *calendar),
                  entry.alreadyTaken);
    }
}

TEST_F(AutoSnapshotRulesTest, NamesAndNotes) {
    const auto at = date("2026-03-10T10:00:00Z");
    struct Case {
        AutoSnapshotType type;
        std::string prefix;
        std::string name;
        std::string notes;
    };
    // With weeks beginning on Sunday, March 2026 has 1 to 7 as its first week and 8 to 14 as its
    // second, which gives W2 for the 10th. Daily names carry minutes, start and shutdown names
    // also seconds, so two starts within one minute can still differ. The prefix is joined with a
    // blank as it is: an empty one leaves a name that begins with that blank.
    const Case cases[] = {
        {AutoSnapshotType::weekly, "Auto", "Auto Weekly (Mar W2 2026)",
         "Automatically created (weekly)"},
        {AutoSnapshotType::monthly, "Auto", "Auto Monthly (Mar 2026)",
         "Automatically created (monthly)"},
        {AutoSnapshotType::daily, "Auto", "Auto Daily (" + formatMediumDateShortTime(at) + ")",
         "Automatically created (daily)"},
        {AutoSnapshotType::onStart, "Nightly",
         "Nightly Start (" + formatMediumDateMediumTime(at) + ")",
         "Automatically created on VM start"},
        {AutoSnapshotType::onShutdown, "", " Shutdown (" + formatMediumDateMediumTime(at) + ")",
         "Automatically created on VM shutdown"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(autoSnapshotName(entry.type, entry.prefix, at), entry.name);
        EXPECT_EQ(autoSnapshotNotes(entry.type), entry.notes);
    }
    // Pins the formatted text itself, since the table above builds its expected names with the
    // same formatters and would not notice a change in them. The character before AM is U+202F, a
    // narrow no-break space, so a plain blank does not match.
    EXPECT_EQ(formatMediumDateShortTime(at), "Mar 10, 2026, 10:00\u202fAM");
}

// Runs the automatic operations on one machine and logs in calls what happened in which order.
class AutoSnapshotTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        writeMachine("vm");
        refreshes = EventBus::shared().subscribe([this](const std::optional<AppEvent>& event) {
            if (event && event->kind == AppEventKind::refreshSnapshots) calls.push_back("refresh");
        });
        // Leaves enough room that the tests which set no limit of their own do not reach the
        // deletion of an old snapshot.
        settings.maxSnapshots = 3;
    }

    std::shared_ptr<SnapshotManager> newStore() {
        return std::make_shared<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
    }

    // An action that first delivers what was posted before it (the refresh event).
    SnapshotManager::Action recorder(const std::string& name) {
        // With the queue emptied first, a refresh posted before this action lands before its name
        // in calls. Otherwise it would be logged later than it was posted, and the order would
        // prove nothing.
        return [this, name] {
            mainQueue.runPending();
            calls.push_back(name);
        };
    }

    // Runs the operation of `type` with recording actions until its last action has run.
    void run(AutoSnapshotType type) {
        calls.clear();
        // The last action sets this local through a reference, so run has to wait for that action
        // before it returns; serveUntil at the end does this.
        bool finished = false;
        const auto last = [this, &finished](const std::string& name) {
            return [this, name, &finished] {
                mainQueue.runPending();
                calls.push_back(name);
                finished = true;
            };
        };
        auto store = newStore();
        switch (type) {
            case AutoSnapshotType::onStart:
                store->takeAutoSnapshotOnStart(settings, recorder("first"), recorder("second"),
                                               last("start"));
                break;
            case AutoSnapshotType::daily:
                store->takeAutoSnapshotDaily(settings, recorder("first"), recorder("second"),
                                             last("start"));
                break;
            case AutoSnapshotType::weekly:
                store->takeAutoSnapshotWeekly(settings, recorder("first"), recorder("second"),
                                              last("start"));
                break;
            case AutoSnapshotType::monthly:
                store->takeAutoSnapshotMonthly(settings, recorder("first"), recorder("second"),
                                               last("start"));
                break;
            case AutoSnapshotType::onShutdown:
                store->takeAutoSnapshotOnShutdown(settings, recorder("action"), last("final"));
                // Shutdown takes two actions instead of three, and the second of them ends the
                // run.
                break;
        }
        serveUntil([&finished] { return finished; });
    }

    // Registers an automatic snapshot with its (empty) bundle.
    Snapshot existing(const std::string& name, const std::string& iso, bool automatic = true) {
        Snapshot record = makeRecord(name, automatic);
        record.date = date(iso);
        // The folder lets a test see whether dropping the record also removed the bundle.
        fs::create_directories(snapshotBundle("vm", record));
        // Added through a manager of its own, so the operation under test has to find the record
        // in the stored list.
        newStore()->addSnapshot(record);
        return record;
    }

    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        for (const Snapshot& record : newStore()->snapshots().value()) names.push_back(record.name);
        return names;
    }

    AutoSnapshots settings;
    std::vector<std::string> calls;
    // Declared after calls and therefore destroyed before it: the subscription ends while the list
    // it writes to still exists.
    boost::signals2::scoped_connection refreshes;
};

TEST_F(AutoSnapshotTest, FinishingOrder) {
    struct Case {
        AutoSnapshotType type;
        std::function<void()> arrange;
        std::vector<std::string> calls;
    };
    // On a start the refresh is expected behind the last action. That action delivers pending
    // events before it logs itself, so a refresh posted any earlier would stand before "start". A
    // skipped snapshot sends no refresh, yet the caller's actions still run.
    const std::vector<std::string> startTaken = {"first", "second", "start", "refresh"};
    const std::vector<std::string> startSkipped = {"first", "second", "start"};
    const auto suspend = [this] { writeText(bundle("vm") / "vm-state.suspend", ""); };
    const auto linkedClone = [this] { writeText(bundle("vm") / "origin.json", "{}"); };
    const Case cases[] = {
        {AutoSnapshotType::onStart, [] {}, startTaken},
        {AutoSnapshotType::daily, [] {}, startTaken},
        {AutoSnapshotType::weekly, [] {}, startTaken},
        {AutoSnapshotType::monthly, [] {}, startTaken},
        {AutoSnapshotType::onShutdown, [] {}, {"action", "refresh", "final"}},
        {AutoSnapshotType::onStart, suspend, startSkipped},
        {AutoSnapshotType::daily, linkedClone, startSkipped},
        {AutoSnapshotType::onShutdown, suspend, {"action", "final"}},
        {AutoSnapshotType::onShutdown, linkedClone, {"action", "final"}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(std::string(toText(entry.type)));
        // The cases share one machine, so snapshots and marker files of the case before have to go
        // first; a snapshot left over would be counted again. Removing a file that is not there is
        // no error.
        fs::remove_all(snapshotFolder("vm"));
        fs::remove(bundle("vm") / "vm-state.suspend");
        fs::remove(bundle("vm") / "origin.json");
        entry.arrange();
        run(entry.type);
        EXPECT_EQ(calls, entry.calls);
        // A refresh is expected exactly where a snapshot is, so the expected calls also give the
        // number of records, one or none.
        const bool taken =
            std::find(entry.calls.begin(), entry.calls.end(), "refresh") != entry.calls.end();
        EXPECT_EQ(listedNames().size(), taken ? 1u : 0u);
    }
}

// A machine that cannot be told from a linked clone, its record of origin not reading, takes no
// automatic snapshot, and says why, naming the record.
TEST_F(AutoSnapshotTest, AnOriginRecordThatDoesNotReadTakesNoneAndSaysWhy) {
    const fs::path origin = bundle("vm") / "origin.json";
    for (const auto& [form, label] : badFileForms()) {
        // A missing record is a machine that is no linked clone.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(origin, form);
        // Alerts pile up over the loop. Without this count, back() could return the message of the
        // previous form and hide that the present one said nothing.
        const std::size_t before = alertMessages().size();
        answersWithoutHanging(origin, [&] {
            run(AutoSnapshotType::daily);
            return std::string();
        });
        EXPECT_TRUE(listedNames().empty());
        const auto messages = alertMessages();
        ASSERT_GT(messages.size(), before) << "nothing was said";
        EXPECT_NE(messages.back().find("\"" + origin.string() + "\""), std::string::npos)
            << messages.back();
        // symlink_status does not follow links, so a record that is a link to nothing still counts
        // as present.
        EXPECT_TRUE(fs::exists(fs::symlink_status(origin))) << "the record is left in place";
    }
}

TEST_F(AutoSnapshotTest, TheRecordOfADailySnapshotAndASecondStartThatDay) {
    run(AutoSnapshotType::daily);
    auto list = newStore()->snapshots().value();
    ASSERT_EQ(list.size(), 1u);
    const Snapshot& record = list[0];
    EXPECT_EQ(record.name, "Auto Daily (Mar 10, 2026, 10:00\u202fAM)");
    EXPECT_EQ(record.notes, "Automatically created (daily)");
    EXPECT_EQ(record.date, now);
    EXPECT_TRUE(record.auto_);
    EXPECT_FALSE(record.favorite);
    EXPECT_EQ(record.group, std::nullopt);
    EXPECT_EQ(copyTreeOf(snapshotBundle("vm", record)),
              asCopy(treeOf(bundle("vm")), snapshotsToJSONText({record})));

    // The clock stood at 10:00, so this is 20:00 on the same day. The daily snapshot exists
    // already: the actions run, and no refresh follows.
    now += std::chrono::hours(10);
    run(AutoSnapshotType::daily);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "start"}));
    EXPECT_EQ(newStore()->snapshots().value().size(), 1u);

    now += std::chrono::hours(5);  // the next day
    run(AutoSnapshotType::daily);
    // 20:00 plus 5 hours is 01:00 on 11 March, a new period. Two records stay below the limit of
    // 3, so the first one is kept.
    EXPECT_EQ(newStore()->snapshots().value().size(), 2u);
}

TEST_F(AutoSnapshotTest, Retention) {
    // The start type has no period, so earlier snapshots do not keep a case from taking one. The
    // clock is not moved, so the new name is the same in all cases.
    const std::string newName = "Auto Start (Mar 10, 2026, 10:00:00\u202fAM)";
    struct Existing {
        std::string name;
        bool automatic;
        int day;  // of February 2026
    };
    struct Case {
        const char* label;
        std::int64_t maxSnapshots;
        std::vector<Existing> before;
        bool suspended;
        std::vector<std::string> after;
    };
    // An old snapshot goes only when the new one was taken, and only one goes per run. With the
    // dates 2, 1 and 3 February and a limit of 3, b goes because it is the oldest, not for its
    // place; with equal dates the first in the list goes. Five records at a limit of 3 lose just a
    // and are five again afterwards. Limit 0 still leaves the new snapshot in place. "manual" is
    // the oldest in its case but not counted: two automatic ones are below 3, so nothing goes.
    const Case cases[] = {
        {"at the limit the oldest by date goes",
         3,
         {{"a", true, 2}, {"b", true, 1}, {"c", true, 3}},
         false,
         {"a", "c", newName}},
        {"equal dates keep list order", 2, {{"x", true, 1}, {"y", true, 1}}, false, {"y", newName}},
        {"above the limit only one goes",
         3,
         {{"a", true, 1}, {"b", true, 2}, {"c", true, 3}, {"d", true, 4}, {"e", true, 5}},
         false,
         {"b", "c", "d", "e", newName}},
        {"limit 0 and none yet", 0, {}, false, {newName}},
        {"limit 0 and one", 0, {{"a", true, 1}}, false, {newName}},
        {"hand-made snapshots are never counted",
         3,
         {{"manual", false, 1}, {"a", true, 2}, {"b", true, 3}},
         false,
         {"manual", "a", "b", newName}},
        {"a refused snapshot deletes nothing", 1, {{"a", true, 1}}, true, {"a"}},
        {"a taken name deletes nothing", 1, {{newName, true, 1}}, false, {newName}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        fs::remove_all(snapshotFolder("vm"));
        fs::remove(bundle("vm") / "vm-state.suspend");
        std::vector<Snapshot> records;
        for (const Existing& item : entry.before) {
            // The day is put behind a fixed zero, so it has to be a single digit from 1 to 9.
            records.push_back(existing(
                item.name, "2026-02-0" + std::to_string(item.day) + "T00:00:00Z", item.automatic));
        }
        if (entry.suspended) writeText(bundle("vm") / "vm-state.suspend", "");
        settings.maxSnapshots = entry.maxSnapshots;

        run(AutoSnapshotType::onStart);
        EXPECT_EQ(listedNames(), entry.after);
        // List and disk have to agree: the bundle of a dropped record is gone, and that of a
        // remaining one is still there.
        for (const Snapshot& record : records) {
            const bool kept =
                std::find(entry.after.begin(), entry.after.end(), record.name) != entry.after.end();
            EXPECT_EQ(fs::exists(snapshotBundle("vm", record)), kept) << record.name;
        }
    }
}

}  // namespace
}  // namespace brennix::test
