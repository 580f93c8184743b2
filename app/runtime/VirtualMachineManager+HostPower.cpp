/*
 * Carries a machine through the host's sleep and power-off, and sets its memory balloon. Both host
 * handlers pick a behaviour and hand it to one of three carriers: the headless runner if one is
 * alive, the manager itself for a background machine, or otherwise the machine's window, reached
 * by an event. hostActionPending_ marks that such a request was made, and isSettledForHost() reads
 * it together with the machine state. The balloon change moves from the caller to the machine's
 * queue and then to the main queue.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

constexpr std::int64_t kBytesPerMegabyte = 1'048'576;

// States that lead on to another one by themselves; the host has to wait for them to end.
bool isTransitional(MachineState state) {
    switch (state) {
        case MachineState::starting:
        case MachineState::pausing:
        case MachineState::resuming:
        case MachineState::stopping:
        case MachineState::saving:
        case MachineState::restoring:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool VirtualMachineManager::isSettledForHost() const {
    const MachineState current = state();
    if (isTransitional(current)) return false;
    // A request does not change the state at once: a guest asked to shut down may still be
    // running, and counts as unsettled until it leaves that state. A running machine with no
    // request pending is settled, as when its behaviour is to do nothing.
    return !(hostActionPending_ && current == MachineState::running);
}

void VirtualMachineManager::shutDownThroughRunner(HeadlessRunner& runner) {
    // Acts on the runner's current manager and sets the pending flag there.
    const auto manager = runner.virtualMachineManager();
    if (!manager || !manager->checkCanRequestStop(false)) return;
    // Tells the runner's handleStopped() that this is not a final stop, so the manager stays
    // registered and no on-shutdown snapshot is taken.
    manager->shouldSnapshot = false;
    manager->hostActionPending_ = true;
    manager->requestGuestShutdown(false);
}

void VirtualMachineManager::suspendInBackground() {
    // The flag follows the check: set for a refused suspend, it would leave a running machine
    // unsettled with nothing under way.
    if (!checkCanSuspend(false)) return;
    hostActionPending_ = true;
    suspend({}, false);
}

void VirtualMachineManager::handleHostWillSleep() {
    if (state() != MachineState::running) return;
    const SleepBehavior behavior = config_.startupShutdown.sleepBehavior;
    if (behavior == SleepBehavior::doNothing) return;
    // Only a pause or a suspend is to be undone on wake. A shutdown or a stop sets this to false,
    // so an earlier sleep's true does not linger.
    resumeOnWake = behavior == SleepBehavior::pause || behavior == SleepBehavior::suspend;
    // The runner comes first because its methods also end the battery timer and set
    // shouldSnapshot, which a direct call on the manager would miss.
    if (const auto runner = virtualMachineHeadless.lock()) {
        switch (behavior) {
            case SleepBehavior::pause:
                hostActionPending_ = true;
                runner->pause(false);
                break;
            case SleepBehavior::suspend:
                hostActionPending_ = true;
                runner->suspend(false);
                break;
            case SleepBehavior::shutdown:
                shutDownThroughRunner(*runner);
                break;
            case SleepBehavior::stop:
                hostActionPending_ = true;
                runner->stop(false);
                break;
            case SleepBehavior::doNothing:
                break;
        }
    } else if (background) {
        switch (behavior) {
            case SleepBehavior::pause:
                hostActionPending_ = true;
                pause({}, false);
                break;
            case SleepBehavior::suspend:
                // Saved into the bundle; the wake-up start restores it.
                suspendInBackground();
                break;
            case SleepBehavior::shutdown:
                hostActionPending_ = true;
                requestGuestShutdown(false);
                break;
            case SleepBehavior::stop:
                hostActionPending_ = true;
                stop({}, false);
                break;
            case SleepBehavior::doNothing:
                break;
        }
    } else {
        // The machine's window carries the request out.
        hostActionPending_ = true;
        switch (behavior) {
            case SleepBehavior::pause:
                services_.postEvent(AppEvent::vmPause(name_));
                break;
            case SleepBehavior::suspend:
                services_.postEvent(AppEvent::vmSuspend(name_));
                break;
            case SleepBehavior::shutdown:
                services_.postEvent(AppEvent::vmShutdown(name_));
                break;
            case SleepBehavior::stop:
                services_.postEvent(AppEvent::vmStop(name_));
                break;
            case SleepBehavior::doNothing:
                break;
        }
    }
}

void VirtualMachineManager::handleHostWillPowerOff(bool systemStop, bool forceStop) {
    // A machine paused when the application stops with the system would stay so until the quit
    // deadline killed it, its state lost: it is carried through its behaviour too.
    const bool paused = systemStop && state() == MachineState::paused;
    if (state() != MachineState::running && !paused) return;
    // A forced stop overrides the configured behaviour, even one that says to do nothing.
    ShutdownBehavior behavior =
        forceStop ? ShutdownBehavior::stop : config_.startupShutdown.shutdownBehavior;
    if (behavior == ShutdownBehavior::doNothing) {
        if (!systemStop) return;
        // When the system itself is stopping, leaving the machine alone would lose its state, so
        // doing nothing becomes a suspend. Otherwise the machine is left running.
        behavior = ShutdownBehavior::suspend;
    }
    if (paused && behavior != ShutdownBehavior::stop) {
        // A shutdown and a save are a running guest's: it is resumed first, then handled as one.
        start(
            [weak = weakSelf()] {
                // On this second pass the machine is running, so `paused` is false and the
                // configured behaviour is worked out again and carried out. A paused machine set
                // to shut down is thus resumed first and then asked to shut down, while one set to
                // stop never takes this detour.
                if (const auto self = weak.lock()) self->handleHostWillPowerOff(true);
            },
            OperationSource::remote);
        // The start finishes later, and its callback continues the work.
        return;
    }
    if (const auto runner = virtualMachineHeadless.lock()) {
        switch (behavior) {
            case ShutdownBehavior::suspend:
                hostActionPending_ = true;
                runner->suspend(false);
                break;
            case ShutdownBehavior::shutdown:
                shutDownThroughRunner(*runner);
                break;
            case ShutdownBehavior::stop:
                hostActionPending_ = true;
                runner->stop(false);
                break;
            case ShutdownBehavior::doNothing:
                break;
        }
    } else if (background) {
        switch (behavior) {
            case ShutdownBehavior::suspend:
                suspendInBackground();
                break;
            case ShutdownBehavior::shutdown:
                hostActionPending_ = true;
                requestGuestShutdown(false);
                break;
            case ShutdownBehavior::stop:
                hostActionPending_ = true;
                stop({}, false);
                break;
            case ShutdownBehavior::doNothing:
                break;
        }
    } else {
        hostActionPending_ = true;
        switch (behavior) {
            case ShutdownBehavior::suspend:
                services_.postEvent(AppEvent::vmSuspend(name_));
                break;
            case ShutdownBehavior::shutdown:
                services_.postEvent(AppEvent::vmShutdown(name_));
                break;
            case ShutdownBehavior::stop:
                services_.postEvent(AppEvent::vmStop(name_));
                break;
            case ShutdownBehavior::doNothing:
                break;
        }
    }
}

void VirtualMachineManager::setBalloonTarget(std::int64_t megabytes) {
    // Keeps the conversion to bytes from overflowing: the largest accepted value is
    // 8,796,093,022,207 MB. Zero is accepted.
    if (megabytes < 0 || megabytes > std::numeric_limits<std::int64_t>::max() / kBytesPerMegabyte) {
        return;
    }
    // The name is copied here because the later steps run on other queues and may outlive the
    // manager.
    vmQueue_->async([weak = weakSelf(), megabytes, vmName = std::string(config_.general.name)] {
        const auto self = weak.lock();
        if (!self) return;
        Machine& machine = *self->virtualMachine_;
        // Without a balloon in its specification the machine has nothing to adjust, and the
        // request ends silently.
        if (!machine.spec().memoryBalloon) return;
        // A target of 512 MB is passed on as 536,870,912 bytes.
        machine.setBalloonTarget(
            megabytes * kBytesPerMegabyte, [weak, megabytes, vmName](const Outcome& outcome) {
                if (!outcome.success) return;
                MainQueue::shared().post([weak, megabytes, vmName] {
                    // The target is recorded only after the machine reported success, and on the
                    // main queue. The log line is written even if the manager is gone by then.
                    if (const auto self = weak.lock()) self->balloonTargetMB_ = megabytes;
                    LogManager::shared().log(
                        vmName, LogType::info,
                        "Memory balloon target set to " + std::to_string(megabytes) + " MB");
                });
            });
    });
}

}  // namespace brennix
