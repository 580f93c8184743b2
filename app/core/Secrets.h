#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brennix {

// Compares two secrets in constant time: both are hashed with SHA-256 and the digests are
// compared with a constant-time compare, so neither their content nor their length leaks.
bool secretEquals(std::string_view a, std::string_view b);

// The same in two steps, for one secret compared with many whose digests are kept.
using SecretDigest = std::array<std::uint8_t, 32>;
SecretDigest secretDigest(std::string_view secret);
bool secretDigestsEqual(const SecretDigest& a, const SecretDigest& b);

}  // namespace brennix
