#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "BrowserGuestTest.h"
#include "MachineRoutesFixture.h"
#include "ScreenPictures.h"
#include "common/Base64.h"
#include "core/UserDefaultManager.h"
#include "platform/image/RasterImage.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"
#include "support/WebSocketTestClient.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// The screen page as a person opens it: the real brennix with the test guest running with a
// display, the dashboard's "Screen" link, and headless Chromium. One application and one boot
// of the guest: video with "modernScreenCapture" on, then images once it is turned off while
// the application runs.
class BrowserScreenTest : public BrowserGuestTest {
protected:
    void SetUp() override {
        startWith([this](const std::filesystem::path& guest) {
            fixture->addTestGuestMachine(
                "gfx", guest, [](VirtualMachineConfig& config) { config.displayActive = true; });
            ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", true).success);
        });
    }

    void TearDown() override {
        endBrowser(browser);
        if (!fixture) return;
        fixture->stopMachine("gfx", std::chrono::seconds(60));
        fixture->stop();
    }

    // Opens the screen page at `link` and waits until it is connected and draws `kind`;
    // prints how long that took.
    void openScreenPage(const std::string& link, const std::string& kind) {
        const auto opened = std::chrono::steady_clock::now();
        browser->navigate(link);
        // A loaded machine may take longer than a person would wait; the time it took is
        // printed, not asserted.
        ASSERT_TRUE(browser->waitFor(
            "document.getElementById('status').textContent === 'Connected' && "
            "document.getElementById('picture-kind').textContent === '" + kind + "'",
            120s));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - opened;
        std::cout << "[   INFO   ] the screen page showed \"" << kind << "\" and \"Connected\" "
                  << took.count() << " s after it was opened\n";
    }

    // The canvas shows what a screenshot of the machine taken right after shows: the same size,
    // and nearly the same picture, with text on it. The guest may still be booting and writing
    // to its screen between the two, so they are looked at again each second for a while
    // before a difference counts.
    void expectCanvasShowsTheDisplay() {
        // The guest's text console: more than a blank picture.
        ASSERT_TRUE(browser->waitFor(
            "(() => { const c = document.getElementById('screen'); const d = c.getContext('2d')"
            ".getImageData(0, 0, c.width, c.height).data; const seen = new Set(); for (let i = 0; "
            "i < d.length; i += 4 * 97) seen.add(d[i] << 16 | d[i + 1] << 8 | d[i + 2]); "
            "return seen.size > 2; })()",
            60s));
        std::optional<std::pair<int, int>> canvasSize;
        std::optional<std::pair<int, int>> screenshotSize;
        double difference = 255;
        double screenshotContrast = 0;
        double canvasContrast = 0;
        int looks = 0;
        // Pictures the page draws, counted so that each look after the first waits for a new one.
        browser->evaluate(
            "window.drawnPictures = 0; const draw = CanvasRenderingContext2D.prototype.drawImage;"
            "CanvasRenderingContext2D.prototype.drawImage = function (...values) {"
            "  window.drawnPictures += 1; return draw.apply(this, values); }; true");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (looks == 0 || std::chrono::steady_clock::now() < deadline) {
            if (looks++ > 0) {
                // Without a new picture within 10 s the last comparison stands.
                const int drawn = browser->evaluate("window.drawnPictures").get<int>();
                if (!browser->waitFor("window.drawnPictures > " + std::to_string(drawn), 10s)) {
                    break;
                }
            }
            const auto encoded = browser->evaluate(
                "document.getElementById('screen').toDataURL('image/png').split(',')[1]");
            const auto canvasBytes = common::decodeBase64(encoded.get<std::string>());
            ASSERT_TRUE(canvasBytes);
            const auto canvas = decodeImage(*canvasBytes);
            ASSERT_TRUE(canvas);
            const auto screenshot = fixture->request("/vm/screenshot?name=gfx&format=png");
            ASSERT_EQ(screenshot.status, 200u) << screenshot.body;
            const auto png = decodeImage(std::span(
                reinterpret_cast<const std::uint8_t*>(screenshot.body.data()), screenshot.body.size()));
            ASSERT_TRUE(png);
            canvasSize = std::pair(canvas->width, canvas->height);
            screenshotSize = pngSize(screenshot.body);
            const auto expected = greyThumbnail(*png);
            const auto shown = greyThumbnail(*canvas);
            difference = meanDifference(shown, expected);
            screenshotContrast = contrast(expected);
            canvasContrast = contrast(shown);
            if (canvasSize == screenshotSize && difference < 10 && screenshotContrast > 20 &&
                canvasContrast > 20) {
                break;
            }
        }
        ASSERT_TRUE(screenshotSize);
        std::cout << "[   INFO   ] canvas " << canvasSize->first << "x" << canvasSize->second
                  << ", screenshot " << screenshotSize->first << "x" << screenshotSize->second
                  << ", mean grey difference " << difference << " (look " << looks << ")\n";
        EXPECT_EQ(canvasSize, screenshotSize);
        EXPECT_LT(difference, 10.0);
        // A mostly dark text console differs little from a blank picture on average: both
        // show text.
        EXPECT_GT(screenshotContrast, 20.0);
        EXPECT_GT(canvasContrast, 20.0);
    }

