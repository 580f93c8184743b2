#include <gtest/gtest.h>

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
        console = std::make_unique<GuestConsole>(*vm, context->configs["vm"].serialPorts[0]);
        pipes = console->pipes;
        startServer();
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

    std::unique_ptr<GuestConsole> console;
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
