#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "core/AppEvent.h"
#include "core/MachineHandle.h"
#include "core/MachineLocks.h"
#include "core/OperationSource.h"
#include "model/MachineState.h"
#include "model/VirtualMachineConfig.h"
#include "platform/power/HostPowerEvents.h"
#include "platform/usb/HostUsbDevice.h"
#include "platform/virt/Machine.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/MachineSpec.h"
#include "runtime/BackgroundDisplay.h"
#include "runtime/HeadlessRunner.h"
#include "runtime/RuntimeSharedFolder.h"
#include "runtime/RuntimeStores.h"
#include "runtime/ScreenStream.h"
#include "runtime/TerminalPipes.h"
#include "runtime/UsbDevice.h"
#include "runtime/WebClient.h"
#include "stores/HostForwarding.h"

namespace brennix {

class BrennixManager;

// The machine's delegate: it hears what the machine does on its own. Both calls arrive on the
// machine's queue.
class VirtualMachineDelegate : public MachineDelegate {
public:
    VirtualMachineDelegate(std::string name, OperationSource source,
                           std::function<void()> onShutDown);

    const std::string& name() const { return name_; }
    // Where the operation under way came from; any thread.
    OperationSource source() const { return source_.load(); }
    void setSource(OperationSource source) { source_.store(source); }

    // Hops to the main queue and there calls `onShutDown`.
    void guestDidStop() override;
    // "Virtual machine did stop with error: " + text, by the error rule with the delegate's
    // source and name; nothing else.
    void didStopWithError(const std::string& text) override;

private:
    const std::string name_;
    std::atomic<OperationSource> source_;
    const std::function<void()> onShutDown_;
};

// The run-time manager of one machine for one run: it owns the machine (made from the
// validated MachineSpec and bound to the machine's own queue), the serial pipes, the
// statistics recorder and the hooks through which the machine's window, its headless runner
// and the web server observe and drive the machine.
//
// Held by std::shared_ptr (create() makes one). Queued work, timers, host observers and the
// hooks it installs hold it weakly and do nothing once it is gone.
//
// Threads: every call into the machine runs on `vmQueue()`. The checks and queryCanPause()
// wait for that queue and must not be called from it. Everything else is called on the main
// thread and runs its follow-up there; the public fields below are main-thread state.
//
// Messages: refusals go by the notice rule, failures by the error rule (runtime/
// RuntimeMessages.h), with `remote` = the request's source being remote or its `quiet` flag.
class VirtualMachineManager : public MachineHandle {
public:
    using Hook = std::function<void()>;

    static constexpr std::string_view kQueueLabel = "VZVirtualMachineQueue";
    // The web display's idle timer: first tick and interval. A display counts as idle after
    // strictly more than this without an HTTP screenshot request. The timer may fire up to 10
    // seconds late; the main queue's delayed posts run on time.
    static constexpr std::chrono::seconds kWebIdleInterval{60};
    // How long after a background stop the main window is told to refresh its details.
    static constexpr std::chrono::seconds kRefreshExtraDetailsDelay{5};

    // What the manager works with; every member left empty gets its production default.
    struct Services {
        // The machine for the spec, bound to the queue; default: a QemuMachine on this host.
        std::function<std::shared_ptr<Machine>(
            MachineSpec spec, std::shared_ptr<MachineQueue> queue, const std::string& name)>
            makeMachine;
        // Default: a MachineQueue labelled kQueueLabel with a thread of its own.
        std::function<std::shared_ptr<MachineQueue>()> makeQueue;
        // Default: makeStandInRuntimeStores().
        std::shared_ptr<RuntimeStores> stores;
        // The host's sleep, wake and power-off notices; default: none (they never reach the
        // manager).
        std::shared_ptr<HostPowerEvents> hostPowerEvents;
        // Default: none; startBackgroundDisplay() then shows nothing.
        BackgroundDisplayFactory makeBackgroundDisplay;
        // Default: none; screenshots then come from the display's own capture.
        ScreenStreamFactory makeScreenStream;
        // Runs on the machine's queue once the machine answers commands, before its
        // processors run (after a restore too); default: none.
        MachineStartHook startHook;
        // The forwards the start hook set up for the current run; emptied when a run ends.
        // Default: none (the machine then has no active forwards).
        std::shared_ptr<ActiveHostForwards> activeForwards;
        // Runs encoding work off the main thread; default: a small shared worker pool.
        std::function<void(std::function<void()> work)> runInBackground;
        // Default: AppNotificationCenter::notify.
        std::function<void(const std::string& title, const std::string& body)> notify;
        // Default: sendWebhooks.
        std::function<void(std::string_view event, const std::string& name,
                           const std::vector<std::string>& urls)>
            sendWebhooks;
        // Default: EventBus::shared().post.
        std::function<void(AppEvent event)> postEvent;
        // Default: the system clock.
        std::function<std::chrono::system_clock::time_point()> clock;
        // Where the host's USB device nodes are (<root>/<bus>/<address>); default
        // "/dev/bus/usb".
        std::filesystem::path usbDeviceRoot;
    };

