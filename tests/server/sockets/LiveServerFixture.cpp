/*
 * Brings up a real HTTP server on loopback over fake machines, and gives tests the clients to talk
 * to it and bounded waits to watch it. `SetUp` only fills the fake context; nothing listens until
 * `startServer` has filled `hooks`, built the server from them and started it, so options, limits,
 * TLS and context changes belong between the two. The request and socket helpers take the port
 * from the running server and so need `startServer` first. Tests, the server and the main queue
 * run concurrently, which is why the helpers wait under a limit and turn a stall into a failure
 * instead of a hang.
 */
#include "LiveServerFixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/GroupUserDefaultManager.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "server/routes/DashboardEndpoints.h"
#include "server/sockets/LiveSockets.h"
#include "support/BoundedWait.h"
#include "support/SocketDeadline.h"

namespace brennix::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is read, so a zero limit still gets one check, and a
    // condition that comes true during the last sleep counts as met.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

GuestConsole::GuestConsole(FakeLiveMachine& machine, const SerialPort& port) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    // The pair works in both directions: `ends[0]` becomes the machine's side of the port, while
    // `ends[1]` stays here as the guest and is the one descriptor the destructor closes itself.
    guest_ = ends[1];
    pipes = std::make_shared<TerminalPipes>(port, ends[0]);
    machine.setTerminalPipes({pipes});
}

GuestConsole::~GuestConsole() {
    // Drops this object's share of the pipes; the machine was given a share too, so the pipes can
    // outlive the console and then find their peer closed.
    pipes.reset();
    ::close(guest_);
}

