#include "common/Random.h"

#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace brennix::common {

void randomBytes(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return;
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("the random number generator failed");
    }
}

std::uint64_t randomBelow(std::uint64_t bound) {
    if (bound == 0) throw std::invalid_argument("randomBelow: bound must be positive");
    // The largest multiple of bound that fits: values at or above it would favour the low end.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
    std::uint64_t value = 0;
    do {
        std::uint8_t bytes[sizeof value];
        randomBytes(bytes);
        value = 0;
        for (std::uint8_t byte : bytes) value = value << 8 | byte;
    } while (value >= limit);
    return value % bound;
}

}  // namespace brennix::common
