#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "LiveServerFixture.h"
#include "common/UTF8.h"
#include "support/BoundedWait.h"
#include "support/SocketDeadline.h"

namespace brennix::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Kind = WebSocketTestClient::Kind;

// The server hands every input socket's channel to the test instead of a handler.
class WebSocketChannelTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        startServer([this](ServerHooks& hooks) {
            hooks.inputSocket = [this](const MachineRun&, const WebSocketChannelRef& channel) {
                std::lock_guard lock(mutex);
                channels.push_back(channel);
            };
        });
    }

    WebSocketChannelRef nextChannel() {
        WebSocketChannelRef channel;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            if (channels.empty()) return false;
            channel = channels.front();
            channels.erase(channels.begin());
            return true;
        })) << "no channel was handed over";
        return channel;
    }

    std::mutex mutex;
    std::vector<WebSocketChannelRef> channels;
};

// The same with small bounds: a queue limit of 1 MiB and a frame time-out of `frameTimeout`.
class LimitedWebSocketChannelTest : public WebSocketChannelTest {
protected:
    void SetUp() override {
        limits.webSocketMaxQueuedBytes = 1024 * 1024;
        limits.webSocketFrameTimeout = frameTimeout;
        WebSocketChannelTest::SetUp();
    }

    std::chrono::milliseconds frameTimeout{30'000};
};

class FrameTimeoutTest : public LimitedWebSocketChannelTest {
protected:
    void SetUp() override {
        frameTimeout = std::chrono::milliseconds(200);
        LimitedWebSocketChannelTest::SetUp();
    }
};

TEST(TruncatedCloseReasonTest, CutsAtACharacterBoundary) {
    struct Case {
        std::string reason;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {std::string(123, 'a'), 123},
        {std::string(124, 'a'), 123},
        {std::string(122, 'a') + "\xC3\xA9", 122},           // "é" would end at byte 124
        {std::string(121, 'a') + "\xC3\xA9", 123},           // ends exactly at 123
        {std::string(121, 'a') + "\xE2\x82\xAC" "b", 121},   // "€" would be split
    };
    for (const auto& [reason, size] : cases) {
        const auto cut = truncatedCloseReason(reason);
        EXPECT_EQ(cut.size(), size);
        EXPECT_EQ(cut, reason.substr(0, size));
        EXPECT_TRUE(common::isValidUTF8(cut));
    }
}

// The test client against a bare server whose bytes the test writes itself.
TEST(WebSocketTestClientTest, ItsCloseEndsWhenAMessageAndTheServersCloseArriveTogether) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::optional<websocket::stream<tcp::socket>> server;
    beast::error_code accepted = asio::error::not_connected;
    std::thread accepting([&] {
        tcp::socket socket(io);
        {
            const SocketDeadline deadline(acceptor.native_handle(), "the client's connection");
            acceptor.accept(socket, accepted);
        }
        if (accepted) return;
        server.emplace(std::move(socket));
        const SocketDeadline deadline(*server, "the client's upgrade request");
        server->accept(accepted);
    });
    WebSocketTestClient client(acceptor.local_endpoint().port(), "/");
    accepting.join();
    ASSERT_EQ(accepted, beast::error_code{});
    ASSERT_TRUE(client.connected());
    {
        // A text message "x" and the server's close (1000) reach the client in one piece
        // while it is busy; its own close is asked for behind them.
        const auto paused = client.pause();
        asio::write(server->next_layer(),
                    asio::buffer(std::string("\x81\x01x\x88\x02\x03\xE8", 7)));
        client.sendClose();
    }
    // The server takes the client's close frame and ends the connection.
    std::array<char, 64> frame{};
    beast::error_code error;
    {
        const SocketDeadline deadline(*server, "the client's close frame");
        server->next_layer().read_some(asio::buffer(frame), error);
    }
    EXPECT_EQ(error, beast::error_code{});
    server->next_layer().close(error);
    const auto message = client.nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "x");
    EXPECT_TRUE(client.nextClose());
}

