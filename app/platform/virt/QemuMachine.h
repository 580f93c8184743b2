#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/virt/ChildProcess.h"
#include "platform/virt/EmulatorProcess.h"
#include "platform/virt/HostCapabilities.h"
#include "platform/virt/InputPacer.h"
#include "platform/virt/Machine.h"
#include "platform/virt/QmpClient.h"

namespace brennix {

// What a QemuMachine asks of the system: its run folder, the bridge helper, the emulator
// process and its monitor connection. `system()` is the real one; tests script their own.
// Every call is made on the machine's queue.
class QemuMachineBackend {
public:
    virtual ~QemuMachineBackend() = default;

    // Throws an exception whose text says why there is none.
    virtual std::filesystem::path createRunFolder() = 0;
    virtual void removeRunFolder(const std::filesystem::path& folder) = 0;
    // A tap device on `bridge` (the caller closes it); throws with the helper's error text.
    virtual int openBridgeTap(const std::filesystem::path& helper, const std::string& bridge) = 0;
    // Starts the emulator; `onExit` runs on the machine's queue once it has ended. Throws with
    // the reason it did not start.
    virtual std::shared_ptr<EmulatorProcess> launch(MachineQueue& queue, ChildSetup setup,
                                                    std::string logName,
                                                    ProcessExitHandler onExit) = 0;
    // Connects to the monitor socket; `ready` runs once on the machine's queue.
    virtual std::shared_ptr<QmpChannel> connectMonitor(MachineQueue& queue,
                                                       const std::filesystem::path& socket,
                                                       QmpChannel::EventHandler events,
                                                       QmpChannel::ReadyHandler ready) = 0;
    // How long a stop waits for the emulator to quit before killing it.
    virtual std::chrono::milliseconds quitTimeLimit() const { return std::chrono::seconds(10); }
    // Bind-mounts `source` onto `target` inside the emulator's namespace (read-only when
    // asked), replacing what was mounted there; and unmounts `target` there.
    virtual Outcome bindIntoNamespace(int pidfd, const std::filesystem::path& source,
                                      const std::filesystem::path& target, bool readOnly) = 0;
    virtual Outcome unmountInNamespace(int pidfd, const std::filesystem::path& target) = 0;
    // How long a USB detach waits for the guest to let the device go.
    virtual std::chrono::milliseconds deviceRemovalTimeLimit() const {
        return std::chrono::seconds(10);
    }

    // How long keyboard and pointer input waits after a key or button change before the next
    // one goes to the guest.
    virtual std::chrono::milliseconds inputStepInterval() const {
        return InputPacer::kStepInterval;
    }

    static std::shared_ptr<QemuMachineBackend> system();
};

// A Machine run by a QEMU process that is driven over its monitor (QMP).
//
// start spawns the emulator paused (-S) with its run folder, connects the monitor, turns on
// migration events, runs the start hook and continues the processors: the machine is running
// at the RESUME event. resume is `cont` (running at RESUME), pause is `stop` (paused at STOP),
// requestStop presses the power button (`system_powerdown`, done at its reply), stop is `quit`,
// with SIGKILL when the monitor is not up, while restoring, or after the quit time limit
// (stopped once the process has ended). A STOP nobody asked for pauses the machine. When the
// process ends on its own, the machine is stopped after the guest shut down (`guestDidStop`)
// and in error otherwise (`didStopWithError`); each run ends with exactly one of the stop
// completion, the save completion, guestDidStop and didStopWithError. A failed start kills the
// process and leaves the machine stopped. The machine starts again after any stop; destroying
// it kills a process still running.
//
// saveState stops a running guest, takes the clipboard's port and its character device out of it
// (`device_del`, done at its DEVICE_DELETED, and `chardev-remove`; the emulator cannot save a
// machine with them), migrates it into a descriptor of the temporary file (passed
// over the monitor socket with `getfd`), syncs and renames the file and quits the emulator.
// startFromSavedState spawns the same command line without the clipboard's port and with
// `-incoming defer`, loads the file through `migrate-incoming` the same way, plugs the port back
// in (`chardev-add`, `device_add`), runs the hook, removes the file and continues. The
// balloon call is a single monitor command. Input is paced (InputPacer): each step of it is one
// `input-send-event`, sent once the previous one was answered and, after a key or button
// change, the backend's input step interval later; a batch completes with its last step.
//
// USB devices are hot-plugged on the "xhci" controller. A stick is its image's descriptor added
// to a new descriptor set (`add-fd`), a raw block node over "/dev/fdset/<n>" (`blockdev-add`)
// and a `usb-storage` device on it; a failing step undoes the earlier ones. A host device is a
// `usb-host` device found by bus and address. A detach is `device_del`, done at the
// DEVICE_DELETED event that names the device (not the one of its inner SCSI device), followed
// for a stick by `blockdev-del` and `remove-fd`. Device ids ("usbdisk<k>", "usbhost<k>") and
// descriptor set ids count up within a run.
//
// Folders join the running guest's one 9p share as new entries of its staging folder: a bind
// mount made inside the emulator's namespace (bindShare), which the guest sees at its next
// lookup, and taken away again (unbindShare).
class QemuMachine : public Machine {
public:
    // `name` is the machine's name, under which the emulator's error output is logged.
    QemuMachine(MachineSpec spec, std::shared_ptr<MachineQueue> queue, HostCapabilities host,
                std::string name,
                std::shared_ptr<QemuMachineBackend> backend = QemuMachineBackend::system());
    // The host as `host` answers it, asked once, when the machine first needs it: on the
    // machine's queue as its first run starts, so that a host still being probed holds up this
    // machine's start and nothing else.
    QemuMachine(MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                std::function<HostCapabilities()> host, std::string name,
                std::shared_ptr<QemuMachineBackend> backend = QemuMachineBackend::system());
    ~QemuMachine() override;

