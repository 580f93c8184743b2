#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brennix::test {

// A WebSocket client for tests over loopback (ws:// or wss://, the latter without verifying
// the server's certificate): it connects and completes the handshake in its constructor,
// reads on a thread of its own and hands every message and control frame the server sends to
// `next`, in arrival order.
class WebSocketTestClient {
public:
    enum class Kind { text, binary, ping, pong, close, end };
    struct Event {
        Kind kind = Kind::end;
        std::string data;            // the payload of a message or ping/pong
        std::uint16_t closeCode = 0;  // of a close
        std::string closeReason;     // of a close
    };

    enum class Scheme { ws, wss };

    // Connects to 127.0.0.1:port and asks for `target`; `connected()` tells whether the
    // server accepted the upgrade. A step the server does not answer within kEventLimit (the
    // connection, the TLS handshake, the upgrade) fails the test, naming it.
    WebSocketTestClient(unsigned short port, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        Scheme scheme = Scheme::ws);
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    bool connected() const { return connected_; }
    // The HTTP status of a refused upgrade (0 when it was accepted or nothing came back).
    unsigned refusedStatus() const { return refusedStatus_; }

    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);
    void sendPing(const std::string& payload = {});
    void sendClose(std::uint16_t code = 1000);

    // Keeps the client's thread busy until the answer goes: what the server sends meanwhile
    // waits in the socket, and what the test asks of the client meanwhile runs after it.
    [[nodiscard]] std::shared_ptr<void> pause();

    // The next event; none when nothing came within `timeout`. After the close or the end of
    // the connection, `end` is answered at once.
    std::optional<Event> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next text or binary message, skipping control frames; none on time-out or end.
    std::optional<Event> nextMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next event of `kind` (a ping or a pong), skipping others; none on time-out, close or
    // end.
    std::optional<Event> nextOf(Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the close frame or the end; the close event, or none on time-out.
    std::optional<Event> nextClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The first event `wanted` accepts (it sees every event before it too); none on time-out
    // (or, with `stopAtClose`, at the end). `timeout` bounds the whole wait, however many
    // events come meanwhile.
    std::optional<Event> nextUntil(std::chrono::milliseconds timeout,
                                   const std::function<bool(const Event&)>& wanted,
                                   bool stopAtClose);

private:
    struct State;
    void push(Event event);

    std::shared_ptr<State> state_;
    bool connected_ = false;
    unsigned refusedStatus_ = 0;
    std::thread thread_;
};

const char* toString(WebSocketTestClient::Kind kind);

}  // namespace brennix::test
