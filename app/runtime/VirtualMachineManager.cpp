/*
 * Builds the manager of one virtual machine and answers what may be done with it at the moment.
 * create() fills in missing services, makes the queue before the machine that uses it, then
 * connects the guest-stop and host-power callbacks through weak pointers. The checks put their
 * question to the machine on its own queue, the start check adding the manager's flags, and a
 * refused stop, pause or suspend also fails whoever waits for it. When the host wakes, a machine
 * marked for resuming is started again by its runner, in the background or through an event.
 */
#include "runtime/VirtualMachineManager.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/MainQueue.h"
#include "core/Webhooks.h"
#include "library/BrennixManager.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/QemuMachine.h"
#include "runtime/RuntimeMessages.h"
#include "runtime/WebToken.h"

namespace brennix {

namespace {

constexpr const char* kNotReadyToStart = "The virtual machine is not ready to start.";
constexpr const char* kNotAllowedToStop = "The virtual machine is not allowed to be stopped.";
constexpr const char* kNotAllowedToPause = "The virtual machine is not allowed to be paused.";
constexpr const char* kNotAllowedToSuspend = "The virtual machine is not allowed to be suspended.";
constexpr const char* kNotAllowedToShutDown = "The virtual machine is not allowed to shutdown.";
constexpr const char* kDidStopWithError = "Virtual machine did stop with error: ";

// Encoding of screenshots runs here; it lives as long as the process.
boost::asio::thread_pool& encodingPool() {
    // The pool is never deleted, so no destructor stops and joins it at process exit. With two
    // threads, at most two pieces of work run at once and the rest wait their turn.
    static auto* pool = new boost::asio::thread_pool(2);
    return *pool;
}

// Only empty members are filled, so a caller can replace one service and keep the defaults for the
// others. makeBackgroundDisplay, makeScreenStream, activeForwards and hostPowerEvents get no
// default, so code that uses them has to test them first.
void fillDefaults(VirtualMachineManager::Services& services) {
    if (!services.makeMachine) {
        services.makeMachine = [](MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                                  const std::string& name) -> std::shared_ptr<Machine> {
            // The host is asked on the machine's queue: a probe still under way holds up
            // this start only, never the main thread.
            return std::make_shared<QemuMachine>(
                std::move(spec), std::move(queue), [] { return currentHostCapabilities(); }, name);
        };
    }
    if (!services.makeQueue) {
        services.makeQueue = [] {
            return std::make_shared<MachineQueue>(std::string(VirtualMachineManager::kQueueLabel));
        };
    }
    if (!services.stores) services.stores = makeStandInRuntimeStores();
    if (!services.runInBackground) {
        services.runInBackground = [](std::function<void()> work) {
            boost::asio::post(encodingPool(), std::move(work));
        };
    }
    if (!services.notify) {
        services.notify = [](const std::string& title, const std::string& body) {
            AppNotificationCenter::notify(title, body);
        };
    }
    if (!services.sendWebhooks) {
        services.sendWebhooks = [](std::string_view event, const std::string& name,
                                   const std::vector<std::string>& urls) {
            brennix::sendWebhooks(event, name, urls);
        };
    }
    if (!services.postEvent) {
        services.postEvent = [](AppEvent event) { EventBus::shared().post(std::move(event)); };
    }
    if (!services.clock) services.clock = [] { return std::chrono::system_clock::now(); };
    if (services.usbDeviceRoot.empty()) services.usbDeviceRoot = "/dev/bus/usb";
}

}  // namespace

// --- Delegate.

VirtualMachineDelegate::VirtualMachineDelegate(std::string name, OperationSource source,
                                               std::function<void()> onShutDown)
    : name_(std::move(name)), source_(source), onShutDown_(std::move(onShutDown)) {}

// The callback is copied into the posted task, so it still runs on the main queue if the delegate
// is gone by then.
void VirtualMachineDelegate::guestDidStop() {
    MainQueue::shared().post([onShutDown = onShutDown_] {
        if (onShutDown) onShutDown();
    });
}

// An error is only reported here; onShutDown_ is not called, so handleGuestStopped() does not run
// from this path.
void VirtualMachineDelegate::didStopWithError(const std::string& text) {
    reportMachineError(kDidStopWithError + text, source() == OperationSource::remote, name_);
}

// --- Creation and destruction.

VirtualMachineManager::VirtualMachineManager(std::string name, BrennixManager& configManager,
                                             VirtualMachineConfig config, Services services)
    : name_(std::move(name)),
      configManager_(configManager),
      config_(std::move(config)),
      services_(std::move(services)) {}

std::shared_ptr<VirtualMachineManager> VirtualMachineManager::create(std::string name,
                                                                     MachineSpec spec,
                                                                     BrennixManager& configManager,
                                                                     VirtualMachineConfig config,
                                                                     Services services) {
    // The defaults have to be in place before the services move into the manager, because
    // makeQueue and makeMachine are called straight after.
    fillDefaults(services);
    std::shared_ptr<VirtualMachineManager> manager(new VirtualMachineManager(
        std::move(name), configManager, std::move(config), std::move(services)));
    VirtualMachineManager& self = *manager;
    // A weak pointer to the manager exists only once a shared_ptr owns it, so this wiring cannot
    // be done in the constructor. Holding it weakly means that neither the delegate nor the
    // host-power handlers keep the manager alive.
    const std::weak_ptr<VirtualMachineManager> weak = manager;

    self.vmQueue_ = self.services_.makeQueue();
    self.virtualMachine_ = self.services_.makeMachine(std::move(spec), self.vmQueue_, self.name_);
    self.webSessionToken_ = makeWebSessionToken();
    self.statsManager_ = self.services_.stores->makeStatistics(configManager, self.name_);
    self.statsManager_->setLog(self.config_.security.stats);

    self.vmDelegate_ =
        std::make_shared<VirtualMachineDelegate>(self.name_, OperationSource::ui, [weak] {
            if (const auto manager = weak.lock()) manager->handleGuestStopped();
        });
    // The delegate is set by a queued task, so create() may return before the machine has it.
    // vmDelegate_ is the owner and the machine is handed a weak pointer, which lets tearDown()
    // drop the delegate without waiting for the queue.
    self.vmQueue_->async([machine = std::weak_ptr<Machine>(self.virtualMachine_),
                          delegate = std::weak_ptr<VirtualMachineDelegate>(self.vmDelegate_)] {
        if (const auto strong = machine.lock()) strong->setDelegate(delegate);
    });

    if (self.services_.hostPowerEvents) {
        HostPowerHandlers handlers;
        handlers.willSleep = [weak] {
            if (const auto manager = weak.lock()) manager->handleHostWillSleep();
        };
        handlers.didWake = [weak] {
            if (const auto manager = weak.lock()) manager->handleHostDidWake();
        };
        handlers.willPowerOff = [weak] {
            if (const auto manager = weak.lock()) manager->handleHostWillPowerOff();
        };
        handlers.isSettled = [weak] {
            // A manager that is already gone counts as settled, so it is not something left to
            // wait for.
            const auto manager = weak.lock();
            return !manager || manager->isSettledForHost();
        };
        self.hostPowerRegistration_ =
            self.services_.hostPowerEvents->registerHandlers(std::move(handlers));
    }
    return manager;
}

VirtualMachineManager::~VirtualMachineManager() = default;

// shared_from_this() throws std::bad_weak_ptr when no shared_ptr owns the object, so this must not
// be called from the constructor or destructor.
std::weak_ptr<VirtualMachineManager> VirtualMachineManager::weakSelf() {
    return std::static_pointer_cast<VirtualMachineManager>(shared_from_this());
}

MachineState VirtualMachineManager::state() const { return virtualMachine_->state(); }

void VirtualMachineManager::setTerminalPipes(std::vector<std::shared_ptr<TerminalPipes>> pipes) {
    terminalPipes_ = std::move(pipes);
}

std::vector<HostForward> VirtualMachineManager::activeHostForwards() const {
    if (!services_.activeForwards) return {};
    return services_.activeForwards->snapshot();
}

std::vector<RefusedHostForward> VirtualMachineManager::refusedHostForwards() const {
    if (!services_.activeForwards) return {};
    return services_.activeForwards->refusals();
}

void VirtualMachineManager::forgetActiveForwards() {
    if (services_.activeForwards) services_.activeForwards->clear();
}

// Empty once tearDown() has dropped the delegate.
std::optional<OperationSource> VirtualMachineManager::delegateSource() const {
    if (!vmDelegate_) return std::nullopt;
    return vmDelegate_->source();
}

// The bundle the manager was made for, which its other state checks read too: a bundle copied by
// hand keeps the original's name in its configuration, and a name from a configuration is not
// checked as a path.
std::optional<std::filesystem::path> VirtualMachineManager::savedStatePath() const {
    const auto bundle = configManager_.bundleURL(name_);
    if (!bundle) return std::nullopt;
    return suspendStatePath(*bundle);
}

// --- Checks.

namespace {

// sync() waits until the question has run, which is what makes capturing locals by reference
// valid. It also means the caller blocks behind work already on the queue.
bool ask(MachineQueue& queue, const std::function<bool()>& question) {
    bool answer = true;
    queue.sync([&] { answer = question(); });
    return answer;
}

// quiet silences the notice only: the result is the same, and callers still end their waits on a
// refusal.
bool answerCheck(bool allowed, bool quiet, const char* refusal) {
    if (!allowed && !quiet) reportNotice(refusal);
    return allowed;
}

}  // namespace

bool VirtualMachineManager::checkCanStart(bool quiet) {
    Machine& machine = *virtualMachine_;
    // A start that waits for its snapshot, a run that waits for its last one, or a stop whose
    // after-stop work is still to come counts as under way. So does a run that has stopped on
    // its own (the guest powered off) before the main thread has handled its end.
    const bool busy = startPending_ || retiring_ || stopsInFlight_ > 0;
    // A saved state lifts this hold. Without one, startCount_ 1, runEnded_ false and a stopped
    // machine give a refusal; once runEnded_ is true, the machine's own answer decides.
    const bool endPending = startCount_ > 0 && !runEnded_ && !configManager_.hasSuspendState(name_);
    // When busy, the answer is no without blocking on the queue. Otherwise the state and the
    // permission are read in one queue task, so no other task on that queue comes between them.
    const bool allowed = !busy && ask(*vmQueue_, [&] {
        if (endPending && machine.state() == MachineState::stopped) return false;
        return machine.canStart() || machine.canResume();
    });
    return answerCheck(allowed, quiet, kNotReadyToStart);
}

std::string VirtualMachineManager::runToken() const {
    // The token is handed out only for a run that has started and not ended: before the first
    // start, after a handled end or in the error state the result is empty.
    if (startCount_ == 0 || runEnded_ || state() == MachineState::error) return {};
    return webSessionToken_;
}

bool VirtualMachineManager::runHasEnded() {
    // With a start or stop still under way, or a saved state to return to, the run is not over,
    // whatever the machine itself reports.
    if (startPending_ || retiring_ || stopsInFlight_ > 0 || configManager_.hasSuspendState(name_)) {
        return false;
    }
    // Read on the machine's queue, after any start already sent there.
    Machine& machine = *virtualMachine_;
    MachineState current = MachineState::stopped;
    vmQueue_->sync([&] { current = machine.state(); });
    // QEMU that ended on its own leaves the machine in error with nothing more to come; any
    // other end counts once the main thread has handled it.
    return current == MachineState::error || (runEnded_ && current == MachineState::stopped);
}

bool VirtualMachineManager::checkCanStop(bool quiet) {
    Machine& machine = *virtualMachine_;
    const bool allowed =
        answerCheck(ask(*vmQueue_, [&] { return machine.canStop(); }), quiet, kNotAllowedToStop);
    if (!allowed) {
        // Callers waiting for a stop or restart must hear of the refusal, since no stop follows
        // that would end their wait. This happens for quiet checks too.
        endRestartWait(Outcome::failure(kNotAllowedToStop));
        endWait(Ending::stop, Outcome::failure(kNotAllowedToStop));
    }
    return allowed;
}

bool VirtualMachineManager::checkCanPause(bool quiet) {
    const bool allowed = answerCheck(queryCanPause(), quiet, kNotAllowedToPause);
    if (!allowed) endWait(Ending::pause, Outcome::failure(kNotAllowedToPause));
    return allowed;
}

// Suspending is allowed under the same condition as pausing; only the notice and the wait that
// fails differ.
bool VirtualMachineManager::checkCanSuspend(bool quiet) {
    const bool allowed = answerCheck(queryCanPause(), quiet, kNotAllowedToSuspend);
    if (!allowed) endWait(Ending::suspend, Outcome::failure(kNotAllowedToSuspend));
    return allowed;
}

// Unlike checkCanStop(), a refusal here ends no wait.
bool VirtualMachineManager::checkCanRequestStop(bool quiet) {
    Machine& machine = *virtualMachine_;
    return answerCheck(ask(*vmQueue_, [&] { return machine.canRequestStop(); }), quiet,
                       kNotAllowedToShutDown);
}

bool VirtualMachineManager::queryCanPause() {
    Machine& machine = *virtualMachine_;
    return ask(*vmQueue_, [&] { return machine.canPause(); });
}

// --- Host wake.

void VirtualMachineManager::handleHostDidWake() {
    hostActionPending_ = false;
    if (!resumeOnWake) return;
    // Cleared before the start, so a second wake does not start the machine again.
    resumeOnWake = false;
    // A live headless runner goes ahead of the background flag. With neither, the start is left to
    // whoever handles the posted event.
    if (const auto runner = virtualMachineHeadless.lock()) {
        runner->start(OperationSource::ui);
    } else if (background) {
        start({}, OperationSource::ui);
    } else {
        services_.postEvent(AppEvent::vmStart(name_));
    }
}

}  // namespace brennix
