/*
 * Plays a virtual machine without running one. Most operations go through `begin`, which records
 * the call, sets the state shown meanwhile and picks the scripted outcome; `finish` then runs on
 * the machine's queue, sets the final state and posts the completion. An operation scripted as
 * held stops in between until `release` sends it on. Commands take a shorter way and get their
 * reply from `executeCommand` directly. `mutex_` guards the scripts, the recorded calls and the
 * settings.
 */
#include "support/FakeMachine.h"

#include <algorithm>
#include <fstream>

#include "platform/virt/MachineQueue.h"

namespace brennix::test {

namespace {

// Fills in what the operations have in common; the callers add the fields that belong to their own
// operation.
FakeMachineCall callOf(FakeMachineOperation operation, std::filesystem::path path = {}) {
    FakeMachineCall call;
    call.operation = operation;
    call.path = std::move(path);
    return call;
}

}  // namespace

FakeMachine::FakeMachine(MachineSpec spec, std::shared_ptr<MachineQueue> queue)
    : Machine(std::move(spec), std::move(queue)) {}

// A value replaces the base class's answer until `nullopt` removes it again. It changes just what
// `canStart()` says: `start()` does not consult it, so a test can still start a machine that
// answers false. The four overrides below work the same way.
void FakeMachine::overrideCanStart(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    if (answer) {
        permissions_[FakeMachineOperation::start] = *answer;
    } else {
        permissions_.erase(FakeMachineOperation::start);
    }
}

void FakeMachine::overrideCanResume(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    if (answer) {
        permissions_[FakeMachineOperation::resume] = *answer;
    } else {
        permissions_.erase(FakeMachineOperation::resume);
    }
}

void FakeMachine::overrideCanPause(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    if (answer) {
        permissions_[FakeMachineOperation::pause] = *answer;
    } else {
        permissions_.erase(FakeMachineOperation::pause);
    }
}

void FakeMachine::overrideCanStop(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    if (answer) {
        permissions_[FakeMachineOperation::stop] = *answer;
    } else {
        permissions_.erase(FakeMachineOperation::stop);
    }
}

void FakeMachine::overrideCanRequestStop(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    if (answer) {
        permissions_[FakeMachineOperation::requestStop] = *answer;
    } else {
        permissions_.erase(FakeMachineOperation::requestStop);
    }
}

// `nullopt` means that no override is set, which differs from an override of false.
std::optional<bool> FakeMachine::permission(FakeMachineOperation operation) const {
    std::lock_guard lock(mutex_);
    const auto found = permissions_.find(operation);
    if (found == permissions_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool FakeMachine::canStart() const {
    // The argument of `value_or` is evaluated in either case, so the base class is asked even when
    // an override decides.
    return permission(FakeMachineOperation::start).value_or(Machine::canStart());
}

bool FakeMachine::canResume() const {
    return permission(FakeMachineOperation::resume).value_or(Machine::canResume());
}

bool FakeMachine::canPause() const {
    return permission(FakeMachineOperation::pause).value_or(Machine::canPause());
}

bool FakeMachine::canStop() const {
    return permission(FakeMachineOperation::stop).value_or(Machine::canStop());
}

bool FakeMachine::canRequestStop() const {
    return permission(FakeMachineOperation::requestStop).value_or(Machine::canRequestStop());
}

// The outcome applies to later calls of this operation until it is replaced. One already begun
// keeps the outcome that `begin` copied for it.
void FakeMachine::script(FakeMachineOperation operation, FakeMachineOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_[operation] = std::move(outcome);
}

// A lasting reply, used whenever no queued reply is left for the command.
void FakeMachine::scriptCommand(const std::string& command, MachineCommandReply reply) {
    std::lock_guard lock(mutex_);
    commandReplies_[command] = std::move(reply);
}

// A reply for one call. With A and B queued and C scripted, four calls answer A, B, C, C.
void FakeMachine::queueCommandReply(const std::string& command, MachineCommandReply reply) {
    std::lock_guard lock(mutex_);
    queuedCommandReplies_[command].push_back(std::move(reply));
}

// Ends the held operation of this kind that was begun first, as a failure when `error` is given.
// False means that none was held, for instance because the operation has not been called yet.
bool FakeMachine::release(FakeMachineOperation operation, std::optional<std::string> error) {
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(held_.begin(), held_.end(), [&](const Pending& entry) {
            return entry.operation == operation;
        });
        if (found == held_.end()) {
            return false;
        }
        // Moved out before the erase, which destroys the entry. The lock ends with this block, so
        // nothing is posted while it is held.
        pending = std::move(*found);
        held_.erase(found);
    }
    // The task may run after the machine is gone, so it holds a weak pointer to `alive_` and does
    // nothing once that has expired. It is `mutable` because it moves its captures on to `finish`.
    queue().async([this, alive = std::weak_ptr<int>(alive_), pending = std::move(pending),
                   error = std::move(error)]() mutable {
        if (alive.lock()) {
            finish(std::move(pending), std::move(error));
        }
    });
    return true;
}

std::size_t FakeMachine::heldCount(FakeMachineOperation operation) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(),
                      [&](const Pending& entry) { return entry.operation == operation; }));
}

