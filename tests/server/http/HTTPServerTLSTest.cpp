#include <gtest/gtest.h>
#include <openssl/ssl.h>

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
#include "server/http/WebSocketChannel.h"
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
        server = std::make_unique<HTTPServer>(hooks, nullptr);
        pump = std::make_unique<MainQueuePump>(mainQueue);
        server->start(0);
        server->waitForControlQueue();
    }

    std::vector<std::string> logs() {
        LogManager::shared().flush();
        std::lock_guard lock(mutex);
        return lines;
    }

    // GET /static/app.js over TLS limited to [minimum, maximum]; the bytes read, or none when
    // the handshake fails.
    std::optional<std::string> fetchOverTLS(int minimum, int maximum) {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context.native_handle(), minimum);
        SSL_CTX_set_max_proto_version(context.native_handle(), maximum);
        SSL_CTX_set_security_level(context.native_handle(), 0);
        context.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> stream(io, context);
        stream.next_layer().connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->boundPort()));
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::client, error);
        if (error) return std::nullopt;
        asio::write(stream, asio::buffer(getRequest("/static/app.js")));
        std::string received;
        asio::read(stream, asio::dynamic_buffer(received), error);
        return received;
    }

    std::unique_ptr<ResourcesFixture> resources;
    std::filesystem::path library;
    std::unique_ptr<MainQueuePump> pump;
    std::unique_ptr<HTTPServer> server;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(HTTPServerTLSTest, ServesTLS12And13AndRefusesOlderClients) {
    writeTestIdentity(library);
    startServer();
    auto port = std::to_string(server->boundPort());
    EXPECT_EQ(logs().back(), "Brennix CLI server running on https://127.0.0.1:" + port);

    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        auto received = fetchOverTLS(version, version);
        ASSERT_TRUE(received.has_value());
        auto response = parseWireResponse(*received);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body, "console.log('app');");
    }
    EXPECT_FALSE(fetchOverTLS(TLS1_VERSION, TLS1_1_VERSION).has_value());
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
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, context);
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->boundPort()));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    const auto master = common::GroupUserDefaultManager::shared().cliToken();
    ws.handshake("127.0.0.1", "/ws/logs/?token=" + master);
    ws.write(asio::buffer(std::string("over tls")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "over tls");

    // The same upgrade without a valid token gets an HTTP answer, still over TLS.
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> refused(io, context);
    beast::get_lowest_layer(refused).connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->boundPort()));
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
