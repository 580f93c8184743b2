#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "HTTPTestSupport.h"
#include "common/AtomicFile.h"
#include "common/GroupUserDefaultManager.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "server/http/HTTPConnection.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"
#include "support/BoundedWait.h"
#include "support/DescriptorsSpent.h"
#include "support/SameBytes.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string inflateBody(const std::string& data, int windowBits) {
    z_stream stream{};
    inflateInit2(&stream, windowBits);
    std::string out(data.size() * 20 + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "<inflate failed>";
}

// The descriptors of this process bound to local port `port`: a server's side of its
// connections and its listening descriptors.
std::vector<int> socketsOnLocalPort(unsigned short port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

// The server's address on the loopback interface.
sockaddr_in loopbackAddress(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A client socket, not yet connected, whose reads give up after 30 s (that bounds a hang only).
int boundedClientSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
}

// Everything a client socket receives until the stream ends (or its read gives up).
std::string receiveUntilClosed(int fd) {
    std::string received;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, count);
    return received;
}

// A client from `from` whose request head the server has read (it answered "100 Continue"):
// an echo of four bytes, of which the first two were sent; -1 when that failed.
int openHeldClient(unsigned short port, const std::string& from) {
    const int fd = openClient(port,
                              "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              "Content-Length: 4\r\n\r\n",
                              from);
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string received(interim.size(), '\0');
    if (fd < 0 ||
        ::recv(fd, received.data(), received.size(), MSG_WAITALL) !=
            static_cast<ssize_t>(received.size()) ||
        received != interim || ::send(fd, "ab", 2, MSG_NOSIGNAL) != 2) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

constexpr std::string_view kAnswer = R"({"result":"success","vms":[{"name":"a/b"}]})";

// A real server on an ephemeral loopback port with small size limits; the main queue runs on a
// pump thread. The time limits leave a loaded machine room to serve ordinary requests; the tests
// of the time-outs themselves shorten them before the server starts.
class HTTPServerTest : public CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        resources = std::make_unique<ResourcesFixture>(home() / "resources");
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        LogManager::shared().addSubscriber("test", std::nullopt, [this](const LogEntry& entry) {
            std::lock_guard lock(logMutex);
            logLines.push_back(entry.message);
        });
        limits.maxHeadBytes = 2048;
        limits.maxHeaderCount = 8;
        limits.maxBodyBytes = 1024;
        limits.headTimeout = std::chrono::seconds(10);
        limits.bodyIdleTimeout = std::chrono::seconds(10);
        limits.replyTimeout = std::chrono::seconds(10);
        limits.lingerTimeout = std::chrono::milliseconds(500);
        limits.webSocketMaxMessageBytes = 16384;
        context = std::make_shared<FakeServerContext>();
        hooks.authenticate = [](RequestHandler&, const ServerHooks::AuthenticationRequest&) {
            return std::optional<std::string>("credential");
        };
        hooks.dispatchRoute = [this](const ServerHooks::RouteRequest& request) {
            if (request.effectiveURI.starts_with("/never")) return;  // never answers
            if (request.effectiveURI.starts_with("/echo")) {
                RequestHandler::writeTextResponse("application/json", request.connection,
                                                  request.head, 200, request.body);
                return;
            }
            RequestHandler::writeTextResponse("application/json", request.connection, request.head,
                                              200, kAnswer);
        };
    }

    void TearDown() override {
        server.reset();
        pump.reset();
        resources.reset();
        CoreTestEnvironment::TearDown();
    }

    void startServer(int port = 0) {
        if (!server) server = std::make_unique<HTTPServer>(hooks, context, limits);
        if (!pump) pump = std::make_unique<MainQueuePump>(mainQueue);
        server->start(port);
        server->waitForControlQueue();
    }

    WireResponse request(const std::string& bytes, bool* closed = nullptr) {
        auto result = exchangeBytes(server->boundPort(), bytes);
        if (closed) *closed = result.closedByServer;
        return parseWireResponse(result.received);
    }

    std::vector<std::string> logs() {
        LogManager::shared().flush();
        std::lock_guard lock(logMutex);
        return logLines;
    }

    std::unique_ptr<ResourcesFixture> resources;
    ServerLimits limits;
    ServerHooks hooks;
    std::shared_ptr<FakeServerContext> context;
    std::unique_ptr<MainQueuePump> pump;
    std::unique_ptr<HTTPServer> server;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(HTTPServerTest, CompressionFollowsAcceptEncoding) {
    startServer();
    struct Case {
        std::optional<std::string> acceptEncoding;
        std::optional<std::string> coding;
    };
    const std::vector<Case> cases = {
        {"gzip", "gzip"},
        {"deflate", "deflate"},
        {"gzip;q=0, deflate", "deflate"},
        {"gzip;q=0.5, deflate;q=0.9", "deflate"},
        {"deflate, gzip", "gzip"},
        {"*", "gzip"},
        {"identity", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acceptEncoding.value_or("<none>"));
        std::vector<std::string> headers;
        if (c.acceptEncoding) headers.push_back("Accept-Encoding: " + *c.acceptEncoding);
        auto response = request(getRequest("/vm/list", headers));
        ASSERT_EQ(response.status, 200u);
        EXPECT_EQ(response.header("Content-Encoding"), c.coding);
        EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
        std::string text = response.body;
        if (c.coding == "gzip") text = inflateBody(response.body, 31);
        if (c.coding == "deflate") text = inflateBody(response.body, 15);
        EXPECT_EQ(text, kAnswer);
    }
}

