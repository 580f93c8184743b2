#pragma once

#include <optional>
#include <string_view>

#include "model/RgbColor.h"

namespace brennix {

// Colours the windows share: tag and theme colours given as hexadecimal text, and the border
// of a machine's window.
struct Color {
    // An opaque sRGB colour from hexadecimal text such as "#FF8800": white space and line
    // breaks around the text are ignored, one leading "#" is dropped, and the rest is read as
    // an unsigned 64-bit number (an optional "+" first). Its bits 16-23, 8-15 and 0-7 are red,
    // green and blue; higher bits are ignored, so "F80" is a dark green rather than a
    // shorthand. Nothing when the text is empty or not such a number.
    static std::optional<RgbColor> fromHex(std::string_view text);

    // The border of a machine's window whose tag colour is absent or unreadable.
    static const RgbColor& defaultWindowBorder();
};

}  // namespace brennix
