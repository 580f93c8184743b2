#pragma once

#include <cstdint>
#include <span>

namespace brennix::common {

// Fills the buffer from the system's cryptographically secure generator; throws
// std::runtime_error when the generator fails.
void randomBytes(std::span<std::uint8_t> buffer);

// A uniformly distributed value in [0, bound); bound must be positive. Draws that would bias
// the result towards small values are rejected and drawn again.
std::uint64_t randomBelow(std::uint64_t bound);

}  // namespace brennix::common
