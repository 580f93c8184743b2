/*
 * Checks that queued jobs run one after another on a single worker thread, that sync waits for its
 * job, and that neither a throwing job nor destruction loses the jobs still queued. Jobs write to
 * locals of the test by reference, so the tests drain, sync or destroy the queue before they read
 * the results.
 */
#include "core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/BlockingCall.h"
#include "support/BoundedWait.h"

namespace brennix {
namespace {

TEST(SerialQueueTest, RunsJobsInOrderOnOneThreadAndDrains) {
    SerialQueue queue("test");
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            // Only the first job writes the id; the later ones run after it on the same thread, so
            // they can read it without a lock.
            if (i == 0) worker = std::this_thread::get_id();
            EXPECT_EQ(std::this_thread::get_id(), worker);
            order.push_back(i);
        });
    }
    queue.drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueueTest, SyncWaitsAndRunsInlineOnTheWorker) {
    SerialQueue queue;
    int value = 0;
    queue.sync([&] {
        value = 1;
        // A nested sync on the worker itself must not deadlock.
        queue.sync([&] { value = 2; });
        EXPECT_TRUE(queue.isCurrent());
    });
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, AFailingJobDoesNotStopTheQueue) {
    SerialQueue queue("failing");
    std::atomic<int> ran{0};
    queue.async([] { throw std::runtime_error("boom"); });
    queue.async([&] { ++ran; });
    // An int is no std::exception, so catching that type alone would not be enough; nothing comes
    // out of sync either.
    queue.sync([] { throw 42; });
    queue.drain();
    EXPECT_EQ(ran.load(), 1);
}

// The first job runs and is held until the destruction waits for it, so that the others are
// still queued once the destruction has begun.
TEST(SerialQueueTest, DestructionFinishesQueuedJobs) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto queue = std::make_optional<SerialQueue>();
    std::promise<void> entered;
    queue->async([&ran, &entered, released] {
        entered.set_value();
        EXPECT_TRUE(test::arrives(released, "the destruction waiting"));
        ++ran;
    });
    // Together with the held job these 49 make the 50 expected at the end.
    for (int i = 1; i < 50; ++i) queue->async([&] { ++ran; });
    EXPECT_TRUE(test::arrives(entered.get_future(), "the first job starting"));
    // The reset cannot return before release is set further down, so waiting for it directly on
    // this thread would hang the test.
    test::BlockingCall destruction([&] { queue.reset(); });
    EXPECT_TRUE(destruction.waitsFor("the running job"));
    release.set_value();
    destruction.join();
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace brennix
