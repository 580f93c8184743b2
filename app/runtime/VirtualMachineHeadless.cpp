/*
 * Drives one windowless machine through its runs. launch() creates the runner, has the library
 * build a manager, installs hooks on it and starts the machine; from then on the manager calls
 * back through those hooks after a start, after a stop and on a refresh. The lifecycle requests
 * check with the manager first and leave their intent in its shouldSnapshot flag, which
 * handleStopped() reads to tell a final stop from a pause, a suspend or another stop. A battery
 * timer, armed at each start that has the rule enabled, uses the same requests. Delayed work goes
 * through the main queue.
 */
#include "runtime/VirtualMachineHeadless.h"

#include <cctype>
#include <utility>

#include "common/UTF8.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/PowerSource.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "runtime/SerialFileWriter.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

constexpr const char* kInvalidSerialFileName = "Invalid serial log file name: ";

// Leaves `stores` empty on purpose: its default belongs to the machine's manager, which does not
// exist yet, so handleStopped() looks it up when a snapshot is due.
void fillDefaults(VirtualMachineHeadless::Services& services) {
    if (!services.batteryLevel) services.batteryLevel = [] { return hostBatteryLevel(); };
    if (!services.notify) {
        services.notify = [](const std::string& title, const std::string& body) {
            AppNotificationCenter::notify(title, body);
        };
    }
    if (!services.postEvent) {
        services.postEvent = [](AppEvent event) { EventBus::shared().post(std::move(event)); };
    }
    if (!services.clock) services.clock = [] { return std::chrono::system_clock::now(); };
    if (!services.serialLogQueue) services.serialLogQueue = SerialFileWriter::sharedQueue();
}

// What the battery rule did, as the notification words it: "paused", "shut down", ...
const char* actionWord(SleepBehavior action) {
    switch (action) {
        case SleepBehavior::pause:
            return "paused";
        case SleepBehavior::suspend:
            return "suspended";
        case SleepBehavior::shutdown:
            return "shut down";
        case SleepBehavior::stop:
            return "stopped";
        case SleepBehavior::doNothing:
            break;
    }
    return "";
}

// "shut down" → "Shut Down".
std::string capitalizeWords(std::string text) {
    bool wordStart = true;
    for (char& c : text) {
        // std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast to unsigned char.
        if (wordStart) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        wordStart = c == ' ';
    }
    return text;
}

}  // namespace

// --- Creation.

VirtualMachineHeadless::VirtualMachineHeadless(BrennixManager& configManager, std::string name,
                                               Services services)
    : configManager_(configManager), name_(std::move(name)), services_(std::move(services)) {}

std::shared_ptr<VirtualMachineHeadless> VirtualMachineHeadless::create(
    BrennixManager& configManager, std::string name, Services services) {
    // The defaults must be in place before construction, because the methods call these functions
    // without checking them for empty.
    fillDefaults(services);
    return std::shared_ptr<VirtualMachineHeadless>(
        new VirtualMachineHeadless(configManager, std::move(name), std::move(services)));
}

std::shared_ptr<VirtualMachineHeadless> VirtualMachineHeadless::launch(
    BrennixManager& configManager, std::string name, OperationSource source, Services services) {
    auto runner = create(configManager, std::move(name), std::move(services));
    // The manager has to be set before start(), which returns at once without one. The hooks
    // installed here also hold the runner, so it outlives a caller that drops the returned
    // pointer.
    runner->setVirtualMachineManager(runner->prepareManager(source));
    runner->start(source);
    return runner;
}

VirtualMachineHeadless::~VirtualMachineHeadless() { invalidateAutoPauseTimer(); }

void VirtualMachineHeadless::setVirtualMachineManager(
    std::shared_ptr<VirtualMachineManager> manager) {
    virtualMachineManager_ = std::move(manager);
}

