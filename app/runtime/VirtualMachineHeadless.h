#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/AppEvent.h"
#include "core/OperationSource.h"
#include "core/SerialQueue.h"
#include "model/SleepBehavior.h"
#include "runtime/HeadlessRunner.h"
#include "runtime/RuntimeStores.h"

namespace brennix {

class BrennixManager;
class VirtualMachineManager;

// Runs one machine that has no window of its own. It owns the machine's run-time manager,
// installs the manager's hooks and does what a machine window does around a run: after a start
// it writes the output of file-mode serial ports into the bundle, records the machine as
// recently used and watches the host battery; after a stop it records statistics, closes the
// serial pipes, re-locks a protected machine, takes the on-shutdown snapshot and finally tears
// the manager down and removes it from the library.
//
// Ownership: the runner holds its manager; the manager holds the runner weakly
// (`virtualMachineHeadless`) and strongly through the hooks the runner installs (refresh,
// afterStart, afterStop). Nothing else needs to keep the runner: it lives until the manager's
// tearDown() clears those hooks.
//
// Main thread only, except the serial subscribers, which run on the pipes' reading thread and
// only hand output to the file writer.
class VirtualMachineHeadless : public HeadlessRunner,
                               public std::enable_shared_from_this<VirtualMachineHeadless> {
public:
    static constexpr std::chrono::seconds kAutoPauseInterval{5};
    static constexpr std::chrono::seconds kStartedRefreshDelay{15};
    static constexpr std::chrono::seconds kStoppedRefreshDelay{5};
    // The subscriber id of the serial file writers on the machine's pipes.
    static constexpr const char* kSerialSubscriberId = "inApp";
    // The reason of the battery rule's actions.
    static constexpr const char* kBatteryReason = "battery";

    // What the runner works with; every member left empty gets its production default.
    struct Services {
        // The host's battery charge in percent, none without a battery; default:
        // hostBatteryLevel().
        std::function<std::optional<int>()> batteryLevel;
        // Default: AppNotificationCenter::notify.
        std::function<void(const std::string& title, const std::string& body)> notify;
        // Default: EventBus::shared().post.
        std::function<void(AppEvent event)> postEvent;
        // Default: the system clock.
        std::function<std::chrono::system_clock::time_point()> clock;
        // Takes the on-shutdown automatic snapshot; default: the stores of the machine's
        // manager.
        std::shared_ptr<RuntimeStores> stores;
        // Where the serial log files are written; default: SerialFileWriter::sharedQueue().
        std::shared_ptr<SerialQueue> serialLogQueue;
    };

    // A runner for the machine `name` of `configManager`, without manager or timer.
    static std::shared_ptr<VirtualMachineHeadless> create(BrennixManager& configManager,
                                                          std::string name, Services services = {});
    // What the main window does for a headless machine: creates a runner, prepares its manager
    // and starts the machine, all with `source`. The caller need not keep the answer.
    static std::shared_ptr<VirtualMachineHeadless> launch(BrennixManager& configManager,
                                                          std::string name, OperationSource source,
                                                          Services services = {});

    // Invalidates the battery timer.
    ~VirtualMachineHeadless() override;
    VirtualMachineHeadless(const VirtualMachineHeadless&) = delete;
    VirtualMachineHeadless& operator=(const VirtualMachineHeadless&) = delete;

    BrennixManager& configManager() const { return configManager_; }
    const std::string& name() const { return name_; }
    std::shared_ptr<VirtualMachineManager> virtualMachineManager() const override {
        return virtualMachineManager_;
    }
    void setVirtualMachineManager(std::shared_ptr<VirtualMachineManager> manager) override;
    // Whether the battery timer runs.
    bool hasAutoPauseTimer() const { return autoPauseTimer_ != nullptr; }

    // Has the library build a new manager for the machine and installs the runner's hooks on
    // it; answers it without keeping it. None, and nothing changed, when none was built.
    virtual std::shared_ptr<VirtualMachineManager> prepareManager(OperationSource source);

    // The lifecycle requests; each does nothing without a manager. A start checks quietly for
    // a remote source. `quiet` keeps refusals from being shown.
    void start(OperationSource source) override;
    void stop(bool quiet) override;
    void pause(bool quiet) override;
    // Saves the machine into its bundle through the manager; the next start restores it.
    void suspend(bool quiet) override;

    // The manager's afterStart and afterStop hooks.
    virtual void handleStarted();
    virtual void handleStopped();

    // The battery rule: every kAutoPauseInterval, a battery at or below the configured level
    // applies the configured action once per start.
    virtual void startAutoPauseTimer();
    virtual void applyAutoPauseAction(SleepBehavior action, const std::string& reason);

protected:
    VirtualMachineHeadless(BrennixManager& configManager, std::string name, Services services);

private:
    void handleRefresh();
    void invalidateAutoPauseTimer();
    void scheduleAutoPauseTick(std::weak_ptr<int> token);
    void autoPauseTick();
    void subscribeSerialFiles(VirtualMachineManager& manager);
    // The end of a final stop: tears `manager` down and takes it out of the library.
    void finishStop(const std::shared_ptr<VirtualMachineManager>& manager);

    BrennixManager& configManager_;
    const std::string name_;
    Services services_;
    std::shared_ptr<VirtualMachineManager> virtualMachineManager_;
    // Present while the battery timer runs; its ticks stop once it is replaced or cleared.
    std::shared_ptr<int> autoPauseTimer_;
};

}  // namespace brennix