    // The answer of a run-time USB operation.
    using UsbCompletion = std::function<void(bool success)>;

    // Makes the manager of the machine `name` (its key in the library's map) from the
    // validated MachineSpec and a copy of its configuration: the machine on a new queue, a new
    // web token, the statistics recorder (recording per security.stats), the delegate and the
    // registration of the host power handlers, which ends with the manager. Main thread.
    static std::shared_ptr<VirtualMachineManager> create(std::string name, MachineSpec spec,
                                                         BrennixManager& configManager,
                                                         VirtualMachineConfig config,
                                                         Services services = {});
    ~VirtualMachineManager() override;
    VirtualMachineManager(const VirtualMachineManager&) = delete;
    VirtualMachineManager& operator=(const VirtualMachineManager&) = delete;

    // --- Fixed for the run; any thread.
    MachineState state() const override;
    const std::string& name() const { return name_; }
    BrennixManager& configManager() const { return configManager_; }
    const std::shared_ptr<Machine>& virtualMachine() const { return virtualMachine_; }
    const MachineSpec& vzConfig() const { return virtualMachine_->spec(); }
    MachineQueue& vmQueue() const { return *vmQueue_; }
    // The state stores this manager records statistics and automatic snapshots with.
    const std::shared_ptr<RuntimeStores>& stores() const { return services_.stores; }

    // --- Main thread.
    // The token of the machine's run in progress: 64 lower-case hexadecimal digits, made anew
    // each time an emulator starts (a paused one that resumes keeps its run), and empty before
    // the first start and once the run ended. The pages' web tokens and channels belong to the
    // run it names, and end with it. Never log it.
    std::string runToken() const;
    // The configuration as it was when the manager was built (the display size follows
    // setDisplayResolution of the background display; nothing is written).
    const VirtualMachineConfig& config() const { return config_; }
    // The machine's window was resized for a display of that size: the in-memory
    // configuration follows (nothing is written).
    void setDisplaySize(int width, int height) {
        config_.display.width = width;
        config_.display.height = height;
    }
    MachineStatistics& statsManager() const { return *statsManager_; }
    // One entry per configured serial port, in configuration order; the builder sets them.
    const std::vector<std::shared_ptr<TerminalPipes>>& terminalPipes() const {
        return terminalPipes_;
    }
    void setTerminalPipes(std::vector<std::shared_ptr<TerminalPipes>> pipes);
    // The host forwards the emulator accepted for the current run, in the order they were set
    // up; empty once the run ended.
    std::vector<HostForward> activeHostForwards() const;
    // The forwards the host refused at this run's start, with the reasons.
    std::vector<RefusedHostForward> refusedHostForwards() const;
    // The delegate's source; none after tearDown().
    std::optional<OperationSource> delegateSource() const;
    // The bundle's "vm-state.suspend"; none without a bundles folder.
    std::optional<std::filesystem::path> savedStatePath() const;

    // --- Checks: each asks the machine on its queue whether the operation is possible now and
    // reports a refusal by the notice rule unless `quiet`.
    // Can start, or else can resume: "The virtual machine is not ready to start."
    bool checkCanStart(bool quiet);
    // "The virtual machine is not allowed to be stopped."
    bool checkCanStop(bool quiet);
    // "The virtual machine is not allowed to be paused."
    bool checkCanPause(bool quiet);
    // Asks "can pause": "The virtual machine is not allowed to be suspended."
    bool checkCanSuspend(bool quiet);
    // "The virtual machine is not allowed to shutdown."
    bool checkCanRequestStop(bool quiet);
    // Can pause, without a message.
    bool queryCanPause();

