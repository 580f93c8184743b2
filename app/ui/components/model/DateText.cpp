#include "ui/components/model/DateText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>

#include "common/ISODate.h"
#include "core/DisplayFormats.h"

namespace brennix {

std::string DateText::medium(std::chrono::system_clock::time_point date, Time time,
                             std::string_view locale, std::string_view zone) {
    const icu::Locale icuLocale(std::string(locale).c_str());
    const auto timeStyle = time == Time::none        ? icu::DateFormat::kNone
                           : time == Time::shortTime ? icu::DateFormat::kShort
                                                     : icu::DateFormat::kMedium;
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, timeStyle, icuLocale));
    // Without locale data ICU makes no formatter; the stored form is still readable.
    if (!formatter) return common::formatISODate(date);
    formatter->adoptTimeZone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(std::string(zone))));
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(milliseconds), text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::optional<int> DateText::parseHourMinute(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    for (std::size_t i : {0, 1, 3, 4}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    return hours * 60 + minutes;
}

std::string DateText::formatHourMinute(int minutesAfterMidnight) {
    const int clamped = ((minutesAfterMidnight % 1440) + 1440) % 1440;
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", clamped / 60, clamped % 60);
    return text;
}

std::vector<std::string> DateText::weekdays(const std::vector<std::int64_t>& days) {
    return weekdayAbbreviationsForDays(days);
}

std::string Durations::compact(std::int64_t seconds) {
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    if (hours == 0) return std::to_string(minutes) + "m";
    return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

std::string Durations::hoursMinutes(std::int64_t seconds) {
    // Integer division truncates toward zero, as the dashboards show negative spans.
    return std::to_string(seconds / 3600) + "h " + std::to_string((seconds % 3600) / 60) + "m";
}

std::string Durations::gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1'000'000'000.0);
    return text;
}

}  // namespace brennix
