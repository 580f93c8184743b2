#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/MachineLocks.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take the lock of `name` right now.
bool lockableElsewhere(std::string_view name) {
    return std::async(std::launch::async,
                      [name] {
                          std::unique_lock lock(MachineLocks::lockFor(name), std::try_to_lock);
                          return lock.owns_lock();
                      })
        .get();
}

TEST(MachineLocksTest, OneRecursiveLockPerExactName) {
    EXPECT_EQ(&MachineLocks::lockFor("locks-a"), &MachineLocks::lockFor(std::string("locks-a")));
    EXPECT_NE(&MachineLocks::lockFor("locks-a"), &MachineLocks::lockFor("Locks-a"));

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
    std::thread one(work, "locks-d", "locks-e");
    std::thread two(work, "locks-e", "locks-d");
    one.join();
    two.join();
    EXPECT_EQ(counter, 4000);
}

}  // namespace
}  // namespace brennix
