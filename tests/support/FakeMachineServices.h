#pragma once

#include <memory>

#include "runtime/VirtualMachineManager.h"
#include "support/FakeMachine.h"

namespace brennix::test {

// Run-time services for a VirtualMachineManager whose machines are FakeMachines on `queue`:
// background work runs at once, and nothing is notified, sent or posted.
inline VirtualMachineManager::Services fakeMachineServices(std::shared_ptr<MachineQueue> queue) {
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
    return services;
}

}  // namespace brennix::test
