#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "platform/diskimage/DiskFormat.h"
#include "platform/diskimage/DiskImageError.h"

namespace brennix {

// How a layer is opened: read-only for base images and sealed layers, automatic (writable)
// for the active overlay at the top of a running machine's stack.
enum class DiskOpenMode { readOnly, automatic };

// One image file of a disk's stack.
struct DiskLayer {
    std::filesystem::path path;
    DiskFormat format = DiskFormat::raw;
    bool readOnly = false;

    // Checks that `path` is a regular file (a symbolic link is refused) and, for qcow2, that
    // it begins with the qcow2 magic; a raw file is never probed. Throws DiskImageError
    // `Cannot open disk layer "<path>": <error text>`, where the text is the system error,
    // "not a regular file" or "not a qcow2 image".
    static DiskLayer open(const std::filesystem::path& path, DiskFormat format, DiskOpenMode mode);

    bool operator==(const DiskLayer&) const = default;
};

// The layers of one disk, bottom (the base image) first; writes reach the top layer only.
struct DiskStack {
    std::vector<DiskLayer> layers;

    bool operator==(const DiskStack&) const = default;
};

// `stack` with `layer` on top.
DiskStack appending(const DiskStack& stack, DiskLayer layer);

// The layer's own identifier: qcow2 layers have none, so always none.
std::optional<common::UUID> layerUUID(const DiskLayer& layer);

// Creates an empty qcow2 overlay at `path` over the top of `stack`: qemu-img create with the
// top's path relative to the overlay's folder as backing file and its format named; the size
// comes from the backing file. Answers the stack with the new, writable layer on top. Throws
// DiskImageError when the stack is empty, when anything is at `path` already (`Cannot create
// disk layer "<path>": File exists`) or "qemu-img create failed: " + its error output.
DiskStack createOverlay(const DiskStack& stack, const std::filesystem::path& path);

// The -blockdev options for the stack, bottom first: per layer a "file" node
// "<prefix>-<i>f" and a format node "<prefix>-<i>". Every layer below the top, and a top
// opened read-only, is "read-only"; each qcow2 node names its "backing" (the format node
// below it, or null at the bottom), so QEMU never follows the images' headers.
std::vector<nlohmann::ordered_json> blockdevNodes(const DiskStack& stack,
                                                  const std::string& prefix);

// The node name a device attaches to: the top format node of blockdevNodes.
std::string topNodeName(const DiskStack& stack, const std::string& prefix);

}  // namespace brennix
