#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LiveServerFixture.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"

namespace brennix::test {
namespace {

using nlohmann::json;
using Kind = WebSocketTestClient::Kind;

// The server in HTTPS mode: the pages open their sockets with wss://, and every socket works
// the same over TLS. "vm"'s console port 0 runs over real pipes whose other end the test plays.
class SocketsOverTLSTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        guest = std::make_unique<GuestConsole>(*vm, context->configs["vm"].serialPorts[0]);
        vm->setInjectHook([](const std::string&) {});
        useHTTPS();
        startServer();
    }
    void TearDown() override {
        LiveServerTest::TearDown();
        guest.reset();
    }

    std::unique_ptr<GuestConsole> guest;
};

TEST_F(SocketsOverTLSTest, InputConsoleAndLogSocketsWorkOverWss) {
    // Input: a JSON ping is answered, an event reaches the machine, a ping frame its pong.
    auto input = open("/ws/input/vm?token=W");
    ASSERT_TRUE(input->connected());
    input->sendText(R"({"type":"ping","t":7})");
    const auto pong = input->nextMessage();
    ASSERT_TRUE(pong);
    EXPECT_EQ(json::parse(pong->data), (json{{"type", "pong"}, {"t", 7}}));
    input->sendText(R"({"type":"keydown","keyCode":4})");
    ASSERT_TRUE(eventually([&] { return vm->injected().size() == 1; }));
    EXPECT_EQ(vm->injected().front(), R"({"type":"keydown","keyCode":4})");
    input->sendPing("tls");
    const auto pongFrame = input->nextOf(Kind::pong);
    ASSERT_TRUE(pongFrame);
    EXPECT_EQ(pongFrame->data, "tls");

    // Console: the history first, client text to the guest, the port's close as 1000.
    const std::string boot = "boot \xC3\xA9tape\n";
    guest->writes(boot);
    ASSERT_TRUE(eventually([&] { return guest->pipes->outputHistory() == boot; }));
    auto console = open("/ws/console/vm/0?token=W");
    ASSERT_TRUE(console->connected());
    const auto history = console->nextMessage();
    ASSERT_TRUE(history);
    EXPECT_EQ(history->kind, Kind::text);
    EXPECT_EQ(history->data, boot);
    console->sendText("ls\r");
    EXPECT_EQ(guest->reads(3), "ls\r");

    // Log: the master token follows every new entry.
    const auto subscribers = LogManager::shared().subscriberCount();
    auto logs = open("/ws/logs/?token=" + master);
    ASSERT_TRUE(logs->connected());
    ASSERT_TRUE(
        eventually([&] { return LogManager::shared().subscriberCount() == subscribers + 1; }));
    LogManager::shared().log("vm", LogType::info, "over TLS");
    const auto line = logs->nextMessage();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(line->data)["message"], "over TLS");

    onMain([&] { guest->pipes->close(); });
    const auto close = console->nextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::close);
    EXPECT_EQ(close->closeCode, 1000);
    EXPECT_EQ(close->closeReason, "");
}

TEST_F(SocketsOverTLSTest, APlainClientGetsNoSocket) {
    WebSocketTestClient plain(server->boundPort(), "/ws/input/vm?token=W");
    EXPECT_FALSE(plain.connected());
    EXPECT_EQ(vm->injectCalls(), 0u);
}

}  // namespace
}  // namespace brennix::test
