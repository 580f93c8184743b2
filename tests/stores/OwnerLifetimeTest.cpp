#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "stores/OwnerLifetime.h"
#include "support/BlockingCall.h"
#include "support/BoundedWait.h"

namespace brennix {
namespace {

using test::arrives;

TEST(OwnerLifetimeTest, PostedWorkRunsOnlyWhileTheOwnerExists) {
    auto owner = std::make_optional<OwnerLifetime>();
    const auto handle = owner->handle();
    int runs = 0;
    EXPECT_TRUE(handle.run([&] { ++runs; }));
    owner.reset();
    EXPECT_FALSE(handle.run([&] { ++runs; }));
    EXPECT_EQ(runs, 1);
}

// The owner dropped on one thread while another runs work for it: the drop waits for the work,
// which therefore never uses a freed owner.
TEST(OwnerLifetimeTest, DroppingTheOwnerWaitsForWorkThatIsRunning) {
    auto owner = std::make_optional<OwnerLifetime>();
    const auto handle = owner->handle();
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> workDone = false;

    std::thread worker([&] {
        handle.run([&] {
            entered.set_value();
            EXPECT_TRUE(arrives(released, "the test letting the work end"));
            workDone = true;
        });
    });
    // Not an ASSERT: the threads are let go and joined either way.
    EXPECT_TRUE(arrives(entered.get_future(), "the work starting"));
    test::BlockingCall drop([&] { owner.reset(); });
    EXPECT_TRUE(drop.waitsFor("the work that is running"));
    release.set_value();
    drop.join();
    worker.join();
    EXPECT_TRUE(workDone);
    EXPECT_TRUE(drop.returned());
    EXPECT_FALSE(handle.run([] {}));
}

// Work that drops its own owner (a notice whose listener closes the window holding the store)
// does not deadlock.
TEST(OwnerLifetimeTest, WorkMayDropItsOwnOwner) {
    auto owner = std::make_optional<OwnerLifetime>();
    const auto handle = owner->handle();
    EXPECT_TRUE(handle.run([&] { owner.reset(); }));
    EXPECT_FALSE(handle.run([] {}));
}

}  // namespace
}  // namespace brennix
