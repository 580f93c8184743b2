#include "runtime/RuntimeMachineActions.h"

#include <optional>
#include <utility>

#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "runtime/RuntimeMessages.h"
#include "runtime/VirtualMachineHeadless.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

bool isRemote(OperationSource source) { return source == OperationSource::remote; }

constexpr const char* kStartFailed = "Failed to start VM: ";
constexpr const char* kNotReadyToStart = "The virtual machine is not ready to start.";
constexpr const char* kStopFailed = "Failed to stop VM: ";
constexpr const char* kNotRunning = "The virtual machine is not running.";
constexpr const char* kNotStoppable = "The virtual machine is not allowed to be stopped.";

}  // namespace

RuntimeMachineActions::RuntimeMachineActions(BrennixManager& library, Services services)
    : library_(library), services_(std::move(services)) {
    if (!services_.launchHeadless) {
        services_.launchHeadless = [](BrennixManager& owner, const std::string& name,
                                      OperationSource source) {
            VirtualMachineHeadless::launch(owner, name, source);
        };
    }
    if (!services_.postEvent) {
        services_.postEvent = [](AppEvent event) { EventBus::shared().post(std::move(event)); };
    }
}

std::shared_ptr<VirtualMachineManager> RuntimeMachineActions::managerOf(
    const std::string& name) const {
    return std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name));
}

bool RuntimeMachineActions::refusedAsReplaced(const MachineTarget& target, OperationSource source) {
    if (!target.opened()) return false;
    std::optional<std::string> refusal;
    if (const auto manager = managerOf(target.name())) {
        // A manager is the run of the machine it was built for.
        if (target.openedId() != manager->config().general.id) {
            refusal = BrennixManager::replacedWhileOpenMessage(target.name());
        }
    } else {
        refusal = library_.targetRefusal(target);
    }
    if (!refusal) return false;
    if (isRemote(source)) {
        reportMachineError(*refusal, true, target.name());
    } else {
        reportNotice(*refusal);
    }
    return true;
}

void RuntimeMachineActions::startVM(const MachineTarget& target, bool, OperationSource source) {
    const std::string& name = target.name();
    if (refusedAsReplaced(target, source)) return;
    if (library_.isLocked(name)) {
        reportNotice(kPasswordProtected);
        return;
    }
    // Busy from the request until the emulator runs (the manager's start shares the mark), or
    // until the window that starts the machine has been asked to. A refusal is said, never
    // silent: on the screen for a person, in the machine's log for a remote request.
    std::optional<MachineOperation> busy;
    const auto refused = [&](const std::string& reason) {
        if (isRemote(source)) {
            reportMachineError(std::string(kStartFailed) + reason, true, name);
        } else {
            reportNotice(reason);
        }
    };
    const auto takeMachine = [&] {
        busy.emplace(name, MachineLocks::kStarting);
        if (!*busy) refused(busy->refusal());
        // Asked again under the lease: nothing can rename the machine from here to the start.
        return static_cast<bool>(*busy) && !refusedAsReplaced(target, source);
    };
    if (auto manager = managerOf(name)) {
        const auto runner = manager->virtualMachineHeadless.lock();
        // A running machine only has its window brought up (opened onto it when it runs without
        // one), for a person at this computer and a machine that has a window.
        if (library_.machineState(name) == MachineState::running) {
            if (!isRemote(source) && !manager->config().general.headless &&
                services_.openMachineWindow) {
                services_.openMachineWindow(name);
            }
            return;
        }
        if ((runner || manager->background) && manager->runHasEnded()) {
            // The last run failed or ended without its manager being taken down. Reusing the
            // manager would run the machine as it was described then (configuration changes
            // and checkpoints since would be ignored) and replay its old serial output: the
            // new run gets a new manager.
            manager->retire();
            manager->removeFromLibrary();
            manager.reset();
        }
    }
    if (const auto manager = managerOf(name)) {
        const auto runner = manager->virtualMachineHeadless.lock();
        if ((runner || manager->background) && !manager->checkCanStart(true)) {
            // A start under way, or the end of the last run still to come.
            refused(kNotReadyToStart);
            return;
        }
        if (!takeMachine()) return;
        if (runner) {
            runner->start(source);
        } else if (manager->background) {
            manager->start({}, source);
        } else {
            // The machine's window carries the start out and answers those who wait for it.
            library_.expectWindowStart(name);
            services_.postEvent(AppEvent::vmStart(name));
        }
        return;
    }
    if (!takeMachine()) return;
    // A configuration that cannot be read is reported by the library.
    const auto config = library_.configRead(name, false);
    if (!config) return;
    // A guest this host cannot run is refused with its reason, before any window opens on it.
    if (const auto refusal = BrennixManager::hostCannotRunRefusal(name, *config)) {
        refused(*refusal);
        return;
    }
    if (!config->general.headless && services_.openMachineWindow &&
        services_.openMachineWindow(name)) {
        // The window's first attach takes the source and starts the machine (a window already
        // open tries again); it answers those who wait for the start.
        library_.setPendingStartSource(name, source);
        library_.expectWindowStart(name);
        return;
    }
    services_.launchHeadless(library_, name, source);
}

