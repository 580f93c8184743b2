/*
 * Fills buffers from OpenSSL's generator and builds version 4 UUID text from a caller's random
 * source, reporting failure to the caller in both cases.
 */
#include "server/access/SecureRandom.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "common/UUID.h"

namespace brennix {

bool systemRandomBytes(std::span<std::uint8_t> buffer) {
    // RAND_bytes takes an int length: fill larger buffers piece by piece.
    while (!buffer.empty()) {
        const std::size_t count = std::min<std::size_t>(buffer.size(), INT_MAX);
        // Earlier pieces may already be filled on failure.
        if (RAND_bytes(buffer.data(), static_cast<int>(count)) != 1) return false;
        buffer = buffer.subspan(count);
    }
    return true;
}

std::optional<std::string> randomUUIDText(const RandomSource& random) {
    common::UUID::Bytes bytes{};
    if (!random || !random(bytes)) return std::nullopt;
    // The version nibble becomes 4 and the variant bits 10: 0xFF turns into 0x4F here and 0xBF
    // below.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return common::UUID(bytes).toString();
}

}  // namespace brennix
