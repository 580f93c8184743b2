/*
 * Runs jobs one at a time on a single thread. Callers append to a deque under `mutex_` and wake
 * the worker, which takes the front job, unlocks while it runs, and signals `idle_` once the deque
 * is empty.
 */
#include "core/SerialQueue.h"

#include <cstdio>
#include <exception>

namespace brennix {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void SerialQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& job) {
    if (isCurrent()) {
        runJob(job);
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        runJob(job);
        // Set and signalled under the lock: the waiter cannot return, and so destroy `doneSignal`,
        // before this lock is released.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::drain() {
    // On the worker the running job itself keeps `busy_` true, so waiting here would never end.
    if (isCurrent()) return;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Stopping ends the loop only when the deque is empty, so jobs queued before destruction
        // still run.
        if (jobs_.empty()) {
            if (stopping_) return;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        runJob(job);
        lock.lock();
        busy_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

void SerialQueue::runJob(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: a queued job failed: %s\n",
                     label_.empty() ? "SerialQueue" : label_.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "%s: a queued job failed\n",
                     label_.empty() ? "SerialQueue" : label_.c_str());
    }
}

}  // namespace brennix
