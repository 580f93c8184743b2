#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "HTTPTestSupport.h"
#include "common/GroupUserDefaultManager.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"
#include "server/http/WebSocketChannel.h"
#include "support/BoundedWait.h"
#include "support/SocketDeadline.h"
#include "support/TestIdentity.h"

namespace brennix::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class HTTPServerTLSTest : public CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        resources = std::make_unique<ResourcesFixture>(home() / "resources");
        library = home() / "Library";
        std::filesystem::create_directories(library);
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        ASSERT_TRUE(UserDefaultManager::shared()
                        .set("bundlesFolder", SecurityBookmarks::makeBookmark(library))
                        .success);
        ASSERT_TRUE(common::GroupUserDefaultManager::shared().setHttpsEnabled(true).success);
        LogManager::shared().addSubscriber("test", std::nullopt, [this](const LogEntry& entry) {
            std::lock_guard lock(mutex);
            lines.push_back(entry.message);
        });
    }

    void TearDown() override {
        server.reset();
        pump.reset();
        resources.reset();
        CoreTestEnvironment::TearDown();
    }

    void startServer(ServerHooks hooks = {}) {
        server = std::make_unique<HTTPServer>(hooks, nullptr, limits);
        pump = std::make_unique<MainQueuePump>(mainQueue);
        server->start(0);
        server->waitForControlQueue();
    }

    std::vector<std::string> logs() {
        LogManager::shared().flush();
        std::lock_guard lock(mutex);
        return lines;
    }

    struct TLSExchange {
        std::string suite;     // the suite the server chose
        std::string protocol;  // the application protocol it chose by ALPN, if any
        std::string received;
        // How long the server said the session may be resumed, in seconds (none without a
        // ticket).
        std::optional<unsigned long> ticketLifetime;
    };

    // Sends `request` over TLS limited to [minimum, maximum], offering the TLS 1.2 suites
    // `suites` (OpenSSL's default list when empty) in that order of preference and the
    // application protocols `protocols` by ALPN (none when empty); none when the handshake
    // fails.
    std::optional<TLSExchange> exchangeOverTLS(const std::string& request, int minimum,
                                               int maximum, const std::string& suites = {},
                                               const std::vector<std::string>& protocols = {}) {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context.native_handle(), minimum);
        SSL_CTX_set_max_proto_version(context.native_handle(), maximum);
        SSL_CTX_set_security_level(context.native_handle(), 0);
        if (!suites.empty() && SSL_CTX_set_cipher_list(context.native_handle(), suites.c_str()) != 1) {
            ADD_FAILURE() << "the client cannot offer " << suites;
            return std::nullopt;
        }
        if (!protocols.empty()) offerProtocols(context, protocols);
        context.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> stream(io, context);
        stream.next_layer().connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->boundPort()));
        // A server that keeps the connection and sends nothing fails the test within the limit.
        const SocketDeadline deadline(stream, "the server's handshake and answer");
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::client, error);
        if (error) return std::nullopt;
        TLSExchange exchange{SSL_get_cipher_name(stream.native_handle()), {}, {}, {}};
        const unsigned char* chosen = nullptr;
        unsigned int chosenLength = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &chosen, &chosenLength);
        exchange.protocol.assign(reinterpret_cast<const char*>(chosen), chosenLength);
        asio::write(stream, asio::buffer(request));
        asio::read(stream, asio::dynamic_buffer(exchange.received), error);
        // A TLS 1.3 ticket comes after the handshake: the session is complete once the answer
        // has been read.
        if (SSL_SESSION* session = SSL_get1_session(stream.native_handle())) {
            if (SSL_SESSION_has_ticket(session) == 1) {
                exchange.ticketLifetime = SSL_SESSION_get_ticket_lifetime_hint(session);
            }
            SSL_SESSION_free(session);
        }
        return exchange;
    }

    // GET /static/app.js over TLS limited to [minimum, maximum]; the bytes read, or none when
    // the handshake fails.
    std::optional<std::string> fetchOverTLS(int minimum, int maximum) {
        auto exchange = exchangeOverTLS(getRequest("/static/app.js"), minimum, maximum);
        if (!exchange) return std::nullopt;
        return exchange->received;
    }

    // Makes `context` offer `protocols` by ALPN, in that order, as a browser does.
    static void offerProtocols(asio::ssl::context& context,
                               const std::vector<std::string>& protocols) {
        std::string wire;
        for (const auto& protocol : protocols) wire += char(protocol.size()) + protocol;
        ASSERT_EQ(SSL_CTX_set_alpn_protos(context.native_handle(),
                                          reinterpret_cast<const unsigned char*>(wire.data()),
                                          static_cast<unsigned int>(wire.size())),
                  0);
    }

    std::unique_ptr<ResourcesFixture> resources;
    ServerLimits limits;
    std::filesystem::path library;
    std::unique_ptr<MainQueuePump> pump;
    std::unique_ptr<HTTPServer> server;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Both current versions are served, and their sessions may be resumed for five minutes (not
// OpenSSL's two hours); older versions are refused.
TEST_F(HTTPServerTLSTest, ServesTLS12And13AndRefusesOlderClients) {
    writeTestIdentity(library);
    startServer();
    auto port = std::to_string(server->boundPort());
    EXPECT_EQ(logs().back(), "Brennix CLI server running on https://127.0.0.1:" + port);

    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        const auto exchange =
            exchangeOverTLS(getRequest("/static/app.js"), version, version);
        ASSERT_TRUE(exchange.has_value());
        auto response = parseWireResponse(exchange->received);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body, "console.log('app');");
        EXPECT_EQ(exchange->ticketLifetime, 300u);
    }
    EXPECT_FALSE(fetchOverTLS(TLS1_VERSION, TLS1_1_VERSION).has_value());
}

