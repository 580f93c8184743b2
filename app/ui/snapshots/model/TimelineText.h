#pragma once

#include <optional>
#include <string>

namespace brennix {

// The interval between two neighbouring snapshots of the timeline: "" for none or a negative
// one, "moments" below two minutes, then whole minutes, hours, days and weeks ("59m", "1h",
// "23h", "1d", "6d", "1w", "14w"), each cut toward zero.
std::string gapText(double seconds);

// The colour of a timeline disk bar: red from a usage ratio of 0.8 on, else the automatic
// snapshots' orange at 80 % and the manual ones' accent, full from 0.5 on and at 60 % below it
// or without a ratio.
struct TimelineUsageColor {
    enum class Base { red, orange, accent };
    Base base = Base::accent;
    double opacity = 1.0;
    bool operator==(const TimelineUsageColor&) const = default;
};

TimelineUsageColor usageColor(std::optional<double> ratio, bool automatic);

}  // namespace brennix
