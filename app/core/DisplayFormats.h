#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// A date with ICU's medium date style and short time style in ICU's default locale and time
// zone, for example "May 1, 2024, 10:00 AM" in en_US. Safe to call from any thread; a change of
// the default locale or time zone applies to the next call.
std::string formatMediumDateShortTime(std::chrono::system_clock::time_point date);

// The same with the medium time style, for example "May 1, 2024, 10:00:00 AM" in en_US.
std::string formatMediumDateMediumTime(std::chrono::system_clock::time_point date);

// A medium date with no, the short or the medium time style, in the given ICU locale ("en_US")
// and time zone ("Europe/Berlin") rather than the defaults.
enum class TimeStyle { none, shortTime, mediumTime };
std::string formatMediumDate(std::chrono::system_clock::time_point date, TimeStyle time,
                             std::string_view locale, std::string_view zone);

// Schedule days run from 1 = Monday to 7 = Sunday; day d is shown as entry d - 1.
inline constexpr std::array<std::string_view, 7> kWeekdayAbbreviations = {
    "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun",
};

// The abbreviations of the given schedule days in list order; numbers outside 1 to 7 are
// skipped.
std::vector<std::string> weekdayAbbreviationsForDays(const std::vector<std::int64_t>& days);

}  // namespace brennix
