#include "core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace brennix {
namespace {

TEST(SerialQueueTest, RunsJobsInOrderOnOneThreadAndDrains) {
    SerialQueue queue("test");
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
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
    queue.sync([] { throw 42; });
    queue.drain();
    EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueueTest, DestructionFinishesQueuedJobs) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue;
        for (int i = 0; i < 50; ++i) {
            queue.async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace brennix