    const HostCapabilities& host() const;
    const std::string& name() const { return name_; }

    // A QEMU process exists and the machine is neither stopping nor saving.
    bool canStop() const override;

    void start(MachineStartHook hook, MachineCompletion completion) override;
    void resume(MachineCompletion completion) override;
    void pause(MachineCompletion completion) override;
    void stop(MachineCompletion completion) override;
    void requestStop(MachineCompletion completion) override;
    void executeCommand(const std::string& command, const nlohmann::json& arguments,
                        MachineCommandCompletion completion) override;
    void saveState(const std::filesystem::path& path, MachineCompletion completion) override;
    void startFromSavedState(const std::filesystem::path& path, MachineStartHook hook,
                             MachineCompletion completion) override;
    void setBalloonTarget(std::int64_t bytes, MachineCompletion completion) override;
    void sendInput(std::vector<InputEvent> events, MachineCompletion completion) override;
    std::optional<std::filesystem::path> displaySocketPath() const override;
    UsbControllerKind usbController() const override;
    void attachUsbStorage(int fd, bool readOnly, UsbAttachCompletion completion) override;
    void attachUsbHost(std::uint8_t bus, std::uint8_t address,
                       UsbAttachCompletion completion) override;
    void detachUsbDevice(const std::string& deviceId, MachineCompletion completion) override;
    std::optional<std::string> shareTag() const override;
    bool sharesBindable() const override;
    void bindShare(const std::string& name, const std::filesystem::path& hostPath, bool readOnly,
                   MachineCompletion completion) override;
    void unbindShare(const std::string& name, MachineCompletion completion) override;

    // On the machine's queue: the current run's emulator process and run folder, if any.
    std::optional<pid_t> processId() const;
    std::optional<std::filesystem::path> runFolder() const;

    // Texts of refused and interrupted operations.
    static constexpr const char* kCannotStartText = "The machine cannot be started now.";
    static constexpr const char* kNotRunningText = "The machine is not running.";
    static constexpr const char* kNotPausedText = "The machine is not paused.";
    static constexpr const char* kStoppedWhileStartingText =
        "The machine was stopped before it finished starting.";
    static constexpr const char* kNoBalloonText = "The machine has no memory balloon.";
    static constexpr const char* kNegativeBalloonText =
        "The memory balloon target must not be negative.";
    static constexpr const char* kDeviceBeingRemovedText = "The device is already being removed.";
    static constexpr const char* kInputBacklogText =
        "The guest is not taking input as fast as it arrives.";
    static constexpr const char* kDeviceRemovalTimeoutText =
        "timed out waiting for the device to be removed";

    // The name under which the saved state's descriptor is handed to the emulator.
    static constexpr const char* kStateDescriptorName = "brennix-state";
    // The migration speed limit while saving: far above any disk, so that saving a stopped
    // guest is not throttled to QEMU's default of 128 MiB/s.
    static constexpr std::int64_t kSaveBandwidth = 17179869184;

private:
    struct Run;
    struct SaveJob;
    struct UsbRemoval;

    // Wraps a handler so that it runs only while this machine and `run` are current.
    template <class Handler>
    auto guarded(const std::shared_ptr<Run>& run, Handler handler);

