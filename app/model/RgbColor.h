#pragma once

#include <string>
#include <string_view>

namespace brennix {

// An sRGB colour with components from 0 to 1.
struct RgbColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    bool operator==(const RgbColor&) const = default;
};

// An opaque colour from "#rrggbb" text (the "#" is optional). Text that is not a hexadecimal
// number gives black.
RgbColor colorFromHexString(std::string_view text);

// "#rrggbb" in lower case: each component times 255, truncated toward zero. Components
// outside 0 to 1 are clamped to that range.
std::string hexString(const RgbColor& color);

}  // namespace brennix
