#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/CheckpointDiskLayer.h"
#include "model/StoredDate.h"

namespace brennix {

// One checkpoint of a machine's disks, with the layers sealed while it was the newest. Its
// identity is `id`: equality looks at what a person sees and edits (id, name, notes, favourite,
// tag colour), not at `date` or `layers`; compare those explicitly where they matter.
struct Checkpoint {
    common::UUID id;
    std::string name;
    std::string notes;
    StoredDate date;
    bool favorite = false;
    std::optional<std::string> tagColor;
    std::vector<CheckpointDiskLayer> layers;

    friend bool operator==(const Checkpoint& lhs, const Checkpoint& rhs) {
        return lhs.id == rhs.id && lhs.name == rhs.name && lhs.notes == rhs.notes &&
               lhs.favorite == rhs.favorite && lhs.tagColor == rhs.tagColor;
    }
};

// Keys are the field names; "tagColor" is left out when absent.
void to_json(nlohmann::json& json, const Checkpoint& checkpoint);

// Every key may be missing or null: a fresh id, empty texts, the time of reading, false,
// absent, no layers. A present value of the wrong type fails with DecodingError; a date is kept
// as stored.
void from_json(const nlohmann::json& json, Checkpoint& checkpoint);

// The text of "checkpoints.json": a JSON array of checkpoints, oldest first. Reading throws
// DecodingError for text that is not JSON, is not an array, or holds a bad record.
std::vector<Checkpoint> checkpointsFromJSONText(std::string_view text);
std::string checkpointsToJSONText(const std::vector<Checkpoint>& checkpoints);

}  // namespace brennix
