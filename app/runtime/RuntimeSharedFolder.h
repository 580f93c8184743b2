#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"

namespace brennix {

// A host folder shared into a running machine for the rest of the run.
struct RuntimeSharedFolder {
    common::UUID id;
    // The folder's name in the share: the directory the guest sees under the share's tag.
    std::string name;
    // The host folder, an absolute path.
    std::filesystem::path url;
    bool readOnly = false;
    // The caller's bookmark of the folder, kept for it.
    std::optional<std::vector<std::uint8_t>> bookmark;

    bool operator==(const RuntimeSharedFolder&) const = default;
};

}  // namespace brennix
