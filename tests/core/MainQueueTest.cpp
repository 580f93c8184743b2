#include "core/MainQueue.h"

#include <gtest/gtest.h>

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

TEST(MainQueueTest, InstallAndShared) {
    test::ManualMainQueue queue;
    MainQueue::install(&queue);
    EXPECT_TRUE(MainQueue::isInstalled());
    EXPECT_EQ(&MainQueue::shared(), &queue);
    MainQueue::install(nullptr);
    EXPECT_FALSE(MainQueue::isInstalled());
    EXPECT_DEATH(MainQueue::shared(), "MainQueue used before one was installed");
}

}  // namespace
}  // namespace brennix
