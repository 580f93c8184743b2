#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brennix {

// Compares two secrets in constant time: both are hashed with SHA-256 and the digests are
// compared with a constant-time compare, so neither their content nor their length leaks.
bool secretEquals(std::string_view a, std::string_view b);

// The same in two steps, for one secret compared with many whose digests are kept.
using SecretDigest = std::array<std::uint8_t, 32>;
SecretDigest secretDigest(std::string_view secret);
// Every word is compared whatever the earlier ones held, so the time tells nothing about where
// the digests differ. Inline: a request's scan of every stored token runs it once for each.
inline bool secretDigestsEqual(const SecretDigest& a, const SecretDigest& b) {
    std::uint64_t difference = 0;
    for (std::size_t at = 0; at < a.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t left = 0;
        std::uint64_t right = 0;
        std::memcpy(&left, a.data() + at, sizeof left);
        std::memcpy(&right, b.data() + at, sizeof right);
        difference |= left ^ right;
    }
    return difference == 0;
}

// The digest of the server's own secret `known` (the master token): kept per thread for the last
// value seen, so a thread that checks every request against it hashes it once. Only for secrets
// the server holds: telling the kept value from a new one compares them directly.
const SecretDigest& knownSecretDigest(const std::string& known);

}  // namespace brennix
