/*
 * Converts colours between hexadecimal text and components from 0 to 1. Alpha is not carried by
 * the text.
 */
#include "model/RgbColor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace brennix {

namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int component255(double value) {
    // The negated test also catches NaN, for which every comparison is false.
    if (!(value > 0)) {  // also NaN
        return 0;
    }
    // Truncates: 0.5 gives 127.5, then 127, written as "7f".
    return static_cast<int>(std::min(value, 1.0) * 255);
}

}  // namespace

RgbColor colorFromHexString(std::string_view text) {
    if (!text.empty() && text.front() == '#') {
        text.remove_prefix(1);
    }
    std::uint64_t number = 0;
    // Sixteen digits fill exactly 64 bits, so the loop below cannot overflow.
    if (text.empty() || text.size() > 16) {
        return RgbColor{};
    }
    for (const char c : text) {
        const int digit = hexDigitValue(c);
        if (digit < 0) {
            return RgbColor{};
        }
        number = number * 16 + static_cast<std::uint64_t>(digit);
    }
    // Uses the low 24 bits: "ff8000" gives 255, 128 and 0 before division, while "fff" is 0x000fff
    // and gives 0, 15 and 255.
    return RgbColor{static_cast<double>((number >> 16) & 0xff) / 255,
                    static_cast<double>((number >> 8) & 0xff) / 255,
                    static_cast<double>(number & 0xff) / 255, 1};
}

std::string hexString(const RgbColor& color) {
    // Room for "#", six digits and the terminating null.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", component255(color.red),
                  component255(color.green), component255(color.blue));
    return text;
}

}  // namespace brennix
