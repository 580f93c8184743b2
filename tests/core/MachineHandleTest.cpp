/*
 * Exercises how a machine handle stores and runs its dismiss action, at once or one second later.
 * The fixture installs a hand-driven queue as the main queue, so delayed work moves only when a
 * test advances the clock and no test sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/MachineHandle.h"
#include "support/ManualMainQueue.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

// Adds a fixed state and nothing else, so the dismiss calls below run the inherited code.
class StubHandle : public MachineHandle {
public:
    MachineState state() const override { return MachineState::stopped; }
};

class MachineHandleTest : public ::testing::Test {
protected:
    void SetUp() override { MainQueue::install(&queue); }
    // Uninstalls before the fixture's queue member is destroyed, so no pointer to a dead queue
    // stays behind.
    void TearDown() override { MainQueue::install(nullptr); }

    test::ManualMainQueue queue;
};

TEST_F(MachineHandleTest, DismissRunsTheStoredActionAndNothingWithoutOne) {
    StubHandle handle;
    handle.dismiss();  // no action stored: nothing happens

    int calls = 0;
    handle.setDismiss([&] { ++calls; });
    handle.dismiss();
    handle.dismiss();
    EXPECT_EQ(calls, 2);

    handle.setDismiss(nullptr);
    handle.dismiss();
    EXPECT_EQ(calls, 2);
}

TEST_F(MachineHandleTest, DelayedDismissRunsOneSecondLaterOnTheMainQueue) {
    const auto handle = std::make_shared<StubHandle>();
    int calls = 0;
    handle->setDismiss([&] {
        EXPECT_TRUE(queue.isMainThread());
        ++calls;
    });
    handle->dismissWindowAfterDelay();
    queue.runPending();
    // 999 ms leaves the action waiting; the next 1 ms completes the second and runs it.
    queue.advance(999ms);
    EXPECT_EQ(calls, 0);
    queue.advance(1ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(MachineHandleTest, DelayedDismissUsesTheActionStoredWhenItRuns) {
    const auto handle = std::make_shared<StubHandle>();
    std::string ran;
    handle->setDismiss([&] { ran = "first"; });
    handle->dismissWindowAfterDelay();
    handle->setDismiss([&] { ran = "second"; });
    queue.advance(1s);
    EXPECT_EQ(ran, "second");
}

TEST_F(MachineHandleTest, DelayedDismissDoesNotKeepTheHandleAlive) {
    auto handle = std::make_shared<StubHandle>();
    int calls = 0;
    handle->setDismiss([&] { ++calls; });
    handle->dismissWindowAfterDelay();
    const std::weak_ptr<StubHandle> watcher = handle;
    handle.reset();
    // Expiry here proves that the waiting work holds no owning pointer. It still comes due at 1 s,
    // finds no handle and leaves the queue.
    EXPECT_TRUE(watcher.expired());
    queue.advance(1s);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
}  // namespace brennix
