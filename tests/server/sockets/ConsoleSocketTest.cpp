#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "LiveServerFixture.h"
#include "runtime/RuntimeIO.h"
#include "runtime/TerminalPipes.h"
#include "server/sockets/SendQueueGate.h"
#include "support/BoundedWait.h"

namespace brennix::test {
namespace {

using Kind = WebSocketTestClient::Kind;

// The console port 0 of "vm" over real pipes; the test plays the guest on the other end.
class ConsoleSocketTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        console = std::make_unique<GuestConsole>(*vm, context->configs["vm"].serialPorts[0]);
        pipes = console->pipes;
        // The server's side of each console socket is kept for the test to look at.
        startServer([this](ServerHooks& hooks) {
            hooks.consoleSocket = [this, inner = hooks.consoleSocket](
                                      const ServerHooks::ConsoleSocket& socket,
                                      const WebSocketChannelRef& channel) {
                {
                    std::lock_guard lock(channelsMutex);
                    channels.push_back(channel);
                }
                inner(socket, channel);
            };
        });
    }
    void TearDown() override {
        LiveServerTest::TearDown();
        pipes.reset();
        console.reset();
    }

    void guestWrites(const std::string& bytes) { console->writes(bytes); }
    std::string guestReads(std::size_t size,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return console->reads(size, limit);
    }

    bool historyEndsWith(const std::string& tail) {
        return eventually([&] { return pipes->outputHistory().ends_with(tail); });
    }

    // Text messages until their joined text is `expected` (or longer, or nothing comes).
    static std::string receiveText(WebSocketTestClient& client, const std::string& expected) {
        std::string text;
        while (text.size() < expected.size()) {
            const auto message = client.nextMessage();
            if (!message) break;
            EXPECT_EQ(message->kind, Kind::text);
            text += message->data;
        }
        return text;
    }

    // Opens a console socket and waits until it has subscribed to the port.
    std::unique_ptr<WebSocketTestClient> connect() {
        const auto lookups = vm->terminalPipeLookups();
        auto client = open("/ws/console/vm/0?token=W");
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(eventually([&] { return vm->terminalPipeLookups() > lookups; }));
        // The look-up and the subscription happen in one main-thread task.
        onMain([] {});
        return client;
    }

    WebSocketChannelRef lastChannel() {
        std::lock_guard lock(channelsMutex);
        return channels.empty() ? nullptr : channels.back();
    }

    std::unique_ptr<GuestConsole> console;
    std::shared_ptr<TerminalPipes> pipes;
    std::mutex channelsMutex;
    std::vector<WebSocketChannelRef> channels;
};

TEST_F(ConsoleSocketTest, TheHistoryComesFirstAsOneMessage) {
    std::string output;
    for (int i = 0; output.size() < 100 * 1024; ++i) output += "line " + std::to_string(i) + "\n";
    guestWrites(output);
    ASSERT_TRUE(historyEndsWith(output.substr(output.size() - 20)));
    auto client = connect();
    const auto first = client->nextMessage();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Kind::text);
    EXPECT_EQ(first->data, output.substr(output.size() - TerminalPipes::kHistoryLimit));
    guestWrites("later\n");
    EXPECT_EQ(receiveText(*client, "later\n"), "later\n");
}

TEST_F(ConsoleSocketTest, ASilentPortSendsNoHistory) {
    auto client = connect();
    EXPECT_FALSE(client->nextMessage(std::chrono::milliseconds(200)));
    guestWrites("first");
    const auto message = client->nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "first");
}

TEST_F(ConsoleSocketTest, ACharacterSplitBetweenReadsArrivesWhole) {
    auto early = connect();
    guestWrites("ab\xC3");
    ASSERT_TRUE(historyEndsWith("ab"));
    EXPECT_EQ(receiveText(*early, "ab"), "ab");
    auto late = connect();
    EXPECT_EQ(receiveText(*late, "ab"), "ab");
    guestWrites("\xA9" "cd");
    EXPECT_EQ(receiveText(*late, "\xC3\xA9" "cd"), "\xC3\xA9" "cd");
    EXPECT_EQ(receiveText(*early, "\xC3\xA9" "cd"), "\xC3\xA9" "cd");
}

