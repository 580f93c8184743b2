#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The bus of a disk or network block device.
enum class DiskInterface { virtio, nvme };

template <>
struct EnumTexts<DiskInterface> {
    static constexpr std::string_view kName = "DiskInterface";
    static constexpr std::array<EnumCase<DiskInterface>, 2> kCases{{
        {DiskInterface::virtio, "VirtIo"},
        {DiskInterface::nvme, "NVME"},
    }};
};

}  // namespace brennix
