/*
 * Chooses the short text for a time gap and the colour for a disk bar, both by testing thresholds
 * in order.
 */
#include "ui/snapshots/model/TimelineText.h"

#include <cmath>
#include <cstdint>

namespace brennix {

std::string gapText(double seconds) {
    // Written as a negated comparison so that NaN also ends here, before the cast to an integer.
    if (!(seconds > 0)) return "";
    constexpr double kMinute = 60;
    constexpr double kHour = 3600;
    constexpr double kDay = 86400;
    constexpr double kWeek = 604800;
    const auto count = [seconds](double unit) {
        return std::to_string(static_cast<std::int64_t>(std::trunc(seconds / unit)));
    };
    if (seconds < 2 * kMinute) return "moments";
    if (seconds < kHour) return count(kMinute) + "m";
    // One and a half hours, 5400 seconds, gives "1h".
    if (seconds < 2 * kHour) return "1h";
    if (seconds < kDay) return count(kHour) + "h";
    if (seconds < 2 * kDay) return "1d";
    if (seconds < kWeek) return count(kDay) + "d";
    if (seconds < 2 * kWeek) return "1w";
    return count(kWeek) + "w";
}

TimelineUsageColor usageColor(std::optional<double> ratio, bool automatic) {
    using B = TimelineUsageColor::Base;
    // Tested before the automatic case, so a nearly full bar is red for both kinds of snapshot.
    if (ratio && *ratio >= 0.8) return {B::red, 1.0};
    if (automatic) return {B::orange, 0.8};
    if (ratio && *ratio >= 0.5) return {B::accent, 1.0};
    return {B::accent, 0.6};
}

}  // namespace brennix