void GuestConsole::writes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Nobody reading the port for 10 seconds fails the test instead of holding it.
        pollfd entry{guest_, POLLOUT, 0};
        ASSERT_GT(::poll(&entry, 1, 10'000), 0) << "nobody reads the port";
        // MSG_DONTWAIT keeps a full buffer from blocking past the poll's limit, and MSG_NOSIGNAL
        // turns a closed peer into an error return, where SIGPIPE would end the whole test
        // program. A send may take part of the bytes, so `done` marks where the next one resumes.
        const ssize_t count =
            ::send(guest_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ASSERT_GT(count, 0);
        done += static_cast<std::size_t>(count);
    }
}

std::string GuestConsole::reads(std::size_t size, std::chrono::milliseconds limit) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{guest_, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at again while the port is
        // silent; the call can overrun `limit` by about one slice.
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[256];
        // Takes whatever is there, up to 256 bytes, so the result can be longer than `size`:
        // asking for 1 byte when 5 are waiting returns all 5. End of file or an error ends the
        // loop with what came so far.
        const ssize_t count = ::read(guest_, buffer, sizeof buffer);
        if (count <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

void LiveServerTest::SetUp() {
    CoreTestEnvironment::SetUp();
    master = common::GroupUserDefaultManager::shared().cliToken();
    context = std::make_shared<FakeServerContext>();

    SerialPort portA;
    portA.name = "Port A";
    portA.theme = TerminalTheme::light;
    SerialPort portB;
    portB.name = "Port B";
    portB.mode = SerialMode::file;
    portB.file = "serial1.log";
    portB.theme = TerminalTheme::nord;
    VirtualMachineConfig config;
    config.serialPorts = {portA, portB};
    config.cpuMemory.memorySize = 2048;
    config.display.host = false;
    config.display.width = 1280;
    config.display.height = 800;
    context->configs["vm"] = config;
    // The run-time entry repeats the token and serial ports of the configuration and of the live
    // fake below; a test that changes one of them has to keep the others in step.
    context->machines["vm"] = {"W", config.serialPorts, 2, {}};
    vm = std::make_shared<FakeLiveMachine>("W");
    context->live["vm"] = vm;

    VirtualMachineConfig other;
    SerialPort console;
    console.name = "Console";
    other.serialPorts = {console};
    context->configs["My VM"] = other;
    context->machines["My VM"] = {"W2", other.serialPorts, 1, {}};
    myVM = std::make_shared<FakeLiveMachine>("W2");
    context->live["My VM"] = myVM;

    // "idle" appears in the library alone, with no configuration, state or live machine, which
    // gives tests a name that is listed but has nothing behind it.
    context->library = {"vm", "My VM", "idle"};
    context->states = {{"vm", MachineState::running}, {"My VM", MachineState::running}};
    context->bundles = home() / "bundles";
    std::filesystem::create_directories(*context->bundles / "vm.zelk");
}

void LiveServerTest::TearDown() {
    // The server goes first, while the timer queue and the main queue's pump it worked with still
    // run. A test that never started a server has null pointers here, and resetting them does
    // nothing.
    server.reset();
    screenQueue->stop();
    pump.reset();
    CoreTestEnvironment::TearDown();
}

void LiveServerTest::startServer(const std::function<void(ServerHooks&)>& adjust) {
    installDashboardEndpoints(hooks, context);
    LiveSocketOptions options;
    options.inputPingInterval = std::chrono::milliseconds(100);
    options.screen = screenOptions;
    // Replaces any timer queue set in `screenOptions`, so the queue that `TearDown` stops is the
    // one the sockets use.
    options.screen.timerQueue = screenQueue;
    installLiveSockets(hooks, context, options);
    // Runs after both installs, so a test can replace or clear a hook they set, and before the
    // server is built from the hooks.
    if (adjust) adjust(hooks);
    server = std::make_unique<HTTPServer>(hooks, context, limits);
    pump = std::make_unique<MainQueuePump>(mainQueue);
    // Port 0 lets the system pick a free port, so test programs can run side by side; clients ask
    // `boundPort` for the number.
    server->start(0);
    server->waitForControlQueue();
}

void LiveServerTest::useHTTPS() {
    enableTestHTTPS(home() / "Library");
    // `open` is the one helper that reads `scheme`; `openSlowReader` speaks over a bare TCP socket
    // and suits a server without TLS.
    scheme = WebSocketTestClient::Scheme::wss;
}

WireResponse LiveServerTest::get(const std::string& target,
                                 const std::vector<std::string>& headers) {
    return parseWireResponse(exchangeBytes(server->boundPort(), getRequest(target, headers)).received);
}

WireResponse LiveServerTest::post(const std::string& target, const std::string& body) {
    const std::string request = "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    return parseWireResponse(exchangeBytes(server->boundPort(), request).received);
}

std::unique_ptr<WebSocketTestClient> LiveServerTest::open(
    const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers) {
    return std::make_unique<WebSocketTestClient>(server->boundPort(), target, headers, scheme);
}

std::unique_ptr<LiveServerTest::SlowReader> LiveServerTest::openSlowReader(
    boost::asio::io_context& io, const std::string& target) {
    namespace asio = boost::asio;
    auto ws = std::make_unique<SlowReader>(io);
    auto& socket = ws->next_layer();
    socket.open(asio::ip::tcp::v4());
    // Set between open and connect because TCP settles its window scaling during the connection
    // handshake. The small buffer fills soon, so unread messages back up on the server's side.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    boost::beast::error_code error;
    {
        // Each deadline lives in its own block and so bounds one step: time spent connecting is
        // not taken from the upgrade, and neither limit stays on the socket for later reads.
        const SocketDeadline deadline(socket, "the connection to the server");
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), server->boundPort()}, error);
    }
    if (error) throw std::runtime_error("could not connect for " + target + ": " + error.message());
    ws->read_message_max(0);
    {
        const SocketDeadline deadline(socket, "the answer to the WebSocket upgrade of " + target);
        ws->handshake("127.0.0.1", target, error);
    }
    if (error) throw std::runtime_error("the WebSocket upgrade of " + target + " failed: " + error.message());
    return ws;
}

