#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace brennix {

// WebSocket close code of a client that breaks the server's rules.
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
// WebSocket close code of an internal failure (something the server needed did not work).
inline constexpr std::uint16_t kCloseInternalError = 1011;

// An accepted WebSocket connection as a socket handler sees it. The handler owns it from the
// moment it receives it. Every operation runs on the connection's event loop (the executor
// below); the calls may be made from any thread and are queued there in call order, also when
// one is made on the loop and the next on another thread while the loop's handler still runs.
class WebSocketChannel {
public:
    // The longest close reason a close frame can carry.
    static constexpr std::size_t kMaxCloseReasonBytes = 123;

    struct Message {
        std::string data;
        bool binary = false;
    };

    // Called once per message; an error (the peer closed, a protocol error, a message over
    // the size limit, idle time-out, a frame not finished within the frame time-out) ends
    // reading and the connection. Text that is not UTF-8 arrives repaired: every ill-formed
    // sequence replaced by U+FFFD.
    using ReadHandler = std::function<void(std::error_code error, Message message)>;
    using WriteHandler = std::function<void(std::error_code error)>;

    virtual ~WebSocketChannel() = default;

    // Reads the next message; call again from the handler to go on reading.
    virtual void read(ReadHandler handler) = 0;
    // Queues one message; messages go out in call order, each as one frame. While the queue
    // holds more than the server's limit (ServerLimits::webSocketMaxQueuedBytes) the message is
    // refused, the queue is dropped and the connection closes with 1008.
    virtual void write(std::string data, bool binary, WriteHandler handler = {}) = 0;
    // Sends a close frame with the code (and reason) after the messages already queued, then
    // closes the socket; when the client has not taken them within the frame time-out
    // (ServerLimits::webSocketFrameTimeout) the socket closes at once. A reason longer than
    // kMaxCloseReasonBytes is cut at a UTF-8 character boundary. Messages queued after the
    // close are dropped.
    virtual void close(std::uint16_t code, std::string reason = {}) = 0;
    // Queues one ping frame, in order with the messages, under the same limit.
    virtual void ping(std::string payload = {}) = 0;

    // What the queue holds, not yet written: the bytes of its messages and pings, and a fixed
    // cost for each; any thread.
    virtual std::size_t queuedBytes() const = 0;
    // Calls `callback` once on the executor as soon as the queue holds at most `bytes` bytes
    // (at once when it already does). Dropped when the connection ends first.
    virtual void whenQueuedBelow(std::size_t bytes, std::function<void()> callback) = 0;

    virtual std::string clientAddress() const = 0;
    virtual boost::asio::any_io_executor executor() const = 0;
};

using WebSocketChannelRef = std::shared_ptr<WebSocketChannel>;

// `reason` cut to at most kMaxCloseReasonBytes bytes without splitting a UTF-8 character.
std::string truncatedCloseReason(std::string reason);

}  // namespace brennix
