#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/MainQueue.h"

namespace brennix::test {

// A main queue that tests drain by hand, with a virtual clock for delayed work. Posting is
// thread-safe and never runs work; the thread that drains counts as the main thread.
class ManualMainQueue : public MainQueue {
public:
    ManualMainQueue();

    void post(std::function<void()> work) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool isMainThread() const override;

    // Runs the work that is due, in order, including work it posts, until none is due.
    void runPending();
    // Moves the clock forward and runs the delayed work in due order (ties in posting order),
    // with the work that it posts.
    void advance(std::chrono::milliseconds duration);
    std::size_t pendingCount() const;
    std::chrono::milliseconds now() const;
    // While held, work posted from any thread but the draining one (a worker's completion)
    // waits aside, not due, until releaseOtherThreads() makes it due now in posting order.
    void holdOtherThreads();
    void releaseOtherThreads();

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::uint64_t sequence;
        std::function<void()> work;
    };

    // Takes the earliest entry due at or before `limit`; false when none is.
    bool takeNext(std::chrono::milliseconds limit, Entry& next);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::chrono::milliseconds now_{0};
    std::uint64_t nextSequence_ = 0;
    std::thread::id mainThread_;
    bool holding_ = false;
    std::vector<std::function<void()>> held_;
};

}  // namespace brennix::test