    // --- Start and resume. Callers check checkCanStart first.
    // Restores the machine from its saved state when the bundle holds one ("Virtual Machine
    // resumed successfully"), resumes it when paused (the same text), starts it otherwise
    // ("Virtual Machine started successfully"). On success, on the main queue: notification,
    // "vm.started", refreshRunningState, recordStart, afterStart, then `completion`. On failure
    // "Failed to start VM: " + the machine's text by the error rule (a saved state is kept),
    // then `failed` on the main queue. The machine is busy (MachineLocks, "starting") from the
    // call until the emulator runs or the start failed; a busy machine is refused at once with
    // "Failed to start VM: VM '<name>' is busy: <operation>".
    void start(Hook completion, OperationSource source, Hook failed = {});
    // The start entry of windows and runners: when the configuration asks for an automatic
    // snapshot of a start type and the machine has no saved state and is not paused, calls
    // `snapshotWillBegin` and has the stores take it, which then call `snapshotDidEnd`,
    // `willStart` and start() with `source`. Otherwise `willStart`, then start() at once.
    // `failed` runs when the start itself fails.
    void startWithAutoSnapshot(Hook willStart, Hook snapshotWillBegin, Hook snapshotDidEnd,
                               OperationSource source, Hook failed = {});
    // Calls `waiter` once on the main queue with how the start under way ends (from start(),
    // or startWithAutoSnapshot's snapshot, until the emulator runs or the start failed):
    // success, or the failure as the log has it ("Failed to start VM: " + the reason). False,
    // and `waiter` dropped, when no start is under way. Main thread.
    bool whenStartEnds(std::function<void(const Outcome&)> waiter);
    // Calls `waiter` once on the main queue with how the next restart ends: the outcome of the
    // start that follows the stop (as whenStartEnds answers it), the stop's failure
    // ("Failed to stop VM: " + the machine's text), checkCanStop's refusal, or, when the
    // machine stopped and no start followed, kNotStartedAgain. Main thread.
    void whenRestartEnds(std::function<void(const Outcome&)> waiter);
    static constexpr const char* kNotStartedAgain =
        "Failed to restart VM: the machine stopped and was not started again.";

    // --- Stop, pause, suspend and guest shutdown. Callers check first.
    // A hard stop. Success: "Virtual Machine stopped successfully", notification, "vm.stopped",
    // refreshRunningState, afterStop, `completion`. Failure: "Failed to stop VM: " + text, then
    // `failed` on the main queue.
    void stop(Hook completion, bool quiet, Hook failed = {});
    // The same shape: "Virtual Machine paused successfully", "vm.paused" / "Failed to pause VM: ".
    void pause(Hook completion, bool quiet);
    // Saves the machine into the bundle's "vm-state.suspend" and ends the run; the next start
    // restores it. The same shape without webhook: "Virtual Machine suspended successfully" /
    // "Failed to suspend VM: " (the machine then keeps running).
    void suspend(Hook completion, bool quiet);
    // Each calls `waiter` once on the main queue with how the next stop, pause or suspend
    // ends: success once the machine is in its new state, the failure ("Failed to stop VM: ",
    // "Failed to pause VM: ", "Failed to suspend VM: " + the machine's text) or the refusal of
    // checkCanStop, checkCanPause or checkCanSuspend.
    void whenStopEnds(std::function<void(const Outcome&)> waiter);
    void whenPauseEnds(std::function<void(const Outcome&)> waiter);
    void whenSuspendEnds(std::function<void(const Outcome&)> waiter);
    // Asks the guest to power off: "Cannot request shutting down virtual machine" when it
    // cannot be asked, "Error Shutting Down virtual machine: " + text when asking failed.
    void requestGuestShutdown(bool quiet);
    // The guest stopped by itself: log, notification, "vm.stopped", shouldSnapshot set,
    // refreshRunningState, afterStop.
    void handleGuestStopped();
    // The after-stop hook of a machine running in the background: posts refreshExtraDetails 5 s
    // later, and unless the machine is paused or has a saved state records the stop, tears the
    // background display down, closes the serial pipes (and their console windows), re-locks a
    // protected machine and takes the on-shutdown snapshot when the stop was a shutdown, then
    // tears the manager down and removes it from the library.
    void finishBackgroundStop();

