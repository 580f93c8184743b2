/*
 * Formats dates through ICU and turns schedule day numbers into short names. The two functions for
 * the default locale each keep a formatter per thread and check it against the current defaults at
 * every call, while the one with an explicit locale and zone builds a new formatter each time.
 * Both routes end in formatWith, which also covers the case where ICU could make no formatter.
 */
#include "core/DisplayFormats.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "common/ISODate.h"

namespace brennix {

namespace {

// ICU formatters are not safe to share between threads, so each thread keeps its own, made again
// when the default locale or time zone has changed since it was made.
struct CachedFormatter {
    // The locale the formatter was made for. The time zone needs no field, since the formatter
    // itself can be asked for it.
    icu::Locale locale;
    std::unique_ptr<icu::DateFormat> formatter;
};

// The returned pointer belongs to `cached` and holds until the formatter is made again; it may be
// null. The time style is not compared with the cached one, so a cache must be used with a single
// style.
icu::DateFormat* formatterFor(CachedFormatter& cached, icu::DateFormat::EStyle timeStyle) {
    const icu::Locale& locale = icu::Locale::getDefault();
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    if (cached.formatter && cached.locale == locale && zone &&
        cached.formatter->getTimeZone() == *zone) {
        return cached.formatter.get();
    }
    cached.formatter.reset(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, timeStyle, locale));
    cached.locale = locale;
    return cached.formatter.get();
}

std::string formatWith(icu::DateFormat* formatter, std::chrono::system_clock::time_point date) {
    // Without locale data ICU makes no formatter; the stored form is still readable.
    if (formatter == nullptr) return common::formatISODate(date);
    // UDate counts milliseconds since 1970. floor rounds to the earlier millisecond on both sides
    // of the epoch: -1500 microseconds become -2, where a plain cast would give -1.
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(milliseconds), text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string formatDate(std::chrono::system_clock::time_point date, CachedFormatter& cached,
                       icu::DateFormat::EStyle timeStyle) {
    return formatWith(formatterFor(cached, timeStyle), date);
}

}  // namespace

std::string formatMediumDate(std::chrono::system_clock::time_point date, TimeStyle time,
                             std::string_view locale, std::string_view zone) {
    const auto timeStyle = time == TimeStyle::none        ? icu::DateFormat::kNone
                           : time == TimeStyle::shortTime ? icu::DateFormat::kShort
                                                          : icu::DateFormat::kMedium;
    std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, timeStyle, icu::Locale(std::string(locale).c_str())));
    if (formatter) {
        // The formatter takes ownership of the zone. For a name it does not know, ICU returns a
        // zone that behaves as GMT, so the date is still written.
        formatter->adoptTimeZone(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(std::string(zone))));
    }
    return formatWith(formatter.get(), date);
}

std::string formatMediumDateShortTime(std::chrono::system_clock::time_point date) {
    // Kept inside the function so that the short and medium styles have separate caches; with a
    // shared one, the first style used would also be returned for the other.
    thread_local CachedFormatter cached;
    return formatDate(date, cached, icu::DateFormat::kShort);
}

std::string formatMediumDateMediumTime(std::chrono::system_clock::time_point date) {
    thread_local CachedFormatter cached;
    return formatDate(date, cached, icu::DateFormat::kMedium);
}

std::vector<std::string> weekdayAbbreviationsForDays(const std::vector<std::int64_t>& days) {
    std::vector<std::string> abbreviations;
    for (const std::int64_t day : days) {
        // Keeps the index within 0 to 6. The list {7, 9, 1} gives "Sun", "Mon".
        if (day >= 1 && day <= 7) {
            abbreviations.emplace_back(kWeekdayAbbreviations[static_cast<std::size_t>(day - 1)]);
        }
    }
    return abbreviations;
}

}  // namespace brennix
