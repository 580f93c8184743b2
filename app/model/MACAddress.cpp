/*
 * Makes a MAC address by drawing six random bytes, fixing two bits of the first and formatting
 * them as hexadecimal text.
 */
#include "model/MACAddress.h"

#include <array>
#include <cstdint>

#include "common/Random.h"

namespace brennix {

std::string randomLocalMACAddress() {
    std::array<std::uint8_t, 6> bytes{};
    common::randomBytes(bytes);
    // For example, 0xff becomes 0xfe and 0x00 becomes 0x02.
    bytes[0] = static_cast<std::uint8_t>((bytes[0] | 0x02) & ~0x01);  // local, unicast

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // Six groups of two digits and five colons.
    text.reserve(17);
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ':';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace brennix
