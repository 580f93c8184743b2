#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/MachineLocks.h"
#include "support/BlockingCall.h"
#include "support/BoundedWait.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using test::arrives;

// Whether another thread can take the lock of `name` right now.
bool lockableElsewhere(std::string_view name) {
    return std::async(std::launch::async,
                      [name] {
                          const auto mutex = MachineLocks::lockFor(name);
                          std::unique_lock lock(*mutex, std::try_to_lock);
                          return lock.owns_lock();
                      })
        .get();
}

TEST(MachineLocksTest, OneRecursiveLockPerExactName) {
    EXPECT_EQ(MachineLocks::lockFor("locks-a"), MachineLocks::lockFor(std::string("locks-a")));
    EXPECT_NE(MachineLocks::lockFor("locks-a"), MachineLocks::lockFor("Locks-a"));

    MachineLockGuard outer(MachineLocks::lockFor("locks-a"));
    MachineLockGuard inner(MachineLocks::lockFor("locks-a"));  // recursive on one thread
    EXPECT_FALSE(lockableElsewhere("locks-a"));
    EXPECT_TRUE(lockableElsewhere("Locks-a"));
}

TEST(MachineLocksTest, PairGuardHoldsBothAndTheSameNameOnce) {
    {
        MachineLocks::PairGuard guard("locks-b", "locks-c");
        EXPECT_FALSE(lockableElsewhere("locks-b"));
        EXPECT_FALSE(lockableElsewhere("locks-c"));
    }
    EXPECT_TRUE(lockableElsewhere("locks-b"));
    EXPECT_TRUE(lockableElsewhere("locks-c"));
    {
        MachineLocks::PairGuard guard("locks-b", "locks-b");
        EXPECT_FALSE(lockableElsewhere("locks-b"));
    }
    EXPECT_TRUE(lockableElsewhere("locks-b"));
}

TEST(MachineLocksTest, PairGuardsInOppositeOrdersDoNotDeadlock) {
    // A pair guard that waits for one of its locks holds neither: the other order's guard,
    // holding that one, can then take both.
    auto held = std::make_unique<MachineLockGuard>(MachineLocks::lockFor("locks-d"));
    test::BlockingCall pair([] { MachineLocks::PairGuard guard("locks-e", "locks-d"); });
    const auto waiting = pair.waitsFor("the lock of locks-d");
    const bool otherFree = lockableElsewhere("locks-e");
    held.reset();
    pair.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(otherFree) << "a pair guard waiting for locks-d holds locks-e: guards taking them "
                              "in the opposite order deadlock";

    // Both orders at once, many times over.
    std::atomic<int> inside = 0;
    int counter = 0;  // guarded by both locks
    auto work = [&](std::string_view first, std::string_view second) {
        for (int i = 0; i < 2000; ++i) {
            MachineLocks::PairGuard guard(first, second);
            EXPECT_EQ(inside.fetch_add(1), 0);
            ++counter;
            inside.fetch_sub(1);
        }
    };
    test::BoundedThread one("pair guards of locks-d then locks-e", [&] { work("locks-d", "locks-e"); });
    test::BoundedThread two("pair guards of locks-e then locks-d", [&] { work("locks-e", "locks-d"); });
    one.join();
    two.join();
    EXPECT_EQ(counter, 4000);
}

// A thread that never ends (as one in a deadlock) ends the run within the limit, saying what
// it was doing, instead of hanging it.
TEST(BoundedThreadDeathTest, AThreadThatNeverEndsEndsTheRunWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> never;
            test::BoundedThread stuck("a thread waiting for ever",
                                      [ended = never.get_future()] { ended.wait(); });
            stuck.join(std::chrono::milliseconds(100));
        },
        ::testing::ExitedWithCode(1), "waited 100 ms for a thread waiting for ever ending, in vain");
}

TEST(MachineLocksTest, NamesThatCameAndWentLeaveNoLockBehind) {
    const std::size_t before = MachineLocks::fileLockCount();
    // Clones made and deleted, renames to names used once: each name locked for a step.
    for (int i = 0; i < 500; ++i) {
        const std::string name = "gone-" + std::to_string(i);
        const MachineLockGuard guard(MachineLocks::lockFor(name));
        MachineLocks::PairGuard pair(name, name + "-r");
    }
    EXPECT_EQ(MachineLocks::fileLockCount(), before);

    // A held lock stays the one every caller gets, and goes with its last holder.
    {
        const MachineLockGuard guard(MachineLocks::lockFor("held-a"));
        EXPECT_EQ(MachineLocks::fileLockCount(), before + 1);
        EXPECT_FALSE(lockableElsewhere("held-a"));
    }
    EXPECT_EQ(MachineLocks::fileLockCount(), before);
}

