/*
 * Checks how the timeline words the time between two snapshots and how it picks a colour for disk
 * usage. Both tests walk a table whose values lie on and just beside the limits where the result
 * changes.
 */
#include <gtest/gtest.h>

#include "ui/snapshots/model/TimelineText.h"

namespace brennix::test {
namespace {

TEST(TimelineTextTest, GapsReadInTheLargestWholeUnit) {
    // Units are cut, not rounded: 7199 s is still "1h", and 100 days read "14w" with two days
    // dropped. Zero and negative gaps give an empty text.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, ""},
        {-5, ""},
        {1, "moments"},
        {119, "moments"},
        {120, "2m"},
        {3599, "59m"},
        {3600, "1h"},
        {7199, "1h"},
        {7200, "2h"},
        {86399, "23h"},
        {86400, "1d"},
        {172800, "2d"},
        {604799, "6d"},
        {604800, "1w"},
        {1209600, "2w"},
        {100 * 86400.0, "14w"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(gapText(seconds), text) << seconds;
}

TEST(TimelineTextTest, UsageColoursFollowTheRatioAndTheKind) {
    using B = TimelineUsageColor::Base;
    struct Case {
        std::optional<double> ratio;
        bool automatic;
        TimelineUsageColor colour;
    };
    // From 0.8 on, red wins over the kind of snapshot. The step at 0.5 changes only manual
    // snapshots, from 0.6 to 1.0.
    const std::vector<Case> cases = {
        {std::nullopt, false, {B::accent, 0.6}},
        {std::nullopt, true, {B::orange, 0.8}},
        {0.49, false, {B::accent, 0.6}},
        {0.5, false, {B::accent, 1.0}},
        {0.5, true, {B::orange, 0.8}},
        {0.8, false, {B::red, 1.0}},
        {0.8, true, {B::red, 1.0}},
        {1.7, false, {B::red, 1.0}},
        {1.7, true, {B::red, 1.0}},
    };
    for (const auto& c : cases) {
        // A case without a ratio shows up as -1 in a failure message.
        SCOPED_TRACE(c.ratio.value_or(-1));
        SCOPED_TRACE(c.automatic);
        EXPECT_EQ(usageColor(c.ratio, c.automatic), c.colour);
    }
}

}  // namespace
}  // namespace brennix::test
