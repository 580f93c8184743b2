/*
 * Produces JSON text and converts dates to and from JSON values. A stored string goes to the ISO
 * parser and a number to dateFromNumber, which picks exact integer or rounded floating arithmetic
 * by the number's JSON type. Both number routes work in clock ticks and shift from the 2001
 * reference to the clock's own epoch.
 */
#include "model/JSON.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/ISODate.h"

namespace brennix {

namespace {

using Clock = std::chrono::system_clock;
using Rep = Clock::duration::rep;

// 2001-01-01T00:00:00Z, the reference date of numeric dates in older files.
constexpr std::chrono::seconds kReferenceDate{978307200};

constexpr Rep kTicksPerSecond = Clock::duration(std::chrono::seconds(1)).count();
constexpr Rep kReferenceTicks = Clock::duration(kReferenceDate).count();

// Stays in integers because a double cannot hold every 64-bit tick count. With nanosecond ticks,
// 86400 gives 2001-01-02, while 10000000000 overflows the multiplication and gives no date.
std::optional<Clock::time_point> dateFromIntegerSeconds(std::int64_t seconds) {
    Rep ticks = 0;
    if (__builtin_mul_overflow(seconds, kTicksPerSecond, &ticks) ||
        __builtin_add_overflow(ticks, kReferenceTicks, &ticks)) {
        return std::nullopt;
    }
    return Clock::time_point(Clock::duration(ticks));
}

std::optional<Clock::time_point> dateFromSeconds(double seconds) {
    const double ticks = std::round(seconds * static_cast<double>(kTicksPerSecond)) +
                         static_cast<double>(kReferenceTicks);
    // The bounds are powers of two, exact as doubles; the upper one is itself out of range.
    constexpr double kLimit = -static_cast<double>(std::numeric_limits<Rep>::min());
    // Must come before the cast, since converting an out-of-range double to an integer is
    // undefined behaviour. The lower bound itself is the smallest Rep and passes.
    if (!std::isfinite(ticks) || ticks >= kLimit || ticks < -kLimit) {
        return std::nullopt;
    }
    return Clock::time_point(Clock::duration(static_cast<Rep>(ticks)));
}

std::optional<Clock::time_point> dateFromNumber(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return dateFromIntegerSeconds(value.get<std::int64_t>());
        // The parser stores non-negative integers as unsigned and negative ones as signed, so both
        // cases occur in files.
        case nlohmann::json::value_t::number_unsigned: {
            const auto seconds = value.get<std::uint64_t>();
            // Without this check the cast below would turn a huge number into negative seconds, a
            // date before 2001.
            if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return dateFromIntegerSeconds(static_cast<std::int64_t>(seconds));
        }
        case nlohmann::json::value_t::number_float:
            return dateFromSeconds(value.get<double>());
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string JSONEncoder::encode(const nlohmann::json& value) const {
    // nlohmann::json keeps object members in a std::map, so every level is already sorted.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json encodeDate(std::chrono::system_clock::time_point date) {
    return common::formatISODate(date);
}

std::optional<std::chrono::system_clock::time_point> decodeDate(const nlohmann::json& value) {
    if (value.is_string()) return common::parseISODate(value.get_ref<const std::string&>());
    return dateFromNumber(value);
}

}  // namespace brennix
