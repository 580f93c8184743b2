#pragma once

#include <memory>
#include <string>

#include "library/BrennixManager.h"
#include "runtime/RuntimeStores.h"
#include "runtime/VirtualMachineManager.h"
#include "support/FakeMachineServices.h"
#include "support/ManualMachineQueue.h"

namespace brennix::test {

// Makes `library` build its run-time managers over fake machines on `queue`, with the stand-in
// stores and no notifications, webhooks or events: enough for a window that only needs a
// machine's manager and its serial pipes.
inline void installStandInMachines(BrennixManager& library,
                                   std::shared_ptr<ManualMachineQueue> queue) {
    library.setMachineBuilder([queue](BrennixManager& owner, const std::string& name,
                                      const VirtualMachineConfig& config,
                                      OperationSource) -> std::shared_ptr<MachineHandle> {
        VirtualMachineManager::Services services = fakeMachineServices(queue);
        services.stores = makeStandInRuntimeStores();
        return VirtualMachineManager::create(name, MachineSpec{}, owner, config, services);
    });
}

}  // namespace brennix::test