    // --- The end of a run (main thread).
    // The run is over and the manager only waits for the on-shutdown snapshot before it goes:
    // from now on it takes no start ("The virtual machine is not ready to start.").
    void beginRetiring() { retiring_ = true; }
    // The run ended without the manager being taken down and that end has been handled: the
    // start failed, QEMU ended on its own with an error, or a stop left the manager in place.
    // No start, stop or snapshot is under way and there is no saved state. The next run is
    // better served by a new manager, built from the configuration as it is by then.
    // Waits for the machine's queue; not on it.
    bool runHasEnded();
    // Closes the serial pipes and the console windows of console ports; while paused, only
    // tells the pipes' shutdown callbacks.
    void closeSerialPipes();
    // Tears the manager down and takes it out of the library, unless a manager built meanwhile
    // holds the name.
    void removeFromLibrary();
    // The run is over for good: the headless runner lets go of this manager, and the
    // background display, the serial pipes and the hooks go (tearDown). The library entry
    // stays.
    void retire();
    // Retires a manager whose headless runner holds it: the runner and the manager's hooks would
    // otherwise keep each other. A manager of a window is left to the window.
    void release() override;

    // --- Web display, screen stream and background display (main thread).
    // Clears the machine's delegate and every hook; stops the window's screen stream.
    void tearDown();
    // Captures `window` for the web screen, unless the current stream already captures it.
    void attachScreenStream(std::shared_ptr<DisplayWindow> window);
    // Stops the window's screen stream and drops it.
    void stopWindowStream();
    // A screenshot from the window stream's latest frame (JPEG at `jpegQuality`, else PNG),
    // encoded off the main thread; `fallback` answers instead when there is no stream, no
    // frame, the display sleeps or the encoder gives nothing.
    void captureFromWindowStream(std::optional<double> jpegQuality,
                                 std::function<void(ImageDataCompletion completion)> fallback,
                                 ImageDataCompletion completion);
    // A web viewer comes or goes; both hop to the main queue. The first viewer starts the
    // background display (no window shows the machine) or the window's web stream; the last
    // one to leave stops it and forgets the socket clients.
    void acquireWebDisplay();
    void releaseWebDisplay();
    void addWebClientSession(WebClientSession session);
    void removeWebClientSession(const common::UUID& id);
    // An HTTP screenshot request: starts the idle timer when no socket client is connected.
    void noteWebHttpActivity();
    void stopWebActivityTimer();
    // The machine's window closed and the machine runs on.
    void moveToHeadlessBackground();
    void startBackgroundDisplay();
    void tearDownBackgroundDisplay();
    // A new emulator runs: a background display made before it could be reached (a viewer
    // registered while the machine was starting) connects again.
    void reconnectBackgroundDisplay();

    // The number of web viewers; any thread.
    int webDisplayRefCount() const;
    std::int64_t webWsClientCount() const { return webWsClientCount_; }
    const std::vector<WebClientSession>& webWsSessions() const { return webWsSessions_; }
    std::optional<std::chrono::system_clock::time_point> webLastHttpActivity() const {
        return webLastHttpActivity_;
    }
    bool hasWebActivityTimer() const { return webActivityTimer_ != nullptr; }
    const std::shared_ptr<BackgroundDisplay>& backgroundDisplay() const {
        return backgroundDisplay_;
    }
    const std::shared_ptr<ScreenStream>& windowStream() const { return windowStream_; }

    // --- Host sleep, wake and power-off (main thread), and the memory balloon.
    // A running machine follows config.startupShutdown.sleepBehavior: through its headless
    // runner, itself when in the background, or an event for its window.
    void handleHostWillSleep();
    // The same by shutdownBehavior; never sets resumeOnWake. For the system's stop of the
    // application (`systemStop`), "Do Nothing" suspends the machine; `forceStop` stops it
    // whatever its behaviour (when that did not end it).
    void handleHostWillPowerOff(bool systemStop = false, bool forceStop = false);
    // With resumeOnWake set: clears it and starts the machine again (runner, background start
    // or a vmStart event), whatever its state.
    void handleHostDidWake();
    // Asks the guest's balloon to make its memory `megabytes` MiB; then, on the main queue,
    // balloonTargetMB and "Memory balloon target set to <n> MB". Nothing happens without a
    // balloon device, for a negative or oversized target, or when the machine refuses.
    void setBalloonTarget(std::int64_t megabytes);
    std::optional<std::int64_t> balloonTargetMB() const { return balloonTargetMB_; }

