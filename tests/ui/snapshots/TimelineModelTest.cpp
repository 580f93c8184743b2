/*
 * Checks the functions that turn a list of snapshots into what the timeline draws: the order by
 * date, one record per row, the scale behind the disk bars and the delay before a row appears. The
 * input is built by hand around one fixed instant, so gaps come out as exact seconds. No window or
 * store takes part: everything goes in as arguments and is judged by the returned value.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "ui/snapshots/model/TimelineModel.h"

namespace brennix::test {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The random id keeps records apart even when name and date match, which the selection and the
// disk usages rely on since both are looked up by id.
Snapshot timelineRecord(const std::string& name, std::chrono::system_clock::time_point date,
                bool automatic = false) {
    Snapshot snapshot;
    snapshot.id = common::UUID::random();
    snapshot.name = name;
    snapshot.date = date;
    snapshot.auto_ = automatic;
    return snapshot;
}

std::vector<std::string> timelineNames(const std::vector<Snapshot>& snapshots) {
    std::vector<std::string> names;
    for (const auto& snapshot : snapshots) names.push_back(snapshot.name);
    return names;
}

// A fixed instant, 20000 whole days after the clock's epoch, so no result depends on when the test
// runs.
const std::chrono::system_clock::time_point kBase{hours(24 * 20000)};

TEST(TimelineModelTest, OldestFirstAndEqualDatesKeepTheStoresOrder) {
    // The two ties stand apart in the input with an earlier record between them. A sort that is
    // not stable could return them swapped.
    const auto sorted = sortedTimelineSnapshots({timelineRecord("late", kBase + hours(5)),
                                                 timelineRecord("tie one", kBase),
                                                 timelineRecord("early", kBase - hours(1)),
                                                 timelineRecord("tie two", kBase)});
    EXPECT_EQ(timelineNames(sorted),
              (std::vector<std::string>{"early", "tie one", "tie two", "late"}));
}

TEST(TimelineModelTest, RowsAlternateSidesAndKnowTheirNeighbours) {
    const std::vector<Snapshot> sorted = {timelineRecord("a", kBase), timelineRecord("b", kBase + hours(2), true),
                                          timelineRecord("c", kBase + hours(26), true),
                                          timelineRecord("d", kBase + hours(26) + seconds(30))};
    // Only two appearance flags are passed for four rows, and the selected id is that of "c", so
    // row 2 alone is selected.
    const auto rows = timelineRows(sorted, {}, {true, false}, sorted[2].id);
    ASSERT_EQ(rows.size(), 4u);
    struct Expected {
        bool isLeft, isFirst, isLast, isSelected, prevIsAuto, nextIsAuto, appeared;
        std::optional<TimelineGap> gap;
    };
    // A gap holds the seconds since the row above, then whether that row is automatic, then
    // whether this one is. Row "b" comes 2 h after the manual "a" and is automatic itself, which
    // gives {7200, false, true}.
    const std::vector<Expected> expected = {
        {true, true, false, false, false, true, true, std::nullopt},
        {false, false, false, false, false, true, false, TimelineGap{7200, false, true}},
        {true, false, false, true, true, false, true, TimelineGap{86400, true, true}},
        {false, false, true, false, true, false, true, TimelineGap{30, true, false}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].snapshot.name, sorted[i].name);
        EXPECT_EQ(rows[i].isLeft, expected[i].isLeft);
        EXPECT_EQ(rows[i].isFirst, expected[i].isFirst);
        EXPECT_EQ(rows[i].isLast, expected[i].isLast);
        EXPECT_EQ(rows[i].isSelected, expected[i].isSelected);
        EXPECT_EQ(rows[i].prevIsAuto, expected[i].prevIsAuto);
        EXPECT_EQ(rows[i].nextIsAuto, expected[i].nextIsAuto);
        // Positions past the appearance flags are drawn at once.
        EXPECT_EQ(rows[i].appeared, expected[i].appeared);
        EXPECT_EQ(rows[i].gapAbove, expected[i].gap);
    }

    // A lone row is first and last at once and has no row above to measure a gap from.
    const auto single = timelineRows({sorted[0]}, {}, {}, std::nullopt);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single[0].isFirst && single[0].isLast && single[0].isLeft);
    EXPECT_FALSE(single[0].gapAbove.has_value());
}

TEST(TimelineModelTest, OneBarScaleServesEveryRow) {
    const auto a = common::UUID::random();
    const auto b = common::UUID::random();
    // The scale is 1 when nothing is measured or the measured sizes are zero. Otherwise it is the
    // largest first value, here 5e9; the second value has no say, though 20 is larger than 10.
    EXPECT_EQ(timelineMaxDiskBytes({}), 1);
    EXPECT_EQ(timelineMaxDiskBytes({{a, {0, 10}}, {b, {0, 20}}}), 1);
    EXPECT_EQ(timelineMaxDiskBytes({{a, {5e9, 10}}, {b, {2e9, 20}}}), 5e9);

    Snapshot measured = timelineRecord("measured", kBase);
    // Usages are found by snapshot id, so this record takes over the key a. The other row keeps
    // its random id and finds no usage, yet it gets the same scale.
    measured.id = a;
    const auto rows = timelineRows({measured, timelineRecord("unmeasured", kBase + hours(1))},
                                   {{a, {5e9, 10}}, {b, {2e9, 20}}}, {}, std::nullopt);
    EXPECT_EQ(rows[0].maxDiskBytes, 5e9);
    EXPECT_EQ(rows[1].maxDiskBytes, 5e9);
    EXPECT_EQ(rows[0].diskUsage, (DiskUsageResult{5e9, 10}));
    EXPECT_FALSE(rows[1].diskUsage.has_value());

    // 2e9 of 4e9 is 0.5. A missing usage or a zero scale gives no ratio, so nothing is divided by
    // zero.
    EXPECT_EQ(timelineUsageRatio(DiskUsageResult{2e9, 10}, 4e9), 0.5);
    EXPECT_FALSE(timelineUsageRatio(std::nullopt, 4e9).has_value());
    EXPECT_FALSE(timelineUsageRatio(DiskUsageResult{2e9, 10}, 0).has_value());
}

TEST(TimelineModelTest, AppearanceIsStaggeredUpToOnePointTwoSeconds) {
    // Each position adds 60 ms up to a ceiling: 19 gives 1140 and 20 gives 1200, while 29 would
    // give 1740 but stays at 1200.
    const std::vector<std::pair<std::size_t, int>> cases = {
        {0, 0}, {1, 60}, {19, 1140}, {20, 1200}, {29, 1200}};
    for (const auto& [position, delay] : cases) {
        EXPECT_EQ(timelineAppearDelayMs(position), delay) << position;
    }
}

}  // namespace
}  // namespace brennix::test
