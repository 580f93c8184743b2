#pragma once

#include <memory>

#include "platform/display/FrameSource.h"
#include "server/http/HTTPTestSupport.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"

namespace brennix::bench {

// A screen bench's process state: HOME and the XDG folders in a temporary folder, fresh shared
// instances and a manual main queue, all put back when it goes.
class ScreenBenchEnvironment {
public:
    ScreenBenchEnvironment();
    ~ScreenBenchEnvironment();
    ScreenBenchEnvironment(const ScreenBenchEnvironment&) = delete;
    ScreenBenchEnvironment& operator=(const ScreenBenchEnvironment&) = delete;

    test::ManualMainQueue& queue() { return queue_; }

private:
    test::TemporaryDirectory home_;
    test::ManualMainQueue queue_;
};

// A server context in which "vm" runs as `machine`, with web token "W".
std::shared_ptr<test::FakeServerContext> runningMachineContext(
    std::shared_ptr<test::FakeLiveMachine> machine);

// One frame of synthetic 1920 × 1080 screen content; `index` moves its animated parts.
Framebuffer screenFrame(int index);

// The end-to-end latency of a frame through the screen socket, H.264 and JPEG at 0.8: prints
// median, 95th percentile and the split. Answers the process's exit status.
int runScreenLatency();

// The bytes per second of JPEG pictures of an idle and a scrolling text console through the
// screen socket, at quality 1.0 and 0.7 (ScreenJpegBytes.cpp).
int runScreenJpegBytes();

}  // namespace brennix::bench