std::shared_ptr<VirtualMachineManager> VirtualMachineHeadless::prepareManager(
    OperationSource source) {
    // Null both when the library builds nothing and when it answers with another kind of manager;
    // no hook is installed then.
    auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(
        configManager_.makeVirtualMachineManager(name_, source));
    if (!manager) return nullptr;
    // The hooks keep the runner alive until the manager's tearDown clears them. Each call
    // holds its own reference, because a hook may be cleared while it runs.
    const auto self = shared_from_this();
    manager->refresh = [self] {
        const auto runner = self;
        runner->handleRefresh();
    };
    manager->afterStop = [self] {
        const auto runner = self;
        runner->handleStopped();
    };
    manager->afterStart = [self] {
        const auto runner = self;
        runner->handleStarted();
    };
    // Lets the manager find its runner when the host sleeps or powers off, so that those requests
    // go through the runner's own methods.
    manager->virtualMachineHeadless = self;
    return manager;
}

void VirtualMachineHeadless::handleRefresh() {
    // The manager being replaced may be the one whose hook runs now.
    const auto previous = virtualMachineManager_;
    // The old background display goes before the replacement manager is built. The new manager is
    // prepared with the ui source, whatever source the machine was launched with.
    if (previous) previous->tearDownBackgroundDisplay();
    virtualMachineManager_ = prepareManager(OperationSource::ui);
}

// --- Lifecycle requests.

void VirtualMachineHeadless::start(OperationSource source) {
    // The local copy keeps the manager alive for the whole call, even if a refresh replaces the
    // member meanwhile. The other requests do the same.
    const auto manager = virtualMachineManager_;
    if (!manager) return;
    if (!manager->checkCanStart(source == OperationSource::remote)) return;
    manager->startWithAutoSnapshot({}, {}, {}, source);
}

void VirtualMachineHeadless::stop(bool quiet) {
    const auto manager = virtualMachineManager_;
    if (!manager || !manager->checkCanStop(quiet)) return;
    // Comes after the check, so a refused stop leaves the battery watch running.
    invalidateAutoPauseTimer();
    // Marks this stop as final: handleStopped() will then re-lock the machine, take the snapshot
    // if configured, and remove the manager. pause() and suspend() clear the flag to keep the
    // manager registered.
    manager->shouldSnapshot = true;
    manager->stop({}, quiet);
}

void VirtualMachineHeadless::pause(bool quiet) {
    const auto manager = virtualMachineManager_;
    if (!manager || !manager->checkCanPause(quiet)) return;
    invalidateAutoPauseTimer();
    manager->shouldSnapshot = false;
    manager->pause({}, quiet);
}

void VirtualMachineHeadless::suspend(bool quiet) {
    const auto manager = virtualMachineManager_;
    if (!manager || !manager->checkCanSuspend(quiet)) return;
    invalidateAutoPauseTimer();
    manager->shouldSnapshot = false;
    manager->suspend({}, quiet);
}

// --- After start and after stop.

void VirtualMachineHeadless::handleStarted() {
    // Runs after each start, so a machine that was paused by the battery rule is watched again
    // once it runs.
    startAutoPauseTimer();
    if (const auto manager = virtualMachineManager_) {
        UserDefaultManager::shared().addRecentVirtualMachine(manager->config().general.name);
        subscribeSerialFiles(*manager);
    }
    // Captures a copy of the function and not the runner, so the refresh is posted even if the
    // runner is gone by then.
    MainQueue::shared().postAfter(kStartedRefreshDelay, [postEvent = services_.postEvent] {
        postEvent(AppEvent::refreshExtraDetails());
    });
}

