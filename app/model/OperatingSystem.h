/*
 * Defines the two guest system families and the stored text of each.
 */
#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The guest operating-system family.
enum class OperatingSystem { macOS, linux };

template <>
struct EnumTexts<OperatingSystem> {
    static constexpr std::string_view kName = "OperatingSystem";
    // The array size is written out, so a new family needs a row and a higher count.
    static constexpr std::array<EnumCase<OperatingSystem>, 2> kCases{{
        {OperatingSystem::macOS, "macOS"},
        {OperatingSystem::linux, "Linux"},
    }};
};

}  // namespace brennix
