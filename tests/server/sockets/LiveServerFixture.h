#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/TerminalPipes.h"
#include "server/http/HTTPServer.h"
#include "server/http/HTTPTestSupport.h"
#include "server/http/ServerHooks.h"
#include "server/sockets/LiveSockets.h"
#include "support/SocketDeadline.h"
#include "support/WebSocketTestClient.h"

namespace brennix::test {

// The server with the live sockets and the dashboard endpoints on 127.0.0.1 (an ephemeral
// port), the main queue pumped on a thread of its own, and a library of three machines:
// "vm" running with web token "W" and two serial ports (0 "Port A": console, Light; 1 "Port
// B": file "serial1.log", Nord), "My VM" running with "W2" and one console port, and "idle"
// listed without a run-time manager. The master token is `master`.
class LiveServerTest : public CoreTestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installs the endpoints and sockets (input pings every 100 ms), lets the test change the
    // hooks, then starts the server.
    void startServer(const std::function<void(ServerHooks&)>& adjust = {});
    // Before `startServer`: the server speaks TLS with a self-signed identity, and `open`
    // connects with wss://.
    void useHTTPS();

    WireResponse get(const std::string& target, const std::vector<std::string>& headers = {});
    WireResponse post(const std::string& target, const std::string& body);
    std::unique_ptr<WebSocketTestClient> open(
        const std::string& target,
        const std::vector<std::pair<std::string, std::string>>& headers = {});
    using SlowReader = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    // A client of `target` with a 4 KiB receive buffer and no message size limit that reads
    // only when the test does: a client that is slow to read. `io` must outlive it. A connection
    // or an upgrade that the server does not answer within kEventLimit fails the test, and a
    // failed one throws.
    std::unique_ptr<SlowReader> openSlowReader(boost::asio::io_context& io,
                                               const std::string& target);
    // Reads the slow reader's next message into `buffer`; a read that nothing answers within
    // kEventLimit is given up with timed_out (the stream is unusable afterwards).
    static boost::beast::error_code readWithin(boost::asio::io_context& io, SlowReader& ws,
                                               boost::beast::flat_buffer& buffer);

    // Runs `work` on the main thread and waits for it.
    void onMain(const std::function<void()>& work);

    // Opens the log socket of `vmName` (empty: of every machine; blanks are escaped, other
    // characters are sent as they are) with `token` and waits until its subscription is in
    // place: a marker record logged under the socket's own filter arrives first (and is
    // consumed). Needs the "logs" setting on.
    std::unique_ptr<WebSocketTestClient> followLog(const std::string& vmName,
                                                   const std::string& token);
    // Drops what a log socket was sent so far.
    static void drainLog(WebSocketTestClient& client);
    // The log socket of `vmName` still streams: a record logged now reaches it.
    static void expectStillFollowing(WebSocketTestClient& client, const std::string& vmName,
                                     const std::string& text);

    std::string master;
    std::shared_ptr<FakeServerContext> context;
    std::shared_ptr<FakeLiveMachine> vm;
    std::shared_ptr<FakeLiveMachine> myVM;
    std::unique_ptr<MainQueuePump> pump;
    std::unique_ptr<HTTPServer> server;
    ServerHooks hooks;
    // The screen sockets' options (set before `startServer`) and their own timer queue.
    ScreenSocketOptions screenOptions;
    // The server's bounds (set before `startServer`).
    ServerLimits limits;
    std::shared_ptr<ScreenTimerQueue> screenQueue = std::make_shared<ScreenTimerQueue>();
    WebSocketTestClient::Scheme scheme = WebSocketTestClient::Scheme::ws;

private:
    int logMarkers_ = 0;
};

// A serial port over real pipes, handed to a fake machine as its port 0; the test plays the
// guest on the other end of the socket pair.
class GuestConsole {
public:
    GuestConsole(FakeLiveMachine& machine, const SerialPort& port);
    ~GuestConsole();
    GuestConsole(const GuestConsole&) = delete;
    GuestConsole& operator=(const GuestConsole&) = delete;

    // The guest writes all of `bytes`; fails when the port takes nothing for 10 seconds.
    void writes(const std::string& bytes);
    // What the guest reads until `size` bytes came or `limit` passed.
    std::string reads(std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::shared_ptr<TerminalPipes> pipes;

private:
    int guest_ = -1;
};

// Polls `done` every millisecond until it holds or `limit` passes; answers whether it holds.
[[nodiscard]] bool eventually(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace brennix::test
