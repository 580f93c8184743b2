#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "MachineRoutesFixture.h"
#include "cli/e2e/ChildProcess.h"
#include "support/TestGuest.h"
#include "support/WebSocketTestClient.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "vm1";

// The live channels of the real brennix with the test guest running: its console over the
// console socket, and zelk following the machine's log over the log socket.
class LiveChannelsGuestTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto guest = findTestGuest();
        if (!guest) return;
        fixture = std::make_unique<MachineRoutesFixture>();
        fixture->addTestGuestMachine(kGuest, *guest, [](VirtualMachineConfig& config) {
            config.serialPorts.at(0).name = "Console 1";
        });
        ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture->applicationErrors();
    }

    void TearDown() override {
        if (!fixture) return;
        // The guest is stopped before the application quits, which would otherwise wait for
        // it; a paused guest is resumed first.
        const std::string name = kGuest;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto state = fixture->request("/vm/status?name=" + name).json.value("state", "");
            if (state == "stopped") break;
            fixture->request((state == "paused" ? "/vm/resume?name=" : "/vm/stop?name=") + name);
            std::this_thread::sleep_for(250ms);
        }
        fixture->stop();
    }

    // Console text until it holds `text` (as a whole line when `line`); what came otherwise.
    static std::string readConsoleUntil(WebSocketTestClient& client, std::string& console,
                                        const std::string& text, bool line,
                                        std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto found = [&] {
            if (!line) return console.find(text) != std::string::npos;
            std::istringstream lines(console);
            for (std::string each; std::getline(lines, each);) {
                if (!each.empty() && each.back() == '\r') each.pop_back();
                if (each == text) return true;
            }
            return false;
        };
        while (!found() && std::chrono::steady_clock::now() < deadline) {
            if (auto message = client.nextMessage(1s)) console += message->data;
        }
        return found() ? text : console;
    }

    std::unique_ptr<MachineRoutesFixture> fixture;
};

TEST_F(LiveChannelsGuestTest, TheConsoleAndTheLogFollowTheRunningGuest) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(fixture->request(std::string("/vm/start?name=") + kGuest).json.value("result", ""),
              "success");
    const auto token = fixture->request(std::string("/vm/webtoken?name=") + kGuest)
                           .json.value("token", "");
    ASSERT_FALSE(token.empty());

    WebSocketTestClient console(fixture->port(), "/ws/console/vm1/0?token=" + token);
    ASSERT_TRUE(console.connected());
    std::string text;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        120s - (std::chrono::steady_clock::now() - start));
    ASSERT_EQ(readConsoleUntil(console, text, kTestGuestMarker, false, left), kTestGuestMarker);
    console.sendText("echo hello\r");
    EXPECT_EQ(readConsoleUntil(console, text, "hello", true, 10s), "hello");

    // zelk follows the machine's log; a pause logs a line it prints. The follower may still
    // be connecting at the first pause, so the pause is repeated a few times.
    zelk::testing::SpawnOptions options;
    options.argv = {ZELK_E2E_ZELK, "logs", kGuest, "--follow"};
    options.environment = fixture->environment();
    zelk::testing::ChildProcess follower(options);
    bool printed = false;
    for (int attempt = 0; attempt < 3 && !printed; ++attempt) {
        fixture->request(std::string("/vm/pause?name=") + kGuest);
        printed = follower.waitForOutput("Virtual Machine paused successfully", 10s);
        if (!printed) fixture->request(std::string("/vm/resume?name=") + kGuest);
    }
    EXPECT_TRUE(printed) << follower.out() << follower.err();
    follower.signal(SIGINT);
    EXPECT_EQ(follower.wait(10s), 0) << follower.err();

}

}  // namespace
}  // namespace brennix::test
