#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BrowserGuestTest.h"
#include "MachineRoutesFixture.h"
#include "core/BundleLayout.h"
#include "support/BrowserSession.h"
#include "support/TestFiles.h"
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

    // Signs this browser in on the dashboard, in the current tab, with the master token, as a
    // person does before opening a machine's pages: a link that ended is then renewed from
    // this sign-in.
    void signIn() {
        browser->navigate(base + "/dashboard");
        ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
        browser->click("#token");
        browser->type(fixture->masterToken());
        browser->click("#signin-button");
        ASSERT_TRUE(browser->waitFor("!document.getElementById('app').hidden", 30s));
    }

    // Puts the guest's configuration in a form that does not read, the stored text kept; the
    // stored text is put back by restore.
    struct UnreadableConfig {
        std::filesystem::path file;
        std::string stored;
        void restore() const {
            std::filesystem::remove_all(file);
            test::writeText(file, stored);
        }
    };
    UnreadableConfig breakConfig() {
        const auto file = configFilePath(fixture->bundle(kGuest));
        UnreadableConfig broken{file, test::fileText(file).value_or("")};
        EXPECT_FALSE(broken.stored.empty()) << file;
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);
        return broken;
    }

    // Waits until the current tab's `id` element reads a text that holds every one of `parts`;
    // false after 30 s.
    [[nodiscard]] bool reads(const std::string& id, const std::vector<std::string>& parts) {
        std::string condition = "(() => { const t = document.getElementById('" + id +
                                "').textContent; return true";
        for (const auto& part : parts) {
            condition += " && t.includes(" + nlohmann::json(part).dump() + ")";
        }
        return browser->waitFor(condition + "; })()", 30s);
    }

    std::string textOf(const std::string& id) {
        return browser->evaluate("document.getElementById('" + id + "').textContent")
            .get<std::string>();
    }

    bool running = false;
};

