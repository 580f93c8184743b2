#pragma once

#include <QObject>
#include <QTimer>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/UUID.h"
#include "core/AppEvent.h"
#include "library/MachineTarget.h"
#include "model/SleepBehavior.h"
#include "ui/vm/model/VmWindowLogic.h"

namespace brennix {

class BrennixManager;
class VirtualMachineManager;

// The state of one machine window and what it does with the machine: it binds to the
// machine's run-time manager (taking over from a headless runner or the background, or making
// a manager of its own), runs the lifecycle actions with their busy flags, answers the
// manager's start and stop hooks and the event bus's requests for its machine, and hands the
// machine back when the window goes. The window (the view) supplies what needs widgets through
// `Host`. Main thread only.
class VmWindowModel : public QObject {
    Q_OBJECT
public:
    // How the window came to hold its manager.
    enum class AttachMode { own, headless, background };

    struct Host {
        // Closes the window.
        std::function<void()> close = {};
        // The window took `manager`: bind the display and install the capture, input and
        // resolution hooks.
        std::function<void(const std::shared_ptr<VirtualMachineManager>& manager)> bind = {};
        // The machine started or resumed: its screen can be reached now.
        std::function<void()> started = {};
        // The machine is on its way out of running (a stop, pause, suspend or restart was
        // asked, or it stopped): the background screenshots end.
        std::function<void()> stopped = {};
        // The machine has stopped (the manager's after-stop hook): window states of a run end.
        std::function<void()> machineStopped = {};
        // The window let go of its manager: unbind the display.
        std::function<void()> unbind = {};
        // The configuration asks for full screen at the first start in this window.
        std::function<void()> enterFullScreen = {};
        // One completed operation for the review prompt; nothing when empty.
        std::function<void()> countOperation = {};
        // The host's battery level in percent; none without a battery (or when empty).
        std::function<std::optional<int>()> batteryLevel = {};
        // Posts a user notification; nothing when empty.
        std::function<void(const std::string& title, const std::string& body)> notify = {};
        // The current time; the system clock when empty.
        std::function<std::chrono::system_clock::time_point()> now = {};
    };

    VmWindowModel(BrennixManager& library, std::optional<std::string> name, Host host,
                  QObject* parent = nullptr);
    // Runs the teardown when it has not run yet.
    ~VmWindowModel() override;

    const std::optional<std::string>& name() const { return name_; }
    // The machine this window was opened on, for what it opens and hands on; none without a
    // name.
    std::optional<MachineTarget> target() const;
    const std::shared_ptr<VirtualMachineManager>& manager() const { return manager_; }
    AttachMode attachMode() const { return attachMode_; }
    BrennixManager& library() const { return library_; }

    // Binds to the name's manager by the first case that applies (headless runner present,
    // background manager, else a new manager consuming the pending start source). Without a
    // name the window closes; none when no manager could be had, and then a failed build
    // shows its reason with the way to the configuration.
    std::shared_ptr<VirtualMachineManager> attach();
    // Why the last build failed: the last error it logged, empty when it logged none.
    const std::string& buildFailure() const { return buildFailure_; }
    // The window's first showing: attach, then start a machine of its own, or go on with one
    // that already runs.
    void open();

    // The lifecycle actions; each runs the manager's check (with its message) first. A start
    // after a failed build builds the manager again (source `ui`) before it starts.
    void start();
    void restart();
    void shutdown();
    void stop();
    void pause();
    // `counted` false: the close request's suspend, which does not count for the review prompt.
    void suspend(bool counted = true);
    // A request of the event bus: the six machine requests for this window's name.
    void handleEvent(const AppEvent& event);

    // How often the automatic pause rules are checked while the machine runs.
    static constexpr int kAutoPauseCheckMs = 5000;
    // (Re)starts the checks of the automatic pause rules, or ends them when they do not apply.
    void startAutoPauseTimer();
    bool hasAutoPauseTimer() const { return autoPauseTimer_.isActive(); }
    // One check of the rules.
    void checkAutoPause();
    // Input in the window: it counts as activity; a press resumes an automatically paused
    // machine.
    void noteInput(bool press);
    bool isAutoPaused() const { return isAutoPaused_; }
    const std::optional<std::string>& autoPauseReason() const { return autoPauseReason_; }

    // The manager's hooks.
    void afterStart();
    void afterStop();

    // Hands the machine back (to its runner, the background, or stops it) and clears every hook
    // the window installed. Runs once; later calls do nothing.
    void tearDown();
    bool isTornDown() const { return tornDown_; }

    VmContentInputs contentInputs() const;
    VmContent content() const { return selectVmContent(contentInputs()); }
    std::string title() const;
    MachineState machineState() const;

    bool showStarting() const { return showStarting_; }
    bool showResuming() const { return showResuming_; }
    bool showSuspending() const { return showSuspending_; }
    bool showSnapshotting() const { return showSnapshotting_; }
    int progress() const { return progress_; }

signals:
    // Something the content or the title reads changed.
    void changed();

private:
    std::shared_ptr<VirtualMachineManager> managerForName() const;
    // Why this window must not act on the machine that bears its name now (another machine was
    // renamed to it meanwhile), told as a start failure; none when it is the window's own.
    std::optional<std::string> replacedRefusal(const VirtualMachineManager* manager) const;
    // The library's managers changed: a window that took over a running machine goes when the
    // manager under its name is no longer that machine's.
    void followLibraryManagers();
    void installHooks(const std::shared_ptr<VirtualMachineManager>& manager, bool withRefresh);
    // Answers those waiting for a start handed to this window: they wait for the start under
    // way on `manager`, or get `failure` when none is.
    void answerStartWaiters(const std::shared_ptr<VirtualMachineManager>& manager,
                            const std::string& failure);
    // The reason a start from this window failed: why the build failed, else a plain failure.
    std::string startFailureText() const;
    void setFlags(std::optional<bool> starting, std::optional<bool> resuming,
                  std::optional<bool> suspending, std::optional<bool> snapshotting);
    void subscribeSerialPorts(VirtualMachineManager& manager);
    void clearRemoteHooks(VirtualMachineManager& manager);
    void closeWindow();
    void resetAutoPause();
    void applyAutoPause(SleepBehavior action, const std::string& reason);
    std::chrono::system_clock::time_point now() const;

    BrennixManager& library_;
    const std::optional<std::string> name_;
    Host host_;
    std::shared_ptr<VirtualMachineManager> manager_;
    AttachMode attachMode_ = AttachMode::own;
    bool showStarting_ = false;
    bool showResuming_ = false;
    bool showSuspending_ = false;
    bool showSnapshotting_ = false;
    bool buildFailed_ = false;
    std::string buildFailure_;
    // The machine this window was opened on, taken when it opened (from its configuration, else
    // from the first manager it held); none while neither could be read.
    std::optional<common::UUID> machineId_;
    bool firstRun_ = true;
    int progress_ = 0;
    bool tornDown_ = false;
    bool closing_ = false;
    QTimer autoPauseTimer_;
    std::chrono::system_clock::time_point lastInputAt_;
    bool isAutoPaused_ = false;
    std::optional<std::string> autoPauseReason_;
    boost::signals2::scoped_connection libraryManagers_;
};

}  // namespace brennix
