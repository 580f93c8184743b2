#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "common/UUID.h"
#include "library/BundleLayers.h"
#include "model/Checkpoint.h"
#include "model/LinkedCloneOrigin.h"
#include "platform/diskimage/DiskImageError.h"
#include "stores/CheckpointManager.h"

namespace brennix {

// The bundle's "origin.json"; none when it is missing (no linked clone). One that does not
// read throws common::ReadFailureError, naming the file.
std::optional<LinkedCloneOrigin> readOrigin(const std::filesystem::path& bundle);

// Whether the origin makes the bundle read the disk through its parent.
bool inheritsDisk(const LinkedCloneOrigin& origin, const common::UUID& diskId);

// The bundle's "checkpoints.json"; empty when there is none. Throws FileSystemError or
// DecodingError when it cannot be read.
std::vector<Checkpoint> readCheckpointList(const std::filesystem::path& bundle);

}  // namespace brennix
