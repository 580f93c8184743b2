#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "server/http/WebSocketChannel.h"

namespace brennix {

// The flow control of a socket handler's sends. Above the high mark of queued bytes the channel
// counts as full, and stays so until its queue has drained to the low mark; one wait for the
// drain is registered however many messages find it full. What a handler does with a message
// that finds it full is its own rule: the screen drops pictures, the console drops output and
// says so, the input and log sockets close the connection. Any thread.
class SendQueueGate {
public:
    static constexpr std::size_t kHighWaterMark = 524'288;
    static constexpr std::size_t kLowWaterMark = 131'072;

    explicit SendQueueGate(WebSocketChannelRef channel, std::size_t highMark = kHighWaterMark,
                           std::size_t lowMark = kLowWaterMark);

    // Whether a message may be queued now. When it may not, and the gate just closed,
    // `reopened` runs once on the channel's executor as soon as the queue has drained.
    bool admits(std::function<void()> reopened = {});

private:
    const WebSocketChannelRef channel_;
    const std::size_t highMark_;
    const std::size_t lowMark_;
    // Shared with the wait for the drain, which may outlive the gate.
    const std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace brennix
