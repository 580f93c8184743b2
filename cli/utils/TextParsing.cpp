/*
 * Turns text into numbers and flags without throwing on bad input. The two number parsers accept a
 * text only when every character of it is used, and isTruthy compares a lowercased copy.
 */
#include "cli/utils/TextParsing.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zelk {

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum of int64 fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Division rounds toward zero, so this is the exact limit: after 922337203685477580 a
        // digit 8 still fits and gives kMin, while a 9 makes the limit -922337203685477579 and is
        // refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

std::optional<double> parseDouble(std::string_view text) {
    // strtod skips leading white space, so it has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // strtod also reads "inf" and "nan", which only the isfinite test turns away.
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

bool isTruthy(std::string_view text) {
    const std::string lower = lowercased(text);
    return lower == "1" || lower == "true" || lower == "yes";
}

}  // namespace zelk
