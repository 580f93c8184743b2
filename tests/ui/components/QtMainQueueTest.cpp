#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stores/StoreWorkers.h"
#include "support/BoundedWait.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/QtMainQueue.h"

namespace brennix::test {
namespace {

class QtMainQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    // Runs the event loop until `done` holds, at most five seconds.
    [[nodiscard]] static bool runUntil(const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }
};

TEST_F(QtMainQueueTest, WorkFromManyThreadsRunsOnTheMainThreadInEachThreadsOrder) {
    QtMainQueue queue;
    constexpr int kThreads = 4;
    constexpr int kPosts = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offMainThread{0};
    std::vector<std::thread> posters;
    for (int thread = 0; thread < kThreads; ++thread) {
        posters.emplace_back([&, thread] {
            for (int index = 0; index < kPosts; ++index) {
                queue.post([&, thread, index] {
                    if (!queue.isMainThread()) ++offMainThread;
                    seen[thread].push_back(index);
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(runUntil([&] {
        for (const auto& list : seen) {
            if (list.size() < kPosts) return false;
        }
        return true;
    }));
    EXPECT_EQ(offMainThread.load(), 0);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kPosts));
        for (int index = 0; index < kPosts; ++index) EXPECT_EQ(list[index], index);
    }
}

// Work that waits in a nested event loop (as a modal dialog does) must not hold back the work
// posted after it: that work runs inside the nested loop, once and in order.
TEST_F(QtMainQueueTest, WorkPostedAfterANestedEventLoopRunsInsideIt) {
    QtMainQueue queue;
    std::vector<std::string> order;
    queue.post([&] {
        order.push_back("outer begins");
        QEventLoop nested;
        queue.post([&] {
            order.push_back("posted inside");
            nested.quit();
        });
        QTimer::singleShot(5000, &nested, &QEventLoop::quit);
        nested.exec();
        order.push_back("outer ends");
    });
    queue.post([&] { order.push_back("posted before"); });
    ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "posted before", "posted inside",
                                               "outer ends"}));
}

// The application's end: the main loop is over, and a worker that waits for its work on the
// main thread (runOnMainThread) would wait for ever. Closing the queue drops what waits unrun,
// which ends the worker's wait with an error, and drops what is posted after.
TEST_F(QtMainQueueTest, ClosingDropsTheWaitingWorkAndEndsAWorkersWait) {
    QtMainQueue queue;
    MainQueue::install(&queue);
    std::atomic<bool> ran{false};
    std::promise<std::string> answered;
    std::thread worker([&] {
        try {
            runOnMainThread([&] { ran = true; });
            answered.set_value("ran");
        } catch (const std::future_error&) {
            answered.set_value("dropped");
        }
    });
    queue.post([&] { ran = true; });
    MainQueue::install(nullptr);
    queue.close();
    queue.post([&] { ran = true; });
    auto answer = answered.get_future();
    const bool ended = arrives(answer, "the worker's wait ending");
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(answer.get(), "dropped");
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace brennix::test
