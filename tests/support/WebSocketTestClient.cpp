#include "support/WebSocketTestClient.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "support/BoundedWait.h"
#include "support/SocketDeadline.h"

namespace brennix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocketTestClient::State {
    using PlainStream = websocket::stream<tcp::socket>;
    using TLSStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

    asio::io_context io;
    // The client's thread runs until the client goes away, so that a call made after the
    // connection ended still runs (and finds the stream closed).
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
    // The test servers present self-signed certificates: nothing is verified.
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::optional<PlainStream> plain;
    std::optional<TLSStream> secure;
    beast::flat_buffer buffer;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Event> events;
    bool ended = false;

    // Calls `work` with the WebSocket stream in use.
    template <class Work>
    decltype(auto) withStream(Work&& work) {
        return plain ? work(*plain) : work(*secure);
    }
};

const char* toString(WebSocketTestClient::Kind kind) {
    switch (kind) {
        case WebSocketTestClient::Kind::text: return "text";
        case WebSocketTestClient::Kind::binary: return "binary";
        case WebSocketTestClient::Kind::ping: return "ping";
        case WebSocketTestClient::Kind::pong: return "pong";
        case WebSocketTestClient::Kind::close: return "close";
        case WebSocketTestClient::Kind::end: return "end";
    }
    return "?";
}

WebSocketTestClient::WebSocketTestClient(
    unsigned short port, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, Scheme scheme)
    : state_(std::make_shared<State>()) {
    auto& state = *state_;
    state.tls.set_verify_mode(asio::ssl::verify_none);
    if (scheme == Scheme::wss) {
        state.secure.emplace(state.io, state.tls);
    } else {
        state.plain.emplace(state.io);
    }
    connected_ = state.withStream([&](auto& ws) {
        beast::error_code error;
        auto& socket = beast::get_lowest_layer(ws);
        socket.open(tcp::v4(), error);
        if (error) return false;
        // A server that keeps the connection open and does not answer fails the test within
        // the limit of each step, which names it, instead of holding it.
        {
            const SocketDeadline deadline(socket, "the connection to the server for " + target);
            socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
        }
        if (error) return false;
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, State::TLSStream>) {
            const SocketDeadline deadline(socket, "the server's TLS handshake for " + target);
            ws.next_layer().handshake(asio::ssl::stream_base::client, error);
        }
        if (error) return false;
        ws.set_option(
            websocket::stream_base::decorator([headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) request.set(name, value);
            }));
        websocket::response_type response;
        {
            const SocketDeadline deadline(socket, "the answer to the WebSocket upgrade of " + target);
            ws.handshake(response, "127.0.0.1", target, error);
        }
        if (error) {
            refusedStatus_ = response.result_int();
            return false;
        }
        ws.read_message_max(64 * 1024 * 1024);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) push({Kind::ping, std::string(payload), 0, {}});
            if (kind == websocket::frame_type::pong) push({Kind::pong, std::string(payload), 0, {}});
        });
        return true;
    });
    auto shared = state_;
    if (!connected_) {
        // Nothing comes over a connection that was not made: the test's calls run at once
        // (and find the stream closed), and `next` answers the end at once.
        push({Kind::end, {}, 0, {}});
        thread_ = std::thread([shared] { shared->io.run(); });
        return;
    }
    auto loop = std::make_shared<std::function<void()>>();
    *loop = [this, shared, loop] {
        shared->withStream([&](auto& ws) {
            ws.async_read(shared->buffer, [this, shared, loop, &ws](beast::error_code readError,
                                                                     std::size_t) {
                if (readError) {
                    if (readError == websocket::error::closed) {
                        const auto& reason = ws.reason();
                        push({Kind::close, {}, static_cast<std::uint16_t>(reason.code),
                              std::string(reason.reason.c_str())});
                    }
                    push({Kind::end, {}, 0, {}});
                    // Break the cycle of the read loop.
                    asio::post(shared->io, [loop] { *loop = nullptr; });
                    return;
                }
                push({ws.got_text() ? Kind::text : Kind::binary,
                      beast::buffers_to_string(shared->buffer.data()), 0, {}});
                shared->buffer.consume(shared->buffer.size());
                (*loop)();
            });
        });
    };
    (*loop)();
    thread_ = std::thread([shared] { shared->io.run(); });
}

WebSocketTestClient::~WebSocketTestClient() {
    if (!thread_.joinable()) return;
    // Closing the socket ends the reads in flight, but an unfinished close handshake can keep
    // the loop waiting; nothing that is still pending matters once the client goes away.
    asio::post(state_->io, [state = state_] {
        beast::error_code ignored;
        state->withStream([&](auto& ws) { beast::get_lowest_layer(ws).close(ignored); });
        state->io.stop();
    });
    thread_.join();
}

void WebSocketTestClient::push(Event event) {
    {
        std::lock_guard lock(state_->mutex);
        if (event.kind == Kind::end) state_->ended = true;
        state_->events.push_back(std::move(event));
    }
    state_->changed.notify_all();
}

