#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/OperationSource.h"
#include "model/VirtualMachineConfig.h"
#include "runtime/MachineBuildContext.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

class BrennixManager;

// What the application hands the runtime at start-up. Every member left empty gets its
// production default.
struct RuntimeOptions {
    // What every manager is made with (stores, host power events, displays, ...).
    VirtualMachineManager::Services services;
    // The builder's view of the library and the host; default: the library's bundles folder,
    // this host's capabilities and the stores' seams (connectStores).
    std::function<MachineBuildContext(BrennixManager& library)> makeBuildContext;
    // The start hook of one machine (run before its processors run); default: the one in
    // `services`, else the port forwards of the machine's host networks.
    std::function<MachineStartHook(const std::string& name, const VirtualMachineConfig& config)>
        makeStartHook;
};

// Builds the run-time manager of the machine `name`: its validated MachineSpec and serial
// pipes (buildMachineSpec), then the manager with those pipes, logged as "Virtual Machine " +
// name + " created successfully for running." under config.general.name. None after a build
// failure, which the builder has reported. Main thread; starts nothing.
std::shared_ptr<VirtualMachineManager> buildVirtualMachine(BrennixManager& library,
                                                           const std::string& name,
                                                           const VirtualMachineConfig& config,
                                                           OperationSource source,
                                                           const RuntimeOptions& options = {});

// Installs buildVirtualMachine as the library's machine builder, with `options` for every
// manager it builds. What the options leave empty: the machine state stores, the headless display
// as background display, and logind's power events (makeLogindPowerEvents on the main queue), for
// which it must be called on the thread that runs the application's Qt event loop. Call once at
// start-up, before the first machine is built; the builder keeps what the options hold for as long
// as the library keeps the builder.
void installRuntime(BrennixManager& library, RuntimeOptions options = {});

}  // namespace brennix
