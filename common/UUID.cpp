/*
 * Makes, reads, prints and hashes 16-byte identifiers. A random one is filled with random bytes
 * and then stamped with its version and variant. Parsing and printing share one dash layout, so
 * printed text parses back to the same bytes, and the hash is computed from those bytes alone,
 * which keeps it in step with equality.
 */
#include "common/UUID.h"

#include "common/Random.h"

namespace brennix::common {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

}  // namespace

UUID UUID::random() {
    Bytes bytes;
    randomBytes(bytes);
    // The top four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
    // variant, binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // With 36 characters and each dash stepped over alone, the last pair starts at index 34,
        // so `i + 1` stays in range and exactly 16 bytes are filled.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
        bytes[byteIndex++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::toString() const {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHexDigits[bytes_[i] >> 4]);
        text.push_back(kHexDigits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace brennix::common

std::size_t std::hash<brennix::common::UUID>::operator()(
    const brennix::common::UUID& uuid) const noexcept {
    std::size_t value = 0;
    for (std::uint8_t byte : uuid.bytes()) value = value * 131 + byte;
    return value;
}