TEST_F(BrowserChannelEndTest, ThePagesSayWhetherTheVMStoppedOrBrennixWentAway) {
    // The console and screen pages connected, each in its tab, of a browser signed in.
    ASSERT_NO_FATAL_FAILURE(signIn());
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

// The guest's configuration does not read while it runs: the pages say so in Brennix's words,
// never that the VM stopped or that the link is incomplete, and the dashboard still shows the
// run state with the actions it offers.
TEST_F(BrowserChannelEndTest, AConfigurationThatDoesNotReadIsSaidNotTakenForAStop) {
    const auto dashboardTab = browser->currentPage();
    ASSERT_NO_FATAL_FAILURE(signIn());
    browser->openTab("about:blank");
    const auto consoleTab = browser->currentPage();
    const auto token = startGuest();
    ASSERT_FALSE(token.empty());
    ASSERT_NO_FATAL_FAILURE(
        openConnected(std::string("/console/") + kGuest + "?port=0", token));

    // (a) The VM is paused, closing the console, and then its configuration stops reading.
    const auto paused = fixture->request(std::string("/vm/pause?name=") + kGuest);
    ASSERT_EQ(paused.json.value("result", ""), "success") << paused.body;
    ASSERT_TRUE(reads("status", {"the VM paused"})) << textOf("status");
    auto broken = breakConfig();
    const std::string failed = std::string("Failed to load config for '") + kGuest + "'";
    EXPECT_TRUE(reads("status", {"the VM paused", failed, broken.file.string()}))
        << textOf("status");
    EXPECT_EQ(textOf("status").find("stopped"), std::string::npos) << textOf("status");
    screenshot("console-paused-config-unread");
    broken.restore();
    const auto resumed = fixture->request(std::string("/vm/resume?name=") + kGuest);
    ASSERT_EQ(resumed.json.value("result", ""), "success") << resumed.body;

    // (b) Running, with a configuration that does not read: the console and SSH pages say why
    // in the server's words, with Reconnect for once it reads again.
    broken = breakConfig();
    browser->navigate(base + "/console/" + kGuest + "?port=0&token=" + token);
    EXPECT_TRUE(reads("status", {failed, broken.file.string()})) << textOf("status");
    EXPECT_EQ(browser->evaluate("document.getElementById('reconnect').hidden"), false);
    screenshot("console-config-unread");
    browser->openTab(base + "/ssh/" + kGuest + "?token=" + token);
    EXPECT_TRUE(reads("status", {failed, broken.file.string()})) << textOf("status");
    EXPECT_EQ(browser->evaluate("document.getElementById('reconnect').hidden"), false);
    screenshot("ssh-config-unread");

    // The dashboard's row shows the run state and the actions of a running VM beside why the
    // rest is not shown.
    browser->switchToPage(dashboardTab);
    const std::string row = std::string("#vm-rows tr[data-vm=\"") + kGuest + "\"]";
    EXPECT_TRUE(browser->waitFor(
        "(() => { const r = document.querySelector('" + row + "'); return !!r && " +
            "r.querySelector('td[data-label=State] .state').textContent === 'running' && " +
            "!!r.querySelector('button[data-action=\"pause\"]') && " +
            "!!r.querySelector('button[data-action=\"stop\"]') && " +
            "r.textContent.includes(" + nlohmann::json(broken.file.string()).dump() + "); })()",
        30s))
        << browser->evaluate("document.querySelector('" + row + "').textContent");
    screenshot("dashboard-config-unread");
    broken.restore();

    // Once it reads again, Reconnect on the console connects.
    browser->switchToPage(consoleTab);
    browser->click("#reconnect");
    EXPECT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === 'Connected'", 60s))
        << textOf("status");
}

// After a restart the VM runs again: the channel pages say so, never that it stopped, and
// Reconnect reaches the new run.
TEST_F(BrowserChannelEndTest, ARestartIsNotTakenForAStop) {
    const auto dashboardTab = browser->currentPage();
    ASSERT_NO_FATAL_FAILURE(signIn());
    browser->openTab("about:blank");
    const auto consoleTab = browser->currentPage();
    browser->openTab("about:blank");
    const auto screenTab = browser->currentPage();
    ASSERT_NO_FATAL_FAILURE(openPages(consoleTab, screenTab));

    // The restart is answered once its start has ended: the VM runs.
    const auto restarted = fixture->request(std::string("/vm/restart?name=") + kGuest);
    ASSERT_EQ(restarted.json.value("result", ""), "success") << restarted.body;
    for (const auto& [tab, what] : std::vector<std::pair<std::string, std::string>>{
             {consoleTab, "Console"}, {screenTab, "Screen"}}) {
        browser->switchToPage(tab);
        // It says that the VM restarted, or has already connected to the new run on its own.
        const std::string text = what + " closed: the VM restarted. Reconnect to its new run.";
        EXPECT_TRUE(browser->waitFor("['Connected', " + nlohmann::json(text).dump() +
                                         "].includes(document.getElementById('status')."
                                         "textContent)",
                                     5s))
            << what << " page, 5 s after the restart was answered: " << textOf("status");
        screenshot(what + "-restarted");
        if (textOf("status") == text) browser->click("#reconnect");
        EXPECT_TRUE(browser->waitFor(
            "document.getElementById('status').textContent === 'Connected'", 60s))
            << what << " page, Reconnect after the restart: " << textOf("status");
    }
    (void)dashboardTab;
}

// Brennix quits and comes back, which forgets every sign-in: Reconnect says to sign in again
// and keeps being offered, and once this browser signed in again it reaches the VM.
TEST_F(BrowserChannelEndTest, AfterBrennixCameBackReconnectAsksForASignInAndThenConnects) {
    const auto dashboardTab = browser->currentPage();
    ASSERT_NO_FATAL_FAILURE(signIn());
    browser->openTab("about:blank");
    const auto consoleTab = browser->currentPage();
    const auto token = startGuest();
    ASSERT_FALSE(token.empty());
    ASSERT_NO_FATAL_FAILURE(openConnected(std::string("/console/") + kGuest + "?port=0", token));

    fixture->stop();
    running = false;
    expectStatus("console page, Brennix quit", kServerGone);
    ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
        << "brennix did not start again: " << fixture->applicationErrors();
    running = true;
    startGuest("resume");

    const std::string signInAgain =
        "This link is no longer valid and this browser is not signed in to Brennix: sign in "
        "again on the dashboard, then Reconnect.";
    browser->click("#reconnect");
    expectStatus("console page, Reconnect after Brennix came back", signInAgain);
    screenshot("console-sign-in-again");
    browser->click("#reconnect");
    expectStatus("console page, Reconnect again without a sign-in", signInAgain);

    browser->switchToPage(dashboardTab);
    ASSERT_NO_FATAL_FAILURE(signIn());
    browser->switchToPage(consoleTab);
    browser->click("#reconnect");
    EXPECT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === 'Connected'", 60s))
        << "Reconnect after the new sign-in: " << textOf("status");
}

}  // namespace
}  // namespace brennix::test