namespace {

// Runs `work` on the client's thread and waits for it. Work that has not ended within 10 s is a
// failure and the call returns: work that has not started never runs (the client's thread may
// have ended), and work that has started owns what it uses.
template <class Work>
void runOnClient(asio::io_context& io, Work work) {
    struct Call {
        std::mutex mutex;
        bool cancelled = false;
        bool started = false;
        std::promise<void> done;
    };
    auto call = std::make_shared<Call>();
    const auto finished = call->done.get_future();
    asio::post(io, [call, work = std::move(work)]() mutable {
        {
            std::lock_guard lock(call->mutex);
            if (call->cancelled) return;
            call->started = true;
        }
        work();
        call->done.set_value();
    });
    if (arrives(finished, "a call on the WebSocket test client", std::chrono::seconds(10))) {
        return;
    }
    std::lock_guard lock(call->mutex);
    if (!call->started) {
        call->cancelled = true;
        ADD_FAILURE() << "the WebSocket test client did not take the call within 10 s";
    } else {
        ADD_FAILURE() << "a call on the WebSocket test client did not end within 10 s";
    }
}

}  // namespace

void WebSocketTestClient::sendText(const std::string& text) {
    runOnClient(state_->io, [state = state_, text] {
        state->withStream([&](auto& ws) {
            beast::error_code ignored;
            ws.text(true);
            ws.write(asio::buffer(text), ignored);
        });
    });
}

void WebSocketTestClient::sendBinary(const std::string& bytes) {
    runOnClient(state_->io, [state = state_, bytes] {
        state->withStream([&](auto& ws) {
            beast::error_code ignored;
            ws.binary(true);
            ws.write(asio::buffer(bytes), ignored);
        });
    });
}

void WebSocketTestClient::sendPing(const std::string& payload) {
    runOnClient(state_->io, [state = state_, payload] {
        state->withStream([&](auto& ws) {
            beast::error_code ignored;
            ws.ping(websocket::ping_data(payload.c_str()), ignored);
        });
    });
}

void WebSocketTestClient::sendClose(std::uint16_t code) {
    asio::post(state_->io, [state = state_, code] {
        state->withStream([&](auto& ws) {
            // With a control callback set, a read that finds the server's close frame already
            // buffered defers it to a later turn while holding the read side; a close that
            // started meanwhile holds the write side and waits for the read side, and the
            // read then waits for the write side: neither ends. Control frames no longer
            // matter once the client closes, so the callback goes first.
            ws.control_callback();
            ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                           [](beast::error_code) {});
        });
    });
}

std::shared_ptr<void> WebSocketTestClient::pause() {
    auto release = std::make_shared<std::promise<void>>();
    auto paused = std::make_shared<std::promise<void>>();
    const auto running = paused->get_future();
    asio::post(state_->io, [paused, released = release->get_future().share()] {
        paused->set_value();
        EXPECT_TRUE(arrives(released, "the pause of the WebSocket test client ending"));
    });
    EXPECT_TRUE(arrives(running, "the WebSocket test client taking its pause"));
    return std::shared_ptr<void>(nullptr, [release](void*) { release->set_value(); });
}

std::optional<WebSocketTestClient::Event> WebSocketTestClient::next(
    std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->events.empty(); })) {
        return std::nullopt;
    }
    auto event = std::move(state_->events.front());
    state_->events.pop_front();
    if (state_->events.empty() && event.kind == Kind::end) state_->events.push_back(event);
    return event;
}

std::optional<WebSocketTestClient::Event> WebSocketTestClient::nextUntil(
    std::chrono::milliseconds timeout, const std::function<bool(const Event&)>& wanted,
    bool stopAtClose) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Events that keep coming past the deadline do not extend it.
        if (left <= std::chrono::milliseconds(0)) return std::nullopt;
        auto event = next(left);
        if (!event) return std::nullopt;
        if (wanted(*event)) return event;
        if (stopAtClose && (event->kind == Kind::end || event->kind == Kind::close)) {
            return std::nullopt;
        }
    }
}

std::optional<WebSocketTestClient::Event> WebSocketTestClient::nextMessage(
    std::chrono::milliseconds timeout) {
    return nextUntil(
        timeout,
        [](const Event& event) { return event.kind == Kind::text || event.kind == Kind::binary; },
        true);
}

std::optional<WebSocketTestClient::Event> WebSocketTestClient::nextOf(
    Kind kind, std::chrono::milliseconds timeout) {
    return nextUntil(timeout, [kind](const Event& event) { return event.kind == kind; }, true);
}

std::optional<WebSocketTestClient::Event> WebSocketTestClient::nextClose(
    std::chrono::milliseconds timeout) {
    return nextUntil(
        timeout,
        [](const Event& event) { return event.kind == Kind::close || event.kind == Kind::end; },
        false);
}

}  // namespace brennix::test
