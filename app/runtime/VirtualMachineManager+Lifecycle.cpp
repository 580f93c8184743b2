#include <filesystem>
#include <system_error>
#include <utility>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "runtime/RuntimeMessages.h"
#include "runtime/VirtualMachineManager.h"
#include "runtime/WebToken.h"

namespace brennix {

namespace {

constexpr const char* kStartedText = "Virtual Machine started successfully";
constexpr const char* kResumedText = "Virtual Machine resumed successfully";
constexpr const char* kStartFailed = "Failed to start VM: ";
constexpr const char* kStoppedText = "Virtual Machine stopped successfully";
constexpr const char* kStartedEvent = "vm.started";
constexpr const char* kStoppedEvent = "vm.stopped";
constexpr const char* kCannotRequestShutdown = "Cannot request shutting down virtual machine";
constexpr const char* kShutdownFailed = "Error Shutting Down virtual machine: ";

std::vector<std::string> webhookURLs(const VirtualMachineConfig& config) {
    return {config.webhookUrls.begin(), config.webhookUrls.end()};
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

using StartWaiters = std::vector<std::function<void(const Outcome&)>>;

// Answers the waiters of a start once: on the main queue.
void answerStartWaiters(const std::shared_ptr<StartWaiters>& waiters, const Outcome& outcome) {
    for (const auto& waiter : std::exchange(*waiters, {})) waiter(outcome);
}

}  // namespace

// --- Start and resume.

void VirtualMachineManager::start(Hook completion, OperationSource source, Hook failed) {
    // Those who waited while the automatic snapshot before it was taken wait for this start.
    auto waiters = waitersOfNewStart();
    // The outcome, on the main queue: `failed` first on failure, then the waiters, and the
    // list is let go.
    std::function<void(const Outcome&)> ended = [weak = weakSelf(), waiters,
                                                 failed = std::move(failed)](
                                                    const Outcome& outcome) {
        if (!outcome.success && failed) failed();
        if (const auto self = weak.lock(); self && self->startWaiters_ == waiters) {
            self->startWaiters_.reset();
        }
        answerStartWaiters(waiters, outcome);
    };
    // The machine stays busy until the emulator runs or the start failed; a start that comes
    // from a request that holds the mark already shares it.
    MachineLease lease = MachineLocks::acquire(name_, MachineLocks::kStarting);
    // A start that comes while the system stops the application (after its snapshot, say) is
    // cancelled, not carried out only to be killed at the quit deadline. A paused emulator's
    // resume is no such start: the system stop itself resumes a paused machine to shut it down
    // or save it.
    const bool cancelled = state() != MachineState::paused &&
                           configManager_.startsCancelledForSystemStop();
    // A manager starts only the machine it was built for: once that machine was renamed or
    // replaced while something held the manager (a window), whatever bears the name now is
    // refused. Asked under the lease, so that no rename comes between the answer and the start.
    std::optional<std::string> refusal;
    if (!lease) {
        refusal = lease.refusal();
    } else if (cancelled) {
        refusal = std::string(BrennixManager::kStartCancelledBySystemStop);
    } else {
        refusal = configManager_.identityRefusal(name_, config_.general.id);
    }
    if (refusal) {
        const std::string failure = kStartFailed + *refusal;
        reportMachineError(failure, source == OperationSource::remote, name_);
        MainQueue::shared().post(
            [ended = std::move(ended), failure] { ended(Outcome::failure(failure)); });
        return;
    }
    if (vmDelegate_) vmDelegate_->setSource(source);
    std::optional<std::filesystem::path> savedState = savedStatePath();
    if (savedState && !fileExists(*savedState)) savedState.reset();
    runEnded_ = false;
    // A new emulator is a new run, with a token of its own, and sets its forwards up again; a
    // resumed one keeps both.
    if (state() != MachineState::paused) {
        webSessionToken_ = makeWebSessionToken();
        forgetActiveForwards();
        // From its first run on the machine's files change: the list of files the copy it was
        // made from carried no longer describes them, and is no part of a live bundle, so that
        // nothing judges the machine by it later (an import of its bundle).
        if (const auto bundle = configManager_.bundleURL(name_)) {
            std::error_code ignored;
            std::filesystem::remove(copyManifestPath(*bundle), ignored);
        }
    }
    startOnQueue(state() == MachineState::paused, std::move(savedState), std::move(completion),
                 source, ++startCount_, std::move(ended), std::move(lease));
}

void VirtualMachineManager::startOnQueue(bool paused,
                                         std::optional<std::filesystem::path> savedState,
                                         Hook completion, OperationSource source,
                                         std::uint64_t startNumber,
                                         std::function<void(const Outcome&)> ended,
                                         MachineLease lease) {
    const std::string vmName = config_.general.name;
    const std::string successText = paused || savedState ? kResumedText : kStartedText;
    // What runs on the main queue after success; the notification, the webhooks and the
    // completion run even when the manager is gone by then.
    auto afterSuccess = [weak = weakSelf(), vmName, successText, urls = webhookURLs(config_),
                         notify = services_.notify, sendWebhooks = services_.sendWebhooks,
                         newEmulator = !paused, completion = std::move(completion), ended] {
        const auto self = weak.lock();
        if (self && self->vmDelegate_) self->vmDelegate_->setSource(OperationSource::ui);
        if (self && newEmulator) self->reconnectBackgroundDisplay();
        notify(vmName, successText);
        sendWebhooks(kStartedEvent, vmName, urls);
        if (self) {
            self->configManager_.refreshRunningState();
            self->statsManager_->recordStart();
            if (self->afterStart) self->afterStart();
        }
        if (completion) completion();
        ended(Outcome::ok());
    };
    // Handed on by the completion, so that the mark goes with the work after it even when the
    // machine keeps its completion; dropped with the completion when it is never called.
    auto held = std::make_shared<MachineLease>(std::move(lease));
    MachineCompletion done = [weak = weakSelf(), startNumber, vmName, successText,
                              diskNames = storageDiskNames(virtualMachine_->spec(), config_),
                              remote = source == OperationSource::remote,
                              afterSuccess = std::move(afterSuccess), ended = std::move(ended),
                              held](const Outcome& outcome) {
        MachineLease lease = std::exchange(*held, MachineLease());
        if (!outcome.success) {
            const std::string failure = kStartFailed + describeStartFailure(outcome.message, diskNames);
            reportMachineError(failure, remote, vmName);
            MainQueue::shared().post([weak, startNumber, ended, lease, failure] {
                const auto self = weak.lock();
                if (self && self->startCount_ == startNumber) {
                    self->runEnded_ = true;
                    self->forgetActiveForwards();
                }
                ended(Outcome::failure(failure));
            });
            return;
        }
        LogManager::shared().log(vmName, LogType::info, successText);
        MainQueue::shared().post([afterSuccess, lease] {
            const MachineLocks::Scope scope(lease);
            afterSuccess();
        });
    };
    // The emulator may come up long after the call (behind the host's probe): a system stop
    // meanwhile fails the start before the processors run.
    MachineStartHook hook = [weak = weakSelf(), startHook = services_.startHook](
                                Machine& machine, MachineCompletion finished) {
        const auto self = weak.lock();
        if (self && self->configManager_.startsCancelledForSystemStop()) {
            finished(Outcome::failure(BrennixManager::kStartCancelledBySystemStop));
            return;
        }
        if (startHook) {
            startHook(machine, std::move(finished));
        } else {
            finished(Outcome::ok());
        }
    };
    vmQueue_->async([weak = weakSelf(), paused, savedState = std::move(savedState),
                     done = std::move(done), hook = std::move(hook)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        Machine& machine = *self->virtualMachine_;
        if (savedState) {
            machine.startFromSavedState(*savedState, std::move(hook), std::move(done));
        } else if (paused) {
            machine.resume(std::move(done));
        } else {
            machine.start(std::move(hook), std::move(done));
        }
    });
}

void VirtualMachineManager::startWithAutoSnapshot(Hook willStart, Hook snapshotWillBegin,
                                                  Hook snapshotDidEnd, OperationSource source,
                                                  Hook failed) {
    const AutoSnapshots& settings = config_.autoSnapshots;
    const bool hasSavedState = configManager_.hasSuspendState(name_);
    if (hasSavedState || state() == MachineState::paused || !settings.enable ||
        settings.type == AutoSnapshotType::onShutdown) {
        if (willStart) willStart();
        start({}, source, std::move(failed));
        return;
    }
    if (snapshotWillBegin) snapshotWillBegin();
    startPending_ = true;
    // The start is under way from here: whenStartEnds waits for the start after the snapshot.
    waitersOfNewStart();
    StartSnapshotFinish finish;
    finish.first = std::move(snapshotDidEnd);
    finish.second = std::move(willStart);
    finish.startMachine = [weak = weakSelf(), source, failed = std::move(failed)] {
        const auto self = weak.lock();
        if (!self) return;
        self->startPending_ = false;
        self->start({}, source, failed);
    };
    services_.stores->takeStartSnapshot(configManager_, name_, settings.type, settings,
                                        std::move(finish));
}

// --- Stop, pause and suspend.

void VirtualMachineManager::runStopOperation(
    StopKind kind, std::function<void(Machine& machine, MachineCompletion done)> operation,
    Hook completion, bool quiet, std::function<void(const std::string& failure)> failed) {
    const std::string vmName = config_.general.name;
    ++stopsInFlight_;
    // The waiters go with this operation, whatever becomes of the manager meanwhile.
    auto waiters = std::make_shared<std::vector<std::function<void(const Outcome&)>>>(
        std::exchange(endingWaiters_[static_cast<std::size_t>(kind.ending)], {}));
    const auto answer = [waiters](const Outcome& outcome) {
        for (const auto& waiter : std::exchange(*waiters, {})) waiter(outcome);
    };
    auto afterSuccess = [weak = weakSelf(), vmName, kind, startNumber = startCount_,
                         urls = webhookURLs(config_), notify = services_.notify,
                         sendWebhooks = services_.sendWebhooks,
                         completion = std::move(completion), answer] {
        notify(vmName, kind.successText);
        if (kind.webhookEvent) sendWebhooks(*kind.webhookEvent, vmName, urls);
        if (const auto self = weak.lock()) {
            --self->stopsInFlight_;
            if (kind.endsRun && self->startCount_ == startNumber) self->runEnded_ = true;
            // A stop or a suspend ends the emulator and its forwards with it.
            if (self->state() == MachineState::stopped) self->forgetActiveForwards();
            self->configManager_.refreshRunningState();
            if (self->afterStop) self->afterStop();
        }
        if (completion) completion();
        answer(Outcome::ok());
        // A restart's start takes its waiters as it begins: a stop after which none began
        // answers them.
        if (const auto self = weak.lock(); self && kind.answersRestart) {
            self->endRestartWait(Outcome::failure(kNotStartedAgain));
        }
    };
    MachineCompletion done = [weak = weakSelf(), vmName, kind, quiet,
                              afterSuccess = std::move(afterSuccess), failed = std::move(failed),
                              answer](const Outcome& outcome) {
        if (!outcome.success) {
            const std::string failure = kind.failureText + outcome.message;
            reportMachineError(failure, quiet, vmName);
            MainQueue::shared().post([weak, failed, failure, answer,
                                      restart = kind.answersRestart] {
                if (const auto self = weak.lock()) {
                    --self->stopsInFlight_;
                    if (restart) self->endRestartWait(Outcome::failure(failure));
                }
                if (failed) failed(failure);
                answer(Outcome::failure(failure));
            });
            return;
        }
        LogManager::shared().log(vmName, LogType::info, kind.successText);
        MainQueue::shared().post(afterSuccess);
    };
    vmQueue_->async(
        [weak = weakSelf(), operation = std::move(operation), done = std::move(done)]() mutable {
            if (const auto self = weak.lock()) operation(*self->virtualMachine_, std::move(done));
        });
}

void VirtualMachineManager::stop(Hook completion, bool quiet, Hook failed) {
    runStopOperation(
        {"Failed to stop VM: ", kStoppedText, std::string(kStoppedEvent), true, true, Ending::stop},
        [](Machine& machine, MachineCompletion done) { machine.stop(std::move(done)); },
        std::move(completion), quiet,
        [failed = std::move(failed)](const std::string&) {
            if (failed) failed();
        });
}

void VirtualMachineManager::pause(Hook completion, bool quiet) {
    runStopOperation(
        {"Failed to pause VM: ", "Virtual Machine paused successfully", std::string("vm.paused"),
         false, false, Ending::pause},
        [](Machine& machine, MachineCompletion done) { machine.pause(std::move(done)); },
        std::move(completion), quiet);
}

void VirtualMachineManager::suspend(Hook completion, bool quiet) {
    // A suspend sends no webhook. It ends the run: the resume is a new emulator, with a run
    // and a token of its own.
    runStopOperation(
        {"Failed to suspend VM: ", "Virtual Machine suspended successfully", std::nullopt, true,
         false, Ending::suspend},
        [path = savedStatePath()](Machine& machine, MachineCompletion done) {
            if (!path) {
                done(Outcome::failure(BrennixManager::noBundlesFolderMessage()));
                return;
            }
            machine.saveState(*path, std::move(done));
        },
        std::move(completion), quiet);
}

bool VirtualMachineManager::whenStartEnds(std::function<void(const Outcome&)> waiter) {
    if (!startWaiters_) return false;
    startWaiters_->push_back(std::move(waiter));
    return true;
}

void VirtualMachineManager::whenRestartEnds(std::function<void(const Outcome&)> waiter) {
    restartWaiters_.push_back(std::move(waiter));
}

void VirtualMachineManager::endRestartWait(const Outcome& outcome) {
    for (const auto& waiter : std::exchange(restartWaiters_, {})) waiter(outcome);
}

std::shared_ptr<StartWaiters> VirtualMachineManager::waitersOfNewStart() {
    if (!startWaiters_) startWaiters_ = std::make_shared<StartWaiters>();
    for (auto& waiter : std::exchange(restartWaiters_, {})) {
        startWaiters_->push_back(std::move(waiter));
    }
    return startWaiters_;
}

void VirtualMachineManager::whenStopEnds(std::function<void(const Outcome&)> waiter) {
    endingWaiters_[static_cast<std::size_t>(Ending::stop)].push_back(std::move(waiter));
}

void VirtualMachineManager::whenPauseEnds(std::function<void(const Outcome&)> waiter) {
    endingWaiters_[static_cast<std::size_t>(Ending::pause)].push_back(std::move(waiter));
}

void VirtualMachineManager::whenSuspendEnds(std::function<void(const Outcome&)> waiter) {
    endingWaiters_[static_cast<std::size_t>(Ending::suspend)].push_back(std::move(waiter));
}

void VirtualMachineManager::endWait(Ending ending, const Outcome& outcome) {
    auto& waiters = endingWaiters_[static_cast<std::size_t>(ending)];
    for (const auto& waiter : std::exchange(waiters, {})) waiter(outcome);
}

// --- Guest shutdown.

void VirtualMachineManager::requestGuestShutdown(bool quiet) {
    vmQueue_->async([weak = weakSelf(), vmName = std::string(config_.general.name), quiet] {
        const auto self = weak.lock();
        if (!self) return;
        Machine& machine = *self->virtualMachine_;
        if (!machine.canRequestStop()) {
            reportMachineError(kCannotRequestShutdown, quiet, vmName);
            return;
        }
        machine.requestStop([vmName, quiet](const Outcome& outcome) {
            if (!outcome.success) {
                reportMachineError(kShutdownFailed + outcome.message, quiet, vmName);
            }
        });
    });
}

void VirtualMachineManager::handleGuestStopped() {
    LogManager::shared().log(name_, LogType::info, kStoppedText);
    services_.notify(name_, kStoppedText);
    services_.sendWebhooks(kStoppedEvent, name_, webhookURLs(config_));
    shouldSnapshot = true;
    runEnded_ = true;
    forgetActiveForwards();
    configManager_.refreshRunningState();
    if (afterStop) afterStop();
}

// --- After a background stop.

void VirtualMachineManager::finishBackgroundStop() {
    MainQueue::shared().postAfter(kRefreshExtraDetailsDelay, [postEvent = services_.postEvent] {
        postEvent(AppEvent::refreshExtraDetails());
    });
    if (state() == MachineState::paused || configManager_.hasSuspendState(name_)) return;

    if (statsManager_->log()) {
        if (const auto started = statsManager_->vmStartTime()) {
            const auto now = services_.clock();
            statsManager_->recordStop(now, std::chrono::duration<double>(now - *started).count());
        }
    }
    tearDownBackgroundDisplay();
    closeSerialPipes();
    const bool wasShutdown = shouldSnapshot;
    shouldSnapshot = false;
    if (wasShutdown) {
        if (config_.security.passwordHashed) configManager_.setLocked(name_, true);
        if (config_.autoSnapshots.enable &&
            config_.autoSnapshots.type == AutoSnapshotType::onShutdown) {
            beginRetiring();
            ShutdownSnapshotFinish finish;
            finish.finalAction = [weak = weakSelf()] {
                if (const auto self = weak.lock()) self->removeFromLibrary();
            };
            services_.stores->takeShutdownSnapshot(configManager_, name_, config_.autoSnapshots,
                                                   std::move(finish));
            return;
        }
    }
    removeFromLibrary();
}

// --- The end of a run.

void VirtualMachineManager::closeSerialPipes() {
    // A paused machine keeps its pipes, their history and their console windows: only the
    // pages' sockets are told, and they connect again once it runs.
    const bool paused = state() == MachineState::paused;
    // The pipes pair with the configured ports by position; a port without pipes is skipped.
    for (std::size_t i = 0; i < config_.serialPorts.size() && i < terminalPipes_.size(); ++i) {
        const auto& pipes = terminalPipes_[i];
        if (!pipes) continue;
        if (paused) {
            pipes->pause();
            continue;
        }
        pipes->close();
        if (config_.serialPorts[i].mode == SerialMode::console) pipes->dismiss();
    }
}

void VirtualMachineManager::retire() {
    // Keeps this manager alive until the end of the call, whoever else lets go of it.
    const auto self = shared_from_this();
    if (const auto runner = virtualMachineHeadless.lock();
        runner && runner->virtualMachineManager() == self) {
        runner->setVirtualMachineManager(nullptr);
    }
    tearDownBackgroundDisplay();
    closeSerialPipes();
    tearDown();
}

void VirtualMachineManager::release() {
    if (virtualMachineHeadless.lock()) retire();
}

void VirtualMachineManager::removeFromLibrary() {
    // Keeps this manager alive until the end of the call, whoever else lets go of it.
    const auto self = shared_from_this();
    tearDown();
    // A manager built meanwhile for the same machine keeps its entry.
    if (configManager_.virtualMachine(name_) == self) configManager_.removeVirtualMachine(name_);
}

}  // namespace brennix
