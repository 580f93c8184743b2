#pragma once

#include <atomic>
#include <functional>

#include "core/MachineHandle.h"

namespace brennix::test {

// A run-time handle whose state the test sets.
class StateHandle : public MachineHandle {
public:
    explicit StateHandle(MachineState initial = MachineState::stopped) : state_(initial) {}
    MachineState state() const override {
        if (onStateAsked) onStateAsked();
        return state_.load();
    }
    void setState(MachineState state) { state_.store(state); }

    // Runs each time the state is asked: a test's way into an operation after its first checks.
    std::function<void()> onStateAsked;

private:
    std::atomic<MachineState> state_;
};

}  // namespace brennix::test
