/*
 * Ties one machine window to the run-time manager of its machine, from opening through starts and
 * stops to the hand-back. open() attaches to a manager that already runs without a window or
 * builds a new one, installs hooks on it and then starts the machine where needed. The manager
 * reports back through those hooks, chiefly afterStart() and afterStop(), which update the overlay
 * flags and emit changed() so that the window reads its content and title again. The
 * shouldSnapshot flag, set before each stop, tells afterStop() whether the window closes too.
 * tearDown() runs once and decides whether the machine goes on in the background or stops.
 */
#include "ui/vm/model/VmWindowModel.h"

#include <QPointer>
#include <fstream>
#include <sstream>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/UTF8.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/LoggedErrorCapture.h"
#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/DecodingError.h"
#include "model/Stats.h"
#include "runtime/RuntimeMessages.h"
#include "runtime/SerialFileWriter.h"
#include "runtime/VirtualMachineHeadless.h"
#include "runtime/VirtualMachineManager.h"
#include "ui/vm/model/AutoPauseRules.h"

namespace brennix {
namespace {

constexpr std::chrono::seconds kStartedRefreshDelay{15};
constexpr std::chrono::seconds kStoppedRefreshDelay{5};
constexpr const char* kFileLogSubscriber = "fileLog";

// The delayed task captures nothing of the window, so it may run after the model is gone.
void postRefreshExtraDetailsAfter(std::chrono::seconds delay) {
    MainQueue::shared().postAfter(delay,
                                  [] { EventBus::shared().post(AppEvent::refreshExtraDetails()); });
}

// The start time recorded in the machine's "stats.json"; none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> recordedStart(
    const std::optional<std::filesystem::path>& bundle) {
    if (!bundle) return std::nullopt;
    const common::FileRead read =
        common::readRegularFile(*bundle / "stats.json", common::kLogFileReadLimit);
    if (!read.content) return std::nullopt;
    // Text that does not parse counts as no start time, so the title falls back to the name alone.
    try {
        return Stats::fromJSONText(*read.content).lastStartedAt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

VmWindowModel::VmWindowModel(BrennixManager& library, std::optional<std::string> name, Host host,
                             QObject* parent)
    : QObject(parent), library_(library), name_(std::move(name)), host_(std::move(host)) {
    if (name_) {
        // The id pins the window to the machine it was opened on, since a name can pass to another
        // machine later. When the configuration does not read here, attach() takes the id from the
        // manager it builds.
        if (const auto config = library_.configRead(*name_, true)) machineId_ = config->general.id;
    }
    lastInputAt_ = now();
    autoPauseTimer_.setInterval(kAutoPauseCheckMs);
    connect(&autoPauseTimer_, &QTimer::timeout, this, &VmWindowModel::checkAutoPause);
    // The callback holds a bare this, so the connection must not outlive the model.
    libraryManagers_ = library_.virtualMachinesChanged.connect([this] { followLibraryManagers(); });
}

void VmWindowModel::followLibraryManagers() {
    // A window in own mode builds its manager itself, so only the two modes that took over a
    // running machine watch for a replacement.
    if (tornDown_ || !manager_ || attachMode_ == AttachMode::own) return;
    // Compares the objects, not the names: a new manager for the same machine counts as a
    // replacement too.
    if (managerForName() == manager_) return;
    // The machine this window took over is gone or runs under a new manager: the window hands
    // back what it holds without asking anything and closes.
    tearDown();
    emit changed();
    closeWindow();
}

std::optional<MachineTarget> VmWindowModel::target() const {
    if (!name_) return std::nullopt;
    return MachineTarget::openedOn(*name_, machineId_);
}

VmWindowModel::~VmWindowModel() {
    // A start handed to this window that it never carried out (it closed first) is answered.
    answerStartWaiters(nullptr, "The VM window closed before the VM started");
    tearDown();
}

// Idle time, uptime and the recorded stop time all come through here, so a clock supplied by the
// host applies to each of them.
std::chrono::system_clock::time_point VmWindowModel::now() const {
    return host_.now ? host_.now() : std::chrono::system_clock::now();
}

// Asks the library anew at each call, so the result can differ from manager_, which is the one
// this window holds. Null also when the library's object is of another type.
std::shared_ptr<VirtualMachineManager> VmWindowModel::managerForName() const {
    if (!name_) return nullptr;
    return std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(*name_));
}

// Gives the reason why the name no longer stands for this window's machine, or nothing when it may
// go on. Without a name or a known id there is nothing to compare, and nothing is refused.
std::optional<std::string> VmWindowModel::replacedRefusal(
    const VirtualMachineManager* manager) const {
    if (!name_ || !machineId_) return std::nullopt;
    // A manager for another machine (one that now bears the name) is never this window's.
    if (manager && manager->config().general.id != *machineId_) {
        return BrennixManager::replacedWhileOpenMessage(*name_);
    }
    // The manager itself asks again under the machine's lease when it starts.
    return library_.identityRefusal(*name_, *machineId_);
}

void VmWindowModel::closeWindow() {
    if (closing_) return;
    // Closing can lead back here, for example through the manager's dismiss hook; the flag makes
    // that inner call return. It is cleared afterwards so that a later request works, which means
    // the host must not destroy the model inside close().
    closing_ = true;
    if (host_.close) host_.close();
    closing_ = false;
}

// Tries three ways in order: take over from a headless runner, take over a machine left in the
// background, or build a new manager. It runs again from the refresh hook and from start() after a
// failed build, so each way sets attachMode_ anew. A null result means that the window has no name
// or that buildFailed_ and buildFailure_ are set.
std::shared_ptr<VirtualMachineManager> VmWindowModel::attach() {
    if (!name_) {
        closeWindow();
        return nullptr;
    }
    const auto existing = managerForName();
    // The manager refers to its runner weakly; a successful lock means that the runner still
    // exists and tearDown() can give the machine back to it.
    if (existing && existing->virtualMachineHeadless.lock()) {
        attachMode_ = AttachMode::headless;
        manager_ = existing;
        existing->headlessBackground = false;
        existing->tearDownBackgroundDisplay();
        library_.refreshRunningState();
        progress_ = existing->installProgress.value_or(0);
        // Without the refresh hook: whatever the manager had there stays in place.
        installHooks(existing, false);
        return existing;
    }
    if (existing && existing->background) {
        attachMode_ = AttachMode::background;
        existing->background = false;
        existing->headlessBackground = false;
        existing->tearDownBackgroundDisplay();
        library_.refreshRunningState();
        manager_ = existing;
        installHooks(existing, true);
        return existing;
    }
    // A manager in the library that is neither headless nor in the background is not taken over; a
    // new one is built below.
    attachMode_ = AttachMode::own;
    // A manager is built only for the machine the window was opened on: once another machine
    // bears the name, the window says so instead of building one for it.
    if (const auto replaced = replacedRefusal(nullptr)) {
        manager_.reset();
        buildFailed_ = true;
        buildFailure_ = *replaced;
        return nullptr;
    }
    const OperationSource source =
        library_.takePendingStartSource(*name_).value_or(OperationSource::ui);
    // The builder reports why it fails in the log; the window shows that reason.
    LoggedErrorCapture failure;
    manager_ = std::dynamic_pointer_cast<VirtualMachineManager>(
        library_.makeVirtualMachineManager(*name_, source));
    // Written on success as well, so a rebuild that works clears the earlier failure and its text.
    buildFailed_ = manager_ == nullptr;
    buildFailure_ = buildFailed_ ? failure.lastError() : std::string();
    // A configuration that does not read is reported once, so a window opened after that report
    // asks the library why it failed.
    if (buildFailed_ && buildFailure_.empty()) {
        buildFailure_ = library_.configLoadFailure(*name_).value_or(std::string());
    }
    // The window offers the configuration and another start instead of waiting.
    if (!manager_) return nullptr;
    // Fills in the id that could not be read when the window opened; from here on the identity
    // checks apply.
    if (!machineId_) machineId_ = manager_->config().general.id;
    installHooks(manager_, true);
    return manager_;
}

void VmWindowModel::installHooks(const std::shared_ptr<VirtualMachineManager>& manager,
                                 bool withRefresh) {
    // The manager can outlive the window, so each hook checks this guard, which turns null when
    // the model is destroyed.
    QPointer<VmWindowModel> guard(this);
    manager->setDismiss([guard] {
        if (guard) guard->closeWindow();
    });
    if (withRefresh) {
        manager->refresh = [guard] {
            if (!guard) return;
            guard->attach();
            emit guard->changed();
        };
    }
    manager->afterStart = [guard] {
        if (guard) guard->afterStart();
    };
    manager->afterStop = [guard] {
        if (guard) guard->afterStop();
    };
    manager->progressCallback = [guard](int percent) {
        if (!guard) return;
        guard->progress_ = percent;
        emit guard->changed();
    };
    if (host_.bind) host_.bind(manager);
}

// Takes the callers waiting for this window's start and sees that each gets an answer. With a
// manager, a waiter it accepts is answered when the running start ends; the others, or all of them
// when the manager is null, get the failure text now.
void VmWindowModel::answerStartWaiters(const std::shared_ptr<VirtualMachineManager>& manager,
                                       const std::string& failure) {
    if (!name_) return;
    for (auto& waiter : library_.takeWindowStartWaiters(*name_)) {
        if (manager && manager->whenStartEnds(waiter)) continue;
        waiter(Outcome::failure(failure));
    }
}

std::string VmWindowModel::startFailureText() const {
    if (!buildFailure_.empty()) return buildFailure_;
    return "Failed to start " + name_.value_or(std::string());
}

void VmWindowModel::open() {
    const auto manager = attach();
    // Announced before the start, so the window already shows the attached manager or the failed
    // build.
    emit changed();
    if (!manager) {
        answerStartWaiters(nullptr, startFailureText());
        return;
    }
    if (attachMode_ == AttachMode::own) {
        start();
    } else {
        // The machine already runs: no start will report it.
        answerStartWaiters(nullptr, "VM is already running");
        startAutoPauseTimer();
    }
}

void VmWindowModel::resetAutoPause() {
    isAutoPaused_ = false;
    autoPauseReason_.reset();
}

void VmWindowModel::startAutoPauseTimer() {
    const auto manager = manager_;
    if (!manager) {
        autoPauseTimer_.stop();
        return;
    }
    // Either rule, idle time or battery, is enough to run the timer, but only for a running
    // machine with a guest that is Linux or installed.
    const VirtualMachineConfig& config = manager->config();
    const bool startable = config.general.os == OperatingSystem::linux || config.installed;
    if ((config.startupShutdown.autoPauseEnabled ||
         config.startupShutdown.autoPauseBatteryEnabled) &&
        startable && name_ && machineState() == MachineState::running) {
        // The idle time counts from here; time spent before the timer ran must not trigger a pause
        // at the first check.
        lastInputAt_ = now();
        autoPauseTimer_.start();
    } else {
        autoPauseTimer_.stop();
    }
}

void VmWindowModel::checkAutoPause() {
    const auto manager = manager_;
    if (!manager) return;
    const VirtualMachineConfig& config = manager->config();
    AutoPauseInputs inputs;
    inputs.rules = config.startupShutdown;
    inputs.batteryLevel = host_.batteryLevel ? host_.batteryLevel() : std::nullopt;
    // Whole seconds: a last input at 10:00:00 checked at 10:05:30 gives 330.
    inputs.secondsSinceInput =
        std::chrono::duration_cast<std::chrono::seconds>(now() - lastInputAt_).count();
    inputs.startable = config.general.os == OperatingSystem::linux || config.installed;
    inputs.hasName = name_.has_value();
    inputs.running = machineState() == MachineState::running;
    // The qualifier is needed: inside this method the plain name would find the member itself
    // instead of the free function that holds the rules.
    const AutoPauseDecision decision = brennix::checkAutoPause(inputs);
    if (decision.kind == AutoPauseDecision::Kind::endTimer) autoPauseTimer_.stop();
    if (decision.kind == AutoPauseDecision::Kind::apply) {
        applyAutoPause(decision.action, decision.reason);
    }
}

void VmWindowModel::applyAutoPause(SleepBehavior action, const std::string& reason) {
    // The local copy keeps the manager alive for the notification below, even if stopping it leads
    // to tearDown(), which empties manager_.
    const auto manager = manager_;
    if (!manager || action == SleepBehavior::doNothing) return;
    switch (action) {
        case SleepBehavior::pause:
        case SleepBehavior::suspend:
            if (action == SleepBehavior::pause) {
                pause();
            } else {
                suspend();
            }
            // Set after the call, because pause() and suspend() clear both marks through
            // resetAutoPause().
            isAutoPaused_ = true;
            autoPauseReason_ = reason;
            break;
        case SleepBehavior::shutdown: shutdown(); break;
        case SleepBehavior::stop: stop(); break;
        case SleepBehavior::doNothing: break;
    }
    // No further checks once an action was applied; afterStart() sets the timer going again.
    autoPauseTimer_.stop();
    const VirtualMachineConfig& config = manager->config();
    if (const auto notification =
            autoPauseNotification(action, reason, config.general.name.str(),
                                  config.startupShutdown.autoPauseBatteryLevel);
        notification && host_.notify) {
        host_.notify(notification->first, notification->second);
    }
    emit changed();
}

void VmWindowModel::noteInput(bool press) {
    // Every input restarts the idle count, but only a press wakes a machine that was paused
    // automatically. Moving the pointer alone does not.
    lastInputAt_ = now();
    if (press && isAutoPaused_) {
        // Cleared before the start, so that a second press does not ask for another one.
        resetAutoPause();
        start();
        emit changed();
    }
}

// An empty argument leaves its flag as it is, so callers change only the overlays they own.
void VmWindowModel::setFlags(std::optional<bool> starting, std::optional<bool> resuming,
                             std::optional<bool> suspending, std::optional<bool> snapshotting) {
    if (starting) showStarting_ = *starting;
    if (resuming) showResuming_ = *resuming;
    if (suspending) showSuspending_ = *suspending;
    if (snapshotting) showSnapshotting_ = *snapshotting;
    emit changed();
}

// Checks in turn the name, the machine's identity, the manager, whether it can start, and the
// guest, then hands over to the manager. Each way out after the name check answers the waiting
// callers, so a new early return here must do so too.
void VmWindowModel::start() {
    if (!name_) {
        closeWindow();
        return;
    }
    // The window starts the machine it was opened on, never one renamed to its name since.
    if (const auto replaced = replacedRefusal(managerForName().get())) {
        const std::string failure = "Failed to start VM: " + *replaced;
        reportMachineError(failure, false, *name_);
        answerStartWaiters(nullptr, failure);
        return;
    }
    // After tearDown() nothing is built again, since no window would be left to own the manager.
    if (buildFailed_ && !tornDown_ && !managerForName()) {
        // The last build failed: this start builds the manager again first.
        attach();
        emit changed();
    }
    const auto manager = managerForName();
    if (!manager) {
        answerStartWaiters(nullptr, startFailureText());
        return;
    }
    if (!manager->checkCanStart(false)) {
        // A start under way answers when it ends.
        answerStartWaiters(manager, machineState() == MachineState::running
                                        ? std::string("VM is already running")
                                        : startFailureText());
        return;
    }
    const VirtualMachineConfig& config = manager->config();
    if (config.general.os != OperatingSystem::linux && !config.installed) {
        // A guest that still has to be installed is never started from here.
        answerStartWaiters(nullptr, startFailureText());
        return;
    }
    QPointer<VmWindowModel> guard(this);
    // The callbacks drive the overlays: the first shows starting or resuming, the next two bracket
    // the automatic snapshot, the last clears after a failure. After a successful start,
    // afterStart() clears them.
    manager->startWithAutoSnapshot(
        [guard] {
            if (!guard) return;
            // A stored suspend state makes this a resume, so exactly one of the two overlays is
            // shown.
            const bool resuming = guard->library_.hasSuspendState(*guard->name_);
            guard->setFlags(!resuming, resuming, std::nullopt, std::nullopt);
        },
        [guard] {
            if (guard) guard->setFlags(std::nullopt, std::nullopt, std::nullopt, true);
        },
        [guard] {
            if (guard) guard->setFlags(std::nullopt, std::nullopt, std::nullopt, false);
        },
        OperationSource::ui,
        // A failed start shows the play button again, so that the person can retry.
        [guard] {
            if (guard) guard->setFlags(false, false, std::nullopt, std::nullopt);
        });
    // Comes after the start call, so that the waiters can join the start now under way instead of
    // failing at once.
    answerStartWaiters(manager, startFailureText());
}

void VmWindowModel::restart() {
    const auto manager = manager_;
    if (!manager || !manager->checkCanStop(false)) return;
    if (host_.stopped) host_.stopped();
    // Makes afterStop() treat this as a passing stop: it neither locks the machine, takes the
    // shutdown snapshot nor closes the window, which is needed again for the start below.
    manager->shouldSnapshot = false;
    resetAutoPause();
    QPointer<VmWindowModel> guard(this);
    // Weak, because the manager receives the callback and would otherwise keep itself alive
    // through it.
    std::weak_ptr<VirtualMachineManager> weak = manager;
    manager->stop(
        [guard, weak] {
            const auto stopped = weak.lock();
            if (!stopped || !stopped->checkCanStart(false)) return;
            if (guard) guard->start();
        },
        false);
}

void VmWindowModel::shutdown() {
    // Counted before the checks, so a request that is then refused counts as well.
    if (host_.countOperation) host_.countOperation();
    const auto manager = manager_;
    if (!manager || !manager->checkCanRequestStop(false)) return;
    // With the flag off the window stays open once the guest has powered off.
    manager->shouldSnapshot = false;
    resetAutoPause();
    manager->requestGuestShutdown(false);
}

void VmWindowModel::stop() {
    if (host_.countOperation) host_.countOperation();
    const auto manager = manager_;
    if (!manager || !manager->checkCanStop(false)) return;
    if (host_.stopped) host_.stopped();
    // The one place in this class that turns the flag on: when the machine has stopped,
    // afterStop() goes on to lock it, take the snapshot and close the window, as configured.
    manager->shouldSnapshot = true;
    resetAutoPause();
    manager->stop({}, false);
}

void VmWindowModel::pause() {
    if (host_.countOperation) host_.countOperation();
    const auto manager = manager_;
    if (!manager || !manager->checkCanPause(false)) return;
    if (host_.stopped) host_.stopped();
    manager->shouldSnapshot = false;
    resetAutoPause();
    manager->pause({}, false);
}

void VmWindowModel::suspend(bool counted) {
    // A caller passes false to suspend without counting an operation.
    if (counted && host_.countOperation) host_.countOperation();
    const auto manager = manager_;
    if (!manager || !manager->checkCanSuspend(false)) return;
    if (host_.stopped) host_.stopped();
    manager->shouldSnapshot = false;
    resetAutoPause();
    // Shown until afterStop() clears it, after the checks above so that a refused request leaves
    // no overlay behind.
    setFlags(std::nullopt, std::nullopt, true, std::nullopt);
    QPointer<VmWindowModel> guard(this);
    manager->suspend({}, false);
}

void VmWindowModel::handleEvent(const AppEvent& event) {
    // Requests reach every window that listens; only the one whose name matches acts.
    if (!event.isMachineRequest() || !name_ || event.name != *name_) return;
    switch (event.kind) {
        case AppEventKind::vmStart: start(); break;
        case AppEventKind::vmStop: stop(); break;
        case AppEventKind::vmPause: pause(); break;
        case AppEventKind::vmSuspend: suspend(); break;
        case AppEventKind::vmShutdown: shutdown(); break;
        case AppEventKind::vmRestart: restart(); break;
        default: break;
    }
}

void VmWindowModel::afterStart() {
    showStarting_ = false;
    showResuming_ = false;
    resetAutoPause();
    lastInputAt_ = now();
    startAutoPauseTimer();
    if (host_.started) host_.started();
    if (const auto manager = manager_) {
        const VirtualMachineConfig& config = manager->config();
        UserDefaultManager::shared().addRecentVirtualMachine(config.general.name.str());
        subscribeSerialPorts(*manager);
        // Full screen is entered once per window, so a restart does not force it on someone who
        // has left it.
        if (config.general.fullScreen && firstRun_) {
            firstRun_ = false;
            if (host_.enterFullScreen) host_.enterFullScreen();
        }
    }
    postRefreshExtraDetailsAfter(kStartedRefreshDelay);
    emit changed();
}

void VmWindowModel::subscribeSerialPorts(VirtualMachineManager& manager) {
    const VirtualMachineConfig& config = manager.config();
    const auto& pipes = manager.terminalPipes();
    const auto bundle = name_ ? library_.bundleURL(*name_) : std::nullopt;
    // The pipes pair with the configured ports by position.
    for (std::size_t i = 0; i < config.serialPorts.size() && i < pipes.size(); ++i) {
        const SerialPort& port = config.serialPorts[i];
        if (!pipes[i]) continue;
        if (port.mode == SerialMode::console) {
            pipes[i]->startReadingIfNeeded();
            continue;
        }
        if (port.mode != SerialMode::file || !bundle) continue;
        const std::string& fileName = port.file.str();
        // The name is checked before a path inside the bundle is made of it; a port with an
        // invalid name gets no log file.
        if (!isValidSerialFileName(fileName, config.linuxBootImage)) continue;
        auto writer = std::make_shared<SerialFileWriter>(
            bundleFilePath(*bundle, fileName), config.general.name.str(),
            SerialFileWriter::sharedQueue());
        // Subscribing returns the text the pipe already holds, while later text goes to the
        // callback. The callback shares ownership of the writer, which therefore lives as long as
        // the subscription.
        std::string history =
            pipes[i]->subscribe(kFileLogSubscriber, [writer](const std::string& text) {
                writer->append(text);
            });
        // Earlier text that is not valid UTF-8 is dropped whole; new text is still logged.
        if (!common::isValidUTF8(history)) history.clear();
        writer->writeHistory(std::move(history));
    }
}

// Runs after every stop, including suspends and restarts. The bookkeeping down to the pipes
// applies to all of them; locking, snapshot and closing follow only when stop() asked for it.
void VmWindowModel::afterStop() {
    autoPauseTimer_.stop();
    if (host_.machineStopped) host_.machineStopped();
    postRefreshExtraDetailsAfter(kStoppedRefreshDelay);
    if (host_.stopped) host_.stopped();
    const auto manager = manager_;
    showSuspending_ = false;
    if (!manager) {
        emit changed();
        return;
    }
    MachineStatistics& statistics = manager->statsManager();
    // Recorded only when logging is on and a start time is known. A run from 10:00:00 to 10:01:30
    // is stored as 90 seconds.
    if (statistics.log()) {
        if (const auto started = statistics.vmStartTime()) {
            const auto stoppedAt = now();
            statistics.recordStop(stoppedAt,
                                  std::chrono::duration<double>(stoppedAt - *started).count());
        }
    }
    manager->closeSerialPipes();
    // Read and then cleared, so that the request does not carry over to the next stop.
    const bool closing = manager->shouldSnapshot;
    manager->shouldSnapshot = false;
    emit changed();
    if (!closing) return;
    const VirtualMachineConfig& config = manager->config();
    // Locked before the snapshot and the close, so a machine with a password asks for it again
    // next time.
    if (config.security.passwordHashed && name_) library_.setLocked(*name_, true);
    if (config.autoSnapshots.enable && config.autoSnapshots.type == AutoSnapshotType::onShutdown &&
        name_) {
        setFlags(std::nullopt, std::nullopt, std::nullopt, true);
        QPointer<VmWindowModel> guard(this);
        ShutdownSnapshotFinish finish;
        // Closing waits for the snapshot: the window keeps its overlay until this action runs, and
        // the return below skips the immediate close.
        finish.finalAction = [guard] {
            if (!guard) return;
            guard->setFlags(std::nullopt, std::nullopt, std::nullopt, false);
            guard->closeWindow();
        };
        manager->stores()->takeShutdownSnapshot(library_, *name_, config.autoSnapshots,
                                                std::move(finish));
        return;
    }
    closeWindow();
}

// Drops the callbacks that serve remote access through this window and ends its stream, because
// the manager may live on without the window.
void VmWindowModel::clearRemoteHooks(VirtualMachineManager& manager) {
    manager.captureWebScreenshot = nullptr;
    manager.captureScreenshotJpeg = nullptr;
    manager.captureScreenshotPng = nullptr;
    manager.captureScreenshotRaster = nullptr;
    manager.injectInput = nullptr;
    manager.setDisplayResolution = nullptr;
    manager.progressCallback = nullptr;
    manager.startWebStream = nullptr;
    manager.stopWebStream = nullptr;
    manager.stopWindowStream();
}

// Lets go of the manager in one of three ways: back to its headless runner, on into the
// background, or stopped and removed from the library. Only the first call does anything, so both
// a close and the destructor may call it.
void VmWindowModel::tearDown() {
    if (tornDown_) return;
    tornDown_ = true;
    autoPauseTimer_.stop();
    // Moved out first, so that anything calling back into the model during the steps below finds
    // no manager.
    const auto manager = std::move(manager_);
    manager_.reset();
    if (host_.unbind) host_.unbind();
    if (!manager) return;
    clearRemoteHooks(*manager);

    if (attachMode_ == AttachMode::headless) {
        // The machine goes back to its runner, whose start and stop handling are in force again.
        const auto runner =
            std::dynamic_pointer_cast<VirtualMachineHeadless>(manager->virtualMachineHeadless.lock());
        if (runner) {
            // The hooks own the runner, so it stays alive as long as the manager may still call
            // it.
            manager->afterStart = [runner] { runner->handleStarted(); };
            manager->afterStop = [runner] { runner->handleStopped(); };
        } else {
            manager->afterStart = nullptr;
            manager->afterStop = nullptr;
        }
        manager->moveToHeadlessBackground();
        return;
    }

    const MachineState state = machineState();
    std::weak_ptr<VirtualMachineManager> weak = manager;
    // Detaches the manager from the window and lets it clean up after itself when the machine
    // stops. The hook is stored in the manager, so it holds it weakly; a strong pointer would be a
    // cycle.
    const auto toBackground = [weak](VirtualMachineManager& target) {
        target.refresh = nullptr;
        target.afterStart = nullptr;
        target.setDismiss(nullptr);
        target.background = true;
        target.afterStop = [weak] {
            if (const auto live = weak.lock()) live->finishBackgroundStop();
        };
        target.moveToHeadlessBackground();
    };
    // A machine taken from the background always returns there, whatever its state. One started by
    // this window goes there only if it is not stopped and its close behaviour says so.
    if (attachMode_ == AttachMode::background ||
        (state != MachineState::stopped &&
         manager->config().startupShutdown.windowCloseBehavior == WindowCloseBehavior::background)) {
        toBackground(*manager);
        return;
    }

    if (!name_) return;
    if (state == MachineState::running || state == MachineState::paused) {
        manager->stop(
            [weak] {
                if (const auto live = weak.lock()) live->removeFromLibrary();
            },
            false,
            // A stop that failed: a machine that no longer runs still leaves the library; one
            // that still runs goes on in the background rather than with nobody owning it.
            [weak, toBackground] {
                const auto live = weak.lock();
                if (!live) return;
                const MachineState now = live->state();
                if (now == MachineState::running || now == MachineState::paused) {
                    toBackground(*live);
                } else {
                    live->removeFromLibrary();
                }
            });
    } else {
        // Nothing runs, so there is no stop to wait for and the manager leaves the library at
        // once.
        manager->removeFromLibrary();
    }
    manager->tearDown();
}

MachineState VmWindowModel::machineState() const {
    return library_.machineState(name_.value_or(""));
}

VmContentInputs VmWindowModel::contentInputs() const {
    VmContentInputs inputs;
    inputs.showStarting = showStarting_;
    inputs.showResuming = showResuming_;
    inputs.showSuspending = showSuspending_;
    inputs.showSnapshotting = showSnapshotting_;
    inputs.hasManager = manager_ != nullptr;
    inputs.buildFailed = buildFailed_;
    inputs.state = machineState();
    // Without a manager startable keeps its default, which does no harm: selectVmContent() settles
    // a missing manager before it reads that field.
    if (manager_) {
        const VirtualMachineConfig& config = manager_->config();
        inputs.startable = config.general.os == OperatingSystem::linux || config.installed;
    }
    return inputs;
}

std::string VmWindowModel::title() const {
    const MachineState state = machineState();
    const auto current = now();
    std::optional<std::chrono::system_clock::time_point> started;
    // The statistics file is read at each call while the machine runs, and not touched in any
    // other state, where the title needs no start time.
    if (name_ && state == MachineState::running) {
        started = recordedStart(library_.bundleURL(*name_));
    }
    return vmWindowTitle(name_, state, started, current);
}

}  // namespace brennix