TEST_F(HTTPServerTest, ByteWritersAreNeverCompressed) {
    startServer();
    auto response = request(getRequest("/static/logo.png", {"Accept-Encoding: gzip"}));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(response.header("Content-Encoding"), "identity");
    EXPECT_EQ(response.header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(response.header("Content-Length"), "18");
    EXPECT_EQ(response.body, std::string("\x89PNG\r\n\x1a\nlogo-bytes", 18));
}

TEST_F(HTTPServerTest, EveryAnswerClosesTheConnection) {
    hooks.startSessionStatusTask = nullptr;
    auto answer = hooks.dispatchRoute;
    hooks.dispatchRoute = [answer](const ServerHooks::RouteRequest& request) {
        if (request.effectiveURI == "/not-modified") {
            RequestHandler::writeNotModified("\"h1\"", request.connection, request.head);
        } else {
            answer(request);
        }
    };
    // Loopback clients are always allowed; one from 127.0.0.5 is not when the list is empty.
    ASSERT_TRUE(UserDefaultManager::shared().set("ipAllowlistEnabled", true).success);
    startServer();
    struct Case {
        std::string request;
        unsigned status;
        std::string client = "127.0.0.1";
    };
    const std::vector<Case> cases = {
        {getRequest("/vm/list"), 200},
        {getRequest("/favicon.ico"), 204},
        {getRequest("/not-modified"), 304},
        {getRequest("/api/console-config?name=x"), 400},
        {getRequest("/vm/screenshot?name=vm"), 401},
        {getRequest("/vm/list"), 403, "127.0.0.5"},
        {getRequest("/static/missing.css"), 404},
        {"PUT /auth/session HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"POST /vm/x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 413},
        {getRequest("/vm/list", {"A: 1", "B: 2", "C: 3", "D: 4", "E: 5", "F: 6", "G: 7", "H: 8"}),
         431},
        {getRequest("/vm/list", {"X-Long: " + std::string(3000, 'a')}), 431},
        {"HELLO\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40) + " from " + c.client);
        auto result =
            exchangeBytes(server->boundPort(), c.request, std::chrono::seconds(30), c.client);
        auto response = parseWireResponse(result.received);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Connection"), "close");
        EXPECT_TRUE(result.closedByServer);
        if (c.status == 204 || c.status == 304) {
            EXPECT_FALSE(response.header("Content-Length").has_value());
            EXPECT_EQ(response.body, "");
        } else {
            EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
        }
    }
    auto old = request("GET /vm/list HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.statusLine.substr(0, 12), "HTTP/1.0 200");
}

TEST_F(HTTPServerTest, WritersSendTheirHeadersInOrder) {
    hooks.dispatchRoute = [](const ServerHooks::RouteRequest& request) {
        const auto& c = request.connection;
        const auto& h = request.head;
        if (request.effectiveURI == "/text") {
            RequestHandler::writeTextResponse("application/json", c, h, 200, "{}");
        } else if (request.effectiveURI == "/data") {
            RequestHandler::writeDataResponse("image/png", c, 200, h, "img");
        } else if (request.effectiveURI == "/data-etag") {
            RequestHandler::writeDataResponse("image/png", c, 200, h, "img", "\"h1\"");
        } else if (request.effectiveURI == "/not-modified") {
            RequestHandler::writeNotModified("\"h1\"", c, h);
        } else if (request.effectiveURI == "/cached") {
            RequestHandler::writeCachedAsset("font/woff2", c, h, 200, "font");
        } else if (request.effectiveURI == "/no-cache") {
            RequestHandler::writeNoCacheResponse("text/css", c, h, 200, "css");
        } else if (request.effectiveURI == "/attachment") {
            RequestHandler::writeAttachment("a.log", c, h, "log");
        } else {
            RequestHandler::writeAttachment("a\r\n\tSet-Cookie: x\"\\.log", c, h, "log");
        }
    };
    startServer();
    using Headers = std::vector<HTTPHeader>;
    const std::string noStore = "no-store, no-cache, must-revalidate";
    const std::string noCache = "no-cache, no-store, must-revalidate";
    struct Case {
        std::string path;
        unsigned status;
        Headers headers;
        std::string body;
    };
    // Every header as the client reads it, in order; "Content-Length" after the writers' own
    // headers is the framing step's.
    const std::vector<Case> cases = {
        {"/text",
         200,
         {{"Content-Type", "application/json"}, {"Connection", "close"}, {"Content-Length", "2"}},
         "{}"},
        {"/data",
         200,
         {{"Content-Type", "image/png"},
          {"Content-Length", "3"},
          {"Content-Encoding", "identity"},
          {"Cache-Control", noStore},
          {"Pragma", "no-cache"},
          {"Connection", "close"}},
         "img"},
        {"/data-etag",
         200,
         {{"Content-Type", "image/png"},
          {"Content-Length", "3"},
          {"Content-Encoding", "identity"},
          {"Cache-Control", noStore},
          {"Pragma", "no-cache"},
          {"Connection", "close"},
          {"ETag", "\"h1\""}},
         "img"},
        {"/not-modified", 304, {{"ETag", "\"h1\""}, {"Connection", "close"}}, ""},
        {"/cached",
         200,
         {{"Content-Type", "font/woff2"},
          {"Content-Length", "4"},
          {"Content-Encoding", "identity"},
          {"Cache-Control", "public, max-age=86400"},
          {"Connection", "close"}},
         "font"},
        {"/no-cache",
         200,
         {{"Content-Type", "text/css"},
          {"Content-Length", "3"},
          {"Cache-Control", noCache},
          {"Pragma", "no-cache"},
          {"Connection", "close"}},
         "css"},
        {"/attachment",
         200,
         {{"Content-Type", "application/octet-stream"},
          {"Content-Length", "3"},
          {"Content-Disposition", "attachment; filename=\"a.log\""},
          {"Content-Encoding", "identity"},
          {"Cache-Control", "no-store"},
          {"Connection", "close"}},
         "log"},
        // Control characters, '"' and '\\' are taken out of the file name: no header can be
        // injected.
        {"/unsafe",
         200,
         {{"Content-Type", "application/octet-stream"},
          {"Content-Length", "3"},
          {"Content-Disposition", "attachment; filename=\"aSet-Cookie: x.log\""},
          {"Content-Encoding", "identity"},
          {"Cache-Control", "no-store"},
          {"Connection", "close"}},
         "log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = request(getRequest(c.path));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, c.headers);
        EXPECT_EQ(response.body, c.body);
    }
}

TEST_F(HTTPServerTest, BodiesAreBoundedAndContinued) {
    // The body that never comes is given up on after this.
    limits.bodyIdleTimeout = std::chrono::seconds(1);
    startServer();
    // Chunked body growing over the limit.
    std::string chunk(600, 'x');
    std::string chunked = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
                          chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n";
    EXPECT_EQ(request(chunked).status, 413u);

    auto continued =
        exchangeBytes(server->boundPort(),
                      "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // Not all of the body was sent: the client gets the interim answer and later the close.
    EXPECT_TRUE(continued.received.starts_with("HTTP/1.1 100 Continue\r\n\r\n"));

    auto small =
        request("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello");
    EXPECT_EQ(small.status, 200u);
    EXPECT_EQ(small.body, "hello");
    EXPECT_EQ(request("POST /echo HTTP/1.1\r\nContent-Length: 2000\r\nExpect: 100-continue\r\n\r\n")
                  .status,
              413u);
    // Both Content-Length and Transfer-Encoding: a protocol error.
    EXPECT_EQ(request("POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n0\r\n\r\n")
                  .status,
              400u);
}

// A chunk is judged by the size it announces, before any of its bytes: the client that
// announced it is answered at once instead of being waited for.
TEST_F(HTTPServerTest, ChunkSizesAreJudgedWhenAnnounced) {
    startServer();
    const std::string head = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string chunks;
        unsigned status;
    };
    const std::vector<Case> cases = {
        // No body could be this long.
        {"ffffffffffffffff\r\n", 400},
        {"10000000000\r\n", 400},
        // Over the body limit (1024 bytes) on its own, or after a first chunk.
        {"401\r\n", 413},
        {"258\r\n" + std::string(600, 'x') + "\r\n258\r\n", 413},
        // Within it, the body is read and answered.
        {"400\r\n" + std::string(1024, 'y') + "\r\n0\r\n\r\n", 200},
    };
    for (const auto& [chunks, status] : cases) {
        SCOPED_TRACE(chunks.substr(0, 20));
        bool closed = false;
        const auto response = request(head + chunks, &closed);
        EXPECT_EQ(response.status, status);
        EXPECT_TRUE(closed);
        if (status == 200) {
            EXPECT_EQ(response.body, std::string(1024, 'y'));
        }
    }
}

TEST_F(HTTPServerTest, StalledClientsAreDisconnectedWhileOthersAreServed) {
    // Short enough for a quick test, long enough that the complete request below, sent in one
    // piece, is not cut off by a loop thread that a loaded machine runs late.
    limits.headTimeout = std::chrono::seconds(2);
    limits.bodyIdleTimeout = std::chrono::seconds(2);
    limits.replyTimeout = std::chrono::seconds(2);
    startServer();
    // The clients wait far longer than the server's limits: each one ends when it is closed.
    auto halfHead = std::async(std::launch::async, [this] {
        return exchangeBytes(server->boundPort(), "GET /vm/list HTTP/1.1\r\nHost: x",
                             std::chrono::seconds(30));
    });
    auto halfBody = std::async(std::launch::async, [this] {
        return exchangeBytes(server->boundPort(),
                             "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
                             std::chrono::seconds(30));
    });
    auto neverAnswered = std::async(std::launch::async, [this] {
        return exchangeBytes(server->boundPort(), getRequest("/never"), std::chrono::seconds(30));
    });
    EXPECT_EQ(request(getRequest("/vm/list")).status, 200u);
    for (auto* future : {&halfHead, &halfBody, &neverAnswered}) {
        auto result = future->get();
        EXPECT_TRUE(result.closedByServer);
        EXPECT_EQ(result.received, "");
    }
}

TEST_F(HTTPServerTest, StartAndStopFollowTheirStates) {
    server = std::make_unique<HTTPServer>(hooks, context, limits);
    server->stop();
    server->waitForControlQueue();
    EXPECT_TRUE(logs().empty());

    startServer();
    unsigned short first = server->boundPort();
    ASSERT_NE(first, 0);
    EXPECT_EQ(server->boundAddress(), "127.0.0.1");
    startServer(first + 1);
    EXPECT_EQ(server->boundPort(), first);
    auto lines = logs();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Brennix CLI Server already running"), 1);
    EXPECT_EQ(lines[0], "Brennix CLI server running on http://127.0.0.1:" + std::to_string(first));

    // An occupied port: the start fails and a later one reuses the threads.
    asio::io_context io;
    tcp::acceptor blocker(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    unsigned short taken = blocker.local_endpoint().port();
    server->stop();
    server->start(taken);
    server->waitForControlQueue();
    EXPECT_FALSE(server->isRunning());
    std::size_t threads = server->loopThreadCount();
    EXPECT_GE(threads, 1u);
    EXPECT_EQ(logs().back(), "Brennix CLI Server failed to start on port " + std::to_string(taken) +
                                 ": Address already in use");
    startServer();
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->loopThreadCount(), threads);
    unsigned short second = server->boundPort();
    if (second != first) {
        EXPECT_EQ(exchangeBytes(first, getRequest("/vm/list")).received, "");
    }
    EXPECT_EQ(exchangeBytes(second, getRequest("/vm/list")).received.find("200"), 9u);

    server->stop();
    server->waitForControlQueue();
    EXPECT_EQ(logs().back(), "Brennix CLI Server stopped");
    EXPECT_EQ(server->loopThreadCount(), 0u);
    EXPECT_EQ(exchangeBytes(second, getRequest("/vm/list")).received, "");

    ASSERT_TRUE(UserDefaultManager::shared().set("externalAccess", true).success);
    startServer();
    EXPECT_EQ(server->boundAddress(), "0.0.0.0");
}

// Every event loop accepts on the listening socket: concurrent clients are all served, and once
// the server stops no descriptor of the socket is left, so its port can be listened on again.
TEST_F(HTTPServerTest, StoppingReleasesThePortThatEveryLoopAcceptedOn) {
    startServer();
    const unsigned short port = server->boundPort();
    ASSERT_NE(port, 0);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int client = 0; client < 16; ++client) {
        clients.emplace_back([&] {
            for (int round = 0; round < 4; ++round) {
                if (exchangeBytes(port, getRequest("/vm/list")).received.find("200") == 9u) {
                    ++answered;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 64);

    server->stop();
    server->waitForControlQueue();
    asio::io_context io;
    tcp::acceptor again(io);
    boost::system::error_code error;
    again.open(tcp::v4(), error);
    // As the server binds: closed connections waiting out their time do not count, a socket
    // still listening does.
    if (!error) again.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) again.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
    if (!error) again.listen(16, error);
    EXPECT_FALSE(error) << error.message();
    again.close();

    startServer(port);
    EXPECT_EQ(server->boundPort(), port);
    EXPECT_EQ(exchangeBytes(port, getRequest("/vm/list")).received.find("200"), 9u);
}

// The event loops read the settings through a short lag: another program's edit applies to
// every request made once the lag has passed, a change made in the application at once.
TEST_F(HTTPServerTest, SettingsEditsApplyToTheNextRequestAfterTheReadLag) {
    startServer();
    const auto fromOutside = [&] {
        return parseWireResponse(exchangeBytes(server->boundPort(), getRequest("/vm/list"),
                                               std::chrono::seconds(30), "127.0.0.5")
                                     .received)
            .status;
    };
    EXPECT_EQ(fromOutside(), 200u);

    const auto path = UserDefaultManager::defaultPath();
    auto settings = nlohmann::json::parse(test::fileText(path).value_or("{}"));
    settings["ipAllowlistEnabled"] = true;
    ASSERT_TRUE(common::writeFileAtomically(path, settings.dump(2), 0600).success);
    // Asked again until the lag has passed; the limit only bounds a hang.
    EXPECT_TRUE(holdsWithin([&] { return fromOutside() == 403u; },
                            "a request after the lag finding the allowlist on"));

    ASSERT_TRUE(UserDefaultManager::shared().set("ipAllowlistEnabled", false).success);
    EXPECT_EQ(fromOutside(), 200u);
}

// Connections arriving together are all taken off the listening socket, however many wait at
// once; no socket of the server is inherited by programs the application starts; and a
// connection's small writes (a console's echo, WebSocket frames) leave at once instead of
// waiting for the peer's acknowledgement of the previous one.
TEST_F(HTTPServerTest, BurstsAreAllServedAndServerSocketsCloseOnExecAndSendWithoutDelay) {
    startServer();
    const unsigned short port = server->boundPort();
    const sockaddr_in address = loopbackAddress(port);
    std::vector<int> clients;
    for (int index = 0; index < 200; ++index) {
        const int fd = boundedClientSocket();
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        clients.push_back(fd);
    }

    const auto serverSockets = [port] { return socketsOnLocalPort(port); };
    // Polled until the loops have accepted a connection (they wait for its request).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<int> sockets = serverSockets();
    while (sockets.size() <= server->loopThreadCount() + 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sockets = serverSockets();
    }
    ASSERT_GT(sockets.size(), server->loopThreadCount() + 1);
    int connections = 0;
    for (const int fd : sockets) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        int accepting = 0;
        socklen_t length = sizeof accepting;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length), 0);
        if (accepting) continue;
        ++connections;
        int noDelay = 0;
        length = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "descriptor " << fd;
    }
    EXPECT_GT(connections, 0);

    const std::string bytes = getRequest("/vm/list");
    int answered = 0;
    for (const int fd : clients) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    for (const int fd : clients) {
        if (parseWireResponse(receiveUntilClosed(fd)).status == 200) ++answered;
        ::close(fd);
    }
    EXPECT_EQ(answered, 200);
}

// Answers written on the main thread for many connections at once reach the loops together, and
// each connection still gets its own answer.
TEST_F(HTTPServerTest, AnswersHandedOverTogetherReachTheirOwnConnections) {
    startServer();
    const unsigned short port = server->boundPort();
    constexpr int kClients = 64;
    std::vector<std::future<std::string>> bodies;
    for (int index = 0; index < kClients; ++index) {
        bodies.push_back(std::async(std::launch::async, [port, index] {
            const std::string body = "client " + std::to_string(index);
            const std::string bytes =
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            return parseWireResponse(exchangeBytes(port, bytes).received).body;
        }));
    }
    for (int index = 0; index < kClients; ++index) {
        EXPECT_EQ(bodies[static_cast<std::size_t>(index)].get(), "client " + std::to_string(index));
    }
}

// The kernel queues every connection of a load generator that opens hundreds at once while the
// loops are busy: a full queue drops the SYNs of the rest, whose clients then wait seconds for
// the retransmission.
TEST_F(HTTPServerTest, ListenQueueHoldsHundredsOfWaitingConnections) {
    startServer();
    int listening = 0;
    for (const int fd : socketsOnLocalPort(server->boundPort())) {
        int accepting = 0;
        socklen_t length = sizeof accepting;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) {
            continue;
        }
        ++listening;
        // For a listening socket the kernel reports its queue's limit in this field.
        tcp_info info{};
        length = sizeof info;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
        EXPECT_GE(info.tcpi_sacked, 1024u) << "descriptor " << fd;
    }
    EXPECT_GT(listening, 0);
}

// Connections from one address, and in all, are capped: when connections that sent their
// heads hold every place, one beyond a cap is closed as soon as it is accepted, and the others
// (and other addresses) are served as before.
TEST_F(HTTPServerTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
    limits.maxConnectionsPerAddress = 3;
    limits.maxConnections = 5;
    startServer();
    const unsigned short port = server->boundPort();
    // Clients that sent a head and half a body, and wait.
    std::vector<int> waiting;
    const auto openHeld = [&](const char* from) {
        waiting.push_back(openHeldClient(port, from));
        EXPECT_GE(waiting.back(), 0);
    };
    const auto answered = [&](const std::string& from) {
        const auto result =
            exchangeBytes(port, getRequest("/vm/list"), std::chrono::seconds(30), from);
        EXPECT_TRUE(result.closedByServer);
        return parseWireResponse(result.received).status;
    };

    for (int index = 0; index < 3; ++index) openHeld("127.0.0.1");
    // The server's own count: a descriptor exists a moment before its connection is counted.
    ASSERT_TRUE(holdsConnections(*server, 3));
    EXPECT_EQ(answered("127.0.0.1"), 0u) << "a fourth connection from one address";
    EXPECT_EQ(answered("127.0.0.2"), 200u);
    // The answered connection keeps its place until its lingering close ends, which can come
    // after the client has read the end of the answer.
    ASSERT_TRUE(holdsConnections(*server, 3));
    openHeld("127.0.0.2");
    openHeld("127.0.0.3");
    ASSERT_TRUE(holdsConnections(*server, 5));
    EXPECT_EQ(answered("127.0.0.4"), 0u) << "a sixth connection in all";
    const auto logged = logs();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "Brennix CLI Server refuses connections from 127.0.0.1: too many open "
                        "connections"),
              logged.end());
    // None of the held connections was closed to make room.
    for (const int fd : waiting) EXPECT_FALSE(closedByServer(fd, std::chrono::milliseconds(0)));

    // A place that comes free is taken again.
    ::close(waiting.front());
    waiting.erase(waiting.begin());
    ASSERT_TRUE(holdsConnections(*server, 4));
    EXPECT_EQ(answered("127.0.0.1"), 200u);
    for (const int fd : waiting) ::close(fd);
}

