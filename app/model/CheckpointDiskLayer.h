#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/UUID.h"

namespace brennix {

// One sealed overlay of one disk, recorded in the checkpoint that was newest while it
// received the writes.
struct CheckpointDiskLayer {
    common::UUID diskId;
    std::string overlayFilename;  // inside the bundle's "checkpoints" folder
    std::optional<common::UUID> parentLayerUUID;

    bool operator==(const CheckpointDiskLayer&) const = default;
};

// "parentLayerUUID" is left out when absent.
void to_json(nlohmann::json& json, const CheckpointDiskLayer& layer);

// Every key may be missing or null: a fresh disk id, an empty file name, absent. A present
// value of the wrong type fails with DecodingError.
void from_json(const nlohmann::json& json, CheckpointDiskLayer& layer);

}  // namespace brennix
