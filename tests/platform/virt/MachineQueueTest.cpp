#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/virt/MachineQueue.h"
#include "support/BlockingCall.h"
#include "support/BoundedWait.h"
#include "support/ManualMachineQueue.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

TEST(MachineQueueTest, RunsJobsInOrderOnItsOwnThread) {
    MachineQueue queue("test");
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) {
        // i is captured by value, as the loop has moved on by the time the job runs.
        queue.async([&, i] {
            order.push_back(i);
            worker = std::this_thread::get_id();
        });
    }
    bool current = false;
    // Jobs run in order, so the return of this call means that all 100 earlier jobs are done. That
    // is what makes it fine to read order and worker below without a lock.
    queue.sync([&] { current = queue.isCurrent(); });
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_NE(worker, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

// A job that waited for another job on the same queue would wait forever, as the thread it needs
// is its own. The call throws std::logic_error instead, and the inner job is not run.
TEST(MachineQueueTest, SyncIsRefusedOnItsOwnThread) {
    MachineQueue queue;
    std::string refusal;
    bool ran = false;
    queue.sync([&] {
        try {
            queue.sync([&] { ran = true; });
        } catch (const std::logic_error& error) {
            refusal = error.what();
        }
    });
    EXPECT_FALSE(ran);
    EXPECT_NE(refusal.find("own thread"), std::string::npos) << refusal;
}

TEST(MachineQueueTest, AFailingJobDoesNotStopTheQueue) {
    MachineQueue queue;
    queue.async([] { throw std::runtime_error("boom"); });
    // An int is thrown to cover exceptions not derived from std::exception. The exception stays in
    // the queue: were it passed on to the caller, this test would end here.
    queue.sync([] { throw 42; });
    bool ran = false;
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(MachineQueueTest, ServesAsynchronousObjectsOnItsThread) {
    MachineQueue queue;
    // Declared after the queue and so destroyed before it, which the timer needs because it works
    // on the queue's executor.
    boost::asio::steady_timer timer(queue.executor());
    std::promise<bool> fired;
    timer.expires_after(5ms);
    timer.async_wait([&](const boost::system::error_code& error) {
        fired.set_value(!error && queue.isCurrent());
    });
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

// The first job runs and is held until the destruction waits for it, so that the second is still
// queued once the destruction has begun.
TEST(MachineQueueTest, DestructionRunsTheJobsQueuedBefore) {
    std::vector<int> ran;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // Held in an optional so that the destructor can be run at a chosen moment, from another
    // thread.
    auto queue = std::make_optional<MachineQueue>();
    std::promise<void> entered;
    queue->async([&ran, &entered, released] {
        entered.set_value();
        EXPECT_TRUE(test::arrives(released, "the destruction waiting"));
        ran.push_back(1);
    });
    queue->async([&] { ran.push_back(2); });
    // Destruction may start only once the first job is running and holds the second one back.
    EXPECT_TRUE(test::arrives(entered.get_future(), "the first job starting"));
    test::BlockingCall destruction([&] { queue.reset(); });
    EXPECT_TRUE(destruction.waitsFor("the running job"));
    // Released only after the destruction was seen waiting; earlier, both jobs could have ended
    // before it began.
    release.set_value();
    destruction.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A thread cannot join itself, so the destructor has to cope with running on the queue's own
// thread.
TEST(MachineQueueTest, MayBeDestroyedByItsOwnLastJob) {
    auto queue = std::make_shared<MachineQueue>("self");
    std::promise<void> released;
    // The lambda moves the shared pointer away, so the call goes through a plain pointer taken
    // beforehand.
    auto* raw = queue.get();
    raw->async([owner = std::move(queue), &released]() mutable {
        owner.reset();  // the last owner lets go on the queue's thread
        released.set_value();
    });
    auto done = released.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A job added while draining belongs to the same drain: it goes behind the second job, and
// runPending counts three.
TEST(ManualMachineQueueTest, JobsWaitForTheTestToDrain) {
    test::ManualMachineQueue queue;
    std::vector<int> order;
    queue.async([&] {
        order.push_back(1);
        EXPECT_TRUE(queue.isCurrent());
        queue.async([&] { order.push_back(3); });
    });
    queue.async([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.runPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.runPending(), 0u);
}

TEST(ManualMachineQueueTest, SyncDrainsUntilTheJobRanAndIsRefusedWhileDraining) {
    test::ManualMachineQueue queue;
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    bool refused = false;
    // runPending is already on the stack here, so a nested sync is refused just as on the real
    // queue.
    queue.async([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    queue.runPending();
    EXPECT_TRUE(refused);

    // A throwing job still ends the wait.
    queue.sync([] { throw std::runtime_error("boom"); });
}

TEST(ManualMachineQueueTest, TimersFireWhenDrainedAfterTheirTime) {
    test::ManualMachineQueue queue;
    boost::asio::steady_timer timer(queue.executor());
    bool fired = false;
    timer.expires_after(1ms);
    timer.async_wait([&](const boost::system::error_code&) { fired = true; });
    // The timer uses the real clock. Sleeping 5 ms makes its 1 ms pass before the single drain,
    // which does not wait for timers by itself.
    std::this_thread::sleep_for(5ms);
    queue.runPending();
    EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace brennix