    // --- USB devices plugged in while the machine runs (the lists start empty with each
    // manager and are never saved). The lists change only on vmQueue; the readers, on any
    // thread, get copies. Every operation calls its completion exactly once while the manager
    // exists: an index out of range or a missing controller answer false. Failures go by the
    // error rule; successes are logged under the machine's name.
    std::vector<UsbDevice> usbDevices() const;
    std::vector<UsbDevice> usbPassthroughDevices() const;
    // Plugs the disk image at the absolute host path `path` in as a USB stick (the caller is
    // the local user). "Successfully attached: <file name>" / "Failed to attach: <file name>
    // <error>". The completion runs on the main queue after refreshRunningState.
    void attachUSBDisk(const std::filesystem::path& path, bool readOnly, UsbCompletion completion);
    // "Successfully detached: <path>" / "Failed to Detach: <path>. <error>" (the entry stays).
    void detachUSBDisk(std::size_t index, UsbCompletion completion);
    // Lends the host device to the guest under `name`. The completion runs on vmQueue, before
    // the main-queue follow-up (the refresh, or the failure's report).
    void attachUSBPassthrough(const HostUsbDevice& device, std::string name,
                              UsbCompletion completion);
    // Takes the passthrough device at `index` back; `reclaimed` says the host device has
    // already gone, so that a refused detach still removes the entry. Completion on vmQueue.
    void detachUSBPassthrough(std::size_t index, UsbCompletion completion, bool reclaimed);

    // --- Host folders shared into the running machine, as entries of its folder share under
    // the tag of the setting "virtIoMount" ("macOS" without it). The list changes on the main
    // thread only; readers on any thread get a copy. Completions run on the main queue.
    std::vector<RuntimeSharedFolder> runtimeSharedFolders() const;
    // Shares the absolute host folder `path` under `name`: "Attached shared folder: <name>", or
    // a "Cannot attach shared folder: ..." failure by the error rule (the list unchanged).
    void attachSharedFolder(std::string name, std::filesystem::path path, bool readOnly,
                            std::optional<std::vector<std::uint8_t>> bookmark,
                            UsbCompletion completion);
    // Takes the folder `id` out of the share and the list: "Detached shared folder: <name>".
    // An unknown id answers false without a message.
    void detachSharedFolder(const common::UUID& id, UsbCompletion completion);

    // --- Hooks, installed by the machine's window or its headless runner (main thread).
    Hook refresh;
    Hook afterStart;
    Hook afterStop;
    // A screenshot into the file, then the completion (the machine window only).
    std::function<void(const std::filesystem::path& file, Hook completion)> captureWebScreenshot;
    std::function<void(double quality, ImageDataCompletion completion)> captureScreenshotJpeg;
    std::function<void(ImageDataCompletion completion)> captureScreenshotPng;
    std::function<void(RasterCompletion completion)> captureScreenshotRaster;
    std::function<void(const std::string& message)> injectInput;
    std::function<void(int width, int height)> setDisplayResolution;
    std::function<void(int percent)> progressCallback;
    Hook startWebStream;
    Hook stopWebStream;

    // --- Flags of the run (main thread).
    std::weak_ptr<HeadlessRunner> virtualMachineHeadless;
    bool resumeOnWake = false;
    // The window closed and the machine runs on.
    bool background = false;
    // No window provides the screen: the web display uses the background display.
    bool headlessBackground = true;
    std::optional<int> installProgress;
    // The coming stop is a shutdown: afterwards re-lock and take the on-shutdown snapshot.
    bool shouldSnapshot = false;

private:
    // Empties the active forwards: the emulator that had them is gone.
    void forgetActiveForwards();
    VirtualMachineManager(std::string name, BrennixManager& configManager,
                          VirtualMachineConfig config, Services services);

    std::weak_ptr<VirtualMachineManager> weakSelf();

