#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brennix::common {

// "2024-05-01T10:00:00Z": UTC with whole seconds (fractions are dropped, towards the past).
std::string formatISODate(std::chrono::system_clock::time_point date);

// The internet date-time form "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM";
// no fractional seconds and nothing else. Out-of-range fields are refused.
std::optional<std::chrono::system_clock::time_point> parseISODate(std::string_view text);

}  // namespace brennix::common
