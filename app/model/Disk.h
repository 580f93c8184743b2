#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "common/UUID.h"
#include "model/CacheMode.h"
#include "model/ConfigText.h"
#include "model/DiskInterface.h"
#include "model/DiskType.h"
#include "model/SyncMode.h"

namespace brennix {

// One disk image of a machine.
struct Disk {
    // Its upper-case text followed by ".img" names the image inside the bundle.
    common::UUID id;
    ConfigText name;
    std::int64_t size = 0;  // in GB; a fixed image is size × 1,000,000,000 bytes
    DiskInterface interface = DiskInterface::virtio;
    DiskType type = DiskType::fixed;
    // An image outside the bundle, with its bookmark: see isExternal.
    std::optional<ConfigText> path;
    std::optional<std::vector<std::uint8_t>> bookmark;  // of the file named by `path`
    CacheMode cacheMode = CacheMode::auto_;
    SyncMode syncMode = SyncMode::full;
    bool readOnly = false;

    // A new machine's disk: a fresh id, "Disk 1", 40 GB, VirtIo, a sparse (dynamic) image in
    // the bundle.
    static Disk initDefault();

    // Whether the image is the file at `path`, outside the bundle: a disk names a file of its
    // own with its path and that file's bookmark together. Otherwise (a path alone, a bookmark
    // alone, neither) its image is the bundle's, named after `id`. The one judgment of what the
    // machine runs on, what copies, checkpoints and linked clones carry, what the windows call
    // an external disk, and what a save never creates.
    bool isExternal() const {
        return path.has_value() && !path->empty() && bookmark.has_value() && !bookmark->empty();
    }

    bool operator==(const Disk&) const = default;
};

// "path" and "bookmark" are left out when absent.
void to_json(nlohmann::json& json, const Disk& disk);

// "name" and "size" are required; a missing id is fresh, a missing "type" is fixed.
void from_json(const nlohmann::json& json, Disk& disk);

}  // namespace brennix
