#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/BrennixManager.h"
#include "runtime/RuntimeStores.h"
#include "runtime/VirtualMachineManager.h"
#include "support/FakeMachine.h"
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
        VirtualMachineManager::Services services;
        services.makeQueue = [queue] { return queue; };
        services.makeMachine = [](MachineSpec spec, std::shared_ptr<MachineQueue> on,
                                  const std::string&) {
            return std::make_shared<FakeMachine>(std::move(spec), std::move(on));
        };
        services.runInBackground = [](std::function<void()> work) { work(); };
        services.notify = [](const std::string&, const std::string&) {};
        services.sendWebhooks = [](std::string_view, const std::string&,
                                   const std::vector<std::string>&) {};
        services.postEvent = [](AppEvent) {};
        services.stores = makeStandInRuntimeStores();
        return VirtualMachineManager::create(name, MachineSpec{}, owner, config, services);
    });
}

}  // namespace brennix::test
