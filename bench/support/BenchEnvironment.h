#pragma once

#include <memory>

#include "server/http/HTTPTestSupport.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"

namespace brennix::bench {

// An in-process server bench's process state: HOME and the XDG folders in a temporary folder,
// fresh shared instances and a manual main queue, all put back when it goes.
class BenchEnvironment {
public:
    BenchEnvironment();
    ~BenchEnvironment();
    BenchEnvironment(const BenchEnvironment&) = delete;
    BenchEnvironment& operator=(const BenchEnvironment&) = delete;

    test::ManualMainQueue& queue() { return queue_; }

private:
    test::TemporaryDirectory home_;
    test::ManualMainQueue queue_;
};

// A server context in which "vm" runs as `machine`, with web token "W".
std::shared_ptr<test::FakeServerContext> runningMachineContext(
    std::shared_ptr<test::FakeLiveMachine> machine);

}  // namespace brennix::bench
