#include "core/MainQueue.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

#include "support/ManualMainQueue.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueueTest, ImmediateWorkRunsInPostingOrderIncludingWorkItPosts) {
    test::ManualMainQueue queue;
    std::vector<std::string> order;
    std::thread poster([&] {
        queue.post([&] {
            order.push_back("a");
            queue.post([&] { order.push_back("c"); });
        });
        queue.post([&] { order.push_back("b"); });
    });
    poster.join();
    EXPECT_TRUE(order.empty()) << "work never runs inside post";
    EXPECT_EQ(queue.pendingCount(), 2u);
    queue.runPending();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(queue.isMainThread());
}

TEST(ManualMainQueueTest, DelayedWorkRunsInDueOrderWhenTheClockAdvances) {
    test::ManualMainQueue queue;
    std::vector<std::string> order;
    queue.postAfter(2s, [&] { order.push_back("2s"); });
    queue.postAfter(1s, [&] {
        order.push_back("1s");
        queue.post([&] { order.push_back("posted at 1s"); });
    });
    queue.postAfter(1s, [&] { order.push_back("1s second"); });
    queue.runPending();
    EXPECT_TRUE(order.empty());
    queue.advance(1500ms);
    EXPECT_EQ(order, (std::vector<std::string>{"1s", "1s second", "posted at 1s"}));
    queue.advance(500ms);
    EXPECT_EQ(order.back(), "2s");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// Before any queue: a use is a fault of the program. Once the application's queue is gone (its
// main loop has ended), work that a worker still posts, a copy's completion, is dropped: the
// worker carries on, and only the thread that took the queue away is the main thread.
TEST(MainQueueTest, InstallSharedAndTheQueueLeftWhenItIsGone) {
    // A fresh process: the child runs this test again from its start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MainQueue::shared();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "MainQueue used before one was installed")
        << "in a process that never installed one";

    test::ManualMainQueue queue;
    MainQueue::install(&queue);
    EXPECT_TRUE(MainQueue::isInstalled());
    EXPECT_EQ(&MainQueue::shared(), &queue);
    MainQueue::install(nullptr);
    EXPECT_FALSE(MainQueue::isInstalled());

    bool ran = false;
    bool workerIsMain = true;
    std::thread worker([&] {
        MainQueue::shared().post([&] { ran = true; });
        MainQueue::shared().postAfter(1ms, [&] { ran = true; });
        workerIsMain = MainQueue::shared().isMainThread();
    });
    worker.join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_TRUE(MainQueue::shared().isMainThread());
    EXPECT_NE(&MainQueue::shared(), &queue);
    queue.runPending();
    queue.advance(1s);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
}  // namespace brennix
