#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "stores/OwnerLifetime.h"
#include "support/BoundedWait.h"

namespace brennix {
namespace {

using test::arrives;
using test::holdsWithin;

// Whether the thread `id` of this process sleeps in the kernel, as one waiting for a lock does.
bool isAsleep(pid_t id) {
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses and may hold any character.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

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
    std::atomic<bool> dropped = false;

    std::thread worker([&] {
        handle.run([&] {
            entered.set_value();
            EXPECT_TRUE(arrives(released, "the test letting the work end"));
            workDone = true;
        });
    });
    // Not an ASSERT: the threads are let go and joined either way.
    EXPECT_TRUE(arrives(entered.get_future(), "the work starting"));
    std::promise<pid_t> dropping;
    std::thread dropper([&] {
        dropping.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        owner.reset();
        dropped = true;
    });
    // From its signal on, the dropper takes no lock but the owner's: it either ends the drop or
    // falls asleep waiting for the work. Whichever comes first is awaited, then told apart.
    auto droppingThread = dropping.get_future();
    const auto started = arrives(droppingThread, "the dropper starting");
    EXPECT_TRUE(started);
    const pid_t thread = started ? droppingThread.get() : 0;
    EXPECT_TRUE(holdsWithin([&] { return dropped || isAsleep(thread); },
                            "the drop ending or waiting for the work"));
    EXPECT_FALSE(dropped) << "the owner went while its work was running";
    release.set_value();
    dropper.join();
    worker.join();
    EXPECT_TRUE(workDone);
    EXPECT_TRUE(dropped);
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
