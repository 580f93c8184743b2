#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BrowserGuestTest.h"
#include "MachineRoutesFixture.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"
#include "support/WebSocketTestClient.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHistoryGuest = "vm1";
constexpr const char* kReplacedLine = "X\xEF\xBF\xBD\xEF\xBF\xBDY";

// The console page opened on a guest whose console already wrote something: the real brennix
// with the test guest, a console socket that plays the guest's user, and headless Chromium.
class BrowserConsoleHistoryTest : public BrowserGuestTest {
protected:
    void SetUp() override {
        startWith([this](const std::filesystem::path& guest) {
            fixture->addTestGuestMachine(kHistoryGuest, guest);
        });
    }

    void TearDown() override {
        endBrowser(browser);
        if (!fixture) return;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto state = fixture->request(std::string("/vm/status?name=") + kHistoryGuest)
                                   .json.value("state", "");
            if (state == "stopped" || state.empty()) break;
            fixture->request(std::string("/vm/stop?name=") + kHistoryGuest);
            std::this_thread::sleep_for(250ms);
        }
        fixture->stop();
    }

    // Reads the console socket into `text` until it holds `wanted`; false after `timeout`.
    [[nodiscard]] static bool readUntil(WebSocketTestClient& client, std::string& text,
                                        const std::string& wanted, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text.find(wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (auto message = client.nextMessage(1s)) text += message->data;
        }
        return text.find(wanted) != std::string::npos;
    }
};

TEST_F(BrowserConsoleHistoryTest, ABadByteCostsOnlyItselfAndTheReplayedHistoryTypesNothing) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(
        fixture->request(std::string("/vm/start?name=") + kHistoryGuest).json.value("result", ""),
        "success");
    const auto token =
        fixture->request(std::string("/vm/webtoken?name=") + kHistoryGuest).json.value("token", "");
    ASSERT_FALSE(token.empty());
    WebSocketTestClient user(fixture->port(),
                             std::string("/ws/console/") + kHistoryGuest + "/0?token=" + token);
    ASSERT_TRUE(user.connected());
    std::string seen;
    ASSERT_TRUE(readUntil(user, seen, kTestGuestMarker,
                          std::chrono::duration_cast<std::chrono::seconds>(
                              kTestGuestBootLimit - (std::chrono::steady_clock::now() - started))))
        << seen;

    // A line with two bytes that are not UTF-8, a question to the terminal (where is the
    // cursor?) that this socket leaves unanswered, then a reader of the next byte the guest
    // gets on its console, raw.
    user.sendText(
        "printf 'X\\377\\376Y\\n\\033[6n'; stty raw -echo; echo READ''ING; "
        "dd bs=1 count=1 2>/dev/null | od -An -tx1; stty sane\r");
    EXPECT_TRUE(readUntil(user, seen, kReplacedLine, 30s)) << seen;
    ASSERT_TRUE(readUntil(user, seen, "READING", 30s)) << seen;

    // The console page opened now shows the line from the history, and what it answers to
    // the old question does not reach the guest: the first byte the guest reads is the key
    // typed on the page.
    browser->navigate("http://127.0.0.1:" + std::to_string(fixture->port()) + "/console/" +
                      kHistoryGuest + "?port=0&token=" + token);
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === 'Connected'", 30s));
    const std::string rows =
        "[...document.querySelectorAll('.xterm-rows > div')]"
        ".map(d => d.textContent.replace(/[\\s\\u00a0]+/g, ' ').trim())";
    EXPECT_TRUE(browser->waitFor(rows + ".includes('X\\uFFFD\\uFFFDY')", 10s))
        << browser->evaluate(rows);
    browser->click(".xterm-screen");
    browser->type("Z");
    seen.erase(0, seen.find("READING"));
    ASSERT_TRUE(readUntil(user, seen, "5a", 15s) || seen.find("1b") != std::string::npos) << seen;
    EXPECT_EQ(seen.find("1b"), std::string::npos) << seen;
    EXPECT_TRUE(browser->waitFor(rows + ".includes('5a')", 10s)) << browser->evaluate(rows);
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "console-history.png");
}

}  // namespace
}  // namespace brennix::test