void VirtualMachineHeadless::subscribeSerialFiles(VirtualMachineManager& manager) {
    const VirtualMachineConfig& config = manager.config();
    const auto& pipes = manager.terminalPipes();
    const auto bundle = configManager_.bundleURL(name_);
    // The pipes pair with the configured ports by position.
    for (std::size_t i = 0; i < config.serialPorts.size() && i < pipes.size(); ++i) {
        const SerialPort& port = config.serialPorts[i];
        // A machine resumed from a pause is still written to its file.
        if (port.mode != SerialMode::file || !pipes[i] ||
            pipes[i]->isSubscribed(kSerialSubscriberId)) {
            continue;
        }
        const std::string& fileName = port.file.str();
        if (!isValidSerialFileName(fileName, config.linuxBootImage)) {
            LogManager::shared().log(config.general.name, LogType::error,
                                     kInvalidSerialFileName + fileName);
            continue;
        }
        // Without a bundle there is no place for the file, so the port is passed over.
        if (!bundle) continue;
        auto writer = std::make_shared<SerialFileWriter>(bundleFilePath(*bundle, fileName), name_,
                                                         services_.serialLogQueue);
        // The subscriber owns the writer and holds the runner weakly: output that arrives after
        // the runner is gone is dropped. subscribe() also answers the earlier output, which goes
        // to the file through writeHistory().
        std::string history = pipes[i]->subscribe(
            kSerialSubscriberId, [weak = weak_from_this(), writer](const std::string& text) {
                if (!weak.expired()) writer->append(text);
            });
        // History that is not valid UTF-8 is dropped as a whole rather than cut; later output is
        // still appended.
        if (!common::isValidUTF8(history)) history.clear();
        writer->writeHistory(std::move(history));
    }
}

void VirtualMachineHeadless::handleStopped() {
    // The hooks that hold the runner may be cleared before this returns.
    const auto self = shared_from_this();
    MainQueue::shared().postAfter(kStoppedRefreshDelay, [postEvent = services_.postEvent] {
        postEvent(AppEvent::refreshExtraDetails());
    });
    // Taken once and used to the end, so that the statistics, the pipes and the snapshot concern
    // the same manager even if the member changes.
    const auto manager = virtualMachineManager_;
    if (manager) {
        if (manager->shouldSnapshot) manager->tearDownBackgroundDisplay();
        MachineStatistics& statistics = manager->statsManager();
        if (statistics.log()) {
            // The run's length needs a known start time. A start at 10:00:00 and a stop at
            // 10:01:30 record 90.0 seconds.
            if (const auto started = statistics.vmStartTime()) {
                const auto now = services_.clock();
                statistics.recordStop(now, std::chrono::duration<double>(now - *started).count());
            }
        }
    }
    invalidateAutoPauseTimer();
    if (!manager) return;

    const VirtualMachineConfig& config = manager->config();
    manager->closeSerialPipes();
    // Read and cleared in one place, so a later stop that nobody marked as final is not taken for
    // one.
    const bool wasShutdown = manager->shouldSnapshot;
    manager->shouldSnapshot = false;
    // After a pause, a suspend or a stop that was no shutdown the manager stays registered.
    if (!wasShutdown) return;

    // Only machines with a password are locked again, and only after a final stop; a paused or
    // suspended one keeps its lock state.
    if (config.security.passwordHashed) configManager_.setLocked(manager->name(), true);
    if (config.autoSnapshots.enable && config.autoSnapshots.type == AutoSnapshotType::onShutdown) {
        // The snapshot copies the disks: the machine must not run again before the copy ends
        // and this manager is gone.
        manager->beginRetiring();
        ShutdownSnapshotFinish finish;
        // Weak references keep the pending snapshot from holding the runner or the manager. If
        // either is gone when it finishes, finishStop() is not called.
        finish.finalAction = [weak = weak_from_this(),
                              weakManager = std::weak_ptr<VirtualMachineManager>(manager)] {
            const auto runner = weak.lock();
            const auto stopped = weakManager.lock();
            if (runner && stopped) runner->finishStop(stopped);
        };
        const auto& stores = services_.stores ? services_.stores : manager->stores();
        stores->takeShutdownSnapshot(configManager_, manager->name(), config.autoSnapshots,
                                     std::move(finish));
        // The finish action takes over from here; going on to finishStop() now would remove the
        // manager while the disks are still being copied.
        return;
    }
    finishStop(manager);
}

