#pragma once

#include <atomic>
#include <functional>

#include <memory>
#include <string>

#include "core/MachineHandle.h"
#include "library/BrennixManager.h"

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

// Makes `library` register a new handle in `state` as the run-time manager of `machine`, and
// answers it; none when the library did not register it.
inline std::shared_ptr<StateHandle> installStateHandle(BrennixManager& library,
                                                       const std::string& machine,
                                                       MachineState state) {
    auto handle = std::make_shared<StateHandle>(state);
    library.setMachineBuilder(
        [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                 OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
    if (library.makeVirtualMachineManager(machine, OperationSource::ui) != handle) return nullptr;
    return handle;
}

}  // namespace brennix::test
