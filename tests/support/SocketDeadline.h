#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/BoundedWait.h"
#include "support/ErrorCodePrinting.h"

namespace brennix::test {

// A limit on the blocking socket calls (reads, handshakes) a test makes in the scope of this
// object: when the scope has not ended within the limit (a peer that keeps the connection open
// and sends nothing), the socket is shut down, so that the call returns with an error or
// throws, and the test fails naming `what` it waited for.
//     const SocketDeadline deadline(ws->next_layer(), "the echo of the message");
//     ws->read(buffer);
class SocketDeadline {
public:
    SocketDeadline(int socket, std::string what, std::chrono::milliseconds limit = kEventLimit)
        : what_(std::move(what)), limit_(limit), watch_([this, socket] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit_, [this] { return ended_; })) {
                  expired_ = true;
                  ::shutdown(socket, SHUT_RDWR);
              }
          }) {}
    // Over the socket beneath any layers of `stream` (TLS, WebSocket).
    template <class Stream>
        requires requires(Stream& stream) { boost::beast::get_lowest_layer(stream).native_handle(); }
    SocketDeadline(Stream& stream, std::string what, std::chrono::milliseconds limit = kEventLimit)
        : SocketDeadline(boost::beast::get_lowest_layer(stream).native_handle(), std::move(what),
                         limit) {}
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;
    ~SocketDeadline() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        watch_.join();
        if (expired_) ADD_FAILURE() << detail::missed(what_, limit_).message();
    }

private:
    std::string what_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool expired_ = false;
    std::thread watch_;
};

// One message read from the WebSocket `ws` into `buffer` within `limit`: the read's error, none
// when a message came (a limit that runs out is a failure of the test, besides the error).
template <class WebSocket, class Buffer>
boost::system::error_code readMessage(WebSocket& ws, Buffer& buffer,
                                      std::chrono::milliseconds limit = kEventLimit) {
    const SocketDeadline deadline(ws, "a message from the server", limit);
    boost::system::error_code error;
    ws.read(buffer, error);
    return error;
}

}  // namespace brennix::test