    // The operations whose outcome can be waited for, each with its own waiters.
    enum class Ending { stop, pause, suspend };
    // Shared by stop, pause and suspend: `operation` runs on the queue with the machine and
    // the completion; success logs `successText` and runs the main-queue follow-up.
    struct StopKind {
        std::string failureText;
        std::string successText;
        std::optional<std::string> webhookEvent;
        // The operation ends the run, and with it the run's web token and channels (a stop or
        // a suspend, whose emulator exits; not a pause).
        bool endsRun = false;
        // A stop: those who wait for a restart are answered when no start follows it.
        bool answersRestart = false;
        // Whose waiters (whenStopEnds, whenPauseEnds, whenSuspendEnds) learn its outcome.
        Ending ending = Ending::stop;
    };
    void runStopOperation(StopKind kind,
                          std::function<void(Machine& machine, MachineCompletion done)> operation,
                          Hook completion, bool quiet,
                          std::function<void(const std::string& failure)> failed = {});
    // `ended` runs on the main queue with the outcome: after `completion` on success, after
    // the failure's own work otherwise.
    void startOnQueue(bool paused, std::optional<std::filesystem::path> savedState, Hook completion,
                      OperationSource source, std::uint64_t startNumber,
                      std::function<void(const Outcome&)> ended, MachineLease lease);
    // The background display's screenshots: the window stream's latest frame when it has one,
    // else the display's own capture.
    static void captureBackgroundScreenshot(std::weak_ptr<VirtualMachineManager> manager,
                                            std::shared_ptr<BackgroundDisplay> display,
                                            std::optional<double> jpegQuality,
                                            ImageDataCompletion completion);
    void scheduleWebActivityTick();
    void webActivityTick();
    void setWebDisplayRefCount(int count);
    bool isSettledForHost() const;
    // The guarded guest shutdown through the runner: its manager's shutdown request after
    // checkCanRequestStop, with shouldSnapshot cleared.
    void shutDownThroughRunner(HeadlessRunner& runner);
    void suspendInBackground();
    // Answers the waiters of `ending` with `outcome`.
    void endWait(Ending ending, const Outcome& outcome);
    // Answers the restart waiters with `outcome`.
    void endRestartWait(const Outcome& outcome);
    // The waiters of the start that begins now, those of a restart under way among them.
    std::shared_ptr<std::vector<std::function<void(const Outcome&)>>> waitersOfNewStart();

    const std::string name_;
    BrennixManager& configManager_;
    VirtualMachineConfig config_;
    Services services_;
    std::shared_ptr<MachineQueue> vmQueue_;
    std::shared_ptr<Machine> virtualMachine_;
    std::string webSessionToken_;
    std::shared_ptr<MachineStatistics> statsManager_;
    std::shared_ptr<VirtualMachineDelegate> vmDelegate_;
    std::unique_ptr<HostPowerRegistration> hostPowerRegistration_;
    std::vector<std::shared_ptr<TerminalPipes>> terminalPipes_;

    mutable std::mutex webDisplayMutex_;
    int webDisplayRefCount_ = 0;
    std::optional<std::chrono::system_clock::time_point> webLastHttpActivity_;
    // Present while the idle timer runs; its ticks stop once it is replaced or cleared.
    std::shared_ptr<int> webActivityTimer_;
    std::int64_t webWsClientCount_ = 0;
    std::vector<WebClientSession> webWsSessions_;
    std::shared_ptr<BackgroundDisplay> backgroundDisplay_;
    std::shared_ptr<ScreenStream> windowStream_;

    std::optional<std::int64_t> balloonTargetMB_;

    // The run-time device lists; written on vmQueue only.
    mutable std::mutex runtimeListsMutex_;
    std::vector<UsbDevice> usbDevices_;
    std::vector<UsbDevice> usbPassthroughDevices_;
    // Written on the main thread only.
    std::vector<RuntimeSharedFolder> runtimeSharedFolders_;
    // An automatic snapshot before the start is being taken; the start follows it.
    std::atomic<bool> startPending_{false};
    std::atomic<bool> retiring_{false};
    // Stops, pauses and suspends asked whose outcome has not reached the main thread yet: the
    // machine may already be stopped while the after-stop work is still to come.
    std::atomic<int> stopsInFlight_{0};
    // Waiting for the outcome of the next stop, pause and suspend (by Ending). Main thread.
    std::array<std::vector<std::function<void(const Outcome&)>>, 3> endingWaiters_;
    // Waiting for the outcome of the start under way (whenStartEnds); none while no start is
    // under way. The start's completion holds the list too. Main thread.
    std::shared_ptr<std::vector<std::function<void(const Outcome&)>>> startWaiters_;
    // Waiting for the outcome of the next restart (whenRestartEnds): handed to the start that
    // follows its stop. Main thread.
    std::vector<std::function<void(const Outcome&)>> restartWaiters_;
    // The last run's end has been handled on the main thread (a failed start, a stop); cleared
    // by the next start. `startCount_` tells a late outcome of an earlier start apart.
    std::atomic<bool> runEnded_{false};
    std::uint64_t startCount_ = 0;
    // A host power handler set the running machine on its way to pause, suspend, stop or shut
    // down: the host waits until the machine has left the running state.
    bool hostActionPending_ = false;
};

}  // namespace brennix
