/*
 * Pins the exact text of durations, sizes, dates and schedule times. The functions work from their
 * arguments alone, locale and zone included, so the tests need neither a fixture nor an
 * application object.
 */
#include <gtest/gtest.h>

#include "common/ISODate.h"
#include "ui/components/model/DateText.h"

namespace brennix::test {
namespace {

TEST(FormatsTest, DurationsInBothForms) {
    struct Case {
        std::int64_t seconds;
        std::string compact;
        std::string hoursMinutes;
    };
    // Seconds are cut off, not rounded: 3599 is 59 minutes and 59 seconds and shows 59m. Hours do
    // not roll over into days, so 90061 gives 25h 1m. A negative value carries its sign on both
    // parts: -3900 is -1 hour and -5 minutes.
    for (const auto& c : std::vector<Case>{
             {0, "0m", "0h 0m"},
             {59, "0m", "0h 0m"},
             {3599, "59m", "0h 59m"},
             {3600, "1h 0m", "1h 0m"},
             {7500, "2h 5m", "2h 5m"},
             {90061, "25h 1m", "25h 1m"},
             {-3900, "-1h -5m", "-1h -5m"},
         }) {
        EXPECT_EQ(Durations::compact(c.seconds), c.compact) << c.seconds;
        EXPECT_EQ(Durations::hoursMinutes(c.seconds), c.hoursMinutes) << c.seconds;
    }
    // A gigabyte is 1,000,000,000 bytes here; counted in units of 2^30 bytes this value would show
    // as 11.6.
    EXPECT_EQ(Durations::gigabytes(12'449'999'999), "12.4 GB");
    EXPECT_EQ(Durations::gigabytes(0), "0.0 GB");
    EXPECT_EQ(Durations::gigabytes(64'000'000'000), "64.0 GB");
}

TEST(FormatsTest, DatesFollowTheLocaleAndZoneGiven) {
    const auto date = *common::parseISODate("2024-05-01T22:30:05Z");
    using Time = DateText::Time;
    struct Case {
        Time time;
        std::string locale;
        std::string zone;
        std::string text;
    };
    // The time before PM is followed by a narrow no-break space (U+202F), so a plain space would
    // not match. Berlin is two hours ahead of UTC in May, which turns 22:30 on the 1st into 00:30
    // on the 2nd.
    for (const auto& c : std::vector<Case>{
             {Time::none, "en_US", "UTC", "May 1, 2024"},
             {Time::shortTime, "en_US", "UTC", "May 1, 2024, 10:30\u202fPM"},
             {Time::mediumTime, "en_US", "UTC", "May 1, 2024, 10:30:05\u202fPM"},
             // The locale's own form, and the zone moving the day.
             {Time::shortTime, "de_DE", "Europe/Berlin", "02.05.2024, 00:30"},
         }) {
        EXPECT_EQ(DateText::medium(date, c.time, c.locale, c.zone), c.text) << c.locale;
    }
}

TEST(FormatsTest, ScheduleTimesAndDays) {
    // The result counts minutes from midnight: 07:05 is 425, and 23:59 gives the largest value,
    // 1439.
    EXPECT_EQ(DateText::parseHourMinute("07:05"), 7 * 60 + 5);
    EXPECT_EQ(DateText::parseHourMinute("23:59"), 23 * 60 + 59);
    // Two digits, a colon and two digits are required, within range and with nothing after them; a
    // missing leading zero or a trailing space is enough to refuse.
    for (const char* bad : {"24:00", "7:05", "07:60", "", "07-05", "0a:00", "07:05 "}) {
        EXPECT_EQ(DateText::parseHourMinute(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(DateText::formatHourMinute(7 * 60 + 5), "07:05");
    EXPECT_EQ(DateText::formatHourMinute(0), "00:00");
    // Days run from 1 for Monday to 7 for Sunday. The 9 is dropped without an error, and the order
    // given is kept, not sorted.
    EXPECT_EQ(DateText::weekdays({1, 7, 9, 3}), (std::vector<std::string>{"Mon", "Sun", "Wed"}));
}

}  // namespace
}  // namespace brennix::test
