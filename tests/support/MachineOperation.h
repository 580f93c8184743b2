#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "common/Outcome.h"
#include "platform/virt/Machine.h"
#include "platform/virt/MachineQueue.h"

namespace brennix::test {

// Runs one operation on the machine's queue and waits for its completion; a failure "no
// completion in time" after `limit`. `machine` lives until the wait ends.
template <class SomeMachine>
Outcome performOnQueue(MachineQueue& queue, SomeMachine& machine,
                       const std::function<void(SomeMachine&, MachineCompletion)>& operation,
                       std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    queue.async([&machine, operation, promise] {
        operation(machine, [promise](const Outcome& outcome) { promise->set_value(outcome); });
    });
    if (future.wait_for(limit) != std::future_status::ready) {
        return Outcome::failure("no completion in time");
    }
    return future.get();
}

}  // namespace brennix::test