TEST(MachineLocksTest, ALockMadeAgainAfterItsLastHolderWentStillExcludes) {
    // Each round may find the name's lock gone and make it again, racing the deleter.
    std::atomic<int> inside = 0;
    int counter = 0;  // guarded by the lock of "churn"
    auto work = [&] {
        for (int i = 0; i < 5000; ++i) {
            const MachineLockGuard guard(MachineLocks::lockFor("churn"));
            EXPECT_EQ(inside.fetch_add(1), 0);
            ++counter;
            inside.fetch_sub(1);
        }
    };
    test::BoundedThread one("the first thread's guards of churn", work);
    test::BoundedThread two("the second thread's guards of churn", work);
    test::BoundedThread three("the third thread's guards of churn", work);
    one.join();
    two.join();
    three.join();
    EXPECT_EQ(counter, 15000);
}

// The refusal another thread (one that works under no lease) gets for `name`, or "free".
std::string refusalElsewhere(std::string_view name) {
    return std::async(std::launch::async,
                      [name] {
                          const MachineLease lease = MachineLocks::acquire(name, "probing");
                          return lease ? std::string("free") : lease.refusal();
                      })
        .get();
}

TEST(MachineLocksTest, ABusyMachineRefusesAtOnceUntilTheLastCopyOfTheLeaseGoes) {
    auto lease =
        std::make_optional(MachineLocks::acquire("busy-a", MachineLocks::kRestoringSnapshot));
    ASSERT_TRUE(*lease);
    EXPECT_EQ(MachineLocks::busyOperation("busy-a"), "restoring snapshot");
    EXPECT_EQ(MachineLocks::busyOperation("busy-b"), std::nullopt);
    // The acquiring thread works under no scope of it: it is refused as well.
    const MachineLease second = MachineLocks::acquire("busy-a", MachineLocks::kStarting);
    EXPECT_FALSE(second);
    EXPECT_EQ(second.refusal(), "VM 'busy-a' is busy: restoring snapshot");
    EXPECT_EQ(refusalElsewhere("busy-a"), "VM 'busy-a' is busy: restoring snapshot");
    EXPECT_EQ(refusalElsewhere("Busy-a"), "free");

    // The background part keeps a copy until it ends, on a thread of its own.
    std::promise<void> release;
    std::thread background(
        [copy = *lease, released = release.get_future()]() mutable {
            EXPECT_TRUE(arrives(released, "the test letting the background part end"));
        });
    lease.reset();
    EXPECT_EQ(refusalElsewhere("busy-a"), "VM 'busy-a' is busy: restoring snapshot");
    release.set_value();
    background.join();
    EXPECT_EQ(refusalElsewhere("busy-a"), "free");
    EXPECT_EQ(MachineLocks::busyOperation("busy-a"), std::nullopt);
}

TEST(MachineLocksTest, StepsUnderTheLeaseShareItOnTheirThreadOnly) {
    const MachineOperation restore("busy-c", MachineLocks::kRestoringSnapshot);
    ASSERT_TRUE(restore);
    {
        // A nested step of the same operation (the safety snapshot of a restore) shares it.
        const MachineOperation take("busy-c", MachineLocks::kTakingSnapshot);
        EXPECT_TRUE(take);
        EXPECT_EQ(MachineLocks::busyOperation("busy-c"), "restoring snapshot");
    }
    EXPECT_EQ(refusalElsewhere("busy-c"), "VM 'busy-c' is busy: restoring snapshot");
    // A worker shares it inside a scope of the lease, and only there.
    const auto onWorker = [lease = restore.lease()](bool entered) {
        std::optional<MachineLocks::Scope> scope;
        if (entered) scope.emplace(lease);
        return MachineLocks::acquire("busy-c", MachineLocks::kTakingSnapshot).held();
    };
    EXPECT_TRUE(std::async(std::launch::async, onWorker, true).get());
    EXPECT_FALSE(std::async(std::launch::async, onWorker, false).get());
    EXPECT_EQ(MachineLocks::busyOperation("busy-c"), "restoring snapshot");
}

TEST(MachineLocksTest, SeveralMachinesAreMarkedAllOrNone) {
    const MachineLease taken = MachineLocks::acquire("busy-e", MachineLocks::kTakingSnapshot);
    const MachineLease rename =
        MachineLocks::acquire({"busy-d", "busy-e"}, MachineLocks::kRenaming);
    EXPECT_FALSE(rename);
    EXPECT_EQ(rename.refusal(), "VM 'busy-e' is busy: taking snapshot");
    EXPECT_EQ(MachineLocks::busyOperation("busy-d"), std::nullopt);

    const MachineOperation clone({"busy-d", "busy-f", "busy-d"}, MachineLocks::kCloning);
    ASSERT_TRUE(clone);
    EXPECT_EQ(refusalElsewhere("busy-d"), "VM 'busy-d' is busy: cloning");
    EXPECT_EQ(refusalElsewhere("busy-f"), "VM 'busy-f' is busy: cloning");
}

}  // namespace
}  // namespace brennix