    // Clicks and keys on the canvas go out on the input socket as the guest's key codes, and
    // the guest's shell on the screen runs what was typed.
    void typeIntoTheScreen(const std::string& link) {
        // Keys go to the guest once it has said it is ready: from then on its screen's console
        // keeps what is typed until its shell reads it, however loaded the host.
        const std::string token = link.substr(link.find("token=") + 6);
        WebSocketTestClient console(fixture->port(), "/ws/console/gfx/0?token=" + token);
        ASSERT_TRUE(console.connected());
        std::string consoleText;
        ASSERT_TRUE(console.nextUntil(
            kTestGuestBootLimit,
            [&consoleText](const WebSocketTestClient::Event& event) {
                consoleText += event.data;
                return consoleText.find("BRENNIX_TEST_GUEST_READY") != std::string::npos;
            },
            true))
            << "the guest did not say it was ready; its console showed: " << consoleText;
        recordSentInput();
        browser->click("#screen");
        EXPECT_EQ(browser->evaluate("document.activeElement.id"), "screen");
        browser->type("echo KEYOK");
        browser->press("Enter");
        ASSERT_TRUE(browser->waitFor(
            "window.sentInput.some(e => e.type === 'keypress' && e.keyCode === 36)"));
        const auto sent = browser->evaluate("window.sentInput");
        std::vector<std::string> kinds;
        std::vector<int> keys;
        std::vector<int> shiftFlags;
        for (const auto& event : sent) {
            kinds.push_back(event.value("type", ""));
            // Each key typed goes as one message that carries how long it was held, so that the
            // guest sees that hold however late the message arrives and never repeats it.
            EXPECT_NE(event.value("type", ""), "keydown") << event;
            EXPECT_NE(event.value("type", ""), "keyup") << event;
            if (event.value("type", "") == "keypress") {
                keys.push_back(event.value("keyCode", -1));
                EXPECT_GE(event.value("heldMs", -1), 0) << event;
                EXPECT_LE(event.value("heldMs", 1000), 150) << event;
            }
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

        // A key held longer than a tap goes down while it is held and up when it is let go.
        browser->evaluate("window.sentInput = []; true");
        browser->press("Backspace", 400ms);
        ASSERT_TRUE(browser->waitFor("window.sentInput.some(e => e.type === 'keyup')"));
        std::vector<std::string> held;
        for (const auto& event : browser->evaluate("window.sentInput")) {
            held.push_back(event.value("type", "") + " " +
                           std::to_string(event.value("keyCode", -1)));
        }
        EXPECT_EQ(held, (std::vector<std::string>{"keydown 51", "keyup 51"}));

        // Typed once more, a line that writes to the serial console arrives there exactly: keys
        // reach the guest paced, so that none is lost even on a loaded host. The guest's shell
        // may take its time there, hence the long wait.
        browser->type("echo KEY${NOTHING}OK >/dev/hvc0");
        browser->press("Enter");
        // The serial console's own shell may have left its prompt on that line, and the cursor
        // query its line editing sends after the prompt.
        const std::regex line("(^|\\n|# )(\x1b\\[6n)?KEYOK\\r?\\n");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::regex_search(consoleText, line) &&
               std::chrono::steady_clock::now() < deadline) {
            if (auto message = console.nextMessage(1s)) consoleText += message->data;
        }
        EXPECT_TRUE(std::regex_search(consoleText, line))
            << "waited 60 s for the line KEYOK on the serial console; it showed: " << consoleText;
    }

