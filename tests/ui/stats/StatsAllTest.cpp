/*
 * Checks the figures and the CSV text behind the statistics of the whole library, then the view
 * model that gathers them. Hand-made session histories go through vmUptimeStats, and ready-made
 * uptimes, counts and templates go into buildStatsCSV, whose output is compared character for
 * character. The last test runs over the fixture library and ties the model to the list of
 * machines it found when it was built.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "stores/StatsManager.h"
#include "stores/TemplateManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/DateText.h"
#include "ui/stats/model/StatsAllViewModel.h"
#include "ui/stats/model/StatsExports.h"
#include "ui/stats/model/UptimeStats.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using F = UiLibraryFixture;

Clock::time_point at(std::int64_t seconds) {
    return Clock::time_point(std::chrono::seconds(seconds));
}

// Each pair is a start in seconds since the epoch and a length in seconds. The stored total is set
// on its own, so a test can make it disagree with the history and show which of the two is used.
Stats withSessions(std::vector<std::pair<std::int64_t, double>> sessions, double stored = 0) {
    Stats stats = Stats::fresh();
    stats.lastStartedAt = at(0);
    stats.lastStoppedAt = stats.lastStartedAt;
    stats.totalUptimeSeconds = stored;
    for (const auto& [start, seconds] : sessions) {
        // The length is a double, so it has to be cast to the clock's own ticks before the sum
        // fits a time point of that clock.
        stats.sessionHistory.push_back(
            {at(start), at(start) + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds))});
    }
    return stats;
}

// A fixed locale and time zone keep the formatted dates independent of the machine that runs the
// tests.
const DateStyle kDates{"en_US", "UTC"};

TEST(UptimeStats, FormatUptimeTruncatesHoursAndMinutesTowardZero) {
    // Leftover seconds are cut, not rounded: 3725.9 is one hour and 125.9 seconds, so 1h 2m. A
    // negative time carries its sign in both parts: -3900 is -1h and -300 seconds, so -1h -5m,
    // while -90 has no whole hour and gives 0h -1m.
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0h 0m"},      {59, "0h 0m"},     {3599, "0h 59m"},  {3600, "1h 0m"},
        {3725.9, "1h 2m"}, {90000, "25h 0m"}, {90061, "25h 1m"}, {-3900, "-1h -5m"},
        {-90, "0h -1m"},   {3661.9, "1h 1m"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatUptime(seconds), text) << seconds;
}

TEST(UptimeStats, TotalsComeFromRecordedSessionsLargestFirstInAStableOrder) {
    const std::vector<MachineStats> machines{
        {"a", withSessions({{1000, 60}}, 999999)},  // trimmed history: the stored total is larger
        {"b", withSessions({{1000, 3600}, {9000, 126}})},
        {"c", withSessions({})},
        {"d", withSessions({{5000, 60}})},
    };
    // b adds up to 3600 + 126 = 3726 seconds. a and d tie at 60 and keep their input order, and
    // the 999999 stored for a plays no part.
    EXPECT_EQ(vmUptimeStats(machines),
              (std::vector<VMUptimeStat>{{"b", 3726}, {"a", 60}, {"d", 60}, {"c", 0}}));
    EXPECT_DOUBLE_EQ(vmUptimeStats(machines)[0].totalUptime / 3600, 1.035);
}

TEST(UptimeStats, SnapshotCountsSortStablyLargestFirst) {
    const std::vector<SnapshotCount> counts{{"first", 3}, {"second", 0}, {"third", 3}};
    EXPECT_EQ(snapshotCountDescending(counts),
              (std::vector<SnapshotCount>{{"first", 3}, {"third", 3}, {"second", 0}}));
    EXPECT_EQ(totalSnapshotCount(counts), 6U);
}

TEST(StatsExports, AnEmptyLibraryGivesTheHeadingsOnly) {
    EXPECT_EQ(buildStatsCSV({}, {}, {}, at(1'700'000'000), kDates),
              "All VMs Stats Export\n"
              "Generated: " +
                  kDates.format(at(1'700'000'000)) +
                  "\n"
                  "\n"
                  "Uptime Summary\n"
                  "VM Name,Total Uptime\n"
                  "\n"
                  "Snapshots Summary\n"
                  "VM Name,Snapshot Count\n"
                  "\n"
                  "Templates Summary\n"
                  "Name,Source,OS,Date Created\n");
}

TEST(StatsExports, FieldsWithACommaAreQuotedSoEveryRowHasItsHeadersFieldCount) {
    Template linuxTemplate;
    linuxTemplate.name = "base, minimal";
    linuxTemplate.source = "web";
    linuxTemplate.os = OperatingSystem::linux;
    linuxTemplate.date = at(1'699'000'000);
    Template otherTemplate = linuxTemplate;
    otherTemplate.name = "say \"hi\"";
    otherTemplate.source = "db";
    otherTemplate.os = OperatingSystem::macOS;
    const std::string date = kDates.format(at(1'699'000'000));
    // The rows below are expected with quotes around the date, which holds only if this format
    // puts a comma in it, so a date without one stops the test here.
    ASSERT_NE(date.find(','), std::string::npos) << date;

    // The uptimes arrive largest first and stay so, while the snapshot counts arrive smallest
    // first and must be turned round. A quote inside a field is doubled and the field wrapped in
    // quotes as well.
    const std::string csv =
        buildStatsCSV({{"web, front", 3726}, {"db", 0}}, {{"web, front", 0}, {"db", 2}},
                      {linuxTemplate, otherTemplate}, at(1'700'000'000), kDates);
    EXPECT_EQ(csv,
              "All VMs Stats Export\n"
              "Generated: " +
                  kDates.format(at(1'700'000'000)) +
                  "\n"
                  "\n"
                  "Uptime Summary\n"
                  "VM Name,Total Uptime\n"
                  "\"web, front\",1h 2m\n"
                  "db,0h 0m\n"
                  "\n"
                  "Snapshots Summary\n"
                  "VM Name,Snapshot Count\n"
                  "db,2\n"
                  "\"web, front\",0\n"
                  "\n"
                  "Templates Summary\n"
                  "Name,Source,OS,Date Created\n"
                  "\"base, minimal\",web,Linux,\"" +
                  date +
                  "\"\n"
                  "\"say \"\"hi\"\"\",db,macOS,\"" +
                  date + "\"\n");
}

// The model over the fixture library: one statistics and snapshot store per machine.
class StatsAllModelTest : public UiLibraryTest {};

TEST_F(StatsAllModelTest, TheStoresAreMadeOncePerMachineInLibraryOrder) {
    WindowRouter router;
    TestUiContext ui(*library, router);
    StatsAllViewModel model(*library, ui.stores);
    const auto names = library->items();
    ASSERT_EQ(model.statsManagers().size(), names.size());
    ASSERT_EQ(model.snapshotManagers().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(model.statsManagers()[i]->name(), names[i]);
        EXPECT_EQ(model.snapshotManagers()[i]->name(), names[i]);
    }
    ASSERT_NE(model.templateManager(), nullptr);
    EXPECT_EQ(model.vmUptimeStats().size(), names.size());

    // A machine added afterwards is not in this model.
    std::filesystem::copy(bundle(F::kKali), bundles.path() / "late.zelk",
                          std::filesystem::copy_options::recursive);
    // The reload makes the library one item longer, while the lists in the model keep the length
    // they had at construction. A second model built from the same stores sees the new machine.
    library->loadItems();
    ASSERT_EQ(library->items().size(), names.size() + 1);
    EXPECT_EQ(model.statsManagers().size(), names.size());
    EXPECT_EQ(StatsAllViewModel(*library, ui.stores).statsManagers().size(), names.size() + 1);
}

}  // namespace
}  // namespace brennix::test
