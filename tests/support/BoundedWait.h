#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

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

}  // namespace brennix::test
