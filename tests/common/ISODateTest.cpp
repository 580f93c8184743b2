/*
 * Checks the conversion between time points and ISO 8601 text both ways: formatting writes UTC in
 * whole seconds, and parsing takes one strict form and answers nullopt for the other texts tried.
 */
#include "common/ISODate.h"

#include <gtest/gtest.h>

namespace brennix::common {
namespace {

using namespace std::chrono;

constexpr sys_seconds kMay1 = sys_days{2024y / May / 1} + 10h;

TEST(ISODateTest, FormatsUTCWithWholeSecondsRoundedTowardsThePast) {
    EXPECT_EQ(formatISODate(kMay1), "2024-05-01T10:00:00Z");
    EXPECT_EQ(formatISODate(kMay1 + 999ms), "2024-05-01T10:00:00Z");
    EXPECT_EQ(formatISODate(sys_days{2001y / January / 1}), "2001-01-01T00:00:00Z");
    // Before 1970 the count is negative, and cutting it towards zero would give
    // 1970-01-01T00:00:00Z; rounding down gives the second before.
    EXPECT_EQ(formatISODate(sys_days{1970y / January / 1} - 1ms), "1969-12-31T23:59:59Z");
}

TEST(ISODateTest, ParsesTheInternetDateTimeFormOnly) {
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> expected;
    };
    // The offset is subtracted to reach UTC: 12:00 at +02:00 and 05:30 at -04:30 are both 10:00.
    // February 29 is accepted in 2024, a leap year, and refused in 2023.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", kMay1},
        {"2024-05-01T12:00:00+02:00", kMay1},
        {"2024-05-01T05:30:00-04:30", kMay1},
        {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
        {"2024-05-01T10:00:00.123Z", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01 10:00:00Z", std::nullopt},
        {"2024-05-01t10:00:00z", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:60:00Z", std::nullopt},
        {"2024-05-01T10:00:00+0200", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseISODate(c.text), c.expected);
    }
}

}  // namespace
}  // namespace brennix::common
