/*
 * Turns a channel's count of queued bytes into an open or closed state that the channel's drain
 * callback opens again.
 */
#include "server/sockets/SendQueueGate.h"

namespace brennix {

SendQueueGate::SendQueueGate(WebSocketChannelRef channel, std::size_t highMark, std::size_t lowMark)
    : channel_(std::move(channel)), highMark_(highMark), lowMark_(lowMark) {}

bool SendQueueGate::admits(std::function<void()> reopened) {
    if (!open_->load()) return false;
    if (channel_->queuedBytes() <= highMark_) return true;
    // When several threads find the queue full together, only one registers the wait.
    if (!open_->exchange(false)) return false;
    channel_->whenQueuedBelow(lowMark_, [open = open_, reopened = std::move(reopened)] {
        open->store(true);
        if (reopened) reopened();
    });
    return false;
}

}  // namespace brennix
