/*
 * Drives the queue's io_context from the calling thread, either until nothing is ready or until
 * one given job has run.
 */
#include "support/ManualMachineQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/ManualMainQueue.h"

namespace brennix::test {

ManualMachineQueue::ManualMachineQueue(std::string label)
    : MachineQueue(std::move(label), WithoutThread{}) {}

std::size_t ManualMachineQueue::runPending() {
    // A context that ran out of work counts as stopped, and poll() would run nothing without a
    // restart.
    context().restart();
    return context().poll();
}

void ManualMachineQueue::sync(const std::function<void()>& job) {
    if (isCurrent()) {
        throw std::logic_error(label() + ": sync called while the queue is being drained");
    }
    bool done = false;
    async([&] {
        // Marks the job done even when it throws (the queue reports the exception).
        struct MarkDone {
            bool& done;
            ~MarkDone() { done = true; }
        } mark{done};
        job();
    });
    while (!done) {
        context().restart();
        // Blocks until a handler is ready; jobs queued earlier run first.
        context().run_one();
    }
}

void drainQueues(ManualMainQueue& mainQueue, ManualMachineQueue& machineQueue) {
    for (int round = 0; round < 100; ++round) {
        mainQueue.runPending();
        if (machineQueue.runPending() == 0) {
            // Main queue work may have queued another machine job, so both are checked again.
            mainQueue.runPending();
            if (machineQueue.runPending() == 0) return;
        }
    }
    ADD_FAILURE() << "the queues did not settle";
}

}  // namespace brennix::test
