/*
 * Exercises the input WebSocket, from the merging of mouse motion to the end of a connection. The
 * first test calls the merging function directly; the others start a live server, open a client on
 * /ws/input/vm and compare what the client receives with what the fake machine recorded. Ordinary
 * messages go from the client through the handler and the pump to the machine, while JSON pings
 * are answered without waiting for the pump. Two tests replace the server's inputSocket hook to
 * reach the channel behind the connection. Hooks have to be passed to startServer, before the
 * client opens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "LiveServerFixture.h"
#include "server/sockets/WebSocketInputHandler.h"
#include "support/BoundedWait.h"

namespace brennix::test {
namespace {

using nlohmann::json;
using Kind = WebSocketTestClient::Kind;

class InputSocketTest : public LiveServerTest {};

// Passes everything on to the server's channel and counts what the handler does with it after
// its reading ended.
class RecordingChannel : public WebSocketChannel,
                         public std::enable_shared_from_this<RecordingChannel> {
public:
    // Instances must be owned by a shared_ptr, since read() calls shared_from_this().
    explicit RecordingChannel(WebSocketChannelRef inner) : inner_(std::move(inner)) {}

    void read(ReadHandler handler) override {
        if (readErrors > 0) ++readsAfterEnd;
        // The callback holds a reference to this channel, so the counters outlive a read that is
        // still pending. The error is counted before the handler hears of it, so whatever the
        // handler does in response already counts as after the end.
        inner_->read([self = shared_from_this(), handler = std::move(handler)](
                         std::error_code error, Message message) {
            if (error) ++self->readErrors;
            handler(error, std::move(message));
        });
    }
    void write(std::string data, bool binary, WriteHandler handler) override {
        inner_->write(std::move(data), binary, std::move(handler));
    }
    void close(std::uint16_t code, std::string reason) override {
        inner_->close(code, std::move(reason));
    }
    void ping(std::string payload) override {
        // The conditional picks the counter itself, and the increment applies to whichever was
        // picked.
        ++(readErrors > 0 ? pingsAfterEnd : pings);
        inner_->ping(std::move(payload));
    }
    std::size_t queuedBytes() const override { return inner_->queuedBytes(); }
    void whenQueuedBelow(std::size_t bytes, std::function<void()> callback) override {
        inner_->whenQueuedBelow(bytes, std::move(callback));
    }
    std::string clientAddress() const override { return inner_->clientAddress(); }
    boost::asio::any_io_executor executor() const override { return inner_->executor(); }

    // Atomic because the test reads the counters while callbacks on the connection's loop may
    // still change them.
    std::atomic<int> readErrors{0};
    std::atomic<int> readsAfterEnd{0};
    std::atomic<int> pings{0};
    std::atomic<int> pingsAfterEnd{0};

private:
    const WebSocketChannelRef inner_;
};

TEST(CoalesceMouseMovesTest, KeepsTheLastOfEachRunOfMotion) {
    const std::string a = R"({"type":"mousemove","x":1})";
    const std::string b = R"({"type":"mousemove","x":2})";
    const std::string d = R"({"type":"mousedragged","x":4})";
    const std::string down = R"({"type":"mousedown","button":0})";
    const std::string binaryMove = std::string("\x01", 1) + std::string(10, '\0');
    const std::string quoted = R"({"type":"keydown","note":"mousemove"})";
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // In the third case a and b form one run, which leaves b; down ends that run and is kept;
    // binaryMove and d form the next run, which leaves d. Text and binary motion, moves and drags,
    // thus all merge with one another. A message that doesn't count as motion is kept and
    // separates the runs around it.
    const std::vector<Case> cases = {
        {{}, {}},
        {{a}, {a}},
        {{a, b, down, binaryMove, d}, {b, down, d}},
        {{down, a, down}, {down, a, down}},
        {{quoted, b}, {b}},                          // quoted "mousemove" counts as motion
        {{" " + a, b}, {" " + a, b}},               // not starting with "{"
        {{"mousemove", b}, {"mousemove", b}},        // no quotes
        {{"", a}, {"", a}},                          // empty payload
        {{std::string("\x02", 1), a}, {a}},          // binary mousedragged
        {{"{\"mousemove\"\xFF", a}, {"{\"mousemove\"\xFF", a}},  // not UTF-8
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(WebSocketInputHandler::coalesceMouseMoves(in), out)
            << testing::PrintToString(in);
    }
}

TEST_F(InputSocketTest, AnswersJSONPingsAndPassesEverythingElseOn) {
    // Without a hook the machine records nothing in injected(), even though the calls are counted.
    vm->setInjectHook([](const std::string&) {});
    startServer();
    auto client = open("/ws/input/vm?token=W");
    ASSERT_TRUE(client->connected());
    struct Case {
        std::string message;
        bool binary;
        std::optional<json> pong;
    };
    // The pong returns "t" with its JSON type unchanged, or 0 if the ping had none. A ping in a
    // binary frame is still answered in text. Different case or a leading space makes the message
    // ordinary input, which reaches the machine unaltered.
    const std::vector<Case> cases = {
        {R"({"type":"ping","t":1234})", false, json{{"type", "pong"}, {"t", 1234}}},
        {R"({"type":"ping"})", false, json{{"type", "pong"}, {"t", 0}}},
        {R"({"type":"ping","t":"x"})", true, json{{"type", "pong"}, {"t", "x"}}},
        {R"({"type":"PING"})", false, std::nullopt},
        {R"( {"type":"ping"})", false, std::nullopt},
    };
    std::vector<std::string> expectedInjected;
    for (const auto& [message, binary, pong] : cases) {
        SCOPED_TRACE(message);
        binary ? client->sendBinary(message) : client->sendText(message);
        if (pong) {
            // Waiting for each answer before sending the next message ties every pong to its own
            // ping.
            const auto answer = client->nextMessage();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->kind, Kind::text);
            EXPECT_EQ(json::parse(answer->data), *pong);
        } else {
            expectedInjected.push_back(message);
        }
    }
    ASSERT_TRUE(eventually([&] { return vm->injected().size() == expectedInjected.size(); }));
    EXPECT_EQ(vm->injected(), expectedInjected);
}

TEST_F(InputSocketTest, CoalescesTheMotionOfOneBatch) {
    vm->setInjectHook([](const std::string&) {});
    startServer();
    auto client = open("/ws/input/vm?token=W");
    ASSERT_TRUE(client->connected());
    // With the pump held, nothing is delivered between the sends. Otherwise a could reach the
    // machine before b arrives, and the result would depend on timing.
    pump->hold(true);
    const std::string a = R"({"type":"mousemove","x":1})";
    const std::string b = std::string("\x01", 1) + std::string(10, '\x02');
    const std::string down = R"({"type":"mousedown","button":0})";
    const std::string c = R"({"type":"mousemove","x":3})";
    const std::string d = R"({"type":"mousemove","x":4})";
    client->sendText(a);
    client->sendBinary(b);
    client->sendText(down);
    client->sendText(c);
    client->sendText(d);
    // Messages are read in order: once the pong is here, all five are in the batch.
    client->sendText(R"({"type":"ping","t":1})");
    ASSERT_TRUE(client->nextMessage());
    pump->hold(false);
    ASSERT_TRUE(eventually([&] { return vm->injected().size() == 3; }));
    // a gives way to b although one is text and the other binary; down separates the runs; c gives
    // way to d.
    EXPECT_EQ(vm->injected(), (std::vector<std::string>{b, down, d}));
}

TEST_F(InputSocketTest, PingsTheClientUntilTheEnd) {
    startServer();
    auto client = open("/ws/input/vm?token=W");
    ASSERT_TRUE(client->connected());
    int pings = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->nextUntil(
        std::chrono::seconds(15),
        [&pings](const WebSocketTestClient::Event& event) {
            if (event.kind == Kind::ping) {
                EXPECT_EQ(event.data, "");
                ++pings;
            }
            return pings == 3;
        },
        true))
        << "pings received: " << pings << " of 3";
    // Three pings 100 ms apart: the first about 100 ms after opening.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

    client->sendPing("abc");
    // The server's own pings may arrive in between, so the wait is for a pong in particular.
    const auto pong = client->nextOf(Kind::pong, std::chrono::seconds(5));
    ASSERT_TRUE(pong) << "no pong within 5 s";
    EXPECT_EQ(pong->data, "abc");
}

TEST_F(InputSocketTest, DropsEventsUntilTheMachineHasAnInputHook) {
    startServer();
    auto client = open("/ws/input/vm?token=W");
    ASSERT_TRUE(client->connected());
    client->sendText(R"({"type":"keydown","keyCode":1})");
    // The attempt is counted although no hook is set, which shows that the event got as far as the
    // machine and was dropped there.
    ASSERT_TRUE(eventually([&] { return vm->injectCalls() == 1; }));
    EXPECT_TRUE(vm->injected().empty());

    // With no machine under this name the connection stays open and still answers pings. The pong
    // below shows that keyCode 2 was read before the replacement goes in.
    onMain([&] { context->live.erase("vm"); });
    client->sendText(R"({"type":"keydown","keyCode":2})");
    client->sendText(R"({"type":"ping"})");
    ASSERT_TRUE(client->nextMessage());

    auto replacement = std::make_shared<FakeLiveMachine>("W");
    replacement->setInjectHook([](const std::string&) {});
    onMain([&] { context->live["vm"] = replacement; });
    client->sendText(R"({"type":"keydown","keyCode":3})");
    ASSERT_TRUE(eventually([&] { return replacement->injected().size() == 1; }));
    // The connection opened for the old machine now feeds the new one, so the machine is looked up
    // by name on delivery. keyCode 2 was not kept for it.
    EXPECT_EQ(replacement->injected().front(), R"({"type":"keydown","keyCode":3})");
    EXPECT_EQ(vm->injectCalls(), 1u);
}

TEST_F(InputSocketTest, PongsTheClientDoesNotReadStayBoundedAndCloseTheConnectionWith1008) {
    std::mutex mutex;
    WebSocketChannelRef channel;
    startServer([&](ServerHooks& hooks) {
        // inner is a copy of the original hook, taken before the assignment replaces it. Calling
        // hooks.inputSocket from inside would call this lambda again.
        hooks.inputSocket = [&, inner = hooks.inputSocket](const MachineRun& run,
                                                           const WebSocketChannelRef& server) {
            {
                std::lock_guard lock(mutex);
                channel = server;
            }
            inner(run, server);
        };
    });
    // A client with a small receive buffer that sends pings and reads nothing for now.
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    asio::io_context io;
    auto reader = openSlowReader(io, "/ws/input/vm?token=W");
    auto& ws = *reader;
    WebSocketChannelRef server;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        server = channel;
        return server != nullptr;
    }));

    // Each pong carries the ping's 4000-character "t" back: 20 MB of pongs in all, far more
    // than the kernel's buffers hold.
    const int pings = 5000;
    const std::string ping = R"({"type":"ping","t":")" + std::string(4000, 't') + "\"}";
    std::size_t mostQueued = 0;
    beast::error_code error;
    ws.text(true);
    for (int i = 0; i < pings && !error; ++i) {
        ws.write(asio::buffer(ping), error);
        mostQueued = std::max(mostQueued, server->queuedBytes());
    }
    // These writes block, so all 5000 can finish only if the server goes on taking the client's
    // data after the pong limit is reached.
    EXPECT_FALSE(error);
    // The limit and one pong more, with the socket's own pings.
    EXPECT_LE(mostQueued, WebSocketInputHandler::kMaxQueuedPongBytes + 8192);

    // Reading at last: the pongs queued before the limit, then the close.
    int pongs = 0;
    beast::flat_buffer buffer;
    // Counting stops at 5000, so a server that never closes fails the checks below instead of
    // blocking the loop. The buffer is emptied after each message because Beast appends the next
    // one to what is there.
    for (error = readMessage(ws, buffer); !error && ++pongs < pings;
         error = readMessage(ws, buffer)) {
        buffer.consume(buffer.size());
    }
    EXPECT_EQ(error, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 1008);
    EXPECT_GT(pongs, 0);
    EXPECT_LT(pongs, pings);
    EXPECT_TRUE(eventually([&] { return server->queuedBytes() == 0; }));
}

TEST_F(InputSocketTest, AMessageOverTheLimitEndsTheConnectionWith1009AndCleansUpOnce) {
    vm->setInjectHook([](const std::string&) {});
    std::mutex mutex;
    std::shared_ptr<RecordingChannel> channel;
    std::shared_ptr<WebSocketInputHandler> handler;
    std::atomic<int> cleanups{0};
    startServer([&](ServerHooks& hooks) {
        hooks.inputSocket = [&](const MachineRun& run, const WebSocketChannelRef& inner) {
            std::lock_guard lock(mutex);
            channel = std::make_shared<RecordingChannel>(inner);
            // The test keeps its own reference to the handler, so the handler's destruction can't
            // be what stops the pings. The callback is set before start(), so no end can be
            // missed.
            handler = std::make_shared<WebSocketInputHandler>(run, channel, context,
                                                              std::chrono::milliseconds(100));
            handler->setEndedCallback([&] { ++cleanups; });
            handler->start();
        };
    });
    auto client = open("/ws/input/vm?token=W");
    ASSERT_TRUE(client->connected());
    // The pings run before the end.
    ASSERT_TRUE(client->nextOf(Kind::ping));

    // One character more than 16 KiB (16,384) is enough for close code 1009, message too big.
    client->sendText(std::string(16385, 'x'));
    const auto close = client->nextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::close);
    EXPECT_EQ(close->closeCode, 1009);
    // Held to the end of the test. The recording channel and the ended callback don't take this
    // mutex, so they can still run during the waits below.
    std::lock_guard lock(mutex);
    ASSERT_TRUE(eventually([&] { return channel->readErrors == 1; }));
    // The test still holds the handler: its timer would go on pinging had the cleanup not
    // stopped it. Three intervals pass without a ping: a timer due after them on the loop that
    // serves the connection runs only once every timer due before it there has run.
    const auto passed = std::make_shared<std::promise<void>>();
    // 350 ms covers pings due at 100, 200 and 300 ms. The timer is captured by its own handler
    // because destroying it would cancel the wait; the promise is shared so that it is still there
    // if the handler runs late.
    auto intervals = std::make_shared<boost::asio::steady_timer>(channel->executor(),
                                                                 std::chrono::milliseconds(350));
    intervals->async_wait(
        [passed, intervals](const boost::system::error_code&) { passed->set_value(); });
    EXPECT_TRUE(arrives(passed->get_future(), "three ping intervals on the connection's loop"));
    // Shows that pings do pass through the recording channel, without which a count of zero after
    // the end would prove nothing.
    EXPECT_GE(channel->pings, 1);
    EXPECT_EQ(channel->pingsAfterEnd, 0);
    EXPECT_EQ(channel->readsAfterEnd, 0);
    EXPECT_EQ(cleanups, 1);
    // A hook is set, so an empty list means the oversized message never reached the machine.
    EXPECT_TRUE(vm->injected().empty());
}

}  // namespace
}  // namespace brennix::test
