#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/Outcome.h"
#include "model/MachineState.h"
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

protected:
    void setState(MachineState state) { state_.store(state); }

    // Posts `completion` with `outcome` to the machine's queue (nothing for an empty one).
    void postCompletion(MachineCompletion completion, Outcome outcome) const;
    void postCommandCompletion(MachineCommandCompletion completion,
                               MachineCommandReply reply) const;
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