boost::beast::error_code LiveServerTest::readWithin(boost::asio::io_context& io, SlowReader& ws,
                                                   boost::beast::flat_buffer& buffer) {
    boost::beast::error_code result = boost::asio::error::timed_out;
    ws.async_read(buffer, [&result](boost::beast::error_code error, std::size_t) { result = error; });
    // An io_context that ran out of work stays stopped, and a second read would return at once
    // without this restart.
    io.restart();
    io.run_for(kEventLimit);
    // Stopped means the read's handler has run and left its outcome in `result`; still running
    // means the time ran out with the read pending.
    if (!io.stopped()) {
        // The read is given up: its handler runs once, with operation_aborted.
        boost::beast::error_code ignored;
        ws.next_layer().cancel(ignored);
        // The handler writes to the local `result` by reference, so it has to run before this
        // function returns; left pending, it would write to a dead stack frame on the next run.
        io.run();
        return boost::asio::error::timed_out;
    }
    return result;
}

void LiveServerTest::onMain(const std::function<void()>& work) {
    // Work the main queue does not run within the limit fails the test.
    auto done = std::make_shared<std::promise<void>>();
    const auto ran = done->get_future();
    // The lambda shares ownership of the promise, since the wait below may give up while the work
    // is still queued. Calling this from work already on the main queue would wait for itself
    // until the limit.
    MainQueue::shared().post([work, done] {
        work();
        done->set_value();
    });
    EXPECT_TRUE(arrives(ran, "work posted to the main queue"));
}

std::unique_ptr<WebSocketTestClient> LiveServerTest::followLog(const std::string& vmName,
                                                               const std::string& token) {
    std::string path = "/ws/logs/";
    for (const char c : vmName) path += c == ' ' ? std::string("%20") : std::string(1, c);
    auto client = open(path + "?token=" + token);
    EXPECT_TRUE(client->connected()) << path;
    // The number sets this marker apart from those of earlier calls, which may still be in flight:
    // the second call in a test waits for "ready 2" and skips a late "ready 1".
    const std::string marker = "ready " + std::to_string(++logMarkers_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Logged anew on each turn, because a record written before the subscription exists is not
        // delivered to it. The 50 ms wait below paces the loop, about 200 markers in 10 seconds of
        // silence. Other sockets following the same source receive the markers too, so a test
        // drains those afterwards.
        LogManager::shared().log(vmName.empty() ? "Server" : vmName, LogType::info, marker);
        if (auto message = client->nextMessage(std::chrono::milliseconds(50))) {
            if (nlohmann::json::parse(message->data)["message"] == marker) {
                // Later copies of the marker may still be on their way.
                drainLog(*client);
                return client;
            }
        }
    }
    ADD_FAILURE() << "the log socket never subscribed";
    // Still hands back the client after the failure, so callers that dereference the result do not
    // crash.
    return client;
}

void LiveServerTest::drainLog(WebSocketTestClient& client) {
    // Flushing first lets records already logged leave the log before the silence is measured.
    LogManager::shared().flush();
    // Until 50 ms pass without a message; a socket that never falls silent fails the test.
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (client.nextMessage(std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the log socket kept sending for " << kEventLimit.count() << " s";
            return;
        }
    }
}

void LiveServerTest::expectStillFollowing(WebSocketTestClient& client, const std::string& vmName,
                                          const std::string& text) {
    LogManager::shared().log(vmName.empty() ? "Server" : vmName, LogType::info, text);
    // Passes over leftover markers and other records. Parsing without exceptions makes malformed
    // text a non-object, which is skipped as well. `text` should be new to this socket, or an
    // earlier record with the same words would satisfy the wait.
    const auto message = client.nextUntil(
        std::chrono::seconds(10),
        [&text](const WebSocketTestClient::Event& event) {
            if (event.kind != WebSocketTestClient::Kind::text) return false;
            const auto entry = nlohmann::json::parse(event.data, nullptr, false);
            return entry.is_object() && entry.value("message", "") == text;
        },
        true);
    // A fatal assertion leaves this helper alone; the calling test carries on after it.
    ASSERT_TRUE(message) << "the log socket did not pass on \"" << text << "\" within 10 s";
}

}  // namespace brennix::test
