#pragma once

#include <cstdint>

namespace brennix {

// A colour with 16-bit red, green and blue components, the form a terminal palette takes.
struct Rgb16 {
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;

    bool operator==(const Rgb16&) const = default;
};

}  // namespace brennix