// At a cap, a connection that has not sent its whole head gives its place to a new one: the
// oldest such connection, from the new one's address at the per-address cap and from any
// address at the total cap. Connections that send nothing thus keep out no request sent with
// libcurl, while one that sent its head keeps its place and is answered.
TEST_F(HTTPServerTest, ConnectionsWithoutAWholeHeadGiveTheirPlacesOldestFirst) {
    const std::string nothing;
    const std::string halfAHead = "GET /vm/list HTTP/1.1\r\nHost: x";
    // A head that the server has read, and half a body.
    const std::string aHead = "<held>";
    struct Holder {
        const char* from;
        std::string sent;
    };
    struct Case {
        const char* what;
        std::size_t perAddress;
        std::size_t total;
        std::vector<Holder> holders;
        // The holder whose place the request from 127.0.0.1 takes.
        std::size_t closed;
    };
    const std::vector<Case> cases = {
        {"the per-address cap",
         3,
         100,
         {{"127.0.0.1", nothing}, {"127.0.0.1", halfAHead}, {"127.0.0.1", aHead}},
         0},
        {"the per-address cap, past another address and a head",
         3,
         100,
         {{"127.0.0.2", nothing},
          {"127.0.0.1", aHead},
          {"127.0.0.1", halfAHead},
          {"127.0.0.1", nothing}},
         2},
        {"the total cap",
         100,
         3,
         {{"127.0.0.1", aHead}, {"127.0.0.2", halfAHead}, {"127.0.0.3", nothing}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        limits.maxConnectionsPerAddress = c.perAddress;
        limits.maxConnections = c.total;
        server.reset();
        startServer();
        const unsigned short port = server->boundPort();
        std::vector<int> holders;
        for (const auto& holder : c.holders) {
            holders.push_back(holder.sent == aHead ? openHeldClient(port, holder.from)
                                                   : openClient(port, holder.sent, holder.from));
            ASSERT_GE(holders.back(), 0);
            // Counted in this order.
            ASSERT_TRUE(holdsConnections(*server, holders.size()));
        }

        const auto answer = curlGet("http://127.0.0.1:" + std::to_string(port) + "/vm/list");
        EXPECT_EQ(answer.status, 200) << answer.error;
        EXPECT_EQ(answer.body, kAnswer);
        EXPECT_TRUE(closedByServer(holders[c.closed], std::chrono::seconds(10)));
        for (std::size_t index = 0; index < holders.size(); ++index) {
            if (index == c.closed) continue;
            EXPECT_FALSE(closedByServer(holders[index], std::chrono::milliseconds(0))) << index;
            // A connection that sent its head is answered once its body is complete.
            if (c.holders[index].sent != aHead) continue;
            ASSERT_EQ(::send(holders[index], "cd", 2, MSG_NOSIGNAL), 2);
            const auto echoed = parseWireResponse(receiveUntilClosed(holders[index]));
            EXPECT_EQ(echoed.status, 200u);
            EXPECT_EQ(echoed.body, "abcd");
        }
        for (const int fd : holders) ::close(fd);
    }
    const auto logged = logs();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "Brennix CLI Server makes room for connections from 127.0.0.1: too many "
                        "open connections, the oldest that have not sent a request are closed"),
              logged.end());
}

