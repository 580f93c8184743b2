#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "MachineRoutesFixture.h"
#include "core/UserDefaultManager.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"
#include "support/WebSocketTestClient.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// The screen page as a person opens it: the real brennix with the test guest running with a
// display, the dashboard's "Screen" link, and headless Chromium; with "modernScreenCapture" on
// (the parameter) and off.
class BrowserScreenTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!BrowserSession::chromium()) {
            if (std::getenv("CI")) FAIL() << "Chromium not found: install the chromium package";
            GTEST_SKIP() << "Chromium not found: install the chromium package";
        }
        const auto guest = findTestGuest();
        if (!guest) return;
        fixture = std::make_unique<MachineRoutesFixture>();
        fixture->addTestGuestMachine("gfx", *guest,
                                     [](VirtualMachineConfig& config) { config.displayActive = true; });
        ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", GetParam()).success);
        ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture->applicationErrors();
        browser = std::make_unique<BrowserSession>();
        base = "http://127.0.0.1:" + std::to_string(fixture->port());
    }

    void TearDown() override {
        if (HasFailure() && browser) {
            for (const auto& line : browser->consoleMessages()) std::cerr << "browser: " << line << "\n";
        }
        browser.reset();
        if (!fixture) return;
        fixture->stopMachine("gfx", std::chrono::seconds(60));
        fixture->stop();
    }

    std::unique_ptr<MachineRoutesFixture> fixture;
    std::unique_ptr<BrowserSession> browser;
    std::string base;
};

TEST_P(BrowserScreenTest, TheDashboardsScreenLinkShowsTheRunningGuest) {
    browser->navigate(base + "/dashboard");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    browser->click("#token");
    browser->type(fixture->masterToken());
    browser->click("#signin-button");
    ASSERT_TRUE(browser->waitFor("!!document.querySelector('#vm-rows tr[data-vm=\"gfx\"]')", 30s));
    browser->click("#vm-rows tr[data-vm=\"gfx\"] button[data-action=\"start\"]");
    ASSERT_TRUE(browser->waitFor(
        "[...document.querySelectorAll('a')].some(a => a.textContent === 'Screen')", 90s));
    const auto link = browser->evaluate(
        "[...document.querySelectorAll('a')].find(a => a.textContent === 'Screen').href");
    browser->navigate(link.get<std::string>());

    const bool video =
        browser->evaluate("(async () => !!window.VideoDecoder && (await "
                          "VideoDecoder.isConfigSupported({codec: 'avc1.4d0028'})).supported)()")
            .get<bool>();
    // Video needs the setting and a browser that decodes H.264; otherwise the page shows images.
    const bool h264 = GetParam() && video;
    const std::string kind = h264 ? "H.264" : "JPEG";
    ASSERT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === 'Connected' && "
        "document.getElementById('picture-kind').textContent === '" + kind + "'",
        60s));
    // The guest's text console: more than a blank picture.
    ASSERT_TRUE(browser->waitFor(
        "(() => { const c = document.getElementById('screen'); const d = c.getContext('2d')"
        ".getImageData(0, 0, c.width, c.height).data; const seen = new Set(); for (let i = 0; "
        "i < d.length; i += 4 * 97) seen.add(d[i] << 16 | d[i + 1] << 8 | d[i + 2]); "
        "return seen.size > 2; })()",
        60s));

    // Clicks and keys on the canvas go out on the input socket as the guest's key codes.
    browser->evaluate(
        "window.sentInput = []; const send = WebSocket.prototype.send;"
        "WebSocket.prototype.send = function (data) {"
        "  if (this.url.includes('/ws/input/')) window.sentInput.push(JSON.parse(data));"
        "  return send.call(this, data); }; true");
    browser->click("#screen");
    EXPECT_EQ(browser->evaluate("document.activeElement.id"), "screen");
    browser->type("echo KEYOK");
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("window.sentInput.some(e => e.type === 'keyup' && e.keyCode === 36)"));
    const auto sent = browser->evaluate("window.sentInput");
    std::vector<std::string> kinds;
    std::vector<int> keys;
    std::vector<int> shiftFlags;
    for (const auto& event : sent) {
        kinds.push_back(event.value("type", ""));
        if (event.value("type", "") == "keydown") keys.push_back(event.value("keyCode", -1));
        if (event.value("type", "") == "flagschanged" && event.value("keyCode", -1) == 56) {
            shiftFlags.push_back(event.value("modifiers", -1));
        }
    }
    // Shift goes down and up around each capital.
    ASSERT_GE(shiftFlags.size(), 2u);
    EXPECT_EQ(shiftFlags[0], 0x20000);
    EXPECT_EQ(shiftFlags.back(), 0);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
              (std::vector<std::string>{"mousemove", "mousedown", "mouseup"}));
    // e c h o space K E Y O K Enter.
    EXPECT_EQ(keys, (std::vector<int>{14, 8, 4, 31, 49, 40, 14, 16, 31, 40, 36}));

    // The guest's shell on the screen runs what was typed: typed again, at a typist's pace (the
    // emulated USB keyboard drops keys that come faster than the guest reads them, and a loaded
    // host slows the guest down), a line that writes to the serial console arrives there.
    const std::string token = link.get<std::string>().substr(link.get<std::string>().find("token=") + 6);
    WebSocketTestClient console(fixture->port(), "/ws/console/gfx/0?token=" + token);
    ASSERT_TRUE(console.connected());
    bool arrived = false;
    std::string consoleText;
    for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
        // A fresh prompt first: what a dropped key left on the line (an Enter among them) must
        // not run into this attempt's text.
        browser->press("Enter");
        browser->waitFor("false", 300ms);
        for (const char character : std::string("echo KEYOK >/dev/hvc0")) {
            browser->type(std::string(1, character));
            browser->waitFor("false", 100ms);
        }
        browser->press("Enter");
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!arrived && std::chrono::steady_clock::now() < deadline) {
            if (auto message = console.nextMessage(1s)) consoleText += message->data;
            arrived = consoleText.find("KEYOK\r\n") != std::string::npos ||
                      consoleText.find("KEYOK\n") != std::string::npos;
        }
    }
    EXPECT_TRUE(arrived) << consoleText;

    browser->setViewport(1100, 700);
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) /
                        (h264 ? "screen-page-h264.png" : "screen-page-jpeg.png"));
}

INSTANTIATE_TEST_SUITE_P(ModernScreenCapture, BrowserScreenTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace brennix::test
