#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/ServerContext.h"
#include "server/http/WebSocketChannel.h"
#include "server/sockets/SendQueueGate.h"

namespace brennix {

// The input socket of one machine: keyboard and mouse events from a browser, one per message
// (JSON text or the binary record), handed unchanged to the machine's input hook on the main
// thread. A JSON ping is answered with a JSON pong and never passed on. Messages are batched
// until the main thread takes them; runs of pointer motion shrink to their last position.
// The socket pings its client every `pingInterval` and never answers bad input. A client whose
// unread pongs fill more than kMaxQueuedPongBytes of its send queue is closed with 1008.
class WebSocketInputHandler : public std::enable_shared_from_this<WebSocketInputHandler> {
public:
    static constexpr std::size_t kMaxQueuedPongBytes = 65'536;

    WebSocketInputHandler(MachineRun run, WebSocketChannelRef channel,
                          std::shared_ptr<ServerContext> context,
                          std::chrono::milliseconds pingInterval);

    // Starts the ping timer and the reading; any thread.
    void start();
    // Runs once on the executor when the connection has ended, after the pings stopped and
    // the pending events were dropped. Set it before `start`.
    void setEndedCallback(std::function<void()> callback) { endedCallback_ = std::move(callback); }

    // A pointer motion: a binary record of type 1 or 2, or a JSON text naming "mousemove" or
    // "mousedragged" in double quotes.
    static bool isMotionEvent(std::string_view payload);
    // Each run of consecutive motion events shrinks to its last member; everything else keeps
    // its place and order.
    static std::vector<std::string> coalesceMouseMoves(std::vector<std::string> payloads);
    // The JSON pong for a JSON ping message; none for anything else.
    static std::optional<std::string> pongFor(std::string_view payload);

private:
    void readNext();
    void received(WebSocketChannel::Message message);
    void schedulePing();
    void stopPingAndClear();
    // Main thread: injects everything pending.
    void injectPending();

    // Input reaches this run only, never a later one under the same name.
    const MachineRun run_;
    const WebSocketChannelRef channel_;
    const std::shared_ptr<ServerContext> context_;
    const std::chrono::milliseconds pingInterval_;
    boost::asio::steady_timer pingTimer_;
    SendQueueGate pongGate_;
    // Executor only.
    bool ended_ = false;
    std::function<void()> endedCallback_;

    std::mutex mutex_;
    std::vector<std::string> pendingEvents_;
    bool flushScheduled_ = false;
};

}  // namespace brennix
