/*
 * Turns instants, stored dates, schedule times, durations and byte counts into the texts the
 * windows show. Readable dates all end in DateText::medium, which hands them to the shared
 * formatter with an explicit locale and zone; the shorter calls take those two from a DateStyle,
 * either one already at hand or the user's current one. Nothing is kept between calls.
 */
#include "ui/components/model/DateText.h"

#include <QLocale>
#include <QTimeZone>
#include <cstdio>

#include "core/DisplayFormats.h"

namespace brennix {

DateStyle DateStyle::current() {
    return {QLocale().name().toStdString(), QTimeZone::systemTimeZoneId().toStdString()};
}

std::string DateStyle::format(std::chrono::system_clock::time_point date) const {
    return DateText::medium(date, DateText::Time::shortTime, locale, zone);
}

std::string DateStyle::format(const StoredDate& date) const {
    if (const auto instant = date.instant()) return format(*instant);
    return unreadableDateText(date.stored());
}

std::string DateText::medium(std::chrono::system_clock::time_point date, Time time,
                             std::string_view locale, std::string_view zone) {
    const TimeStyle style = time == Time::none        ? TimeStyle::none
                            : time == Time::shortTime ? TimeStyle::shortTime
                                                      : TimeStyle::mediumTime;
    return formatMediumDate(date, style, locale, zone);
}

std::string DateText::shown(std::chrono::system_clock::time_point date, Time time) {
    // Asked afresh on each call, so a changed default locale shows in the next text.
    const DateStyle style = DateStyle::current();
    return medium(date, time, style.locale, style.zone);
}

std::string DateText::shown(const StoredDate& date, Time time) {
    if (const auto instant = date.instant()) return shown(*instant, time);
    return unreadableDateText(date.stored());
}

std::optional<int> DateText::parseHourMinute(std::string_view text) {
    // The length test comes first, so the fixed indexes below stay inside the text; "7:30" fails
    // here for want of its leading zero.
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    for (std::size_t i : {0, 1, 3, 4}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    // "07:30" gives 7 * 60 + 30 = 450.
    return hours * 60 + minutes;
}

std::string DateText::formatHourMinute(int minutesAfterMidnight) {
    // The remainder of a negative number is negative or zero in C++, so a day is added and the
    // remainder taken again: -30 becomes 1410, shown as "23:30", and 1500 becomes 60, shown as
    // "01:00".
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
    // 3599 seconds give "59m"; from 3600 on the hours are written too, as "1h 0m".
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
