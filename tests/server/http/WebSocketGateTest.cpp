/*
 * Checks which WebSocket requests the server accepts, which hook each accepted one reaches and
 * with what data, and how sockets are closed. Most tests start a real server over a fake context,
 * open a client socket and send a message that the hook's handler echoes; once the echo is back,
 * the hook's record can be compared. Others call the static checks of HTTPServer directly, with a
 * fixed time or a made-up client address. Hooks and context have to be set before startServer(),
 * which passes them to the server. The last test covers the read deadline that keeps the socket
 * tests from hanging.
 */
#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>

#include "HTTPTestSupport.h"
#include "common/GroupUserDefaultManager.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"
#include "server/routes/DashboardEndpoints.h"
#include "support/SocketDeadline.h"

namespace brennix::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Reads messages and writes them back until the channel ends.
void echo(const WebSocketChannelRef& channel) {
    // Each call arms one read, and the handler arms the next after writing the message back. The
    // handler holds its own copy of the channel reference while the read is pending; on an error
    // it returns without a new read, which ends the chain.
    channel->read([channel](std::error_code error, WebSocketChannel::Message message) {
        if (error) return;
        channel->write(message.data, message.binary);
        echo(channel);
    });
}

// Unlike many fixtures, SetUp() prepares hooks and context but starts nothing, so a test can still
// replace a hook, add machines or swap the whole context. Tests that need a live server call
// startServer() afterwards; the others use the context or the settings alone.
class WebSocketGateTest : public CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        master = common::GroupUserDefaultManager::shared().cliToken();
        context = std::make_shared<FakeServerContext>();
        SerialPort console;
        SerialPort file;
        file.mode = SerialMode::file;
        // "VM" has two serial ports: index 0 in the default mode and index 1 in file mode. A
        // console socket is expected to open on the first only. "My VM" has a space in its name to
        // exercise the decoding of the path.
        context->machines["VM"] = {"W", {console, file}, 2, {}};
        context->machines["My VM"] = {"W2", {console}, 1, {}};
        auto record = [this](std::string text) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(text));
        };
        hooks.consoleSocket = [this, record](const ServerHooks::ConsoleSocket& socket,
                                             const WebSocketChannelRef& channel) {
            // Recorded before echo() arms the first read. A client that has received its message
            // back can therefore rely on the entry being there.
            record("console " + socket.machineName + " " + std::to_string(socket.portIndex));
            {
                // Kept apart from `calls` because the ids differ on every run and could not be
                // compared with fixed text.
                std::lock_guard lock(mutex);
                subscriberIds.push_back(socket.subscriberId);
            }
            echo(channel);
        };
        hooks.inputSocket = [record](const MachineRun& run, const WebSocketChannelRef& channel) {
            record("input " + run.machineName);
            echo(channel);
        };
        hooks.screenSocket = [record](const ServerHooks::ScreenSocket& socket,
                                      const WebSocketChannelRef& channel) {
            record("screen " + socket.machineName + " " + socket.clientAddress);
            echo(channel);
        };
        hooks.logsSocket = [record](const std::string& name, const std::string& token,
                                    const WebSocketChannelRef& channel) {
            record("logs " + name + " " + token);
            echo(channel);
        };
        // Keeps the whole structure rather than a line in `calls`, since the SSH tests look at its
        // address, port, forwards and configuration. Tests that cover all channels must therefore
        // treat SSH separately.
        hooks.sshSocket = [this](const ServerHooks::SSHSocket& socket,
                                 const WebSocketChannelRef& channel) {
            {
                std::lock_guard lock(mutex);
                sshSockets.push_back(socket);
            }
            echo(channel);
        };
    }

    void TearDown() override {
        // The server is taken down before the pump and before the base class cleans up, as its
        // hooks still refer to this fixture.
        server.reset();
        pump.reset();
        CoreTestEnvironment::TearDown();
    }

    void startServer() {
        server = std::make_unique<HTTPServer>(hooks, context);
        pump = std::make_unique<MainQueuePump>(mainQueue);
        server->start(0);
        server->waitForControlQueue();
    }

    // Opens a WebSocket to the target; none when the server answered with plain HTTP.
    std::unique_ptr<websocket::stream<tcp::socket>> open(const std::string& target) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
        ws->next_layer().connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->boundPort()));
        beast::error_code error;
        {
            // Bounds the wait for the server's answer; the inner block ends the deadline as soon
            // as the handshake returns, so it doesn't run on into the test.
            const SocketDeadline deadline(*ws, "the answer to the upgrade request");
            ws->handshake("127.0.0.1", target, error);
        }
        // Any handshake error counts as a refusal, and callers test for null. Which status the
        // server sent is lost here, so tests that care about it use exchangeBytes() instead.
        if (error) return nullptr;
        return ws;
    }

    // Returns a copy made under the lock, so callers can inspect it while hooks go on recording.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    asio::io_context io;
    std::string master;
    std::shared_ptr<FakeServerContext> context;
    ServerHooks hooks;
    std::unique_ptr<MainQueuePump> pump;
    std::unique_ptr<HTTPServer> server;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> subscriberIds;
    std::vector<ServerHooks::SSHSocket> sshSockets;
};

