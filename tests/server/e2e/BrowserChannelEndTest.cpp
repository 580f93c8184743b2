#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BrowserGuestTest.h"
#include "MachineRoutesFixture.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "live";
constexpr const char* kServerGone =
    "Brennix cannot be reached: it quit or the connection was lost.";

// The pages with a live channel to a running machine, open in headless Chromium against the
// real brennix and the test guest (with a display, so that its screen page draws).
class BrowserChannelEndTest : public BrowserGuestTest {
protected:
    void SetUp() override {
        startWith([this](const std::filesystem::path& guest) {
            fixture->addTestGuestMachine(
                kGuest, guest, [](VirtualMachineConfig& config) { config.displayActive = true; });
        });
        running = fixture != nullptr;
    }

    void TearDown() override {
        endBrowser(browser);
        if (!fixture || !running) return;
        fixture->stopMachine(kGuest, 60s);
        fixture->stop();
    }

    // Starts the guest ("resume" one that was saved) and answers a web token of its run.
    std::string startGuest(const std::string& action = "start") {
        const auto started = fixture->request("/vm/" + action + "?name=" + kGuest);
        EXPECT_EQ(started.json.value("result", ""), "success") << started.body;
        const auto token = webToken();
        EXPECT_FALSE(token.empty()) << "no web token for the started guest";
        return token;
    }

    std::string webToken() {
        return fixture->request(std::string("/vm/webtoken?name=") + kGuest).json.value("token", "");
    }

    // Opens `path` (with the run's `token`) in the current tab and waits until its status
    // reads "Connected".
    void openConnected(const std::string& path, const std::string& token) {
        browser->navigate(base + path + (path.find('?') == std::string::npos ? "?" : "&") +
                          "token=" + token);
        ASSERT_TRUE(
            browser->waitFor("document.getElementById('status').textContent === "
                             "'Connected'",
                             120s))
            << path << " did not connect; its status read \"" << statusText() << "\"";
    }

    std::string statusText() {
        return browser->evaluate("document.getElementById('status').textContent")
            .get<std::string>();
    }

    // Waits until the current tab's status reads `text` with Reconnect offered.
    void expectStatus(const std::string& what, const std::string& text) {
        const auto quoted = nlohmann::json(text).dump();
        EXPECT_TRUE(browser->waitFor("document.getElementById('status').textContent === " + quoted +
                                         " && !document.getElementById('reconnect').hidden",
                                     30s))
            << what << ": the status read \"" << statusText() << "\", not \"" << text
            << "\" with Reconnect";
    }

    // Starts the guest and opens its console and screen pages, each in its tab, on its run.
    void openPages(const std::string& consoleTab, const std::string& screenTab,
                   const std::string& action = "start") {
        const auto token = startGuest(action);
        ASSERT_FALSE(token.empty());
        browser->switchToPage(consoleTab);
        ASSERT_NO_FATAL_FAILURE(
            openConnected(std::string("/console/") + kGuest + "?port=0", token));
        browser->switchToPage(screenTab);
        ASSERT_NO_FATAL_FAILURE(openConnected(std::string("/screen/") + kGuest, token));
    }

    // A picture of the current tab.
    void screenshot(const std::string& name) {
        browser->setViewport(900, 420);
        browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) /
                            ("channel-end-" + name + ".png"));
        browser->setViewport(0, 0);
    }

    bool running = false;
};