// A request with a body is judged on its head. One whose credential admits no request is
// answered 401 before its body is read, and while it lingers it gives its place to a newer
// connection, as a body on its way to a route that answers without a credential does until it
// is whole: clients that send such heads and trickle their bodies keep out no authorised
// request. A request authorised on its head keeps its place while its body comes.
TEST_F(HTTPServerTest, OnlyARequestAuthorisedOnItsHeadHoldsItsPlaceWhileItsBodyComes) {
    hooks.authenticate = [](RequestHandler&, const ServerHooks::AuthenticationRequest& request)
        -> std::optional<std::string> {
        if (request.head.firstHeader("X-Auth-Token") == "good") return "good";
        RequestHandler::sendUnauthorized(request.connection, request.head,
                                         "Unauthorized: Invalid or missing X-Auth-Token.");
        return std::nullopt;
    };
    limits.maxConnectionsPerAddress = 3;
    // A refused connection lingers, reading what its client still sends, for the whole test.
    limits.lingerTimeout = std::chrono::seconds(60);
    // "100 Continue" tells that the server has read the head and admitted it.
    const auto halfABody = [](const std::string& target, const std::string& token) {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" +
               (token.empty() ? std::string() : "X-Auth-Token: " + token + "\r\n") +
               "Content-Length: 4\r\n\r\nab";
    };
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto authorisedRequest = [&] {
        const auto answer =
            exchangeBytes(server->boundPort(), getRequest("/vm/list", {"X-Auth-Token: good"}));
        return parseWireResponse(answer.received).status;
    };
    struct Case {
        const char* what;
        std::string target;
        std::string token;
        // Answered on the head (before the body is whole), else nothing until the body is.
        std::optional<unsigned> refusedOnHead;
        // Whether the connections keep their places against the authorised request.
        bool held;
    };
    const std::vector<Case> cases{
        {"without a token", "/echo", "", 401, false},
        {"with an unknown token", "/echo", "bad", 401, false},
        {"to a route that answers without a credential", "/vm/input?name=a&token=t", "",
         std::nullopt, false},
        {"with a valid token", "/echo", "good", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        startServer();
        std::vector<int> flood;
        for (int index = 0; index < 3; ++index) {
            flood.push_back(openClient(server->boundPort(), halfABody(c.target, c.token)));
            ASSERT_GE(flood.back(), 0);
            // Counted in this order.
            ASSERT_TRUE(holdsConnections(*server, flood.size()));
            if (!c.refusedOnHead) {
                std::string received(interim.size(), '\0');
                ASSERT_EQ(::recv(flood.back(), received.data(), received.size(), MSG_WAITALL),
                          static_cast<ssize_t>(received.size()));
                EXPECT_EQ(received, interim);
                continue;
            }
            // The server answered without "100 Continue" and stopped sending; it still reads.
            const auto refused = parseWireResponse(receiveUntilClosed(flood.back()));
            EXPECT_EQ(refused.status, *c.refusedOnHead);
            EXPECT_EQ(
                refused.body,
                R"({"result":"error","message":"Unauthorized: Invalid or missing X-Auth-Token."})");
        }
        ASSERT_TRUE(holdsConnections(*server, 3));
        EXPECT_EQ(authorisedRequest(), c.held ? 0u : 200u);
        if (c.held) {
            // Each is answered once its body is complete.
            for (const int fd : flood) {
                ASSERT_EQ(::send(fd, "cd", 2, MSG_NOSIGNAL), 2);
                const auto echoed = parseWireResponse(receiveUntilClosed(fd));
                EXPECT_EQ(echoed.status, 200u);
                EXPECT_EQ(echoed.body, "abcd");
            }
        } else {
            // The oldest gave its place up; the authorised request's went with its answer.
            EXPECT_TRUE(holdsConnections(*server, 2));
        }
        for (const int fd : flood) ::close(fd);
    }
}

// A server whose credentials are told by "X-Auth-Token": "owner" is the master token, "t..." a
// scoped token of that identifier over every machine, anything else is refused; with small
// shares. Each step opens a connection that sends the head of a request with a body and keeps it
// open (a held one waits for the rest of its body), and tells how the head was answered.
class CredentialShareTest : public HTTPServerTest {
protected:
    static constexpr unsigned kHeld = 100;  // "100 Continue": admitted, the body is read

    struct Step {
        const char* what;
        std::string token;
        std::string address;
        // The body's declared length, none: chunked (its first chunk announces 5 bytes).
        std::optional<std::size_t> length;
        unsigned answer;
        std::string target = "/echo";
    };

    void SetUp() override {
        HTTPServerTest::SetUp();
        hooks.authenticate = [](RequestHandler& handler,
                                const ServerHooks::AuthenticationRequest& request)
            -> std::optional<std::string> {
            const auto token = request.head.firstHeader("X-Auth-Token").value_or("");
            if (token == "owner") return token;
            if (token.starts_with("t")) {
                ScopedToken scoped;
                scoped.tokenId = token;
                scoped.vmNames = {"*"};
                handler.activeScopedToken = std::make_shared<const ScopedToken>(scoped);
                return token;
            }
            RequestHandler::sendUnauthorized(request.connection, request.head, "Unauthorized");
            return std::nullopt;
        };
        limits.maxConnectionsPerAddress = 8;
        limits.maxConnectionsPerCredential = 3;
        limits.ownerReservedConnections = 2;
        limits.maxBodyBytesPerCredential = 8;
        limits.maxBodyBytesOfOwner = 64;
        limits.maxBytesWithoutCredential = 4096;
        // Refused connections stay open for the whole test, as their clients keep them.
        limits.lingerTimeout = std::chrono::seconds(60);
    }

    void TearDown() override {
        for (const int fd : open_) ::close(fd);
        HTTPServerTest::TearDown();
    }

    void run(const std::vector<Step>& steps) {
        startServer();
        for (const auto& step : steps) {
            SCOPED_TRACE(step.what);
            const std::string head =
                "POST " + step.target + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" +
                (step.token.empty() ? "" : "X-Auth-Token: " + step.token + "\r\n") +
                (step.length ? "Content-Length: " + std::to_string(*step.length)
                             : std::string("Transfer-Encoding: chunked")) +
                "\r\n\r\n";
            const int fd = openClient(server->boundPort(), head, step.address);
            ASSERT_GE(fd, 0);
            open_.push_back(fd);
            char first[13] = {};
            ASSERT_EQ(::recv(fd, first, 12, MSG_WAITALL), 12) << "no answer to the head";
            unsigned answer = static_cast<unsigned>(std::atoi(first + 9));
            if (!step.length && answer == kHeld) {
                // The chunk is charged when it is announced.
                ASSERT_EQ(::send(fd, "5\r\n", 3, MSG_NOSIGNAL), 3);
                const std::string rest = receiveUntilClosed(fd);
                const auto status = rest.find("HTTP/1.1 ");
                ASSERT_NE(status, std::string::npos) << rest;
                answer = static_cast<unsigned>(std::atoi(rest.c_str() + status + 9));
            }
            EXPECT_EQ(answer, step.answer);
        }
    }

private:
    std::vector<int> open_;
};

// Each credential holds a share of the places and of the body bytes being read, charged on the
// head: a scoped token's connections past its share, or past what the owner's reserve leaves of
// an address's places, are answered 429 before their bodies are read, a body larger than the
// whole share 413; the master token's connections take the reserve. Bodies of requests whose
// routes answer without a credential share one small share, where they take no credential's
// places.
TEST_F(CredentialShareTest, EachCredentialHoldsItsShareAndTheOwnerKeepsRoom) {
    run({
        {"a token's first", "t1", "127.0.0.1", 2, kHeld},
        {"a token's second", "t1", "127.0.0.1", 2, kHeld},
        {"a token's third", "t1", "127.0.0.1", 2, kHeld},
        {"a token past its share of places", "t1", "127.0.0.1", 1, 429},
        {"another token's first", "t2", "127.0.0.1", 1, kHeld},
        {"another token's second", "t2", "127.0.0.1", 1, kHeld},
        {"another token's third", "t2", "127.0.0.1", 1, kHeld},
        {"a third token in the owner's reserve", "t3", "127.0.0.1", 1, 429},
        {"the owner in its reserve", "owner", "127.0.0.1", 9, kHeld},
        {"the owner again", "owner", "127.0.0.1", 9, kHeld},
        {"the third token from another address", "t3", "127.0.0.2", 1, kHeld},
        {"a body larger than the token's whole share", "t4", "127.0.0.2", 9, 413},
        {"a body within the token's share", "t4", "127.0.0.2", 5, kHeld},
        {"a body past what is left of the share", "t4", "127.0.0.2", 5, 429},
        {"a chunked body past what is left of the share", "t4", "127.0.0.2", std::nullopt, 429},
        {"the owner's third", "owner", "127.0.0.2", 1, kHeld},
        {"a body past the owner's share of places", "owner", "127.0.0.2", 1, 429},
        {"a body without a credential", "", "127.0.0.2", 4, kHeld, "/vm/input?name=a&token=x"},
        {"another body without a credential", "", "127.0.0.2", 4, kHeld,
         "/vm/input?name=a&token=x"},
    });
}

// The owner's reserve of the total cap: tokens from many addresses, none at its address's cap,
// leave the master token its places.
TEST_F(CredentialShareTest, TokensFromManyAddressesLeaveTheOwnerItsPlaces) {
    limits.maxConnections = 8;
    run({
        {"a token's first", "t1", "127.0.0.2", 1, kHeld},
        {"a token's second", "t1", "127.0.0.2", 1, kHeld},
        {"a token's third", "t1", "127.0.0.2", 1, kHeld},
        {"another token's first", "t2", "127.0.0.3", 1, kHeld},
        {"another token's second", "t2", "127.0.0.3", 1, kHeld},
        {"another token's third", "t2", "127.0.0.3", 1, kHeld},
        {"a third token in the owner's reserve", "t3", "127.0.0.4", 1, 429},
        {"the owner in its reserve", "owner", "127.0.0.5", 1, kHeld},
        {"the owner again", "owner", "127.0.0.1", 1, kHeld},
    });
}

// Requests answered without holding a credential's place keep out no owner after their
// answers: connections that linger (their clients sent bytes past the request and keep their
// sides open) wait like connections without a whole head, and give their places to newer ones,
// oldest first. Whatever fills an address's places so, the owner's request is answered.
TEST_F(CredentialShareTest, ConnectionsLingeringAfterTheirAnswersKeepOutNoOwner) {
    struct Case {
        const char* what;
        std::string request;
        unsigned answer;
    };
    const std::vector<Case> cases = {
        {"a route that answers without a credential", getRequest("/favicon.ico"), 204},
        {"a refused credential", getRequest("/vm/list", {"X-Auth-Token: bad"}), 401},
        {"a scoped token", getRequest("/vm/list", {"X-Auth-Token: t1"}), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        startServer();
        const unsigned short port = server->boundPort();
        std::vector<int> lingering;
        for (std::size_t index = 0; index < limits.maxConnectionsPerAddress; ++index) {
            lingering.push_back(openClient(port, c.request + "more bytes"));
            ASSERT_GE(lingering.back(), 0);
            // The server stops sending after its answer and reads on until the client closes.
            const auto answer = parseWireResponse(receiveUntilClosed(lingering.back()));
            EXPECT_TRUE(answer.status == c.answer || answer.status == 429) << answer.status;
            ASSERT_TRUE(holdsConnections(*server, lingering.size()));
        }
        const auto owner = exchangeBytes(port, getRequest("/vm/list", {"X-Auth-Token: owner"}));
        EXPECT_EQ(parseWireResponse(owner.received).status, 200u)
            << "the owner's request among " << lingering.size() << " lingering connections";
        // The owner's connection took the place of one that lingered, and is gone.
        EXPECT_TRUE(holdsConnections(*server, lingering.size() - 1))
            << "no lingering connection gave its place";
        for (const int fd : lingering) ::close(fd);
    }
}

// A body on its way to a route that answers without a credential (a sign-in, the screen page's
// input events) is charged to the one share without a credential, and trickled bodies that
// declared all of it block no other: each sign-in sent at once takes the place of the oldest,
// and is answered. In the default configuration.
TEST_F(HTTPServerTest, TrickledSignInBodiesBlockNoSignIn) {
    limits = ServerLimits{};
    limits.lingerTimeout = std::chrono::seconds(60);
    hooks.startSessionLoginTask = [](const std::shared_ptr<RequestHandler>&,
                                     const ConnectionRef& connection, const HTTPRequestHead& head,
                                     const std::string& body) {
        RequestHandler::writeTextResponse("application/json", connection, head, 200, body);
    };
    hooks.handleInputEvents = [](const std::string&, const std::string&,
                                 const std::vector<nlohmann::json>&,
                                 const ConnectionRef& connection, const HTTPRequestHead& head) {
        RequestHandler::writeTextResponse("application/json", connection, head, 200,
                                          R"({"result":"ok"})");
    };
    startServer();
    const unsigned short port = server->boundPort();
    const auto head = [](const std::string& target, std::size_t length) {
        return "POST " + target +
               " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(length) + "\r\n";
    };
    // Each declares a body of 4 MiB, is admitted ("100 Continue") and sends one byte of it.
    std::vector<int> trickling;
    for (int index = 0; index < 4; ++index) {
        trickling.push_back(openClient(
            port, head("/auth/session", 4 * 1024 * 1024) + "Expect: 100-continue\r\n\r\n",
            "127.0.0.2"));
        ASSERT_GE(trickling.back(), 0);
        char interim[12] = {};
        ASSERT_EQ(::recv(trickling.back(), interim, sizeof interim, MSG_WAITALL), 12);
        if (std::string(interim, 12) != "HTTP/1.1 100") continue;  // refused: it holds nothing
        ASSERT_EQ(::send(trickling.back(), "{", 1, MSG_NOSIGNAL), 1);
    }
    const std::string signIn = R"({"token":"owner"})";
    const std::string events = R"([{"type":"keydown","key":"a"}])";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {head("/auth/session", signIn.size()) + "\r\n" + signIn, signIn},
        {head("/vm/input?name=a&token=t", events.size()) + "\r\n" + events, R"({"result":"ok"})"},
    };
    for (const auto& [request, answer] : requests) {
        SCOPED_TRACE(request);
        const auto reply = parseWireResponse(exchangeBytes(port, request).received);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.body, answer);
    }
    EXPECT_TRUE(closedByServer(trickling.front(), std::chrono::seconds(30)))
        << "the oldest trickled body did not give its bytes";
    // The sign-in took the oldest's place, not a newer one's, and did not wait for the body
    // time limit to close them all: the newer trickles are still open.
    for (std::size_t index = 1; index < trickling.size(); ++index) {
        EXPECT_FALSE(closedByServer(trickling[index], std::chrono::milliseconds(0)))
            << "trickled body " << index << " of " << trickling.size()
            << " (oldest first) was closed; only the oldest gives its place";
    }
    for (const int fd : trickling) ::close(fd);
}

