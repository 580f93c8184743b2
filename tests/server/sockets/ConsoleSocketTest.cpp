#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LiveServerFixture.h"
#include "runtime/TerminalPipes.h"

namespace brennix::test {
namespace {

using Kind = WebSocketTestClient::Kind;

// The console port 0 of "vm" over real pipes; the test plays the guest on the other end.
class ConsoleSocketTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        guest = ends[1];
        pipes = std::make_shared<TerminalPipes>(context->configs["vm"].serialPorts[0], ends[0]);
        vm->setTerminalPipes({pipes});
        startServer();
    }
    void TearDown() override {
        LiveServerTest::TearDown();
        pipes.reset();
        if (guest >= 0) ::close(guest);
    }

    void guestWrites(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(guest, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(count, 0);
            done += static_cast<std::size_t>(count);
        }
    }

    // What the guest reads until `size` bytes came or `limit` passed.
    std::string guestReads(std::size_t size,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{guest, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t count = ::read(guest, buffer, sizeof buffer);
            if (count <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return bytes;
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

    int guest = -1;
    std::shared_ptr<TerminalPipes> pipes;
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
    ASSERT_TRUE(historyEndsWith("ab\xC3"));
    EXPECT_EQ(receiveText(*early, "ab"), "ab");
    auto late = connect();
    EXPECT_EQ(receiveText(*late, "ab"), "ab");
    guestWrites("\xA9" "cd");
    EXPECT_EQ(receiveText(*late, "\xC3\xA9" "cd"), "\xC3\xA9" "cd");
    EXPECT_EQ(receiveText(*early, "\xC3\xA9" "cd"), "\xC3\xA9" "cd");
}

TEST_F(ConsoleSocketTest, OutputThatIsNotUTF8ReachesNoClient) {
    auto client = connect();
    guestWrites("\xFF\xFE\x80");
    ASSERT_TRUE(historyEndsWith("\xFF\xFE\x80"));
    guestWrites("ok");
    const auto message = client->nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "ok");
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
    std::optional<WebSocketTestClient::Event> pong;
    while ((pong = client->next()) && pong->kind != Kind::pong) {
    }
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data, "hi");
}

TEST_F(ConsoleSocketTest, TextThatIsNotUTF8EndsTheConnection) {
    // The WebSocket layer itself refuses a text message that is not UTF-8 (1007), so nothing
    // undecodable is ever handed on as text.
    auto client = connect();
    client->sendText("a\xFF");
    const auto close = client->nextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::close);
    EXPECT_EQ(close->closeCode, 1007);
    EXPECT_EQ(guestReads(1, std::chrono::milliseconds(200)), "");
}

TEST_F(ConsoleSocketTest, EveryClientGetsEveryChunkUntilItLeaves) {
    auto one = connect();
    auto two = connect();
    guestWrites("both");
    EXPECT_EQ(receiveText(*one, "both"), "both");
    EXPECT_EQ(receiveText(*two, "both"), "both");
    one->sendClose();
    ASSERT_TRUE(one->nextClose());
    guestWrites("after");
    EXPECT_EQ(receiveText(*two, "after"), "after");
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
