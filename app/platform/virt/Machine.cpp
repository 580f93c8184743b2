/*
 * Implements the default permissions and the posting of answers. The permissions compare the
 * atomic state with the states that allow an operation and change nothing. Answers and delegate
 * calls become jobs on the machine's queue, each owning its callback and values, so they run
 * behind the jobs queued before them and need nothing from the machine object itself.
 */
#include "platform/virt/Machine.h"

#include "platform/virt/MachineQueue.h"

namespace brennix {

Machine::Machine(MachineSpec spec, std::shared_ptr<MachineQueue> queue)
    : spec_(std::move(spec)), queue_(std::move(queue)), state_(MachineState::stopped) {}

Machine::~Machine() = default;

void Machine::setDelegate(std::weak_ptr<MachineDelegate> delegate) {
    delegate_ = std::move(delegate);
}

bool Machine::canStart() const {
    // Read once, so that both comparisons judge the same value even if the state changes in
    // between.
    const auto current = state();
    return current == MachineState::stopped || current == MachineState::error;
}

bool Machine::canResume() const { return state() == MachineState::paused; }

bool Machine::canPause() const { return state() == MachineState::running; }

bool Machine::canStop() const {
    const auto current = state();
    return current != MachineState::stopped && current != MachineState::error &&
           current != MachineState::stopping;
}

bool Machine::canRequestStop() const { return state() == MachineState::running; }

void Machine::postUsbAttachCompletion(UsbAttachCompletion completion, Outcome outcome,
                                      std::string deviceId) const {
    // An empty std::function would throw std::bad_function_call when the queue ran it.
    if (!completion) {
        return;
    }
    queue_->async([completion = std::move(completion), outcome = std::move(outcome),
                   deviceId = std::move(deviceId)] { completion(outcome, deviceId); });
}

void Machine::postCompletion(MachineCompletion completion, Outcome outcome) const {
    if (!completion) {
        return;
    }
    queue_->async([completion = std::move(completion), outcome = std::move(outcome)] {
        completion(outcome);
    });
}

void Machine::postCommandCompletion(MachineCommandCompletion completion,
                                    MachineCommandReply reply) const {
    if (!completion) {
        return;
    }
    queue_->async(
        [completion = std::move(completion), reply = std::move(reply)] { completion(reply); });
}

void Machine::postGuestDidStop() const {
    // The job holds a weak copy of the delegate and not `this`, so it may outlive the machine;
    // `target` keeps the delegate alive during the call.
    queue_->async([delegate = delegate_] {
        if (auto target = delegate.lock()) {
            target->guestDidStop();
        }
    });
}

void Machine::postDidStopWithError(std::string text) const {
    queue_->async([delegate = delegate_, text = std::move(text)] {
        if (auto target = delegate.lock()) {
            target->didStopWithError(text);
        }
    });
}

}  // namespace brennix
