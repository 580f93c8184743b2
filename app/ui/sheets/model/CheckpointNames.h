#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/Checkpoint.h"

namespace brennix {

// `name` without tabs and Unicode space separators at either end; line breaks stay.
std::string trimmedCheckpointName(const std::string& name);

// Whether a checkpoint other than `id` has `name`, both trimmed and compared without case.
bool checkpointNameTaken(const std::vector<Checkpoint>& checkpoints, const std::string& name,
                         const common::UUID& id);

}  // namespace brennix
