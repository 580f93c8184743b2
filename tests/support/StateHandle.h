#pragma once

#include <atomic>

#include "core/MachineHandle.h"

namespace brennix::test {

// A run-time handle whose state the test sets.
class StateHandle : public MachineHandle {
public:
    explicit StateHandle(MachineState initial = MachineState::stopped) : state_(initial) {}
    MachineState state() const override { return state_.load(); }
    void setState(MachineState state) { state_.store(state); }

private:
    std::atomic<MachineState> state_;
};

}  // namespace brennix::test