// Each route that answers without a credential has its own small share of answers being made
// at once: requests to one of them that wait for their answers have the others past its share
// answered 429, and leave every other route, the sign-in included, its room.
TEST_F(HTTPServerTest, EachRouteWithoutACredentialAnswersWithinItsOwnShare) {
    limits.maxConnectionsWithoutCredential = 2;
    auto registrations = std::make_shared<std::atomic<int>>(0);
    hooks.handleScreenRegistration = [registrations](const std::string&, const std::string&,
                                                     const ConnectionRef&,
                                                     const HTTPRequestHead&) { ++*registrations; };
    hooks.startSessionLoginTask = [](const std::shared_ptr<RequestHandler>&,
                                     const ConnectionRef& connection, const HTTPRequestHead& head,
                                     const std::string& body) {
        RequestHandler::writeTextResponse("application/json", connection, head, 200, body);
    };
    startServer();
    const unsigned short port = server->boundPort();
    // Two registrations wait for answers that never come; the third is past their share.
    std::vector<int> waiting;
    for (int index = 0; index < 2; ++index) {
        waiting.push_back(openClient(port, getRequest("/vm/screen/register?name=a&token=t")));
        ASSERT_GE(waiting.back(), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (*registrations < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(*registrations, 2) << "the registrations did not reach their route";
    const auto third = parseWireResponse(
        exchangeBytes(port, getRequest("/vm/screen/register?name=a&token=t")).received);
    EXPECT_EQ(third.status, 429u) << "a registration past the share was not refused";
    const std::string signIn = R"({"token":"owner"})";
    const auto reply = parseWireResponse(
        exchangeBytes(port, "POST /auth/session HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(signIn.size()) + "\r\n\r\n" + signIn)
            .received);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, signIn);
    for (const int fd : waiting) ::close(fd);
}

// The heads being read are charged to the share without a credential: connections that send
// most of a head and never finish it hold no more than that share at once, the oldest making
// room for newer bytes; the owner's request is answered among them.
TEST_F(HTTPServerTest, UnfinishedHeadsHoldNoMoreThanTheShareWithoutACredential) {
    constexpr std::size_t kHeadPart = 1500;
    constexpr std::size_t kClients = 8;
    limits.maxHeadBytes = 2048;
    // The heads are closed for their bytes, not for their time.
    limits.headTimeout = std::chrono::minutes(10);
    limits.maxBytesWithoutCredential = 4 * kHeadPart;
    startServer();
    const unsigned short port = server->boundPort();
    const std::string start = "GET /vm/list HTTP/1.1\r\nX-Padding: ";
    const std::string unfinished = start + std::string(kHeadPart - start.size(), 'p');
    std::vector<int> clients;
    for (std::size_t index = 0; index < kClients; ++index) {
        clients.push_back(openClient(port, unfinished, index % 2 ? "127.0.0.3" : "127.0.0.4"));
        ASSERT_GE(clients.back(), 0);
    }
    // At most the share's worth of heads stays: the others were closed.
    const auto closed = [&] {
        return static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), [](int fd) {
            return closedByServer(fd, std::chrono::milliseconds(0));
        }));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (closed() < kClients - 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(closed(), kClients - 4) << "unfinished heads held beyond the share";
    const auto owner = exchangeBytes(port, getRequest("/vm/list", {"X-Auth-Token: owner"}));
    EXPECT_EQ(parseWireResponse(owner.received).status, 200u);
    for (const int fd : clients) ::close(fd);
}

// A loop that cannot take a waiting connection (the process is out of descriptors) says so and
// takes it once it can, although no further connection arrives to wake it.
TEST_F(HTTPServerTest, ConnectionsWaitingWhileDescriptorsRanOutAreServedAfterwards) {
    startServer();
    const sockaddr_in address = loopbackAddress(server->boundPort());
    std::vector<int> clients;
    for (int index = 0; index < 3; ++index) clients.push_back(boundedClientSocket());
    test::DescriptorsSpent descriptors;
    ASSERT_TRUE(descriptors.spent());
    for (const int fd : clients) {
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const auto refused = [this] {
        for (const auto& line : logs()) {
            if (line.find("cannot take a connection: Too many open files") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!refused() && std::chrono::steady_clock::now() < deadline) {
        // A descriptor the server or its log closed meanwhile must not let the loop take a
        // connection.
        descriptors.takeFreed();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(descriptors.restore());
    EXPECT_TRUE(refused());

    const std::string bytes = getRequest("/vm/list");
    for (const int fd : clients) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(parseWireResponse(receiveUntilClosed(fd)).status, 200u);
        ::close(fd);
    }
}

// A connection whose request was read to its end is closed as soon as the answer is out, even
// while the client keeps its side open. One with bytes the server has not read must not be
// reset: its answer arrives whole however long it is, and the server reads until the client
// closes.
TEST_F(HTTPServerTest, AnswersArriveWholeAndReadConnectionsCloseAtOnce) {
    limits.lingerTimeout = std::chrono::seconds(60);
    const std::string big(8 * 1024 * 1024, 'x');
    auto answer = hooks.dispatchRoute;
    hooks.dispatchRoute = [answer, &big](const ServerHooks::RouteRequest& request) {
        if (request.effectiveURI != "/big") return answer(request);
        RequestHandler::writeTextResponse("text/plain", request.connection, request.head, 200, big);
    };
    startServer();
    const unsigned short port = server->boundPort();
    // Only the listening descriptors remain once the server has let go of every connection.
    const std::size_t listening = socketsOnLocalPort(port).size();
    const auto connectionsLeft = [&] { return socketsOnLocalPort(port).size() - listening; };
    const auto waitForConnectionsLeft = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connectionsLeft() != count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return connectionsLeft();
    };

    struct Case {
        std::string name;
        std::string bytes;
        std::string body;
        bool closedAtOnce;
    };
    const std::vector<Case> cases = {
        {"one request", getRequest("/vm/list"), std::string(kAnswer), true},
        {"one request, long answer", getRequest("/big"), big, true},
        // More than one read takes: bytes still wait in the socket when the answer is out.
        {"bytes sent after the request", getRequest("/big") + std::string(40000, 'y'), big, false},
        {"refused body left unread",
         "POST /vm/x HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'b'), "",
         false},
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval bound{30, 0};  // bounds a hang only
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        std::string received;
        char buffer[65536];
        ssize_t count = 0;
        while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, count);
        EXPECT_EQ(count, 0) << "the stream ended with " << std::strerror(errno);
        const auto response = parseWireResponse(received);
        EXPECT_TRUE(sameBytes(response.body, c.body));
        EXPECT_EQ(response.status, c.body.empty() ? 413u : 200u);
        // The client still holds its side open.
        EXPECT_EQ(waitForConnectionsLeft(c.closedAtOnce ? 0 : 1), c.closedAtOnce ? 0u : 1u);
        ::close(fd);
        EXPECT_EQ(waitForConnectionsLeft(0), 0u);
    }
}

// One timer serves the limits of every length on a loop: each resident is closed once its own
// deadline has passed, never before, in deadline order; a limit set again replaces the old one,
// and a cleared one closes nothing.
TEST(LoopDeadlinesTest, ResidentsCloseAtTheirOwnDeadlinesInOrder) {
    using namespace std::chrono_literals;
    using Clock = LoopDeadlines::Clock;
    boost::asio::io_context context;
    LoopDeadlines deadlines(context);
    std::vector<std::string> closedOrder;
    struct Resident : LoopResident {
        Resident(std::string name, std::vector<std::string>& order)
            : name(std::move(name)), order(order) {}
        void closeNow() override {
            closedAt = Clock::now();
            order.push_back(name);
        }
        std::string name;
        std::vector<std::string>& order;
        Clock::time_point due;
        std::optional<Clock::time_point> closedAt;
        LoopDeadlines::Slot slot;
    };
    auto make = [&](std::string name) { return std::make_shared<Resident>(name, closedOrder); };
    auto longLimit = make("long"), replaced = make("replaced"), shortLater = make("short later"),
         cleared = make("cleared");
    const auto set = [&](const std::shared_ptr<Resident>& resident,
                         std::chrono::milliseconds limit) {
        resident->due = Clock::now() + limit;
        deadlines.set(resident->slot, resident, limit);
    };
    set(longLimit, 1s);
    set(replaced, 40ms);
    set(cleared, 20ms);
    set(shortLater, 10ms);  // set last, due first
    set(replaced, 80ms);    // a later deadline than the timer waits for
    deadlines.clear(cleared->slot);
    std::weak_ptr<Resident> watched = cleared;
    cleared.reset();
    EXPECT_TRUE(watched.expired()) << "a cleared deadline still holds its resident";

    context.run_for(5s);  // returns once nothing is left to wait for
    EXPECT_EQ(closedOrder, (std::vector<std::string>{"short later", "replaced", "long"}));
    for (const auto& resident : {longLimit, replaced, shortLater}) {
        ASSERT_TRUE(resident->closedAt) << resident->name;
        EXPECT_GE(*resident->closedAt, resident->due) << resident->name;
    }
    // The timer did not wait for the deadline it had before.
    EXPECT_LT(*shortLater->closedAt, longLimit->due);
}

TEST(HTTPServerThreads, GroupHasOneToFourThreads) {
    EXPECT_EQ(HTTPServer::loopThreadCountFor(0), 1u);
    EXPECT_EQ(HTTPServer::loopThreadCountFor(1), 1u);
    EXPECT_EQ(HTTPServer::loopThreadCountFor(3), 3u);
    EXPECT_EQ(HTTPServer::loopThreadCountFor(16), 4u);
}

}  // namespace
}  // namespace brennix::test