TEST_F(WebSocketGateTest, GateAcceptsOnlyMatchingTargets) {
    startServer();
    struct Case {
        std::string target;
        std::optional<std::string> call;  // none: refused
    };
    // The index must be a number in range: "+0" reads as 0, while -1, "x" and a value too large
    // for 64 bits are refused. "%2520" decodes once to "%20", so it names a machine "My%20VM" that
    // doesn't exist. Machine channels want the machine's own token, and the master token doesn't
    // open the screen. The log channel takes an empty name, which leaves two spaces in "logs  ",
    // and drops what follows the name.
    const std::vector<Case> cases = {
        {"/ws/console/VM/0?token=W", "console VM 0"},
        {"/ws/console/VM/+0?token=W", "console VM 0"},
        {"/ws/console/VM/1?token=W", std::nullopt},
        {"/ws/console/VM/-1?token=W", std::nullopt},
        {"/ws/console/VM/x?token=W", std::nullopt},
        {"/ws/console/VM?token=W", std::nullopt},
        {"/ws/console/VM/0/extra?token=W", std::nullopt},
        {"/ws/console/VM/99999999999999999999?token=W", std::nullopt},
        {"/ws/screen/VM?token=" + master, std::nullopt},
        {"/ws/screen/VM?token=W", "screen VM 127.0.0.1"},
        {"/ws/input/My%20VM?token=W2", "input My VM"},
        {"/ws/input/My%2520VM?token=W2", std::nullopt},
        {"/ws/screen/My%2520VM?token=W2", std::nullopt},
        {"/ws/console/My%2520VM/0?token=W2", std::nullopt},
        {"/ws/logs/?token=" + master, "logs  " + master},
        {"/ws/logs/VM/x?token=" + master, "logs VM " + master},
        {"/ws/logs/", std::nullopt},
        {"/ws/logs/?token=", std::nullopt},
        {"/ws/input/Other?token=W", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Taken anew for each case, so that an accepted socket must add exactly one entry: neither
        // none nor a second hook's.
        std::size_t before = recorded().size();
        auto ws = open(c.target);
        EXPECT_EQ(ws != nullptr, c.call.has_value());
        if (!ws) continue;
        // The handshake may finish on the client before the hook has run. Waiting for the echo
        // makes sure it has, so the record can be read without polling.
        ws->write(asio::buffer(std::string("ping")));
        beast::flat_buffer buffer;
        ASSERT_EQ(readMessage(*ws, buffer), beast::error_code{});
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ping");
        auto after = recorded();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), *c.call);
    }
    // Each console subscriber has an id of its own: "ws-" and an upper-case UUID.
    std::lock_guard lock(mutex);
    // Two of the cases above open a console, "/0" and "/+0", and each must have received an id of
    // its own.
    ASSERT_EQ(subscriberIds.size(), 2u);
    const std::regex pattern("ws-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const auto& id : subscriberIds) {
        EXPECT_TRUE(std::regex_match(id, pattern)) << id;
    }
    EXPECT_NE(subscriberIds[0], subscriberIds[1]);
}

