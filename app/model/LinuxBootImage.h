#pragma once

#include <nlohmann/json_fwd.hpp>

#include "model/ConfigText.h"
#include "model/Path.h"

namespace brennix {

// The boot files and kernel command line of a direct Linux boot.
struct LinuxBootImage {
    Path kernel;
    Path ramdisk;
    Path rootfs;
    ConfigText bootArguments;  // kernel command line

    // "Kernel", "RamDisk" and "RootFs", each with a fresh id, no file and the VirtIo bus; no
    // boot arguments.
    static LinuxBootImage initDefault();

    bool operator==(const LinuxBootImage&) const = default;
};

void to_json(nlohmann::json& json, const LinuxBootImage& image);

// All four keys are required.
void from_json(const nlohmann::json& json, LinuxBootImage& image);

}  // namespace brennix
