#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// How a disk image is allocated: fully (a raw image of the full size) or sparsely.
enum class DiskType { fixed, dynamic };

template <>
struct EnumTexts<DiskType> {
    static constexpr std::string_view kName = "DiskType";
    static constexpr std::array<EnumCase<DiskType>, 2> kCases{{
        {DiskType::fixed, "Fixed"},
        {DiskType::dynamic, "Dynamic"},
    }};
};

}  // namespace brennix
