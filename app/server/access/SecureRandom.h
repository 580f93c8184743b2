#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace brennix {

// Fills the buffer with bytes of a cryptographically secure generator and answers whether it
// succeeded; after a failure the buffer's content must not be used.
using RandomSource = std::function<bool(std::span<std::uint8_t> buffer)>;

// The system generator (OpenSSL RAND_bytes), its status checked.
bool systemRandomBytes(std::span<std::uint8_t> buffer);

// A version-4 UUID text (upper-case 8-4-4-4-12) made from 16 bytes of `random`; none when
// the generator fails.
std::optional<std::string> randomUUIDText(const RandomSource& random = systemRandomBytes);

}  // namespace brennix