// An old client that prefers a suite without forward secrecy is given the best suite with
// forward secrecy it also offers; one that offers nothing else is still served.
TEST_F(HTTPServerTLSTest, TheServersOrderPutsForwardSecrecyFirst) {
    writeTestIdentity(library, TestKeyKind::rsa);
    startServer();
    const struct {
        std::string offered;
        std::string chosen;
    } cases[] = {
        {"AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"AES256-GCM-SHA384:AES128-SHA:ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
        {"AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
         "ECDHE-RSA-AES256-GCM-SHA384"},
        {"AES128-SHA", "AES128-SHA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        const auto exchange =
            exchangeOverTLS(getRequest("/static/app.js"), TLS1_2_VERSION, TLS1_2_VERSION, c.offered);
        ASSERT_TRUE(exchange.has_value());
        EXPECT_EQ(exchange->suite, c.chosen);
        EXPECT_EQ(parseWireResponse(exchange->received).status, 200u);
    }
}

// The server speaks HTTP/1.1 (and WebSocket upgrades over it) and says so by ALPN, so a client
// that offers HTTP/2 first still knows which protocol to speak; one that offers only protocols
// the server does not speak is refused in the handshake rather than answered in another one.
TEST_F(HTTPServerTLSTest, ALPNAgreesOnHTTP1) {
    writeTestIdentity(library);
    startServer();
    const struct {
        std::vector<std::string> offered;
        std::optional<std::string> chosen;  // none: the handshake is refused
    } cases[] = {
        {{"http/1.1"}, "http/1.1"},
        {{"h2", "http/1.1"}, "http/1.1"},
        {{}, ""},
        {{"http/1.0"}, "http/1.0"},
        {{"h2"}, std::nullopt},
        {{"spdy/3", "h2c"}, std::nullopt},
    };
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << version << " " << testing::PrintToString(c.offered));
            const auto exchange =
                exchangeOverTLS(getRequest("/static/app.js"), version, version, {}, c.offered);
            ASSERT_EQ(exchange.has_value(), c.chosen.has_value());
            if (!exchange) continue;
            EXPECT_EQ(exchange->protocol, *c.chosen);
            const auto answer = parseWireResponse(exchange->received);
            EXPECT_EQ(answer.status, 200u);
            EXPECT_EQ(answer.body, "console.log('app');");
        }
    }
}

// Compressed answers that hold a secret beside text the request chose give the secret away
// through their sizes: over TLS only the web folder's files are compressed.
TEST_F(HTTPServerTLSTest, OnlyTheWebFolderIsCompressedOverTLS) {
    const std::string token = "3f9c2a7d41b84e0c9d5e6f7a8b9c0d1e";
    ServerHooks hooks;
    hooks.authenticate = [](RequestHandler&, const ServerHooks::AuthenticationRequest&) {
        return std::optional<std::string>("credential");
    };
    hooks.dispatchRoute = [token](const ServerHooks::RouteRequest& request) {
        RequestHandler::writeTextResponse(
            "application/json", request.connection, request.head, 200,
            R"({"token":")" + token + R"(","asked":")" + request.effectiveURI + R"("})");
    };
    const std::vector<std::string> gzip{"Accept-Encoding: gzip, deflate"};
    const std::string asked = getRequest("/api/tokens/create?name=3f9c", gzip);

    // Over plain HTTP the same answer is compressed.
    startServer(hooks);
    const auto plain = parseWireResponse(exchangeBytes(server->boundPort(), asked).received);
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.header("Content-Encoding"), "gzip");
    server->stop();

    writeTestIdentity(library);
    server->start(0);
    server->waitForControlQueue();
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        const auto exchange = exchangeOverTLS(asked, version, version);
        ASSERT_TRUE(exchange.has_value());
        const auto answer = parseWireResponse(exchange->received);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("Content-Encoding"), std::nullopt);
        EXPECT_NE(answer.body.find(token), std::string::npos) << answer.body;

        const auto file = exchangeOverTLS(getRequest("/static/app.js", gzip), version, version);
        ASSERT_TRUE(file.has_value());
        const auto fileAnswer = parseWireResponse(file->received);
        EXPECT_EQ(fileAnswer.status, 200u);
        EXPECT_EQ(fileAnswer.header("Content-Encoding"), "gzip");
    }
}