TEST_F(WebSocketChannelTest, AClosePutBehindMessagesGoesOutAfterThem) {
    WebSocketTestClient client(server->boundPort(), "/ws/input/vm?token=W");
    ASSERT_TRUE(client.connected());
    auto channel = nextChannel();
    ASSERT_TRUE(channel);
    for (int i = 0; i < 10; ++i) channel->write(std::string(5000, static_cast<char>('a' + i)), false);
    channel->write("refused", false);
    channel->close(1008, "refused");
    channel->write("too late", false);
    for (int i = 0; i < 10; ++i) {
        const auto message = client.nextMessage();
        ASSERT_TRUE(message) << i;
        EXPECT_EQ(message->data, std::string(5000, static_cast<char>('a' + i)));
    }
    const auto refusal = client.nextMessage();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->data, "refused");
    const auto close = client.nextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::close);
    EXPECT_EQ(close->closeCode, 1008);
    EXPECT_EQ(close->closeReason, "refused");
}

TEST_F(WebSocketChannelTest, ALongCloseReasonArrivesCut) {
    WebSocketTestClient client(server->boundPort(), "/ws/input/vm?token=W");
    auto channel = nextChannel();
    ASSERT_TRUE(channel);
    std::string reason;
    for (int i = 0; i < 100; ++i) reason += "\xC3\xA9";
    channel->close(1000, reason);
    const auto close = client.nextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->closeCode, 1000);
    EXPECT_EQ(close->closeReason, reason.substr(0, 122));
}

TEST_F(WebSocketChannelTest, PingsGoOutInOrderWithTheMessages) {
    WebSocketTestClient client(server->boundPort(), "/ws/input/vm?token=W");
    auto channel = nextChannel();
    ASSERT_TRUE(channel);
    channel->write("one", false);
    channel->ping("p");
    channel->write("two", true);
    const auto first = client.next();
    const auto ping = client.next();
    const auto second = client.next();
    ASSERT_TRUE(first && ping && second);
    EXPECT_EQ(first->data, "one");
    EXPECT_EQ(ping->kind, Kind::ping);
    EXPECT_EQ(ping->data, "p");
    EXPECT_EQ(second->kind, Kind::binary);
    EXPECT_EQ(second->data, "two");
}

TEST_F(WebSocketChannelTest, CallsFromTheLoopAndFromOtherThreadsGoOutInCallOrder) {
    // A handler reading on the connection's own loop writes while other threads write too,
    // the way console output does when its reading moves between loops. Each call below
    // returns before the next one starts.
    WebSocketTestClient client(server->boundPort(), "/ws/input/vm?token=W");
    auto channel = nextChannel();
    ASSERT_TRUE(channel);
    const auto elsewhere = [&](const std::string& text) {
        std::thread([&] { channel->write(text, false); }).join();
    };
    auto done = std::make_shared<std::promise<void>>();
    const auto loopWrote = done->get_future();
    asio::post(channel->executor(), [&, done] {
        channel->write("1 loop", false);
        elsewhere("2 thread");
        channel->write("3 loop", false);
        elsewhere("4 thread");
        channel->ping("5 loop");
        elsewhere("6 thread");
        done->set_value();
    });
    ASSERT_TRUE(arrives(loopWrote, "the writes posted to the connection's loop"));
    channel->write("7 test", false);
    asio::post(channel->executor(), [&] {
        elsewhere("8 thread");
        channel->close(1000, "9 loop");
    });
    std::vector<std::string> arrived;
    while (const auto event = client.next()) {
        if (event->kind == Kind::end) break;
        arrived.push_back(event->kind == Kind::close ? event->closeReason : event->data);
    }
    EXPECT_EQ(arrived,
              (std::vector<std::string>{"1 loop", "2 thread", "3 loop", "4 thread", "5 loop",
                                        "6 thread", "7 test", "8 thread", "9 loop"}));
}