void FakeMachine::triggerGuestDidStop() {
    // The state changes before the notice is posted, so that whoever handles the notice finds the
    // machine stopped.
    setState(MachineState::stopped);
    postGuestDidStop();
}

void FakeMachine::triggerDidStopWithError(std::string text) {
    setState(MachineState::error);
    postDidStopWithError(std::move(text));
}

// Answers a copy, so the test can go through it while further calls are recorded.
std::vector<FakeMachineCall> FakeMachine::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeMachineOperation> FakeMachine::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<FakeMachineOperation> operations;
    for (const auto& call : calls_) {
        operations.push_back(call.operation);
    }
    return operations;
}

void FakeMachine::start(MachineStartHook hook, MachineCompletion completion) {
    // The hook does not run here; `finish` calls it once the operation has succeeded.
    begin(callOf(FakeMachineOperation::start), MachineState::starting, std::move(hook),
          std::move(completion));
}

void FakeMachine::resume(MachineCompletion completion) {
    begin(callOf(FakeMachineOperation::resume), MachineState::resuming, {}, std::move(completion));
}

void FakeMachine::pause(MachineCompletion completion) {
    begin(callOf(FakeMachineOperation::pause), MachineState::pausing, {}, std::move(completion));
}

void FakeMachine::stop(MachineCompletion completion) {
    begin(callOf(FakeMachineOperation::stop), MachineState::stopping, {}, std::move(completion));
}

void FakeMachine::requestStop(MachineCompletion completion) {
    // Passes the current state as the one to show, because a request alone stops nothing. A test
    // plays the guest that obeys with `triggerGuestDidStop()`.
    begin(callOf(FakeMachineOperation::requestStop), state(), {}, std::move(completion));
}

void FakeMachine::executeCommand(const std::string& command, const nlohmann::json& arguments,
                                 MachineCommandCompletion completion) {
    // The reply when nothing was queued or scripted for the command: an empty JSON object.
    MachineCommandReply reply{true, nlohmann::json::object(), {}};
    {
        std::lock_guard lock(mutex_);
        auto call = callOf(FakeMachineOperation::command);
        call.command = command;
        call.arguments = arguments;
        calls_.push_back(std::move(call));
        // Queued replies go first. An emptied queue stays in the map, so finding the entry is not
        // enough and `empty()` is checked too.
        if (auto queued = queuedCommandReplies_.find(command);
            queued != queuedCommandReplies_.end() && !queued->second.empty()) {
            reply = std::move(queued->second.front());
            queued->second.pop_front();
        } else if (const auto found = commandReplies_.find(command);
                   found != commandReplies_.end()) {
            reply = found->second;
        }
    }
    // Posted after the lock is released. Outcomes set with `script` are not looked up here, so a
    // command cannot be held or failed that way.
    postCommandCompletion(std::move(completion), std::move(reply));
}

void FakeMachine::saveState(const std::filesystem::path& path, MachineCompletion completion) {
    begin(callOf(FakeMachineOperation::saveState, path), MachineState::saving, {},
          std::move(completion));
}

void FakeMachine::startFromSavedState(const std::filesystem::path& path, MachineStartHook hook,
                                      MachineCompletion completion) {
    // Counts as a start in `finish`: it runs the hook, and a failure leaves the machine stopped.
    begin(callOf(FakeMachineOperation::restore, path), MachineState::restoring, std::move(hook),
          std::move(completion));
}