// Plain HTTP sent to the TLS port is told to use https, whatever its method; TLS clients are
// served on as before.
TEST_F(HTTPServerTLSTest, PlainHTTPOnTheTLSPortIsToldToUseHTTPS) {
    writeTestIdentity(library);
    startServer();
    const std::string post = "POST /api/tokens/create HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Length: 7\r\n\r\nname=ab";
    const std::string options = "OPTIONS * HTTP/1.0\r\n\r\n";
    for (const std::string& request : {getRequest("/vm/list"), post, options}) {
        SCOPED_TRACE(request);
        const auto exchange = exchangeBytes(server->boundPort(), request);
        EXPECT_TRUE(exchange.closedByServer);
        const auto answer = parseWireResponse(exchange.received);
        EXPECT_EQ(answer.status, 400u) << exchange.received;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_NE(answer.body.find("use https://"), std::string::npos) << answer.body;
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    }
    const auto received = fetchOverTLS(TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(parseWireResponse(*received).status, 200u);
}

// A connection that has not sent a head over TLS, whether its handshake has not begun, is
// under way or is done, gives its place to a new one at the cap: a request sent with libcurl
// is answered, and the oldest of the waiting connections is closed.
TEST_F(HTTPServerTLSTest, ConnectionsWithoutAHeadGiveTheirPlacesToNewOnes) {
    writeTestIdentity(library);
    limits.maxConnectionsPerAddress = 3;
    startServer();
    const unsigned short port = server->boundPort();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/static/app.js";
    enum class Holder { silent, midHandshake, handshaken };
    const std::vector<Holder> kinds = {Holder::silent, Holder::midHandshake, Holder::handshaken};
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    // Each kind in turn is the oldest.
    for (std::size_t first = 0; first < kinds.size(); ++first) {
        SCOPED_TRACE(first);
        std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> streams;
        std::vector<int> holders;
        for (std::size_t index = 0; index < kinds.size(); ++index) {
            switch (kinds[(first + index) % kinds.size()]) {
                case Holder::silent:
                    holders.push_back(openClient(port, ""));
                    break;
                case Holder::midHandshake:
                    // A handshake record's header and the first bytes of a ClientHello.
                    holders.push_back(
                        openClient(port, std::string("\x16\x03\x01\x02\x00\x01\x00", 7)));
                    break;
                case Holder::handshaken: {
                    auto& stream = streams.emplace_back(
                        std::make_unique<asio::ssl::stream<tcp::socket>>(io, context));
                    stream->next_layer().connect(
                        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
                    {
                        const SocketDeadline deadline(*stream, "the server's TLS handshake");
                        stream->handshake(asio::ssl::stream_base::client);
                    }
                    holders.push_back(::dup(stream->next_layer().native_handle()));
                    break;
                }
            }
            ASSERT_GE(holders.back(), 0);
            ASSERT_TRUE(holdsConnections(*server, holders.size()));
        }

        const auto answer = curlGet(url);
        EXPECT_EQ(answer.status, 200) << answer.error;
        EXPECT_TRUE(closedByServer(holders[0], std::chrono::seconds(10)));
        for (std::size_t index = 1; index < holders.size(); ++index) {
            EXPECT_FALSE(closedByServer(holders[index], std::chrono::milliseconds(0))) << index;
        }
        for (const int fd : holders) ::close(fd);
        streams.clear();
        ASSERT_TRUE(holdsConnections(*server, 0));
    }
}

// The first flight of a TLS client: a whole ClientHello record, as OpenSSL writes it.
std::string wholeClientHello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Handshakes that stall after their first bytes (half a ClientHello, or a whole one whose
// client never goes on) are charged from their first byte to the share of connections without
// a credential: past that share the oldest of them are closed, from whichever address they
// come, long before the handshake's deadline, and the owner's request from its own address is
// answered whatever they hold.
TEST_F(HTTPServerTLSTest, StalledHandshakesAreHeldInTheShareWithoutACredential) {
    writeTestIdentity(library);
    limits.maxBytesWithoutCredential = 4 * limits.tlsHandshakeBytes;
    limits.tlsHandshakeTimeout = std::chrono::minutes(5);
    startServer();
    const unsigned short port = server->boundPort();
    const std::string whole = wholeClientHello();
    ASSERT_GT(whole.size(), 100u);
    const std::string half = whole.substr(0, whole.size() / 2);
    std::vector<int> stalled;
    for (int index = 0; index < 12; ++index) {
        stalled.push_back(openClient(port, index % 2 == 0 ? whole : half,
                                     "127.0.0." + std::to_string(2 + index % 3)));
        ASSERT_GE(stalled.back(), 0);
    }
    // Room for four: eight of the twelve are closed.
    std::set<std::size_t> closed;
    const auto closedCount = [&] {
        for (std::size_t index = 0; index < stalled.size(); ++index) {
            if (!closed.contains(index) &&
                closedByServer(stalled[index], std::chrono::milliseconds(0))) {
                closed.insert(index);
            }
        }
        return closed.size();
    };
    EXPECT_TRUE(holdsWithin([&] { return closedCount() >= 8; },
                            "eight stalled handshakes closed to make room"))
        << closed.size() << " closed";
    EXPECT_EQ(closedCount(), 8u);
    const auto answer =
        curlGet("https://127.0.0.1:" + std::to_string(port) + "/static/app.js");
    EXPECT_EQ(answer.status, 200) << answer.error;
    for (const int fd : stalled) ::close(fd);
}

TEST_F(HTTPServerTLSTest, WebSocketsUpgradeOverTLS) {
    writeTestIdentity(library);
    ServerHooks hooks;
    hooks.logsSocket = [](const std::string&, const std::string&,
                          const WebSocketChannelRef& channel) {
        channel->read([channel](std::error_code error, WebSocketChannel::Message message) {
            if (!error) channel->write(message.data, message.binary);
        });
    };
    startServer(hooks);

    namespace beast = boost::beast;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    // As a browser opens a WebSocket: HTTP/2 and HTTP/1.1 offered, HTTP/1.1 agreed.
    offerProtocols(context, {"h2", "http/1.1"});
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, context);
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->boundPort()));
    const SocketDeadline deadline(ws, "the server's handshakes and echo");
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    const unsigned char* chosen = nullptr;
    unsigned int chosenLength = 0;
    SSL_get0_alpn_selected(ws.next_layer().native_handle(), &chosen, &chosenLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosenLength), "http/1.1");
    const auto master = common::GroupUserDefaultManager::shared().cliToken();
    ws.handshake("127.0.0.1", "/ws/logs/?token=" + master);
    ws.write(asio::buffer(std::string("over tls")));
    beast::flat_buffer buffer;
    ASSERT_EQ(readMessage(ws, buffer), beast::error_code{});
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "over tls");

    // The same upgrade without a valid token gets an HTTP answer, still over TLS.
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> refused(io, context);
    beast::get_lowest_layer(refused).connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->boundPort()));
    const SocketDeadline refusedDeadline(refused, "the server's handshake and refusal");
    refused.next_layer().handshake(asio::ssl::stream_base::client);
    beast::error_code error;
    refused.handshake("127.0.0.1", "/ws/logs/?token=wrong", error);
    EXPECT_TRUE(error);
}