TEST_F(WebSocketChannelTest, QueuedBytesFollowAStalledClient) {
    // A client that reads nothing for now, with a small receive buffer.
    asio::io_context io;
    auto reader = openSlowReader(io, "/ws/input/vm?token=W");
    auto& ws = *reader;
    auto channel = nextChannel();
    ASSERT_TRUE(channel);

    const std::size_t messageSize = 256 * 1024;
    const int count = 40;
    for (int i = 0; i < count; ++i) channel->write(std::string(messageSize, 'x'), true);
    EXPECT_GT(channel->queuedBytes(), 0u);
    std::atomic<int> drained{0};
    std::promise<void> fired;
    channel->whenQueuedBelow(messageSize, [&] {
        if (++drained == 1) fired.set_value();
    });
    // The kernel's buffers hold far less than 10 MB: the queue stays above one message.
    EXPECT_FALSE(eventually([&] { return channel->queuedBytes() <= messageSize; },
                            std::chrono::milliseconds(200)));
    EXPECT_EQ(drained.load(), 0);

    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(readMessage(ws, buffer), beast::error_code{}) << "message " << i;
        buffer.consume(buffer.size());
    }
    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return channel->queuedBytes() == 0; }));
    EXPECT_EQ(drained.load(), 1);

    std::promise<void> atOnce;
    channel->whenQueuedBelow(0, [&] { atOnce.set_value(); });
    EXPECT_EQ(atOnce.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(WebSocketChannelTest, TextThatIsNotUTF8ArrivesRepairedAndKeepsItsKind) {
    WebSocketTestClient client(server->boundPort(), "/ws/input/vm?token=W");
    ASSERT_TRUE(client.connected());
    auto channel = nextChannel();
    ASSERT_TRUE(channel);
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string sent;
        bool binary;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"a\xFF", false, "a" + replacement},
        {"\xFF\x80", true, "\xFF\x80"},
        {"\xF0\x9F\x98", false, replacement},
        {"", false, ""},
        {"caf\xC3\xA9", false, "caf\xC3\xA9"},
        {std::string(16384, '\xC3'), false,
         [&] {
             std::string all;
             for (int i = 0; i < 16384; ++i) all += replacement;
             return all;
         }()},
    };
    for (const auto& c : cases) c.binary ? client.sendBinary(c.sent) : client.sendText(c.sent);
    for (const auto& c : cases) {
        std::promise<std::pair<std::error_code, WebSocketChannel::Message>> read;
        channel->read([&](std::error_code error, WebSocketChannel::Message message) {
            read.set_value({error, std::move(message)});
        });
        auto future = read.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [error, message] = future.get();
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(message.binary, c.binary);
        EXPECT_EQ(message.data, c.received) << c.sent.substr(0, 16);
    }
    // The connection goes on.
    channel->write("still open", false);
    const auto answer = client.nextMessage();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "still open");
}

TEST_F(LimitedWebSocketChannelTest, AQueueOverTheLimitIsDroppedAndClosedWith1008) {
    asio::io_context io;
    const auto ws = openSlowReader(io, "/ws/input/vm?token=W");
    auto channel = nextChannel();
    ASSERT_TRUE(channel);

    // The connection's loop is held while the messages are queued, so none reaches the
    // kernel's socket buffers before the queue is over the limit: how much those take depends
    // on how far the loop got between two writes, and on how the kernel sized them.
    auto holding = std::make_shared<std::promise<void>>();
    const auto held = holding->get_future();
    std::promise<void> release;
    asio::post(channel->executor(), [holding, released = release.get_future()] {
        holding->set_value();
        EXPECT_TRUE(arrives(released, "the test letting the connection's loop go"));
    });
    ASSERT_TRUE(arrives(held, "the connection's loop running the work that holds it"));

    const std::size_t messageSize = 256 * 1024;
    auto written = std::make_shared<std::atomic<int>>(0);
    auto refused = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 40; ++i) {
        channel->write(std::string(messageSize, 'x'), true, [written, refused](std::error_code error) {
            ++*(error ? refused : written);
        });
        channel->ping();
        // Never more than the limit and one message.
        EXPECT_LE(channel->queuedBytes(), limits.webSocketMaxQueuedBytes + messageSize + 1024);
    }
    release.set_value();
    // What is left is the first message, being written; every other one was answered with an
    // error, those queued behind it included.
    EXPECT_TRUE(eventually([&] { return channel->queuedBytes() <= messageSize + 64; }));
    EXPECT_TRUE(eventually([&] { return *refused == 39; }));

    beast::flat_buffer buffer;
    beast::error_code error;
    int messages = 0;
    for (error = readMessage(*ws, buffer); !error && ++messages < 40;
         error = readMessage(*ws, buffer)) {
        buffer.consume(buffer.size());
    }
    EXPECT_EQ(error, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, 1008);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(*written, 1);
    EXPECT_EQ(*refused, 39);
    EXPECT_TRUE(eventually([&] { return channel->queuedBytes() == 0; }));
}