void FakeMachine::setBalloonTarget(std::int64_t bytes, MachineCompletion completion) {
    auto call = callOf(FakeMachineOperation::balloon);
    // The size is recorded for the test to check and changes nothing else.
    call.bytes = bytes;
    begin(std::move(call), state(), {}, std::move(completion));
}

void FakeMachine::sendInput(std::vector<InputEvent> events, MachineCompletion completion) {
    auto call = callOf(FakeMachineOperation::input);
    call.events = std::move(events);
    begin(std::move(call), state(), {}, std::move(completion));
}

void FakeMachine::setDisplaySocketPath(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    displaySocket_ = std::move(path);
}

std::optional<std::filesystem::path> FakeMachine::displaySocketPath() const {
    std::lock_guard lock(mutex_);
    return displaySocket_;
}

void FakeMachine::setUsbController(UsbControllerKind kind) {
    std::lock_guard lock(mutex_);
    usbController_ = kind;
}

UsbControllerKind FakeMachine::usbController() const {
    std::lock_guard lock(mutex_);
    return usbController_;
}

namespace {

// Turns a completion that also takes a device id into a plain one for `begin`. The id is passed on
// success; a failure gets an empty string. An empty completion is allowed and skipped.
MachineCompletion withDeviceId(UsbAttachCompletion completion, std::string id) {
    return [completion = std::move(completion), id = std::move(id)](const Outcome& outcome) {
        if (completion) completion(outcome, outcome.success ? id : std::string());
    };
}

}  // namespace

// The first argument is ignored. The number in the id is used up even when the attach fails, and
// detaching does not give it back.
void FakeMachine::attachUsbStorage(int, bool readOnly, UsbAttachCompletion completion) {
    auto call = callOf(FakeMachineOperation::attachUsbStorage);
    call.readOnly = readOnly;
    std::string id;
    {
        // A block of its own, so that the lock is gone before `begin`, which takes the same mutex.
        std::lock_guard lock(mutex_);
        id = "usbdisk" + std::to_string(nextUsbDisk_++);
    }
    begin(std::move(call), state(), {}, withDeviceId(std::move(completion), std::move(id)));
}

void FakeMachine::attachUsbHost(std::uint8_t bus, std::uint8_t address,
                                UsbAttachCompletion completion) {
    auto call = callOf(FakeMachineOperation::attachUsbHost);
    call.bus = bus;
    call.address = address;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = "usbhost" + std::to_string(nextUsbHost_++);
    }
    begin(std::move(call), state(), {}, withDeviceId(std::move(completion), std::move(id)));
}

void FakeMachine::detachUsbDevice(const std::string& deviceId, MachineCompletion completion) {
    auto call = callOf(FakeMachineOperation::detachUsbDevice);
    // Recorded as given, without a check that such a device was attached.
    call.deviceId = deviceId;
    begin(std::move(call), state(), {}, std::move(completion));
}

void FakeMachine::setShareTag(std::optional<std::string> tag) {
    std::lock_guard lock(mutex_);
    shareTag_ = std::move(tag);
}

void FakeMachine::setSharesBindable(bool bindable) {
    std::lock_guard lock(mutex_);
    sharesBindable_ = bindable;
}

std::optional<std::string> FakeMachine::shareTag() const {
    std::lock_guard lock(mutex_);
    return shareTag_;
}

bool FakeMachine::sharesBindable() const {
    std::lock_guard lock(mutex_);
    return sharesBindable_;
}

void FakeMachine::bindShare(const std::string& name, const std::filesystem::path& hostPath,
                            bool readOnly, MachineCompletion completion) {
    // Neither the tag nor `sharesBindable()` is consulted: a bind succeeds or fails as scripted.
    auto call = callOf(FakeMachineOperation::bindShare, hostPath);
    call.shareName = name;
    call.readOnly = readOnly;
    begin(std::move(call), state(), {}, std::move(completion));
}

void FakeMachine::unbindShare(const std::string& name, MachineCompletion completion) {
    auto call = callOf(FakeMachineOperation::unbindShare);
    call.shareName = name;
    begin(std::move(call), state(), {}, std::move(completion));
}