TEST_F(HTTPServerTLSTest, MissingIdentityFallsBackToLoopbackHTTP) {
    ASSERT_TRUE(UserDefaultManager::shared().set("externalAccess", true).success);
    startServer();
    auto lines = logs();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "HTTPS enabled but failed to load certificate — starting in HTTP mode: No "
              "certificate has been imported.");
    EXPECT_EQ(lines.back(), "Brennix CLI server running on http://127.0.0.1:" +
                                std::to_string(server->boundPort()));
    EXPECT_EQ(server->boundAddress(), "127.0.0.1");
    EXPECT_EQ(server->certificateError(), "No certificate has been imported.");
}

TEST_F(HTTPServerTLSTest, ACorruptIdentityIsKeptAsTheCertificateErrorUntilTheNextStart) {
    std::ofstream(library / "server.p12", std::ios::binary) << "not a bundle";
    CertificateManager::shared().savePassword("pw");
    startServer();
    ASSERT_TRUE(server->certificateError().has_value());
    EXPECT_FALSE(server->certificateError()->empty());
    EXPECT_EQ(server->boundAddress(), "127.0.0.1");

    // A usable identity clears it.
    server->stop();
    std::ofstream(library / "server.p12", std::ios::binary | std::ios::trunc)
        << makeTestIdentity("pw");
    server->start(0);
    server->waitForControlQueue();
    EXPECT_EQ(server->certificateError(), std::nullopt);
    EXPECT_EQ(logs().back(),
              "Brennix CLI server running on https://127.0.0.1:" + std::to_string(server->boundPort()));
}

}  // namespace
}  // namespace brennix::test
