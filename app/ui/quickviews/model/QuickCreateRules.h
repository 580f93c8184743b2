#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/VirtualMachineConfig.h"

namespace brennix {

// The configuration a quick-create window starts from: the default one with `name` and a single
// first disk of 64 GB.
VirtualMachineConfig quickCreateStartConfig(const std::string& name);

// Why Create is disabled, first failing check first: an empty name, no restore image and no
// installer image in the first CD/DVD entry, a memory size or a first-disk size of 0 or less.
// The name is tested as typed; the processor count is not tested. None when Create may run.
std::optional<std::string> quickCreateDisabledReason(const VirtualMachineConfig& config);

// "Duplicate Virtual Machine <name>" when `items` holds exactly `name`.
std::optional<std::string> quickCreateDuplicateMessage(const std::vector<std::string>& items,
                                                       const std::string& name);

}  // namespace brennix
