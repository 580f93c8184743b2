#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Outcome.h"
#include "platform/virt/Machine.h"
#include "platform/virt/MachineQueue.h"
#include "support/ManualMainQueue.h"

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

// Sends one monitor command on the machine's queue, where its reply arrives, and waits for the
// reply; a failed reply "no reply in time" after `limit`.
inline MachineCommandReply commandOnQueue(
    const std::shared_ptr<Machine>& machine, const std::string& name,
    const nlohmann::json& arguments = nullptr,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<MachineCommandReply>>();
    auto future = promise->get_future();
    machine->queue().async([machine, name, arguments, promise] {
        machine->executeCommand(name, arguments, [promise](const MachineCommandReply& reply) {
            promise->set_value(reply);
        });
    });
    if (future.wait_for(limit) != std::future_status::ready) {
        return {false, nullptr, "no reply in time"};
    }
    return future.get();
}

// The bytes a capture hands its completion (none when it has no image).
using CapturedImage = std::optional<std::vector<std::uint8_t>>;

// Starts a capture whose completion runs on the main queue and drains that queue until the
// completion has run; none after `limit`.
inline CapturedImage captureOnMainQueue(
    ManualMainQueue& mainQueue,
    const std::function<void(std::function<void(CapturedImage)>)>& start,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Shared with the completion, which may still come after the limit.
    const auto received = std::make_shared<std::optional<CapturedImage>>();
    start([received](CapturedImage data) { *received = std::move(data); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    mainQueue.runPending();
    while (!received->has_value() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mainQueue.runPending();
    }
    return received->value_or(std::nullopt);
}

}  // namespace brennix::test
