#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/virt/Machine.h"

namespace brennix::test {

// The operations of a Machine, as FakeMachine records them.
enum class FakeMachineOperation {
    start,
    resume,
    pause,
    stop,
    requestStop,
    command,
    saveState,
    restore,
    balloon,
    input,
    attachUsbStorage,
    attachUsbHost,
    detachUsbDevice,
    bindShare,
    unbindShare,
};

// How a scripted operation ends: at once with success or an error text, or held until the
// test releases it.
struct FakeMachineOutcome {
    enum class Kind { success, failure, held };

    Kind kind = Kind::success;
    std::string error;

    static FakeMachineOutcome success() { return {}; }
    static FakeMachineOutcome failure(std::string error) {
        return {Kind::failure, std::move(error)};
    }
    static FakeMachineOutcome held() { return {Kind::held, {}}; }

    bool operator==(const FakeMachineOutcome&) const = default;
};

// One recorded call; `command` and `arguments` only for raw commands, `path` for saveState
// and restore, `bytes` for balloon, `events` for input, `readOnly` for a stick, `bus` and
// `address` for a host device, `deviceId` for a USB detach, `shareName` (with `path` and
// `readOnly` for a bind) for the share operations.
struct FakeMachineCall {
    FakeMachineOperation operation = FakeMachineOperation::start;
    std::string command;
    nlohmann::json arguments;
    std::filesystem::path path;
    std::int64_t bytes = 0;
    std::vector<InputEvent> events;
    bool readOnly = false;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::string deviceId;
    std::string shareName;

    bool operator==(const FakeMachineCall&) const = default;
};

// An in-process machine for unit tests. It moves through the states of a real machine
// (starting → running, pausing → paused, resuming → running, stopping → stopped), answers the
// permissions from its state unless a test overrides them, ends each operation as scripted
// (success by default), records every call in order, and lets the test trigger the guest's own
// stop or a crash. Completions and delegate calls are posted to its queue, like a real one's.
//
// The test-side calls may be made from any thread.
class FakeMachine : public Machine {
public:
    FakeMachine(MachineSpec spec, std::shared_ptr<MachineQueue> queue);

    // Permission overrides; none returns to the answer of the state.
    void overrideCanStart(std::optional<bool> answer);
    void overrideCanResume(std::optional<bool> answer);
    void overrideCanPause(std::optional<bool> answer);
    void overrideCanStop(std::optional<bool> answer);
    void overrideCanRequestStop(std::optional<bool> answer);

    // How later calls of `operation` end (until scripted again). For `command`, the reply is
    // scripted per command name instead (`scriptCommand`).
    void script(FakeMachineOperation operation, FakeMachineOutcome outcome);
    // The reply to the raw command `command`; by default a success with an empty object.
    void scriptCommand(const std::string& command, MachineCommandReply reply);
    // A reply given once, to the next call of `command` after those queued before it; the
    // scripted reply answers once the queue is used up.
    void queueCommandReply(const std::string& command, MachineCommandReply reply);

    // Ends the oldest held call of `operation` with success (`error` none) or the error text;
    // false when none is held. A released start runs its hook before it completes.
    bool release(FakeMachineOperation operation, std::optional<std::string> error = std::nullopt);
    std::size_t heldCount(FakeMachineOperation operation) const;

    // The guest powered off: stopped, then `guestDidStop` is posted.
    void triggerGuestDidStop();
    // The machine ended on its own: error, then `didStopWithError(text)` is posted.
    void triggerDidStopWithError(std::string text);
    // What usbController() answers (xhci by default).
    void setUsbController(UsbControllerKind kind);
    // What shareTag() and sharesBindable() answer ("macOS" and true by default).
    void setShareTag(std::optional<std::string> tag);
    void setSharesBindable(bool bindable);
    // What displaySocketPath() answers (none by default).
    void setDisplaySocketPath(std::optional<std::filesystem::path> path);
    // Puts the machine in `state` at once, without any callback.
    void forceState(MachineState state) { setState(state); }

    std::vector<FakeMachineCall> calls() const;
    std::vector<FakeMachineOperation> operations() const;

    bool canStart() const override;
    bool canResume() const override;
    bool canPause() const override;
    bool canStop() const override;
    bool canRequestStop() const override;

    void start(MachineStartHook hook, MachineCompletion completion) override;
    void resume(MachineCompletion completion) override;
    void pause(MachineCompletion completion) override;
    void stop(MachineCompletion completion) override;
    void requestStop(MachineCompletion completion) override;
    void executeCommand(const std::string& command, const nlohmann::json& arguments,
                        MachineCommandCompletion completion) override;
    // A successful save writes "saved state" to `path` and stops the machine; a successful
    // restore removes `path`, runs the hook and runs the machine. Failures leave files alone.
    void saveState(const std::filesystem::path& path, MachineCompletion completion) override;
    void startFromSavedState(const std::filesystem::path& path, MachineStartHook hook,
                             MachineCompletion completion) override;
    void setBalloonTarget(std::int64_t bytes, MachineCompletion completion) override;
    void sendInput(std::vector<InputEvent> events, MachineCompletion completion) override;
    std::optional<std::filesystem::path> displaySocketPath() const override;
    // Successful attaches answer "usbdisk<k>" and "usbhost<k>", counting up from 0.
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

private:
    struct Pending {
        FakeMachineOperation operation;
        MachineState before;  // restored when the operation fails
        MachineStartHook hook;
        MachineCompletion completion;
        std::filesystem::path path;
    };

    // Records the call and begins the operation: `during` at once, then the scripted end.
    void begin(FakeMachineCall call, MachineState during, MachineStartHook hook,
               MachineCompletion completion);
    // On the queue: the state after the operation, the hook of a start, then the completion.
    void finish(Pending pending, std::optional<std::string> error);
    std::optional<bool> permission(FakeMachineOperation operation) const;

    // Jobs posted by this machine do nothing once it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    mutable std::mutex mutex_;
    std::map<FakeMachineOperation, bool> permissions_;
    std::map<FakeMachineOperation, FakeMachineOutcome> outcomes_;
    std::map<std::string, MachineCommandReply> commandReplies_;
    std::map<std::string, std::deque<MachineCommandReply>> queuedCommandReplies_;
    std::deque<Pending> held_;
    std::vector<FakeMachineCall> calls_;
    std::optional<std::filesystem::path> displaySocket_;
    UsbControllerKind usbController_ = UsbControllerKind::xhci;
    int nextUsbDisk_ = 0;
    int nextUsbHost_ = 0;
    std::optional<std::string> shareTag_ = "macOS";
    bool sharesBindable_ = true;
};

}  // namespace brennix::test
