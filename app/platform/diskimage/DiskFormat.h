#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The format of one disk image file, as QEMU names it. A base "<DISK>.img" is always raw;
// every overlay layer (".asif") is qcow2.
enum class DiskFormat { raw, qcow2 };

template <>
struct EnumTexts<DiskFormat> {
    static constexpr std::string_view kName = "DiskFormat";
    static constexpr std::array<EnumCase<DiskFormat>, 2> kCases{{
        {DiskFormat::raw, "raw"},
        {DiskFormat::qcow2, "qcow2"},
    }};
};

}  // namespace brennix