TEST_F(FrameTimeoutTest, AFrameThatStopsHalfWayIsClosedAfterTheFrameTimeOut) {
    // One client sends a whole message and then nothing; the other stops in the middle of a
    // frame's header. The idle time-out (300 s) is far off.
    WebSocketTestClient quiet(server->boundPort(), "/ws/input/vm?token=W");
    ASSERT_TRUE(quiet.connected());
    auto quietChannel = nextChannel();
    ASSERT_TRUE(quietChannel);
    quiet.sendText("whole");
    auto first = std::make_shared<std::promise<std::string>>();
    auto quietRead = first->get_future();
    quietChannel->read([first](std::error_code, WebSocketChannel::Message message) {
        first->set_value(message.data);
    });
    ASSERT_TRUE(arrives(quietRead, "the quiet client's message"));
    EXPECT_EQ(quietRead.get(), "whole");
    // The handler outlives the test body: the server's end calls it.
    auto quietEnded = std::make_shared<std::atomic<bool>>(false);
    quietChannel->read([quietEnded](std::error_code error, WebSocketChannel::Message) {
        if (error) *quietEnded = true;
    });

    const std::string upgrade =
        "GET /ws/input/vm?token=W HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    // A masked text frame of 5 bytes, cut after its length byte and two bytes of the key.
    const std::string halfFrame = {'\x81', '\x85', '\x01', '\x02'};
    // A client whose handler takes one message and asks for no more (it holds the client
    // back) while the client has begun its next frame: that frame waits for the handler.
    const std::string wholeFrame = std::string("\x81\x85\0\0\0\0", 6) + "whole";
    auto held = std::async(std::launch::async, [&] {
        return exchangeBytes(server->boundPort(), upgrade + wholeFrame + halfFrame,
                             std::chrono::seconds(30), "127.0.0.1", [](const std::string& bytes) {
                                 return bytes.find("held back") != std::string::npos;
                             });
    });
    auto heldChannel = nextChannel();
    ASSERT_TRUE(heldChannel);
    auto heldFirst = std::make_shared<std::promise<std::string>>();
    auto heldRead = heldFirst->get_future();
    heldChannel->read([heldFirst](std::error_code, WebSocketChannel::Message message) {
        heldFirst->set_value(message.data);
    });
    ASSERT_TRUE(arrives(heldRead, "the held client's first message"));
    EXPECT_EQ(heldRead.get(), "whole");

    auto stalled = std::async(std::launch::async, [&] {
        return exchangeBytes(server->boundPort(), upgrade + halfFrame, std::chrono::seconds(30));
    });
    auto stalledChannel = nextChannel();
    ASSERT_TRUE(stalledChannel);
    auto ended = std::make_shared<std::promise<std::error_code>>();
    auto stalledRead = ended->get_future();
    stalledChannel->read([ended](std::error_code error, WebSocketChannel::Message) {
        ended->set_value(error);
    });
    const auto result = stalled.get();
    EXPECT_TRUE(result.received.starts_with("HTTP/1.1 101"));
    EXPECT_TRUE(result.closedByServer);
    ASSERT_TRUE(arrives(stalledRead, "the end of the stalled client's read"));
    EXPECT_TRUE(static_cast<bool>(stalledRead.get()));

    // The quiet connection, idle for longer than the frame time-out, is still open.
    EXPECT_FALSE(*quietEnded);
    quietChannel->write("still open", false);
    const auto answer = quiet.nextMessage();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "still open");
    // So is the held one, with its frame begun for longer than the frame time-out.
    heldChannel->write("held back", false);
    const auto heldResult = held.get();
    EXPECT_NE(heldResult.received.find("held back"), std::string::npos);
    EXPECT_FALSE(heldResult.closedByServer);
}

}  // namespace
}  // namespace brennix::test