// Decoding twice would turn "x%41y" into "xAy" and put a slash into "R&D %2F"; treating the path
// like form data would turn "a+b" into "a b". "50%" ends in a percent sign that begins no escape,
// and the last name has characters of several bytes in UTF-8.
TEST_F(WebSocketGateTest, MachineNamesAreDecodedOnceOnEveryChannel) {
    // Names with characters that an escape stands for, or that a second decoding would change.
    const std::vector<std::string> names = {"x%41y", "50%",     "a+b",
                                            "my vm", "R&D %2F", "Grüße 日本"};
    VirtualMachineConfig config;
    for (const auto& name : names) {
        context->machines[name] = {"T", {SerialPort{}}, 1, {}};
        context->configs[name] = config;
    }
    startServer();
    // The pages encode a name with encodeURIComponent (curl's escaping keeps the same
    // characters) and the server's own socket paths with encodedSocketName.
    const auto curlEscaped = [](const std::string& name) {
        // The length is passed in bytes, not characters. The result belongs to curl's allocator,
        // so it is copied into a string and then released with curl_free.
        char* escaped = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
        std::string text(escaped);
        curl_free(escaped);
        return text;
    };
    const std::vector<std::function<std::string(const std::string&)>> encoders = {
        curlEscaped, [](const std::string& name) { return encodedSocketName(name); }};
    // Six names, two encoders and five channels give 60 sockets, each compared with the unencoded
    // name its hook received.
    for (const auto& name : names) {
        for (const auto& encode : encoders) {
            const std::string encoded = encode(name);
            struct Channel {
                std::string target;
                std::string call;
            };
            const std::vector<Channel> channels = {
                {"/ws/console/" + encoded + "/0?token=T", "console " + name + " 0"},
                {"/ws/screen/" + encoded + "?token=T", "screen " + name + " 127.0.0.1"},
                {"/ws/input/" + encoded + "?token=T", "input " + name},
                {"/ws/logs/" + encoded + "?token=" + master, "logs " + name + " " + master},
                {"/ws/ssh/" + encoded + "?token=T", "ssh " + name},
            };
            for (const auto& [target, call] : channels) {
                SCOPED_TRACE(target);
                auto ws = open(target);
                ASSERT_TRUE(ws);
                ws->write(asio::buffer(std::string("x")));
                beast::flat_buffer buffer;
                ASSERT_EQ(readMessage(*ws, buffer), beast::error_code{});
                // The SSH hook writes no entry in `calls`, so its latest socket is turned into the
                // same form of text for the comparison.
                if (call.starts_with("ssh ")) {
                    std::lock_guard lock(mutex);
                    ASSERT_FALSE(sshSockets.empty());
                    EXPECT_EQ("ssh " + sshSockets.back().machineName, call);
                } else {
                    ASSERT_FALSE(recorded().empty());
                    EXPECT_EQ(recorded().back(), call);
                }
            }
        }
    }
}

TEST_F(WebSocketGateTest, MessagesUpToTheLimitEchoAndLargerOnesClose) {
    startServer();
    auto ws = open("/ws/console/VM/0?token=W");
    ASSERT_TRUE(ws);
    // 16,384 bytes is the largest message that must come back whole; the next one is a single byte
    // longer and must not.
    std::string big(16384, 'a');
    ws->write(asio::buffer(big));
    beast::flat_buffer buffer;
    ASSERT_EQ(readMessage(*ws, buffer), beast::error_code{});
    EXPECT_EQ(buffer.size(), big.size());
    // Empties the buffer, so that the first message isn't still in it when the next read uses it.
    buffer.consume(buffer.size());
    ws->write(asio::buffer(std::string(16385, 'b')));
    // The server ends the connection: an error, and not the limit running out.
    EXPECT_TRUE(readMessage(*ws, buffer));
}

