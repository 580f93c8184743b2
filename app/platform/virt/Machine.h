#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "model/MachineState.h"
#include "platform/virt/InputEvent.h"
#include "platform/virt/MachineSpec.h"

namespace brennix {

class Machine;
class MachineQueue;

// Receives what a machine did on its own. Both calls are posted to the machine's queue and
// run there; a delegate that is gone by then is not called.
class MachineDelegate {
public:
    virtual ~MachineDelegate() = default;

    // The guest powered itself off; the machine is stopped.
    virtual void guestDidStop() = 0;
    // The machine ended without being asked to (the emulator crashed or was killed); the
    // machine is in the error state and `text` says what happened.
    virtual void didStopWithError(const std::string& text) = 0;
};

// The answer of one machine operation: success, or failure with the error text.
using MachineCompletion = std::function<void(const Outcome& outcome)>;

// Runs on the machine's queue once the machine answers commands and before its processors
// run. It calls `done` exactly once, on the machine's queue; a failure there fails the start
// with that text.
using MachineStartHook = std::function<void(Machine& machine, MachineCompletion done)>;

// The answer of one raw monitor command: `value` is the command's "return" member on success,
// `error` the error's description otherwise.
struct MachineCommandReply {
    bool success = false;
    nlohmann::json value;
    std::string error;

    bool operator==(const MachineCommandReply&) const = default;
};

using MachineCommandCompletion = std::function<void(const MachineCommandReply& reply)>;

// The USB controller that devices can be plugged into while the machine runs.
enum class UsbControllerKind { none, xhci };

// The answer of plugging in a USB device: on success `deviceId` names the device for its
// detach; on failure it is empty.
using UsbAttachCompletion =
    std::function<void(const Outcome& outcome, const std::string& deviceId)>;

// One virtual machine built from a validated MachineSpec, driven from its own queue.
//
// `state()` may be read from any thread. Everything else is called on the machine's queue.
// Completions and delegate calls are always posted to that queue, never run inside the call
// that caused them. Each operation's completion runs exactly once.
class Machine {
public:
    Machine(MachineSpec spec, std::shared_ptr<MachineQueue> queue);
    virtual ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The current state; an atomic read, safe from any thread.
    MachineState state() const { return state_.load(); }

    const MachineSpec& spec() const { return spec_; }
    MachineQueue& queue() const { return *queue_; }
    const std::shared_ptr<MachineQueue>& sharedQueue() const { return queue_; }

    // Set on the machine's queue; held weakly.
    void setDelegate(std::weak_ptr<MachineDelegate> delegate);

    // Permissions, asked on the machine's queue. By default they follow the state: start when
    // stopped or in error, resume when paused, pause and request a stop when running, stop
    // whenever the machine is active and not already stopping.
    virtual bool canStart() const;
    virtual bool canResume() const;
    virtual bool canPause() const;
    virtual bool canStop() const;
    virtual bool canRequestStop() const;

    // Starts the machine: its processors run once `hook` (when given) has succeeded.
    virtual void start(MachineStartHook hook, MachineCompletion completion) = 0;
    virtual void resume(MachineCompletion completion) = 0;
    virtual void pause(MachineCompletion completion) = 0;
    // A hard stop: the machine ends at once, without asking the guest.
    virtual void stop(MachineCompletion completion) = 0;
    // Presses the power button; completes when the guest was told, not when it has stopped.
    virtual void requestStop(MachineCompletion completion) = 0;

    // Sends one monitor command, `arguments` an object or null for none.
    virtual void executeCommand(const std::string& command, const nlohmann::json& arguments,
                                MachineCommandCompletion completion) = 0;

    // Saves the whole machine (devices and memory) to `path` and ends the run: the machine is
    // saving, then stopped, and no delegate call follows. A running guest is stopped first.
    // The state is written to `path` + ".tmp" (a stale one is removed), synced, then renamed
    // over `path`, and the folder is synced. A failure removes the temporary file, lets a guest
    // that was running go on, and leaves `path` as it was.
    virtual void saveState(const std::filesystem::path& path, MachineCompletion completion) = 0;
    // Starts the machine from a state `saveState` wrote: the machine is restoring until the
    // state is loaded and `hook` has run; then `path` is removed and the processors continue.
    // A failure before that leaves `path` in place and the machine stopped.
    virtual void startFromSavedState(const std::filesystem::path& path, MachineStartHook hook,
                                     MachineCompletion completion) = 0;
    // Asks the guest's balloon driver to make the guest's memory `bytes` long.
    virtual void setBalloonTarget(std::int64_t bytes, MachineCompletion completion) = 0;
    // Delivers keyboard and pointer events to the guest in one batch.
    virtual void sendInput(std::vector<InputEvent> events, MachineCompletion completion) = 0;
    // The socket of the machine's framebuffer server while the machine runs with a display;
    // callable from any thread.
    virtual std::optional<std::filesystem::path> displaySocketPath() const = 0;

    // The controller that takes USB devices now: none unless the machine runs with one.
    virtual UsbControllerKind usbController() const = 0;
    // Plugs in the disk image open at `fd` as a USB stick (always raw, read-only when asked).
    // `fd` is duplicated during the call; the caller keeps and closes its own.
    virtual void attachUsbStorage(int fd, bool readOnly, UsbAttachCompletion completion) = 0;
    // Lends the host's USB device at `bus`/`address` to the guest.
    virtual void attachUsbHost(std::uint8_t bus, std::uint8_t address,
                               UsbAttachCompletion completion) = 0;
    // Unplugs a device an attach answered with; completes once the guest has let it go.
    virtual void detachUsbDevice(const std::string& deviceId, MachineCompletion completion) = 0;

    // The tag the guest mounts the machine's folder share by, while the machine runs with one.
    virtual std::optional<std::string> shareTag() const = 0;
    // Folders can join the share while the machine runs.
    virtual bool sharesBindable() const = 0;
    // Shows the host folder `hostPath` in the share under `name` (a path component), replacing
    // what was there under that name.
    virtual void bindShare(const std::string& name, const std::filesystem::path& hostPath,
                           bool readOnly, MachineCompletion completion) = 0;
    // Takes `name` out of the share.
    virtual void unbindShare(const std::string& name, MachineCompletion completion) = 0;

protected:
    void setState(MachineState state) { state_.store(state); }

    // Posts `completion` with `outcome` to the machine's queue (nothing for an empty one).
    void postCompletion(MachineCompletion completion, Outcome outcome) const;
    void postCommandCompletion(MachineCommandCompletion completion,
                               MachineCommandReply reply) const;
    void postUsbAttachCompletion(UsbAttachCompletion completion, Outcome outcome,
                                 std::string deviceId) const;
    // Posts the delegate calls to the machine's queue.
    void postGuestDidStop() const;
    void postDidStopWithError(std::string text) const;

private:
    MachineSpec spec_;
    std::shared_ptr<MachineQueue> queue_;
    std::atomic<MachineState> state_;
    std::weak_ptr<MachineDelegate> delegate_;
};

}  // namespace brennix