void FakeMachine::begin(FakeMachineCall call, MachineState during, MachineStartHook hook,
                        MachineCompletion completion) {
    const auto operation = call.operation;
    // Built before the state changes and before `call` is moved away: it keeps the state that a
    // failure returns to, and its own copy of the path.
    Pending pending{operation, state(), std::move(hook), std::move(completion), call.path};
    FakeMachineOutcome outcome;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        // An operation without a script keeps the default outcome.
        if (const auto found = outcomes_.find(operation); found != outcomes_.end()) {
            outcome = found->second;
        }
        // The record, the new state and the held entry are made under one lock, so a test that
        // sees `heldCount()` rise also finds the state changed.
        setState(during);
        if (outcome.kind == FakeMachineOutcome::Kind::held) {
            held_.push_back(std::move(pending));
            // Nothing is posted for a held operation; it waits in `held_` until `release`.
            return;
        }
    }
    std::optional<std::string> error;
    if (outcome.kind == FakeMachineOutcome::Kind::failure) {
        error = outcome.error;
    }
    // The end goes through the queue, as it does from `release`, so both ways reach `finish` in
    // the same place.
    queue().async([this, alive = std::weak_ptr<int>(alive_), pending = std::move(pending),
                   error = std::move(error)]() mutable {
        if (alive.lock()) {
            finish(std::move(pending), std::move(error));
        }
    });
}

// Runs on the queue and settles the state before it posts the completion. A start or restore that
// succeeds takes a further step through its hook.
void FakeMachine::finish(Pending pending, std::optional<std::string> error) {
    const bool isStart = pending.operation == FakeMachineOperation::start ||
                         pending.operation == FakeMachineOperation::restore;
    if (error) {
        // A failed start leaves no machine behind; other failures keep the state they found.
        setState(isStart ? MachineState::stopped : pending.before);
        // For example, a failed pause of a running machine goes from pausing back to running,
        // while a failed start goes from starting to stopped.
        postCompletion(std::move(pending.completion), Outcome::failure(std::move(*error)));
        return;
    }
    switch (pending.operation) {
        case FakeMachineOperation::start:
            // The running state is not set yet, since the hook may still refuse the start.
            break;
        case FakeMachineOperation::resume:
            setState(MachineState::running);
            break;
        case FakeMachineOperation::pause:
            setState(MachineState::paused);
            break;
        case FakeMachineOperation::stop:
            setState(MachineState::stopped);
            break;
        case FakeMachineOperation::saveState: {
            // The stream is a temporary, so the file is closed before the state changes to
            // stopped.
            std::ofstream(pending.path, std::ios::binary | std::ios::trunc) << "saved state";
            setState(MachineState::stopped);
            break;
        }
        case FakeMachineOperation::restore: {
            std::error_code ignored;
            // A successful restore uses the file up, even if the hook fails afterwards. The error
            // code keeps a missing file from throwing.
            std::filesystem::remove(pending.path, ignored);
            break;
        }
        case FakeMachineOperation::requestStop:
        case FakeMachineOperation::command:
        case FakeMachineOperation::balloon:
        case FakeMachineOperation::input:
        case FakeMachineOperation::attachUsbStorage:
        case FakeMachineOperation::attachUsbHost:
        case FakeMachineOperation::detachUsbDevice:
        case FakeMachineOperation::bindShare:
        case FakeMachineOperation::unbindShare:
            break;
    }
    if (!isStart) {
        postCompletion(std::move(pending.completion), Outcome::ok());
        return;
    }
    // Shared, because the continuation below may be copied by the hook and the copies must refer
    // to one completion.
    auto completion = std::make_shared<MachineCompletion>(std::move(pending.completion));
    auto running = [this, alive = std::weak_ptr<int>(alive_), completion](const Outcome& outcome) {
        // A hook may keep the continuation and call it later, when the machine may be gone.
        if (!alive.lock()) {
            return;
        }
        setState(outcome.success ? MachineState::running : MachineState::stopped);
        // Moves the completion out, so the hook must call its continuation just once.
        postCompletion(std::move(*completion), outcome);
    };
    if (pending.hook) {
        // Until the hook calls `running`, the machine stays in its starting or restoring state. A
        // failure passed to it stops the machine and reaches the caller's completion.
        pending.hook(*this, running);
    } else {
        running(Outcome::ok());
    }
}

}  // namespace brennix::test