void VirtualMachineHeadless::finishStop(const std::shared_ptr<VirtualMachineManager>& manager) {
    // Removal tears the manager down and clears the hooks, which may hold the last references to
    // this runner, so one is kept until the call returns.
    const auto self = shared_from_this();
    manager->removeFromLibrary();
}

// --- Battery rule.

void VirtualMachineHeadless::startAutoPauseTimer() {
    const auto manager = virtualMachineManager_;
    if (!manager || !manager->config().startupShutdown.autoPauseBatteryEnabled) return;
    invalidateAutoPauseTimer();
    // The token's address is what matters, not its value. A tick left over from an earlier start
    // holds the old, expired token and ends, so a pause and restart within five seconds does not
    // leave two chains of ticks.
    autoPauseTimer_ = std::make_shared<int>(0);
    scheduleAutoPauseTick(autoPauseTimer_);
}

void VirtualMachineHeadless::invalidateAutoPauseTimer() { autoPauseTimer_.reset(); }

void VirtualMachineHeadless::scheduleAutoPauseTick(std::weak_ptr<int> token) {
    MainQueue::shared().postAfter(kAutoPauseInterval, [weak = weak_from_this(), token] {
        const auto self = weak.lock();
        if (!self || token.expired()) return;
        self->autoPauseTick();
        // Checked a second time because the tick may have applied the action, which clears the
        // timer and must end the chain.
        if (!token.expired()) self->scheduleAutoPauseTick(token);
    });
}

void VirtualMachineHeadless::autoPauseTick() {
    const auto manager = virtualMachineManager_;
    if (!manager) return;
    // Read anew on each tick, so a changed level or action counts without restarting the timer.
    const StartupShutdown& rule = manager->config().startupShutdown;
    if (!rule.autoPauseBatteryEnabled) return;
    // With a level of 20 configured, a charge of 21 waits and 20 acts. No reading, as on a host
    // without a battery, does nothing.
    const std::optional<int> level = services_.batteryLevel();
    // At or below the threshold.
    if (level && rule.autoPauseBatteryLevel >= *level) {
        applyAutoPauseAction(rule.autoPauseBatteryAction, kBatteryReason);
    }
}

void VirtualMachineHeadless::applyAutoPauseAction(SleepBehavior action, const std::string& reason) {
    const auto manager = virtualMachineManager_;
    if (!manager) return;
    switch (action) {
        case SleepBehavior::pause:
            // The runner's own request is used, with quiet off, so the manager's checks apply and
            // a refusal may be shown.
            pause(false);
            break;
        case SleepBehavior::suspend:
            suspend(false);
            break;
        case SleepBehavior::shutdown:
            if (manager->checkCanRequestStop(false)) {
                manager->shouldSnapshot = false;
                manager->requestGuestShutdown(false);
            }
            break;
        case SleepBehavior::stop:
            stop(false);
            break;
        case SleepBehavior::doNothing:
            // Returns before the timer is cleared and before any notification, so the ticks
            // continue.
            return;
    }
    // At most one action per start; the next start arms the rule again.
    invalidateAutoPauseTimer();
    if (reason != kBatteryReason) return;
    // Told also when the machine refused the action.
    const VirtualMachineConfig& config = manager->config();
    // For a shutdown the word is "shut down", which gives the title "VM Shut Down" and stays in
    // lower case in the body.
    const std::string word = actionWord(action);
    services_.notify("VM " + capitalizeWords(word),
                     "The headless VM '" + config.general.name.str() + "' was " + word +
                         " because the host battery level fell below " +
                         std::to_string(config.startupShutdown.autoPauseBatteryLevel) + "%.");
}

}  // namespace brennix
