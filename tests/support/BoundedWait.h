#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brennix::test {

// How long a test waits for something that follows at once from what it did (posted work runs,
// a worker reaches its point, a child process ends): far more than a loaded machine needs, far
// less than ctest's hang guard.
inline constexpr std::chrono::seconds kEventLimit{30};

namespace detail {
inline ::testing::AssertionResult missed(std::string_view what, std::chrono::milliseconds limit) {
    return ::testing::AssertionFailure()
           << "waited " << limit.count() << " ms for " << what << ", in vain";
}
}  // namespace detail

// Whether `future` (a std::future or std::shared_future) became ready within `limit`; running
// out is a failure that names `what` was awaited:
//     ASSERT_TRUE(arrives(entered, "the worker entering its work"));
template <class Future>
[[nodiscard]] ::testing::AssertionResult arrives(const Future& future, std::string_view what,
                                                 std::chrono::milliseconds limit = kEventLimit) {
    if (future.wait_for(limit) == std::future_status::ready) return ::testing::AssertionSuccess();
    return detail::missed(what, limit);
}

// Whether `done` came to hold within `limit`, asked every millisecond; running out is a failure
// that names `what` was awaited.
[[nodiscard]] inline ::testing::AssertionResult holdsWithin(
    const std::function<bool()>& done, std::string_view what,
    std::chrono::milliseconds limit = kEventLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return detail::missed(what, limit);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

// Ends the test run at once with `missed` reported: for a wait that cannot be given up, since
// what the test waits for (a thread in a deadlock, work that never returns) still uses the
// test's objects, so that the test can neither go on nor clean up.
[[noreturn]] inline void abandonRun(const ::testing::AssertionResult& missed) {
    const std::string message =
        std::string(missed.message()) + "; the run ends here, since what was awaited still runs";
    ADD_FAILURE() << message;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// A thread whose end the test awaits within a limit. A thread that has not ended by then (a
// deadlock in the code under test) ends the run with a failure that names `what` it does.
class BoundedThread {
public:
    template <class Work>
    BoundedThread(std::string what, Work work)
        : what_(std::move(what)), ended_(ending_.get_future()), thread_([this, work = std::move(work)]() mutable {
              work();
              ending_.set_value();
          }) {}
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;
    ~BoundedThread() { join(); }

    void join(std::chrono::milliseconds limit = kEventLimit) {
        if (!thread_.joinable()) return;
        if (const auto ended = arrives(ended_, what_ + " ending", limit); !ended) abandonRun(ended);
        thread_.join();
    }

private:
    std::string what_;
    std::promise<void> ending_;
    std::future<void> ended_;
    std::thread thread_;
};

}  // namespace brennix::test