TEST_F(ConsoleSocketTest, BytesThatAreNotUTF8AreReplacedAndTheRestArrives) {
    const std::string replaced = "X\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDY";
    auto client = connect();
    guestWrites("X\xFF\xFE\x80Y");
    EXPECT_EQ(receiveText(*client, replaced), replaced);
    // A client that comes later gets the same text as history.
    auto late = connect();
    EXPECT_EQ(receiveText(*late, replaced), replaced);
}

TEST_F(ConsoleSocketTest, ClientInputReachesTheGuest) {
    auto client = connect();
    client->sendText("ls\r");
    EXPECT_EQ(guestReads(3), "ls\r");
    client->sendBinary(std::string("\x03", 1));
    EXPECT_EQ(guestReads(1), "\x03");
    client->sendBinary("\xFF\xC3(");
    EXPECT_EQ(guestReads(3), "\xFF\xC3(");
    client->sendPing("hi");
    const auto pong = client->nextOf(Kind::pong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data, "hi");
}

TEST_F(ConsoleSocketTest, KeysAndEchoesPassWhileTheSharedSerialThreadIsBusy) {
    // Other serial work holds the runtime's shared I/O thread: the console goes on answering,
    // its keys and the guest's echo carried by the connection's own loop.
    auto client = connect();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto holding = std::make_shared<std::promise<void>>();
    const auto held = holding->get_future();
    boost::asio::post(runtimeIOContext(), [holding, released] {
        holding->set_value();
        EXPECT_TRUE(arrives(released, "the test letting the shared serial thread go"));
    });
    ASSERT_TRUE(arrives(held, "the shared serial thread running the work that holds it"));
    std::string typed;
    std::optional<WebSocketTestClient::Event> echoed;
    {
        const std::shared_ptr<void> letGo(nullptr, [&](void*) { release.set_value(); });
        client->sendText("ls\r");
        typed = guestReads(3);
        guestWrites("ls\r\n");
        echoed = client->nextMessage();
    }
    EXPECT_EQ(typed, "ls\r");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data, "ls\r\n");
    // Once the thread is free again nothing is lost or repeated.
    guestWrites("more");
    EXPECT_EQ(receiveText(*client, "more"), "more");
    client->sendText("x");
    EXPECT_EQ(guestReads(1), "x");
}

TEST_F(ConsoleSocketTest, TextThatIsNotUTF8IsRepairedAndTheConnectionStays) {
    auto client = connect();
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string typed;
        std::string guestGets;
    };
    const std::vector<Case> cases = {
        {"a\xFF", "a" + replacement},
        {"\xC3(b\xE2\x82", replacement + "(b" + replacement},
        {"ok \xC3\xA9", "ok \xC3\xA9"},
    };
    for (const auto& [typed, guestGets] : cases) {
        client->sendText(typed);
        EXPECT_EQ(guestReads(guestGets.size()), guestGets);
    }
    // Binary input still goes through unchanged, and the connection is still there.
    client->sendBinary("\xFF\xFE");
    EXPECT_EQ(guestReads(2), "\xFF\xFE");
    guestWrites("still here");
    EXPECT_EQ(receiveText(*client, "still here"), "still here");
}