// The frame can reach the server in the same read as the head. If the bytes behind the head were
// dropped at the switch to WebSocket, the echo would never come.
TEST_F(WebSocketGateTest, BytesAfterTheHeadAreReplayed) {
    startServer();
    // A raw client sends the upgrade request and a masked text frame "hi" in one write.
    std::string request =
        "GET /ws/screen/VM?token=W HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    // 0x81 marks a final text frame, and 0x82 sets the mask bit with a length of 2. The four mask
    // bytes 1, 2, 3, 4 follow, and each payload byte is XORed with the mask byte at its position;
    // two letters need only the first two.
    std::string frame = {'\x81',
                         '\x82',
                         '\x01',
                         '\x02',
                         '\x03',
                         '\x04',
                         static_cast<char>('h' ^ 0x01),
                         static_cast<char>('i' ^ 0x02)};
    // The socket stays open: the read ends once the answer's head and the echoed frame are in.
    const auto echoed = [](const std::string& received) {
        const auto headEnd = received.find("\r\n\r\n");
        // The first 4 skips the blank line found above. The second is the size of the echoed
        // frame: two header bytes and "hi", with no mask because server frames carry none.
        return headEnd != std::string::npos && received.size() >= headEnd + 4 + 4;
    };
    auto result = exchangeBytes(server->boundPort(), request + frame, std::chrono::seconds(30),
                                "127.0.0.1", echoed);
    EXPECT_TRUE(result.received.starts_with("HTTP/1.1 101"));
    auto headEnd = result.received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(result.received.substr(headEnd + 4, 4), std::string("\x81\x02hi", 4));
}

TEST_F(WebSocketGateTest, ScopedTokensOpenTheLogChannelUntilTheirExpiry) {
    // A fixed time is passed to each check, so the expiry cases don't depend on the real clock.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    ScopedToken disabled;
    disabled.tokenId = "d";
    disabled.secret = "DISABLED";
    disabled.isActive = false;
    // The copy brings isActive = false along, so it has to be switched on again below. Otherwise
    // this token would be refused for being disabled and the expiry would go untested.
    ScopedToken expired = disabled;
    expired.tokenId = "e";
    expired.secret = "EXPIRED";
    expired.isActive = true;
    expired.expiresAt = now - std::chrono::seconds(1);
    // Copied from the expired token, so it is active already and only the expiry differs: one
    // second later than the refused one.
    ScopedToken expiringNow = expired;
    expiringNow.tokenId = "n";
    expiringNow.secret = "NOW";
    expiringNow.expiresAt = now;
    ASSERT_TRUE(
        UserDefaultManager::shared().setScopedTokens({disabled, expired, expiringNow}).success);

    using Target = HTTPServer::SocketTarget;
    // The log channel isn't tied to a machine here, so the name stays empty and the token alone
    // decides.
    auto logs = [](std::string token) {
        return Target{HTTPServer::SocketKind::logs, "", 0, std::move(token), {}};
    };
    EXPECT_FALSE(HTTPServer::checkUpgrade(logs("DISABLED"), *context, now));
    EXPECT_FALSE(HTTPServer::checkUpgrade(logs("EXPIRED"), *context, now));
    // A token still counts at the very instant of its expiry: expiresAt equal to `now` passes, one
    // second earlier fails.
    EXPECT_TRUE(HTTPServer::checkUpgrade(logs("NOW"), *context, now));
    EXPECT_FALSE(HTTPServer::checkUpgrade(logs("UNKNOWN"), *context, now));

    Target screen{HTTPServer::SocketKind::screen, "VM", 0, "W", {}};
    EXPECT_TRUE(HTTPServer::checkUpgrade(screen, *context, now));
    // The same target that just passed is refused without a main window. The flag is set back
    // before the next check, so that one can fail only because of the machine.
    context->mainWindow = false;
    EXPECT_FALSE(HTTPServer::checkUpgrade(screen, *context, now));
    context->mainWindow = true;
    // No machine of this name is in the context, so the token "W" has nothing to match.
    screen.machineName = "Stopped";
    EXPECT_FALSE(HTTPServer::checkUpgrade(screen, *context, now));
}