    void screenshot(const std::string& name) {
        browser->setViewport(1100, 700);
        browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / name);
        browser->setViewport(0, 0);
    }
};

TEST_F(BrowserScreenTest, TheDashboardsScreenLinkShowsTheRunningGuestAsVideoThenAsImages) {
    browser->navigate(base + "/dashboard");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    browser->click("#token");
    browser->type(fixture->masterToken());
    browser->click("#signin-button");
    ASSERT_TRUE(browser->waitFor("!!document.querySelector('#vm-rows tr[data-vm=\"gfx\"]')", 30s));
    browser->click("#vm-rows tr[data-vm=\"gfx\"] button[data-action=\"start\"]");
    ASSERT_TRUE(browser->waitFor(
        "[...document.querySelectorAll('a')].some(a => a.textContent === 'Screen')", 90s));
    const auto link = browser
                          ->evaluate("[...document.querySelectorAll('a')].find(a => "
                                     "a.textContent === 'Screen').href")
                          .get<std::string>();

    // Video needs a browser that decodes H.264 (WebCodecs on a page of 127.0.0.1, as the
    // dashboard is).
    const bool video =
        browser->evaluate("(async () => !!window.VideoDecoder && (await "
                          "VideoDecoder.isConfigSupported({codec: 'avc1.4d0028'})).supported)()")
            .get<bool>();
    if (video) {
        ASSERT_NO_FATAL_FAILURE(openScreenPage(link, "H.264"));
        ASSERT_NO_FATAL_FAILURE(expectCanvasShowsTheDisplay());
        ASSERT_NO_FATAL_FAILURE(typeIntoTheScreen(link));
        screenshot("screen-page-h264.png");
    } else {
        std::cout << "[  SKIPPED ] the H.264 steps: this browser's VideoDecoder does not decode "
                     "avc1.4d0028\n";
    }

    // The setting is read at each codec request: turned off while the application runs, the
    // reloaded page gets images.
    ASSERT_TRUE(UserDefaultManager::shared().set("modernScreenCapture", false).success);
    ASSERT_NO_FATAL_FAILURE(openScreenPage(link, "JPEG"));
    ASSERT_NO_FATAL_FAILURE(expectCanvasShowsTheDisplay());
    if (!video) {
        ASSERT_NO_FATAL_FAILURE(typeIntoTheScreen(link));
    }
    screenshot("screen-page-jpeg.png");

    // The machine stops: the page says so, keeps the last picture and offers Reconnect, which
    // finds the machine not running and keeps offering itself.
    ASSERT_TRUE(fixture->stopMachine("gfx", std::chrono::seconds(60)));
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === "
                         "'Screen closed: the VM stopped.' && "
                         "!document.getElementById('reconnect').hidden",
                         30s));
    screenshot("screen-page-stopped.png");
    browser->click("#reconnect");
    EXPECT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === 'The VM is not running. Start it, "
        "then Reconnect.' && !document.getElementById('reconnect').hidden"));
    screenshot("screen-page-reconnect-not-running.png");
}

}  // namespace
}  // namespace brennix::test
