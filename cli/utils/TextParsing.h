#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// An optional "+" or "-" followed by decimal digits only, within the range of int64
// ("08080" is 8080; "", " 5", "0x1F" and "1e3" are not integers).
std::optional<std::int64_t> parseInteger(std::string_view text);

// A decimal number as written on a command line ("1.5", "-2", "3e2"); the whole text must be used.
std::optional<double> parseDouble(std::string_view text);

// True for "1", "true" and "yes" in any case; false for everything else.
bool isTruthy(std::string_view text);

std::string lowercased(std::string_view text);

}  // namespace zelk
