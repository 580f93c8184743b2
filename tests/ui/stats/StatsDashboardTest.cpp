/*
 * Checks how one machine's session history turns into daily and monthly bars, a total, a list of
 * recent sessions and a CSV export. The tests build a Stats value with history, hand it to the
 * UsageAggregation functions or makeStatsCSV and compare the results, with moments given in UTC so
 * that day and month borders are known. Uptime is expected from the recorded sessions throughout,
 * not from the stored total.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>
#include <chrono>
#include <string>
#include <vector>

#include "support/ui/UiTestApplication.h"
#include "ui/stats/model/StatsExports.h"
#include "ui/stats/model/UptimeStats.h"
#include "ui/stats/model/UsageAggregation.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A moment in UTC, the tests' time zone.
Clock::time_point utc(int year, int month, int day, int hour = 0, int minute = 0) {
    const QDateTime moment(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc());
    return Clock::time_point(std::chrono::milliseconds(moment.toMSecsSinceEpoch()));
}

// Start and length pairs become start and end pairs, so a negative length gives a session that
// ends before it starts. The last start and stop are placeholders, overwritten by the test that
// checks them.
Stats history(std::vector<std::pair<Clock::time_point, Clock::duration>> sessions) {
    Stats stats = Stats::fresh();
    stats.lastStartedAt = utc(2025, 1, 1);
    stats.lastStoppedAt = stats.lastStartedAt;
    for (const auto& [start, length] : sessions)
        stats.sessionHistory.push_back({start, start + length});
    return stats;
}

const DateStyle kMachineDates{"en_US", "UTC"};

class UsageAggregationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
};

TEST_F(UsageAggregationTest, AnEmptyHistoryHasNoBarsAndNoTime) {
    const Stats stats = history({});
    EXPECT_TRUE(UsageAggregation::dailyUsage(stats).empty());
    EXPECT_TRUE(UsageAggregation::monthlyUsage(stats).empty());
    EXPECT_TRUE(UsageAggregation::recentSessions(stats).empty());
    EXPECT_EQ(formatUptime(UsageAggregation::totalUptime(stats)), "0h 0m");
}

TEST_F(UsageAggregationTest, SessionsCountWhollyOnTheDayAndMonthTheyStarted) {
    const Stats stats = history({
        {utc(2024, 12, 30, 9), 30min},
        {utc(2025, 1, 31, 23), 2h},  // runs into February
        {utc(2025, 3, 1, 10), 1h},
        {utc(2025, 3, 1, 23, 30), 2h},  // past midnight: all on March 1
        {utc(2025, 3, 3, 8), -90s},     // ends before it starts
    });
    // The two sessions of March 1 make 3600 + 7200 = 10800 seconds, although the second ends on
    // March 2. That day has no session starting on it and so gets no bar.
    EXPECT_EQ(UsageAggregation::dailyUsage(stats),
              (std::vector<DayUsageStat>{{utc(2024, 12, 30), 1800},
                                         {utc(2025, 1, 31), 7200},
                                         {utc(2025, 3, 1), 3 * 3600 + 0.0},
                                         {utc(2025, 3, 3), -90}}));
    // March adds the negative session to its total: 10800 - 90 = 10710 seconds. The session that
    // runs into February leaves no February bar. The months follow their dates across the change
    // of year, where order by month number alone would put December last.
    EXPECT_EQ(UsageAggregation::monthlyUsage(stats),
              (std::vector<MonthUsageStat>{{"December 2024", 1800, utc(2024, 12, 1)},
                                           {"January 2025", 7200, utc(2025, 1, 1)},
                                           {"March 2025", 3 * 3600 - 90.0, utc(2025, 3, 1)}}));
    EXPECT_EQ(formatUptime(-90), "0h -1m");
}

TEST_F(UsageAggregationTest, TotalsRecentSessionsAndTemplatesFollowTheHistory) {
    std::vector<std::pair<Clock::time_point, Clock::duration>> sessions;
    for (int i = 0; i < 11; ++i) sessions.push_back({utc(2025, 2, 1 + i, 8), 1h});
    Stats stats = history(sessions);
    // The stored total is 180000 seconds and the eleven recorded hours are 39600, so the next
    // check tells the two sources apart.
    stats.totalUptimeSeconds = 50 * 3600;  // older sessions were trimmed
    EXPECT_DOUBLE_EQ(UsageAggregation::totalUptime(stats), 11 * 3600);
    const auto recent = UsageAggregation::recentSessions(stats);
    ASSERT_EQ(recent.size(), 10U);
    // Ten of the eleven sessions are kept: the oldest, at index 0, drops out and the rest stay in
    // history order, oldest first.
    EXPECT_EQ(recent.front(), stats.sessionHistory[1]);
    EXPECT_EQ(recent.back(), stats.sessionHistory[10]);

    Template mine;
    mine.name = "mine";
    mine.source = "web";
    Template other = mine;
    other.name = "other";
    // Differs from the machine's name only in case, which is enough for it not to match.
    other.source = "Web";
    const auto templates = UsageAggregation::machineTemplates({other, mine}, "web");
    ASSERT_EQ(templates.size(), 1U);
    EXPECT_EQ(templates[0].name, "mine");
}

TEST_F(UsageAggregationTest, TheMachineCsvNumbersEverySessionAndQuotesFieldsWithCommas) {
    // The lengths are 61 and 30 minutes, so the summary line must show 91 minutes as 1h 31m.
    Stats stats = history({{utc(2025, 3, 1, 10), 1h + 1min}, {utc(2025, 3, 2, 9), 30min}});
    stats.lastStartedAt = utc(2025, 3, 2, 9);
    stats.lastStoppedAt = utc(2025, 3, 2, 9, 30);
    Snapshot snapshot;
    snapshot.name = "before update";
    // A comma in notes is expected to come out as a semicolon, a;b, instead of putting the field
    // in quotes as is done for dates.
    snapshot.notes = "a,b";
    snapshot.date = utc(2025, 3, 1, 12);
    Template linuxTemplate;
    linuxTemplate.name = "base";
    linuxTemplate.source = "web";
    linuxTemplate.notes = "x, y";
    linuxTemplate.os = OperatingSystem::linux;
    linuxTemplate.date = utc(2025, 3, 1, 13);
    Template otherTemplate = linuxTemplate;
    otherTemplate.name = "desk";
    otherTemplate.notes = "";
    otherTemplate.os = OperatingSystem::macOS;
    // The export quotes its dates, so the expected text has to add the quotes that format leaves
    // out.
    const auto d = [](const StoredDate& date) { return "\"" + kMachineDates.format(date) + "\""; };
    const auto now = utc(2025, 3, 5, 14, 5);
    EXPECT_EQ(
        makeStatsCSV("web", stats, {snapshot}, {linuxTemplate, otherTemplate}, now, kMachineDates),
        "VM Stats Export \u2014 web\n"
        "Generated: " +
            kMachineDates.format(now) +
            "\n"
            "\n"
            "Summary\n"
            "Total Uptime,Last Started,Last Stopped\n"
            "1h 31m," +
            d(*stats.lastStartedAt) + "," + d(*stats.lastStoppedAt) +
            "\n"
            "\n"
            "Session History\n"
            "#,Start,End,Duration\n"
            "1," +
            d(utc(2025, 3, 1, 10)) + "," + d(utc(2025, 3, 1, 11, 1)) +
            ",1h 1m\n"
            "2," +
            d(utc(2025, 3, 2, 9)) + "," + d(utc(2025, 3, 2, 9, 30)) +
            ",0h 30m\n"
            "\n"
            "Snapshots\n"
            "Name,Date,Notes\n"
            "before update," +
            d(snapshot.date) +
            ",a;b\n"
            "\n"
            "Templates\n"
            "Name,Source,OS,Date Created,Notes\n"
            "base,web,Linux," +
            d(linuxTemplate.date) +
            ",x; y\n"
            "desk,web,macOS," +
            d(otherTemplate.date) + ",\n");
}

TEST_F(UsageAggregationTest, TheMachineCsvOfAnEmptyHistoryKeepsItsHeaders) {
    const Stats stats = history({});
    const std::string csv = makeStatsCSV("db", stats, {}, {}, utc(2025, 3, 5), kMachineDates);
    // The blank line follows the column headings directly, which shows that the section has no
    // rows.
    EXPECT_NE(csv.find("Session History\n#,Start,End,Duration\n\nSnapshots\n"), std::string::npos)
        << csv;
    EXPECT_NE(csv.find("Total Uptime,Last Started,Last Stopped\n0h 0m,"), std::string::npos);
    // No row and no closing blank line follow the last headings.
    EXPECT_TRUE(csv.ends_with("Templates\nName,Source,OS,Date Created,Notes\n"));
}

}  // namespace
}  // namespace brennix::test
