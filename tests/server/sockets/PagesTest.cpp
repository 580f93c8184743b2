/*
 * Checks what the dashboard, console, screen and SSH pages tell a person while the test changes
 * the machine behind them. A test opens a page at a path under the server's address, waits for a
 * JavaScript condition that marks the page as settled, and then reads elements by id. On the
 * server's side it works through the fake machine, whose hook supplies the pictures, and through
 * the context, which it changes on the main thread once the server runs. The browser and the
 * address are made anew for each test, after the server has started and has its port.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LiveServerFixture.h"
#include "platform/image/RasterImage.h"
#include "support/BrowserSession.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A JSON string is also a JavaScript string literal, quotes included, so an id or a name with
// quotes or backslashes can be put into an expression as it is.
std::string literal(const std::string& text) { return json(text).dump(); }

// The pages as a person meets them in headless Chromium, served by the in-process server with
// the live sockets: "vm" runs with web token "W" (port 0 a console, port 1 a log file) and the
// SSH user "alice" but no forward to its SSH port.
class PagesTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        // GTEST_SKIP returns from here, so neither server nor browser is started, and the test
        // body does not run.
        if (const auto reason = browserMissing()) GTEST_SKIP() << *reason;
        context->configs["vm"].ssh.username = "alice";
        startServer();
        browser = std::make_unique<BrowserSession>();
        browser->recordSockets();
        base = "http://127.0.0.1:" + std::to_string(server->boundPort());
    }

    // Runs after a skip too, when `browser` is still empty. The browser is ended before the
    // fixture that serves its pages is taken down.
    void TearDown() override {
        endBrowser(browser);
        LiveServerTest::TearDown();
    }

    // The expression has to yield a string: get throws on null or any other JSON type, which fails
    // the test.
    std::string text(const std::string& expression) {
        return browser->evaluate(expression).get<std::string>();
    }
    std::string textOf(const std::string& id) {
        return text("document.getElementById(" + literal(id) + ").textContent");
    }
    // Looks at the element's own hidden property; one inside a hidden parent still counts as
    // shown.
    bool shown(const std::string& id) {
        return !browser->evaluate("document.getElementById(" + literal(id) + ").hidden")
                    .get<bool>();
    }
    // Keeps a picture for a person to look at; the tests here compare none of them.
    void screenshot(const std::string& name) {
        browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / name);
    }

    std::unique_ptr<BrowserSession> browser;
    // Ends without a slash, so the paths added to it begin with one.
    std::string base;
};

TEST_F(PagesTest, EveryFormControlIsReadableInBothColourSchemes) {
    struct Page {
        std::string path;
        // A JavaScript condition that holds once the page has filled itself in; contrasts read
        // earlier could miss controls.
        std::string ready;
        int controls;  // at least
    };
    const Page pages[] = {
        {"/dashboard", "!document.getElementById('signin').hidden", 4},
        {"/console/vm?token=W&port=0", "document.getElementById('vm-name').textContent === 'vm'",
         1},
        {"/screen/vm?token=W", "document.getElementById('vm-name').textContent === 'vm'", 1},
        {"/ssh/vm?token=W", "!document.getElementById('login').hidden", 5},
    };
    for (const std::string scheme : {"light", "dark"}) {
        // Set before the page loads, so that it is drawn in this scheme from the start.
        browser->emulateColorScheme(scheme);
        for (const auto& page : pages) {
            SCOPED_TRACE(scheme + " " + page.path);
            browser->navigate(base + page.path);
            ASSERT_TRUE(browser->waitFor(page.ready));
            const auto controls = browser->controlContrasts();
            // The loop below passes on an empty list, so a page whose controls were not found has
            // to fail here.
            EXPECT_GE(static_cast<int>(controls.size()), page.controls) << controls;
            for (const auto& control : controls) {
                // WCAG asks a contrast of at least 4.5 to 1 for text of normal size at level AA.
                EXPECT_GE(control["contrast"].get<double>(), 4.5) << control;
            }
            // Typed after the contrasts were read, and only so that the picture shows a filled
            // field.
            if (page.path.starts_with("/ssh/")) {
                browser->click("#password");
                browser->type("secret");
                screenshot("ssh-form-" + scheme + ".png");
            }
        }
    }
}

TEST_F(PagesTest, TheServersAddressLeadsToASignInCardThatSaysWhereTheTokenIs) {
    const auto root = get("/");
    EXPECT_EQ(root.status, 302u);
    EXPECT_EQ(root.header("Location"), "/dashboard");

    browser->navigate(base + "/");
    ASSERT_TRUE(
        browser->waitFor("location.pathname === '/dashboard' && "
                         "!document.getElementById('signin').hidden"));
    // textContent keeps the line breaks and indentation of the markup, so each run of white space
    // is made one space before comparing.
    EXPECT_EQ(text("document.getElementById('token-help').textContent.replace(/\\s+/g, ' ')"
                   ".trim()"),
              "Find the access token in Brennix under Settings \u2192 CLI \u2192 Token. On the "
              "host, zelk token create --label browser makes a token of your own: sign in with "
              "the \u201csecret\u201d it prints.");
    screenshot("signin-card.png");
}

TEST_F(PagesTest, AConsoleLinkToAPortThatIsNoConsoleSaysWhyAndOffersNoReconnect) {
    struct Case {
        std::string port;
        std::string problem;
        std::string picture;
    };
    // Port 1 exists but writes to a log file, while port 5 does not exist: two ways to be no
    // console, each with words of its own.
    const Case cases[] = {
        {"1", "Serial port 1 is not a console: it writes to a log file.", "console-file-port.png"},
        {"5", "No serial port 5.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        browser->navigate(base + "/console/vm?token=W&port=" + c.port);
        ASSERT_TRUE(browser->waitFor("!document.getElementById('problem').hidden"))
            << textOf("status");
        EXPECT_EQ(textOf("problem"), c.problem);
        EXPECT_FALSE(shown("reconnect"));
        EXPECT_FALSE(shown("terminal"));
        EXPECT_EQ(textOf("status"), "");
        // The page gave up before it opened any socket.
        EXPECT_EQ(browser->evaluate("window.openedSockets.length"), 0);
        if (!c.picture.empty()) screenshot(c.picture);
    }
}

// A guest's text console as a picture: rows of light "text" on a dark screen.
std::vector<std::uint8_t> consolePicture() {
    // Starts with every byte at 255; the loop sets only red, green and blue, so alpha stays
    // opaque.
    RasterImage image{640, 400, std::vector<std::uint8_t>(640 * 400 * 4, 255)};
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Each text row is 20 pixels high with its top 12 lit, and 240 / 20 gives 12 rows.
            // Strokes are 6 pixels wide with gaps of 3, from x = 9 to an edge that changes with y.
            // At y = 1 the edge is 40 + 37 = 77, so x = 10 is lit (10 % 9 = 1), x = 16 falls in a
            // gap (16 % 9 = 7), and at y = 13 the whole line is dark.
            const bool text =
                y % 20 < 12 && y < 240 && x > 8 && x < 40 + (y * 37 % 500) && x % 9 < 6;
            // Four bytes a pixel: x = 1, y = 1 is pixel 641 and begins at byte 2564.
            auto* pixel = &image.rgba[static_cast<std::size_t>(y * image.width + x) * 4];
            pixel[0] = pixel[1] = pixel[2] = text ? 200 : 24;
        }
    }
    return encodeJPEG(image, 0.9).value();
}

TEST_F(PagesTest, TheScreenPageSaysWhenTheMachineStoppedAndOffersReconnect) {
    // The picture is encoded once, as the hook is set, and every capture is answered at once with
    // the same bytes.
    vm->setJpegHook([picture = consolePicture()](double, ImageDataCompletion completion) {
        completion(picture);
    });
    browser->navigate(base + "/screen/vm?token=W");
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === 'Connected' "
                         "&& document.getElementById('picture-kind').textContent === "
                         "'JPEG'"));
    EXPECT_FALSE(shown("reconnect"));

    // The machine stops: its run-time manager goes. Without a sign-in to ask whether the VM
    // runs again, the page cannot tell a stop from a restart, and says so.
    onMain([&] { context->live.erase("vm"); });
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === "
                         "'Screen closed: the VM stopped or restarted.'"))
        << textOf("status");
    EXPECT_TRUE(shown("reconnect"));
    // readyState 3 is CLOSED. every() holds for an empty list as well; the count of 2 at the end
    // shows that there were sockets to close.
    EXPECT_TRUE(browser->waitFor("window.openedSockets.every(s => s.readyState === 3)"));
    screenshot("screen-stopped.png");

    // Reconnect finds the link ended with the machine's run.
    browser->click("#reconnect");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('problem').hidden"));
    EXPECT_EQ(textOf("problem"),
              "This screen link is no longer valid: the VM is not running or was restarted. "
              "Open the screen again from the dashboard.");
    // Another try with the same link could not succeed, so the button is gone.
    EXPECT_FALSE(shown("reconnect"));
    // Still the screen and its input socket from the first connection: Reconnect found the problem
    // without opening another.
    EXPECT_EQ(browser->evaluate("window.openedSockets.length"), 2);
}

// A page opened on a paused machine says that it is paused, not just "Connected": the console
// (which a pause closes) waits for Reconnect, the screen shows the picture as it stopped until
// the machine runs again.
TEST_F(PagesTest, PagesOpenedOnAPausedMachineSaySo) {
    vm->setJpegHook([picture = consolePicture()](double, ImageDataCompletion completion) {
        completion(picture);
    });
    // The guest's side of serial port 0, kept for the whole test because the console page connects
    // to it after Reconnect.
    GuestConsole guest(*vm, context->configs["vm"].serialPorts[0]);
    // The server reads the states on the main thread, so they are changed there.
    const auto setState = [&](MachineState state) {
        onMain([&] { context->states["vm"] = state; });
    };
    // Paused before the page is opened: the page has to learn the state as it loads, not from a
    // change it watches.
    setState(MachineState::paused);
    browser->navigate(base + "/console/vm?token=W&port=0");
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === "
                         "'The VM is paused. Reconnect once it runs again.'"))
        << textOf("status");
    EXPECT_TRUE(shown("reconnect"));
    // While the machine is paused the console page does not even try a socket.
    EXPECT_EQ(browser->evaluate("window.openedSockets.length"), 0);
    screenshot("console-opened-paused.png");
    setState(MachineState::running);
    browser->click("#reconnect");
    EXPECT_TRUE(browser->waitFor("document.getElementById('status').textContent === 'Connected'"))
        << textOf("status");
    EXPECT_FALSE(shown("reconnect"));

    setState(MachineState::paused);
    browser->navigate(base + "/screen/vm?token=W");
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === "
                         "'Connected \u2014 the VM is paused.' && "
                         "document.getElementById('picture-kind').textContent === 'JPEG'"))
        << textOf("status");
    screenshot("screen-opened-paused.png");
    setState(MachineState::running);
    // No click here: unlike the console, the screen page notices by itself that the machine runs
    // again.
    EXPECT_TRUE(browser->waitFor("document.getElementById('status').textContent === 'Connected'"))
        << textOf("status");
}

TEST_F(PagesTest, TheScreenPagesFirstPictureHasTheQualityThePageAsks) {
    // Captures go on until the server ends, after the test's own end.
    struct Captures {
        // Guards `qualities`, which the hook fills while the test reads it.
        std::mutex mutex;
        std::vector<double> qualities;
    };
    const auto captures = std::make_shared<Captures>();
    vm->setJpegHook(
        [captures, picture = consolePicture()](double quality, ImageDataCompletion completion) {
            {
                // Held only for the push, so that the completion does not run under the lock.
                std::lock_guard lock(captures->mutex);
                captures->qualities.push_back(quality);
            }
            completion(picture);
        });
    // A slow link: what the page sends on its sockets reaches the server only after the first
    // pictures went out (here: never).
    browser->addInitScript("WebSocket.prototype.send = function () {};");
    browser->navigate(base + "/screen/vm?token=W");
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === 'Connected' "
                         "&& document.getElementById('picture-kind').textContent === 'JPEG'"))
        << textOf("status");
    // Pictures are still being captured, so the list is read under the lock.
    std::lock_guard lock(captures->mutex);
    ASSERT_FALSE(captures->qualities.empty());
    // The first capture counts, not a later one. As send does nothing, 0.7 cannot have come in a
    // message from the page. The comparison is exact: a value that had passed through a float
    // would differ.
    EXPECT_EQ(captures->qualities.front(), 0.7);
}

TEST_F(PagesTest, AMachineWhoseNameNeedsEscapesGetsItsScreenInputAndConsole) {
    // A percent sign, an ampersand, a plus, a space and letters beyond ASCII: the pages escape
    // the name once, and every channel must read it once.
    const std::string name = "x%41y & Gr\u00fc\u00dfe+1";
    SerialPort port;
    port.name = "Console";
    auto machine = std::make_shared<FakeLiveMachine>("W3");
    machine->setJpegHook([picture = consolePicture()](double, ImageDataCompletion completion) {
        completion(picture);
    });
    GuestConsole console(*machine, port);
    // All the entries are made in one piece of work on the main thread, so the server does not
    // meet the machine half registered. The token is the same in the fake machine, in its entry
    // here and in the addresses below.
    onMain([&] {
        VirtualMachineConfig config;
        config.serialPorts = {port};
        context->configs[name] = config;
        context->machines[name] = {"W3", config.serialPorts, 1, {}};
        context->live[name] = machine;
        context->states[name] = MachineState::running;
    });
    browser->navigate(base + "/dashboard");
    // The browser's own escaping turns "x%41y" into "x%2541y". Read once, that is the name again;
    // read twice, it would become "xAy", a machine that does not exist.
    const std::string path = text("encodeURIComponent(" + literal(name) + ")");
    // Makes sure that the percent sign itself was escaped, without which the test would not tell
    // one reading from two.
    ASSERT_NE(path.find("%2541y"), std::string::npos) << path;

    browser->navigate(base + "/screen/" + path + "?token=W3");
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === 'Connected' "
                         "&& document.getElementById('picture-kind').textContent === 'JPEG'"))
        << textOf("status");
    // The screen and its input socket are both open.
    EXPECT_TRUE(
        browser->waitFor("window.openedSockets.length === 2 && "
                         "window.openedSockets.every(s => s.readyState === 1)"));

    browser->navigate(base + "/console/" + path + "?token=W3&port=0");
    ASSERT_TRUE(browser->waitFor("document.getElementById('status').textContent === 'Connected'"))
        << textOf("status");
    // The page shows the name itself, not its escaped form.
    EXPECT_EQ(textOf("vm-name"), name);
}

}  // namespace
}  // namespace brennix::test
