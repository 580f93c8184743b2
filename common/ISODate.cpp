/*
 * Converts between system_clock time points and ISO 8601 text with std::chrono calendar
 * arithmetic, so the process's time zone plays no part. Formatting writes UTC. Parsing checks the
 * length, separators, digits and ranges before it computes, then takes the offset away to reach
 * UTC.
 */
#include "common/ISODate.h"

#include <cstdio>

namespace brennix::common {

using namespace std::chrono;

std::string formatISODate(system_clock::time_point date) {
    // Rounding down also holds before 1970: half a second before the epoch gives
    // 1969-12-31T23:59:59Z, where a truncating cast would give 1970. It also keeps the time of day
    // from being negative.
    const auto secondsSinceEpoch = floor<seconds>(date);
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day ymd{day};
    const hh_mm_ss time{secondsSinceEpoch - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return buffer;
}

namespace {

// Reads `count` decimal digits at `position`; -1 when any of them is not a digit.
int digits(std::string_view text, std::size_t position, std::size_t count) {
    int value = 0;
    for (std::size_t i = position; i < position + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<system_clock::time_point> parseISODate(std::string_view text) {
    // 2024-05-01T10:00:00Z (20 characters) or 2024-05-01T10:00:00+02:00 (25 characters)
    if (text.size() != 20 && text.size() != 25) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    const int yearValue = digits(text, 0, 4);
    const int monthValue = digits(text, 5, 2);
    const int dayValue = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // This must come before the conversions to unsigned, which would turn -1 into a huge number.
    if (yearValue < 0 || monthValue < 0 || dayValue < 0 || hour < 0 || minute < 0 ||
        second < 0) {
        return std::nullopt;
    }
    const year_month_day ymd{year{yearValue}, month{unsigned(monthValue)}, day{unsigned(dayValue)}};
    // ok() knows the length of each month, so 2023-02-29 is refused and 2024-02-29 accepted. A
    // leap second written as 60 is refused.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    int offsetMinutes = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z') return std::nullopt;
    } else {
        const char sign = text[19];
        if ((sign != '+' && sign != '-') || text[22] != ':') return std::nullopt;
        const int offsetHours = digits(text, 20, 2);
        const int offsetMinutePart = digits(text, 23, 2);
        if (offsetHours < 0 || offsetMinutePart < 0 || offsetHours > 23 || offsetMinutePart > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together: "+02:00" gives 120 and "-05:30" gives -330.
        offsetMinutes = (offsetHours * 60 + offsetMinutePart) * (sign == '-' ? -1 : 1);
    }
    const auto local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
    // The fields are local time, so the offset is subtracted: 10:00:00+02:00 becomes 08:00:00 UTC.
    return system_clock::time_point{local - minutes{offsetMinutes}};
}

}  // namespace brennix::common
