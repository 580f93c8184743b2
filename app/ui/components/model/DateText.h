#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/StoredDate.h"

namespace brennix {

// The date texts the windows show, in a locale ("en_US") and a time zone ("UTC",
// "Europe/Berlin") given by the caller; the windows pass the user's.
struct DateText {
    enum class Time { none, shortTime, mediumTime };

    // "May 1, 2024" / "May 1, 2024, 10:00 AM" / "May 1, 2024, 10:00:00 AM" in en_US.
    static std::string medium(std::chrono::system_clock::time_point date, Time time,
                              std::string_view locale, std::string_view zone);
    // The same in the user's locale (QLocale's default) and time zone: the one form every window
    // shows a date in, so that 12-hour and 24-hour times never stand side by side.
    static std::string shown(std::chrono::system_clock::time_point date, Time time);
    // A stored date: its instant as above, or the words for a stored value that is no date.
    static std::string shown(const StoredDate& date, Time time);

    // A schedule time "HH:mm" (00:00 to 23:59) as minutes after midnight; none for anything else.
    static std::optional<int> parseHourMinute(std::string_view text);
    static std::string formatHourMinute(int minutesAfterMidnight);

    // Schedule days (1 = Monday ... 7 = Sunday) as "Mon", "Tue", ...; others are skipped.
    static std::vector<std::string> weekdays(const std::vector<std::int64_t>& days);
};

// How the exports write dates: the user's locale ("en_US") and time zone ("UTC").
struct DateStyle {
    std::string locale;
    std::string zone;

    // The user's current ones.
    static DateStyle current();
    // Medium date with short time, as the dashboards and their exports show dates.
    std::string format(std::chrono::system_clock::time_point date) const;
    // A stored date: its instant as above, or the words for a stored value that is no date.
    std::string format(const StoredDate& date) const;
};

// Durations and sizes as the quick views and dashboards show them.
struct Durations {
    // "2h 5m", or "45m" under an hour; both parts truncated.
    static std::string compact(std::int64_t seconds);
    // Always hours and minutes: "0h 59m", "25h 1m", "-1h -5m" (truncated toward zero).
    static std::string hoursMinutes(std::int64_t seconds);
    // Decimal gigabytes with one decimal: "12.4 GB".
    static std::string gigabytes(std::uint64_t bytes);
};

}  // namespace brennix