TEST_F(ConsoleSocketTest, AClientThatDoesNotReadMissesOutputAndIsToldHowMuch) {
    // A client with a small receive buffer that reads nothing while the guest prints 8 MiB.
    namespace asio = boost::asio;
    asio::io_context io;
    const auto lookups = vm->terminalPipeLookups();
    auto slow = openSlowReader(io, "/ws/console/vm/0?token=W");
    auto& ws = *slow;
    ASSERT_TRUE(eventually([&] { return vm->terminalPipeLookups() > lookups; }));
    onMain([] {});
    const auto channel = lastChannel();
    ASSERT_TRUE(channel);

    const std::string line = std::string(1023, 'x') + "\n";
    const std::size_t lines = 8192;
    std::size_t mostQueued = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        guestWrites(line);
        mostQueued = std::max(mostQueued, channel->queuedBytes());
    }
    guestWrites("end\n");
    ASSERT_TRUE(historyEndsWith(line + "end\n"));
    // The queue stays below the gate's mark plus one chunk of output and its bookkeeping.
    const std::size_t bound = SendQueueGate::kHighWaterMark + 8192;
    EXPECT_LE(mostQueued, bound);
    EXPECT_LE(channel->queuedBytes(), bound);

    // Now the client reads everything; once it has caught up, the next output comes behind
    // the line that says how much was dropped.
    std::mutex receivedMutex;
    std::string received;
    std::thread reader([&] {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code error;
        while (!error) {
            ws.read(buffer, error);
            std::lock_guard lock(receivedMutex);
            received += boost::beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
        }
    });
    // The reader ends only once its socket is shut down, whatever the checks find.
    const bool drained = eventually([&] { return channel->queuedBytes() == 0; });
    if (drained) guestWrites("after\n");
    const bool caughtUp = drained && eventually([&] {
        std::lock_guard lock(receivedMutex);
        return received.ends_with("after\n");
    });
    boost::beast::error_code ignored;
    ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    reader.join();
    ASSERT_TRUE(drained) << "the server's queue to the client never emptied: "
                         << channel->queuedBytes() << " bytes left";
    ASSERT_TRUE(caughtUp);

    // Every byte the guest printed either arrived or is counted in a marker line.
    const std::regex marker(
        "\r\n\\[Brennix: ([0-9]+) bytes of console output were dropped because this "
        "connection did not keep up\\]\r\n");
    std::uint64_t dropped = 0;
    std::size_t markerBytes = 0;
    int markers = 0;
    for (std::sregex_iterator it(received.begin(), received.end(), marker), end; it != end; ++it) {
        dropped += std::stoull((*it)[1]);
        markerBytes += it->length();
        ++markers;
    }
    EXPECT_GE(markers, 1);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(received.size() - markerBytes + dropped, lines * line.size() + 4 + 6);
}

TEST_F(ConsoleSocketTest, EveryClientGetsEveryChunkUntilItLeaves) {
    auto one = connect();
    auto two = connect();
    EXPECT_EQ(pipes->subscriberCount(), 2u);
    guestWrites("both");
    EXPECT_EQ(receiveText(*one, "both"), "both");
    EXPECT_EQ(receiveText(*two, "both"), "both");
    one->sendClose();
    ASSERT_TRUE(one->nextClose());
    EXPECT_TRUE(eventually([&] { return pipes->subscriberCount() == 1; }));
    guestWrites("after");
    EXPECT_EQ(receiveText(*two, "after"), "after");
}

TEST_F(ConsoleSocketTest, OutputArrivesWholeAndInOrderWhileOtherClientsComeAndGo) {
    // The port's output is read on the loop of the client that came last; the reading moves
    // with every client that comes and goes while the guest prints.
    auto staying = connect();
    constexpr int kVisitors = 20;
    constexpr int kLinesPerVisitor = 200;
    std::string stream;
    for (int i = 0; i < kVisitors * kLinesPerVisitor; ++i) {
        stream += "line " + std::to_string(i) + "\n";
    }
    std::mutex mutex;
    std::condition_variable changed;
    int visits = 0;
    std::thread guest([&] {
        for (int visitor = 0; visitor < kVisitors; ++visitor) {
            {
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, kEventLimit, [&] { return visits >= visitor; })) {
                    ADD_FAILURE() << "waited " << kEventLimit.count() << " s for visitor "
                                  << visitor << " to come and go, in vain";
                    return;
                }
            }
            for (int line = 0; line < kLinesPerVisitor && !HasFailure(); ++line) {
                guestWrites("line " + std::to_string(visitor * kLinesPerVisitor + line) + "\n");
            }
        }
    });
    for (int visitor = 0; visitor < kVisitors; ++visitor) {
        auto visiting = connect();
        {
            std::lock_guard lock(mutex);
            ++visits;
        }
        changed.notify_all();
        visiting->sendClose();
        EXPECT_TRUE(visiting->nextClose());
    }
    guest.join();
    EXPECT_EQ(receiveText(*staying, stream), stream);
}

TEST_F(ConsoleSocketTest, ClosingThePortClosesTheSocketWith1000) {
    auto client = connect();
    guestWrites("bye");
    EXPECT_EQ(receiveText(*client, "bye"), "bye");
    onMain([&] { pipes->close(); });
    const auto close = client->nextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::close);
    EXPECT_EQ(close->closeCode, 1000);
    EXPECT_EQ(close->closeReason, "");
    const auto end = client->next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Kind::end);
}

}  // namespace
}  // namespace brennix::test
