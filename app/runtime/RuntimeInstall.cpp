/*
 * Connects the library to the code that turns a stored configuration into a runnable manager.
 * Installation fills the missing services once and moves the options into a callback held by the
 * library. Each later build runs through that callback: it makes a build context, has the spec
 * built from it, picks the start hook, and creates a manager that takes over the spec and the
 * serial pipes.
 */
#include "runtime/RuntimeInstall.h"

#include <utility>

#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "platform/power/LogindPowerEvents.h"
#include "platform/virt/HostProbe.h"
#include "runtime/HeadlessDisplay.h"
#include "runtime/MachineBuilder.h"
#include "runtime/VMScreenStream.h"
#include "runtime/StoreRuntimeStores.h"
#include "stores/HostForwarding.h"

namespace brennix {

namespace {

MachineBuildContext defaultBuildContext(BrennixManager& library) {
    MachineBuildContext context;
    context.bundlesFolder = library.appURL();
    // Built on the main thread, which never waits for the probe: before it has answered, the
    // description is checked against the host's limits, and the machine asks for the rest.
    context.host = probedHostCapabilities().value_or(hostLimits());
    connectStores(context, library);
    return context;
}

}  // namespace

std::shared_ptr<VirtualMachineManager> buildVirtualMachine(BrennixManager& library,
                                                           const std::string& name,
                                                           const VirtualMachineConfig& config,
                                                           OperationSource source,
                                                           const RuntimeOptions& options) {
    const MachineBuildContext context =
        options.makeBuildContext ? options.makeBuildContext(library) : defaultBuildContext(library);
    auto built = buildMachineSpec(context, name, config, source);
    if (!built) return nullptr;

    // A copy, because `options` serves every later build: the forwards list and start hook set
    // below belong to this machine alone.
    VirtualMachineManager::Services services = options.services;
    // One list per manager: what its start hook set up, for the server to reach the guest by.
    services.activeForwards = std::make_shared<ActiveHostForwards>();
    // The per-machine factory wins over a ready hook in `services`, and port forwards come last.
    // Only that last hook is handed the forwards list here. An empty hook returned by the factory
    // is kept, with no fallback.
    if (options.makeStartHook) {
        services.startHook = options.makeStartHook(name, config);
    } else if (!services.startHook) {
        // Port forwards of the machine's host networks, before its processors run.
        services.startHook = hostForwardsStartHook(config, services.activeForwards);
    }
    // Moves out only the spec; the pipes stay in `built` until they are handed over next.
    auto manager = VirtualMachineManager::create(name, std::move(built->spec), library, config,
                                                 std::move(services));
    manager->setTerminalPipes(std::move(built->terminalPipes));
    LogManager::shared().log(config.general.name, LogType::info,
                             "Virtual Machine " + name + " created successfully for running.");
    return manager;
}

void installRuntime(BrennixManager& library, RuntimeOptions options) {
    // Defaults are set before the capture, so all machines share these objects. A direct call to
    // buildVirtualMachine does not get them.
    if (!options.services.stores) options.services.stores = makeStoreRuntimeStores();
    if (!options.services.hostPowerEvents) {
        options.services.hostPowerEvents = makeLogindPowerEvents(MainQueue::shared());
    }
    if (!options.services.makeBackgroundDisplay) {
        options.services.makeBackgroundDisplay = makeHeadlessDisplayFactory(MainQueue::shared());
    }
    if (!options.services.makeScreenStream) {
        options.services.makeScreenStream = makeVMScreenStreamFactory();
    }
    // The callback's own `library` parameter hides the outer one, so the closure holds the options
    // but no reference to the library.
    library.setMachineBuilder(
        [options = std::move(options)](BrennixManager& library, const std::string& name,
                                       const VirtualMachineConfig& config,
                                       OperationSource source) -> std::shared_ptr<MachineHandle> {
            return buildVirtualMachine(library, name, config, source, options);
        });
}

}  // namespace brennix
