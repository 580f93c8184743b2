#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MachineHandle.h"
#include "core/OperationSource.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {

class BrennixManager;

// Builds a machine's run-time manager from its bundle and configuration: the library, the
// machine's name, its loaded configuration and where the start came from. It answers the new
// handle, or nullptr after it reported why it could not build one. It starts nothing and does
// not touch the library's maps. The runtime implements it; the application installs it.
using MachineBuilder = std::function<std::shared_ptr<MachineHandle>(
    BrennixManager& library, const std::string& name, const VirtualMachineConfig& config,
    OperationSource source)>;

}  // namespace brennix
