#pragma once

#include <memory>
#include <string>

#include "library/BrennixManager.h"
#include "support/StateHandle.h"

namespace brennix::test {

// Makes `library` register a new handle in `state` as the run-time manager of `machine`, and
// answers it; none when the library did not register it.
inline std::shared_ptr<StateHandle> installStateHandle(BrennixManager& library,
                                                       const std::string& machine,
                                                       MachineState state) {
    auto handle = std::make_shared<StateHandle>(state);
    library.setMachineBuilder(
        [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                 OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
    if (library.makeVirtualMachineManager(machine, OperationSource::ui) != handle) return nullptr;
    return handle;
}

}  // namespace brennix::test