std::optional<std::string> RuntimeMachineActions::startRefusal(const std::string& name) {
    if (const auto manager = managerOf(name)) {
        const bool runs = manager->virtualMachineHeadless.lock() || manager->background;
        // A manager whose run has ended is replaced by the start, which then tries.
        if (runs && library_.machineState(name) != MachineState::running &&
            !manager->runHasEnded() && !manager->checkCanStart(true)) {
            return std::string(kNotReadyToStart);
        }
    }
    if (const auto operation = MachineLocks::busyOperation(name)) {
        return MachineLocks::busyMessage(name, *operation);
    }
    if (const auto config = library_.configRead(name, true)) {
        return BrennixManager::hostCannotRunRefusal(name, *config);
    }
    return std::nullopt;
}

void RuntimeMachineActions::stopVM(const MachineTarget& target, bool, OperationSource source) {
    const std::string& name = target.name();
    if (refusedAsReplaced(target, source)) return;
    const auto manager = managerOf(name);
    const bool remote = isRemote(source);
    // A paused machine, or one between two states (a resume asked just before), is stopped as
    // well; a stop that finds nothing to stop is said, not dropped.
    if (!manager || library_.machineState(name) == MachineState::stopped) {
        if (remote) reportMachineError(std::string(kStopFailed) + kNotRunning, true, name);
        return;
    }
    if (!manager->checkCanStop(remote)) {
        if (remote) reportMachineError(std::string(kStopFailed) + kNotStoppable, true, name);
        return;
    }
    if (const auto runner = manager->virtualMachineHeadless.lock()) {
        runner->stop(remote);
    } else if (manager->background) {
        if (!manager->checkCanStop(remote)) return;
        manager->shouldSnapshot = true;
        manager->stop({}, remote);
    } else {
        services_.postEvent(AppEvent::vmStop(name));
    }
}

void RuntimeMachineActions::shutdownVM(const MachineTarget& target, bool, OperationSource source) {
    const std::string& name = target.name();
    if (refusedAsReplaced(target, source)) return;
    const auto manager = managerOf(name);
    if (!manager) return;
    const bool remote = isRemote(source);
    if (const auto runner = manager->virtualMachineHeadless.lock()) {
        const auto running = runner->virtualMachineManager();
        if (!running || !running->checkCanRequestStop(remote)) return;
        running->shouldSnapshot = false;
        running->requestGuestShutdown(remote);
    } else if (manager->background) {
        if (manager->checkCanRequestStop(remote)) manager->requestGuestShutdown(remote);
    } else {
        services_.postEvent(AppEvent::vmShutdown(name));
    }
}

void RuntimeMachineActions::pauseVM(const MachineTarget& target, OperationSource source) {
    const std::string& name = target.name();
    if (refusedAsReplaced(target, source)) return;
    const auto manager = managerOf(name);
    if (!manager) return;
    const bool remote = isRemote(source);
    if (const auto runner = manager->virtualMachineHeadless.lock()) {
        runner->pause(remote);
    } else if (manager->background) {
        if (manager->checkCanPause(remote)) manager->pause({}, remote);
    } else {
        services_.postEvent(AppEvent::vmPause(name));
    }
}

void RuntimeMachineActions::suspendVM(const MachineTarget& target, OperationSource source) {
    const std::string& name = target.name();
    if (refusedAsReplaced(target, source)) return;
    const auto manager = managerOf(name);
    if (!manager) return;
    const bool remote = isRemote(source);
    if (const auto runner = manager->virtualMachineHeadless.lock()) {
        runner->suspend(remote);
    } else if (manager->background) {
        // Saved into the bundle; the next start restores it.
        if (manager->checkCanSuspend(remote)) manager->suspend({}, remote);
    } else {
        services_.postEvent(AppEvent::vmSuspend(name));
    }
}

void RuntimeMachineActions::restartVM(const MachineTarget& target, OperationSource source) {
    const std::string& name = target.name();
    if (refusedAsReplaced(target, source)) return;
    const auto manager = managerOf(name);
    if (!manager) return;
    const bool remote = isRemote(source);
    if (const auto runner = manager->virtualMachineHeadless.lock()) {
        const auto running = runner->virtualMachineManager();
        if (!running || !running->checkCanStop(remote)) return;
        // No shutdown: the runner keeps the manager for the second start.
        running->shouldSnapshot = false;
        running->stop([runner, source] { runner->start(source); }, remote);
    } else if (manager->background) {
        if (!manager->checkCanStop(remote)) return;
        // The after-stop hook would tear the manager down: it is held back during the stop and
        // put back whatever the outcome. When the second start is refused, the machine stays
        // stopped and the hook runs after all.
        const std::weak_ptr<VirtualMachineManager> weak = manager;
        auto afterStop = std::exchange(manager->afterStop, nullptr);
        manager->stop(
            [weak, afterStop, source, remote] {
                const auto stopped = weak.lock();
                if (!stopped) return;
                stopped->afterStop = afterStop;
                if (stopped->checkCanStart(remote)) {
                    stopped->start({}, source);
                } else if (stopped->afterStop) {
                    stopped->afterStop();
                }
            },
            remote,
            [weak, afterStop] {
                if (const auto running = weak.lock()) running->afterStop = afterStop;
            });
    } else {
        services_.postEvent(AppEvent::vmRestart(name));
    }
}

Outcome RuntimeMachineActions::deleteVM(const MachineTarget& target) {
    Outcome deleted = library_.deleteVirtualMachine(target);
    // The daily schedules follow the machines that are left.
    if (deleted.success) services_.postEvent(AppEvent::scheduleChanged());
    return deleted;
}

}  // namespace brennix
