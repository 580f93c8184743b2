#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The bus of an optical or boot image.
enum class CDInterface { virtio, usb };

template <>
struct EnumTexts<CDInterface> {
    static constexpr std::string_view kName = "CDInterface";
    static constexpr std::array<EnumCase<CDInterface>, 2> kCases{{
        {CDInterface::virtio, "VirtIo"},
        {CDInterface::usb, "USB"},
    }};
};

}  // namespace brennix
