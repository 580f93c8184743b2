#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/BoundedWait.h"

namespace brennix::test {

// Whether the thread `id` of this process sleeps in the kernel, as one waiting for a lock, a
// join or a condition does; a thread that runs or is ready to run is not asleep.
inline bool isAsleep(pid_t id) {
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses and may hold any character.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A call made on a thread of its own (a destruction, an owner's drop) that should wait for
// something the test holds. From its start on, the call must take no lock but the one it waits
// for: it then either returns or falls asleep waiting, and waitsFor() tells which without a
// fixed pause.
class BlockingCall {
public:
    explicit BlockingCall(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              started_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
              call();
              returned_ = true;
          }) {}
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    ~BlockingCall() { join(); }

    // Success once the call sleeps, waiting; a failure naming `what` when it returned instead
    // or neither came to pass within the limit.
    [[nodiscard]] ::testing::AssertionResult waitsFor(std::string_view what) {
        auto started = started_.get_future();
        if (const auto arrived = arrives(started, "the call starting"); !arrived) return arrived;
        const pid_t thread = started.get();
        if (const auto ended = holdsWithin([&] { return returned_ || isAsleep(thread); },
                                           "the call returning or waiting");
            !ended) {
            return ended;
        }
        if (returned_) {
            return ::testing::AssertionFailure()
                   << "the call returned without waiting for " << what;
        }
        return ::testing::AssertionSuccess();
    }

    bool returned() const { return returned_; }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::promise<pid_t> started_;
    std::atomic<bool> returned_ = false;
    std::thread thread_;
};

}  // namespace brennix::test