TEST_F(WebSocketGateTest, AllowlistRefusalIsLogged) {
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    // The test turns the list on without adding an address. Loopback is expected to pass all the
    // same.
    ASSERT_TRUE(UserDefaultManager::shared().set("ipAllowlistEnabled", true).success);
    std::vector<std::string> lines;
    LogManager::shared().addSubscriber(
        "test", std::nullopt, [&lines](const LogEntry& entry) { lines.push_back(entry.message); });
    // Both calls use the same head with a token that would open the channel, so the client address
    // is the only difference between refusal and success.
    HTTPRequestHead head{"GET", "/ws/logs/?token=" + master, 1, 1, {}};
    EXPECT_FALSE(HTTPServer::parseUpgradeTarget(head, "10.0.0.5"));
    EXPECT_TRUE(HTTPServer::parseUpgradeTarget(head, "127.0.0.1"));
    // Entries may still be on their way to the subscriber; flushing first makes the comparison see
    // them. Exactly one line is expected, so the permitted address must log nothing.
    LogManager::shared().flush();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "WebSocket upgrade blocked: IP 10.0.0.5 is not in the allowlist."});
}

TEST_F(WebSocketGateTest, SSHGuestAddressComesOnlyFromATCPForwardToTheSSHPort) {
    VirtualMachineConfig config;
    config.ssh.port = 2222;
    // The host port is derived from the guest port, for example 40022 for 22, so the two can't be
    // mixed up unnoticed.
    auto forward = [](PortForwardingProtocol protocol, std::int64_t guestPort) {
        return HostForward{protocol, "127.0.0.1", 40000 + guestPort, "10.0.1.20", guestPort};
    };
    const auto tcp = PortForwardingProtocol::tcp;
    const auto udp = PortForwardingProtocol::udp;
    struct Case {
        const char* name;
        std::vector<HostForward> forwards;
        std::string expected;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"to 22", {forward(tcp, 80), forward(tcp, 22)}, "127.0.0.1"},
        {"to the configured port", {forward(tcp, 2222)}, "127.0.0.1"},
        {"UDP to 22 only", {forward(udp, 22)}, ""},
        {"other ports", {forward(tcp, 80), forward(tcp, 2223)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HTTPServer::sshGuestAddress(config, c.forwards), c.expected);
    }
}

