#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/virt/MachineQueue.h"

namespace brennix::test {

// A machine queue without a thread: jobs and asynchronous handlers wait until the test drains
// the queue, and run on the draining thread, which then counts as the queue's own.
class ManualMachineQueue : public MachineQueue {
public:
    explicit ManualMachineQueue(std::string label = "ManualMachineQueue");

    // Runs the ready jobs in order, with the jobs they queue, until none is ready; answers how
    // many ran.
    std::size_t runPending();

    // Queues `job` and drains until it has run. Refused while draining (throws
    // std::logic_error), as on a real queue's own thread.
    void sync(const std::function<void()>& job) override;
};

class ManualMainQueue;

// Runs `mainQueue` and `machineQueue` in turn until neither has work that is due; a failure of
// the running test when they keep handing work to each other.
void drainQueues(ManualMainQueue& mainQueue, ManualMachineQueue& machineQueue);

}  // namespace brennix::test