TEST_F(BrowserChannelEndTest, ThePagesSayWhetherTheVMStoppedOrBrennixWentAway) {
    // The console and screen pages connected, each in its tab.
    const auto consoleTab = browser->currentPage();
    browser->openTab("about:blank");
    const auto screenTab = browser->currentPage();
    ASSERT_NO_FATAL_FAILURE(openPages(consoleTab, screenTab));

    // (a) The machine stops: each page says so.
    ASSERT_TRUE(fixture->stopMachine(kGuest, 60s));
    browser->switchToPage(consoleTab);
    expectStatus("console page, the VM stopped", "Console closed: the VM stopped.");
    screenshot("console-stopped");
    browser->switchToPage(screenTab);
    expectStatus("screen page, the VM stopped", "Screen closed: the VM stopped.");
    screenshot("screen-stopped");

    // (b) It runs again, the pages connect to its new run, and Brennix quits (which first
    // saves the running VM): the pages say that Brennix went away, not that the VM stopped,
    // and Reconnect says so again. The SSH page, which holds no channel until a person signs
    // in to the guest, says so when Connect is clicked.
    ASSERT_NO_FATAL_FAILURE(openPages(consoleTab, screenTab));
    browser->openTab(base + "/ssh/" + kGuest + "?token=" + webToken());
    const auto sshTab = browser->currentPage();
    ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));

    // Both pages say that Brennix cannot be reached, and so does their Reconnect.
    const auto expectGone = [&](const std::string& when, const std::string& pictures) {
        for (const auto& [tab, what] : std::vector<std::pair<std::string, std::string>>{
                 {consoleTab, "console"}, {screenTab, "screen"}}) {
            browser->switchToPage(tab);
            expectStatus(what + " page, " + when, kServerGone);
            if (!pictures.empty()) screenshot(what + "-" + pictures);
            browser->click("#reconnect");
            expectStatus(what + " page, Reconnect " + when, kServerGone);
        }
    };
    fixture->stop();
    running = false;
    expectGone("after Brennix quit", "gone");
    browser->switchToPage(sshTab);
    browser->click("#connect");
    expectStatus("SSH page, Connect while Brennix is gone", kServerGone);
    screenshot("ssh-gone");

    // (c) Brennix runs again and so does the VM (saved when Brennix quit), and the connection
    // is cut without a word (a crash): the pages say that Brennix cannot be reached.
    ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
        << "brennix did not start again: " << fixture->applicationErrors();
    running = true;
    base = "http://127.0.0.1:" + std::to_string(fixture->port());
    ASSERT_NO_FATAL_FAILURE(openPages(consoleTab, screenTab, "resume"));
    fixture->kill();
    running = false;
    expectGone("after the connection was cut", "");
}

// A person holds A down, presses B, and while B still waits to be told a tap or a hold, the
// browser repeats A: the guest gets the keys in the order the person made them.
TEST_F(BrowserChannelEndTest, TheRepeatOfAHeldKeyWaitsForTheKeyPressedAfterIt) {
    const auto token = startGuest();
    ASSERT_FALSE(token.empty());
    ASSERT_NO_FATAL_FAILURE(openConnected(std::string("/screen/") + kGuest, token));
    recordSentInput();
    browser->click("#screen");
    browser->evaluate("window.sentInput = []; true");
    const auto keyEvents = [this] {
        std::vector<std::string> events;
        for (const auto& event : browser->evaluate("window.sentInput")) {
            const auto type = event.value("type", "");
            if (type.starts_with("key")) {
                events.push_back(type + " " + std::to_string(event.value("keyCode", -1)));
            }
        }
        return events;
    };
    // A (key code 0) held until it has gone down, then B (11) pressed and A repeated.
    browser->keyDown('a');
    ASSERT_TRUE(
        browser->waitFor("window.sentInput.some(e => e.type === 'keydown' && e.keyCode === 0)"))
        << "the held A never went down";
    browser->keyDown('b');
    browser->keyDown('a', true);
    browser->keyUp('b');
    browser->keyUp('a');
    ASSERT_TRUE(
        browser->waitFor("window.sentInput.some(e => e.type === 'keyup' && e.keyCode === 0)"))
        << "A never went up";
    const auto events = keyEvents();
    // B goes as a tap, or, when the page took longer than a tap to see it let go, down and up:
    // either way before A's repeat.
    const auto bPressed = std::find_if(events.begin(), events.end(), [](const std::string& e) {
        return e == "keypress 11" || e == "keydown 11";
    });
    ASSERT_NE(bPressed, events.end()) << testing::PrintToString(events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "keydown 0") << testing::PrintToString(events);
    EXPECT_EQ(std::count(events.begin(), bPressed, "keydown 0"), 1)
        << "A's repeat went before B was pressed: " << testing::PrintToString(events);
    EXPECT_EQ(events.back(), "keyup 0") << testing::PrintToString(events);
}

}  // namespace
}  // namespace brennix::test
