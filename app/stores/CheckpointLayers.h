#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "common/UUID.h"
#include "model/Checkpoint.h"
#include "model/LinkedCloneOrigin.h"
#include "platform/diskimage/DiskImageError.h"
#include "stores/CheckpointManager.h"

namespace brennix {

// The first layer `checkpoint` records for the disk, or nullptr.
inline const CheckpointDiskLayer* layerForDisk(const Checkpoint& checkpoint,
                                               const common::UUID& diskId) {
    const auto found =
        std::find_if(checkpoint.layers.begin(), checkpoint.layers.end(),
                     [&](const CheckpointDiskLayer& layer) { return layer.diskId == diskId; });
    return found == checkpoint.layers.end() ? nullptr : &*found;
}

// The file of a stored layer record inside the "checkpoints" folder `folder`. A name that
// could reach another file throws DiskImageError `Invalid layer file name "<name>"`.
inline std::filesystem::path layerPath(const std::filesystem::path& folder,
                                       const CheckpointDiskLayer& layer) {
    if (!isValidLayerFileName(layer.overlayFilename)) {
        throw DiskImageError("Invalid layer file name \"" + layer.overlayFilename + "\"");
    }
    return folder / layer.overlayFilename;
}

// The bundle's "origin.json"; none when it is missing (no linked clone). One that does not
// read throws common::ReadFailureError, naming the file.
std::optional<LinkedCloneOrigin> readOrigin(const std::filesystem::path& bundle);

// Whether the origin makes the bundle read the disk through its parent.
bool inheritsDisk(const LinkedCloneOrigin& origin, const common::UUID& diskId);

// The bundle's "checkpoints.json"; empty when there is none. Throws FileSystemError or
// DecodingError when it cannot be read.
std::vector<Checkpoint> readCheckpointList(const std::filesystem::path& bundle);

}  // namespace brennix