    void launch(std::optional<std::filesystem::path> savedState, MachineStartHook hook,
                MachineCompletion completion);
    void prepareShares(Run& run, ChildSetup& setup);
    void monitorReady(const std::shared_ptr<Run>& run, const std::optional<std::string>& error);
    void runStartHook(const std::shared_ptr<Run>& run);
    void continueStart(const std::shared_ptr<Run>& run);
    void beginRestore(const std::shared_ptr<Run>& run);
    void restoreMigrationEnded(const std::shared_ptr<Run>& run);
    void endStartWithQuit(const std::shared_ptr<Run>& run, const std::string& text);
    void saveGuestStopped(const std::shared_ptr<Run>& run);
    void clipboardPortDeleted(const std::shared_ptr<Run>& run);
    void unplugClipboardChardev(const std::shared_ptr<Run>& run);
    void prepareSave(const std::shared_ptr<Run>& run);
    // One monitor command of a save, sent at `step`: its refusal fails the save, its answer
    // goes to `next` while the save is still at that step.
    template <class Step, class Next>
    void runSaveStep(const std::shared_ptr<Run>& run, Step step, const char* command,
                     const nlohmann::json& arguments, Next next);
    bool hasClipboardPort() const;
    // Adds the clipboard's character device and port where they are missing, then calls
    // `then` (also when they could not be added: that is logged).
    void plugClipboardBackIn(const std::shared_ptr<Run>& run,
                             std::function<void(const std::shared_ptr<Run>&)> then);
    void endFailedSave(const std::shared_ptr<Run>& run, bool wasRunning,
                       MachineCompletion completion, const std::string& text);
    void saveIntoFile(const std::shared_ptr<Run>& run);
    void saveMigrationEnded(const std::shared_ptr<Run>& run);
    void finishSave(const std::shared_ptr<Run>& run);
    void failSave(const std::shared_ptr<Run>& run, const std::string& text);
    void armKillTimer(const std::shared_ptr<Run>& run);
    void becomeRunning(const std::shared_ptr<Run>& run);
    void failStart(const std::shared_ptr<Run>& run, const std::string& text, bool monitorLost);
    void killProcess(Run& run);
    void handleEvent(const std::shared_ptr<Run>& run, const std::string& event,
                     const nlohmann::json& data);
    void finishPause(Run& run);
    void finishResume(Run& run);
    void processEnded(const std::shared_ptr<Run>& run, const ProcessExit& exit);
    std::string withoutProgramPrefix(const Run& run, const std::string& line) const;
    void teardown();
    // A monitor reply handler that posts its outcome to `completion`.
    MachineCommandCompletion outcomeOfReply(MachineCompletion completion);
    void setDisplaySocket(std::optional<std::filesystem::path> path);
    bool monitorUp() const;
    // The staging folder's entry `name`, or none after posting why it cannot be used.
    std::optional<std::filesystem::path> shareEntry(const std::string& name,
                                                    MachineCompletion& completion);
    // `run` is the current run and its monitor answers.
    bool isLiveRun(const std::shared_ptr<Run>& run) const;
    // Removes a stick's block node (when added) and descriptor set, then calls `then`.
    void undoUsbStorage(const std::shared_ptr<Run>& run, const std::string& id,
                        std::int64_t fdset, bool nodeAdded, std::function<void()> then);
    void failUsbRemovals(Run& run);
    // Sends the next step of the run's input when none is under way.
    void sendNextInput(const std::shared_ptr<Run>& run);
    // Sends the next step once `wait` has passed.
    void waitThenSendInput(const std::shared_ptr<Run>& run, std::chrono::milliseconds wait);
    void inputStepAnswered(const std::shared_ptr<Run>& run, const InputPacer::Step& step,
                           const MachineCommandReply& reply);
    void failInput(Run& run, const std::string& text);
    void usbStorageNodeAdded(const std::shared_ptr<Run>& run, std::string id,
                             std::int64_t fdset, UsbAttachCompletion completion);
    void usbDeviceDeleted(const std::shared_ptr<Run>& run, const std::string& id);
    void finishUsbRemoval(const std::shared_ptr<Run>& run, const std::string& id,
                          std::optional<std::string> error);

    std::function<HostCapabilities()> hostSource_;
    mutable std::once_flag hostAsked_;
    mutable HostCapabilities host_;
    std::string name_;
    std::shared_ptr<QemuMachineBackend> backend_;
    // Lives while the machine does; handlers hold it weakly.
    std::shared_ptr<int> alive_;
    std::shared_ptr<Run> run_;
    std::uint64_t runCount_ = 0;
    // The current run's framebuffer socket, read from any thread.
    mutable std::mutex displayMutex_;
    std::optional<std::filesystem::path> displaySocket_;
};

}  // namespace brennix