TEST_F(WebSocketGateTest, SSHChannelGetsTheForwardsPortAndLoadedConfiguration) {
    // The adapter's ARP entry and custom network no longer count: only the running machine's
    // forwards reach the guest, and only its TCP ones are handed on.
    VirtualMachineConfig config;
    Network adapter;
    adapter.macAddress = "AA:BB:CC:00:11:33";
    adapter.type = "lab";
    adapter.ipSuffix = 5;
    config.networks = {adapter};
    const HostForward ssh{PortForwardingProtocol::tcp, "127.0.0.1", 40022, "10.0.1.5", 22};
    const HostForward dns{PortForwardingProtocol::udp, "127.0.0.1", 40053, "10.0.1.5", 53};
    context->configs["Lab"] = config;
    context->configs["Lone"] = config;
    context->machines["Lab"] = {"WL", {}, 0, {dns, ssh}};
    context->machines["Lone"] = {"WN", {}, 0, {dns}};
    context->arp = {{"aa:bb:cc:00:11:33", "10.0.2.15"}};
    context->networks = {{"lab", "192.168.70.0"}};
    startServer();
    struct Case {
        std::string target;
        std::string machine;
        std::string guestAddress;
        std::vector<HostForward> forwards;
    };
    // "Lab" lists the UDP forward first, so the address must come from a search and not from the
    // first entry. "Lone" has only UDP: its socket still opens, with an empty address and no
    // forwards.
    const std::vector<Case> cases = {
        {"/ws/ssh/Lab?token=WL", "Lab", "127.0.0.1", {ssh}},
        {"/ws/ssh/Lone?token=WN", "Lone", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto ws = open(c.target);
        ASSERT_TRUE(ws);
        ws->write(asio::buffer(std::string("x")));
        beast::flat_buffer buffer;
        ASSERT_EQ(readMessage(*ws, buffer), beast::error_code{});
        // Released at the end of each pass. The hook needs the same mutex for the next socket, so
        // holding it across open() and the read would block the echo.
        std::lock_guard lock(mutex);
        ASSERT_FALSE(sshSockets.empty());
        const auto& socket = sshSockets.back();
        EXPECT_EQ(socket.machineName, c.machine);
        EXPECT_EQ(socket.guestAddress, c.guestAddress);
        EXPECT_EQ(socket.forwards, c.forwards);
        // This is the port on the guest's side, not the forward's host port 40022, and it is 22
        // for "Lone" as well, which has no TCP forward.
        EXPECT_EQ(socket.port, 22);
        EXPECT_EQ(socket.config, context->configs.at(c.machine));
    }
    EXPECT_EQ(sshSockets.size(), cases.size());
}

TEST_F(WebSocketGateTest, ConsoleWhoseMachineWentAwayIsClosed) {
    // The machine disappears between the gate's check and the installation.
    hooks.consoleSocket = [](const ServerHooks::ConsoleSocket&, const WebSocketChannelRef&) {
        FAIL() << "no handler expected";
    };
    // runningMachine() is const and can't change a plain member, but it can change the integer
    // behind a shared pointer.
    auto checks = std::make_shared<int>(0);
    class VanishingContext : public FakeServerContext {
    public:
        std::shared_ptr<int> checks;
        std::optional<RunningMachine> runningMachine(const std::string& name) const override {
            // The first lookup sees a count of 0 and finds the machine, so the upgrade is
            // accepted. From the second on the count is above 0 and the machine is gone.
            if ((*checks)++ > 0) return std::nullopt;
            return FakeServerContext::runningMachine(name);
        }
    };
    auto vanishing = std::make_shared<VanishingContext>();
    // The new context starts with its own machines, so "VM" has to be copied over or the first
    // lookup would fail too.
    vanishing->machines = context->machines;
    vanishing->checks = checks;
    // Has to happen before startServer(), which hands the current context to the server.
    context = vanishing;
    startServer();
    auto ws = open("/ws/console/VM/0?token=W");
    ASSERT_TRUE(ws);
    beast::flat_buffer buffer;
    // `closed` stands for an orderly WebSocket close, not a dropped connection; only then do the
    // code and reason checked below come from the server.
    EXPECT_EQ(readMessage(*ws, buffer), websocket::error::closed);
    // The look at the runs that follows every accepted socket finds its run over first.
    EXPECT_EQ(ws->reason().code, 1000);
    EXPECT_EQ(ws->reason().reason, "The VM stopped.");
}

TEST_F(WebSocketGateTest, EmptySlotOrNoUpgradeHeadersGoToIntake) {
    // The token in the first request is valid, so the missing hook is the only cause left for the
    // refusal.
    hooks.logsSocket = nullptr;
    startServer();
    EXPECT_FALSE(open("/ws/logs/?token=" + master));
    // The same path without upgrade headers is handled as an ordinary request and finds no route.
    auto plain =
        parseWireResponse(exchangeBytes(server->boundPort(), getRequest("/ws/logs/")).received);
    EXPECT_EQ(plain.status, 404u);
}

// A request for a socket that asks for the upgrade but is no handshake the server takes gets
// the answer RFC 6455 gives it, not the refusal of a credential; the token check comes only
// after a well-formed handshake.
TEST_F(WebSocketGateTest, MalformedHandshakesGetTheProtocolsAnswers) {
    startServer();
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    const std::string upgrade = "Upgrade: websocket";
    const std::string connection = "Connection: Upgrade";
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        unsigned status;
    };
    // A missing key or Connection header gives 400, a missing or different version 426. "13, 8" is
    // refused as well, although 13 is in the list: the header must hold that one value.
    const std::vector<Case> cases = {
        {"no key", {upgrade, connection, "Sec-WebSocket-Version: 13"}, 400},
        {"no Connection: upgrade",
         {upgrade, "Connection: keep-alive", key, "Sec-WebSocket-Version: 13"},
         400},
        {"an older version", {upgrade, connection, key, "Sec-WebSocket-Version: 8"}, 426},
        {"no version", {upgrade, connection, key}, 426},
        {"a list of versions", {upgrade, connection, key, "Sec-WebSocket-Version: 13, 8"}, 426},
        // Refused by the gate, it goes on as a plain request (here to no route at all).
        {"a well-formed handshake with a wrong token",
         {upgrade, connection, key, "Sec-WebSocket-Version: 13"},
         404},
        {"a well-formed handshake", {upgrade, connection, key, "Sec-WebSocket-Version: 13"}, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case but the last sends a wrong token. The 400 and 426 answers thus show that the
        // form of the handshake is checked first; a token check before it would have led to 404
        // for them too.
        const std::string token = c.status == 101 ? "W" : "not-the-token";
        const auto answer = parseWireResponse(
            exchangeBytes(server->boundPort(),
                          getRequest("/ws/console/VM/0?token=" + token, c.headers),
                          std::chrono::seconds(10), "127.0.0.1",
                          [](const std::string& received) {
                              // Stops reading at the end of the head, as the connection stays open
                              // after a 101.
                              return received.find("\r\n\r\n") != std::string::npos;
                          })
                .received);
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        // A 426 has to name the version the server speaks, and the other answers must not carry
        // the header at all.
        EXPECT_EQ(answer.header("Sec-WebSocket-Version"),
                  c.status == 426 ? std::optional<std::string>("13") : std::nullopt);
    }
}

TEST_F(WebSocketGateTest, StopClosesOpenWebSockets) {
    startServer();
    auto ws = open("/ws/screen/VM?token=W");
    ASSERT_TRUE(ws);
    // The client sends no close of its own, so the end of the read below can come only from the
    // server. Waiting for the control queue lets the stop run before that read begins.
    server->stop();
    server->waitForControlQueue();
    beast::flat_buffer buffer;
    EXPECT_TRUE(readMessage(*ws, buffer));
}

// A peer that keeps the connection open and sends nothing: the read ends within its limit, and
// the test that waited fails, naming what it waited for.
TEST(SocketDeadlineTest, ASilentPeerEndsTheReadWithinTheLimitAndFailsTheTest) {
    asio::io_context io;
    // The acceptor listens as soon as it is built, so the system completes the client's connect()
    // before accept() is called. That is why one thread can do both in turn.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket silent(io);
    // The accepted socket has to live until the end of the test: closing it would end the read at
    // once, with no deadline involved.
    acceptor.accept(silent);
    std::array<char, 16> bytes{};
    beast::error_code error;
    const auto started = std::chrono::steady_clock::now();
    // Expects exactly one non-fatal failure containing this text and keeps it from failing this
    // test. The deadline is created inside the statement, so its failure is reported while the
    // macro is listening.
    EXPECT_NONFATAL_FAILURE(
        {
            const SocketDeadline deadline(client, "a word from the silent peer",
                                          std::chrono::milliseconds(200));
            client.read_some(asio::buffer(bytes), error);
        },
        "waited 200 ms for a word from the silent peer, in vain");
    // The read must come back with an error, since no byte was ever sent.
    EXPECT_TRUE(error);
    // Makes sure the 200 ms given above ended the wait, and not the general limit for events.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kEventLimit);
}

}  // namespace
}  // namespace brennix::test
