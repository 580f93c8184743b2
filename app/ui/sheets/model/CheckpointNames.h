#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/Checkpoint.h"

namespace brennix {

// Whether a checkpoint other than `id` has `name`, both trimmed (common::trimmedWhiteSpace) and
// compared without case, as the store compares them.
bool checkpointNameTaken(const std::vector<Checkpoint>& checkpoints, const std::string& name,
                         const common::UUID& id);

}  // namespace brennix
