/*
 * Checks the date and time texts shown to the user and the short weekday names. The date functions
 * follow ICU's default locale and time zone, which belong to the whole process, so the fixture
 * pins them before each test and restores them afterwards. The weekday test does without the
 * fixture.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>
#include <thread>

#include "core/DisplayFormats.h"

namespace brennix {
namespace {

using namespace std::chrono;

// 10:00 UTC is 12:00 in Berlin, which is on summer time in May, so a change of zone alters both
// the hour and the AM/PM mark.
constexpr sys_seconds kMay1 = sys_days{2024y / May / 1} + 10h;
// The en_US texts have this character before AM and PM; an ordinary space would look alike but not
// match.
constexpr std::string_view kNarrowNoBreakSpace = "\u202F";

// Pins ICU's default locale and time zone to en_US and UTC and puts the previous ones back.
class DisplayFormatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLocale_ = icu::Locale::getDefault();
        savedZone_.reset(icu::TimeZone::createDefault());
        setDefaults("en_US", "UTC");
    }

    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedLocale_, status);
        // ICU takes ownership of the zone, so the pointer is released; otherwise it would be
        // deleted twice.
        icu::TimeZone::adoptDefault(savedZone_.release());
    }

    static void setDefaults(const char* locale, const char* zone) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        ASSERT_TRUE(U_SUCCESS(status));
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }

private:
    icu::Locale savedLocale_;
    std::unique_ptr<icu::TimeZone> savedZone_;
};

TEST_F(DisplayFormatsTest, FormatsMediumDatesWithShortAndMediumTimes) {
    const std::string am = std::string(kNarrowNoBreakSpace) + "AM";
    EXPECT_EQ(formatMediumDateShortTime(kMay1), "May 1, 2024, 10:00" + am);
    // The extra 999 ms are cut off, not rounded up to 10:00:01.
    EXPECT_EQ(formatMediumDateMediumTime(kMay1 + 999ms), "May 1, 2024, 10:00:00" + am);
}

TEST_F(DisplayFormatsTest, FollowsChangesOfTheDefaultLocaleAndTimeZone) {
    // Warm the formatters first, so that a stale one would show.
    formatMediumDateShortTime(kMay1);
    formatMediumDateMediumTime(kMay1);

    setDefaults("en_US", "Europe/Berlin");
    const std::string pm = std::string(kNarrowNoBreakSpace) + "PM";
    EXPECT_EQ(formatMediumDateShortTime(kMay1), "May 1, 2024, 12:00" + pm);
    EXPECT_EQ(formatMediumDateMediumTime(kMay1), "May 1, 2024, 12:00:00" + pm);

    setDefaults("de_DE", "UTC");
    EXPECT_EQ(formatMediumDateShortTime(kMay1), "01.05.2024, 10:00");
    EXPECT_EQ(formatMediumDateMediumTime(kMay1), "01.05.2024, 10:00:00");
}

TEST_F(DisplayFormatsTest, FormatsTheSameOnOtherThreads) {
    const std::string expected = formatMediumDateShortTime(kMay1);
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes only its own element.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&result] {
            for (int i = 0; i < 50; ++i) result = formatMediumDateShortTime(kMay1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(WeekdayAbbreviationsTest, ShowsScheduleDaysInListOrderSkippingOthers) {
    struct Case {
        std::vector<std::int64_t> days;
        std::vector<std::string> expected;
    };
    // Days run from 1 for Monday to 7 for Sunday. Values such as 0, 8 and -1 are skipped, and
    // repeated days are kept.
    const Case cases[] = {
        {{7, 0, 1, 8}, {"Sun", "Mon"}},
        {{1, 2, 3, 4, 5, 6, 7}, {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}},
        {{3, 3, -1}, {"Wed", "Wed"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(weekdayAbbreviationsForDays(c.days), c.expected);
    }
}

}  // namespace
}  // namespace brennix
