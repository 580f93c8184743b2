#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "BrowserGuestTest.h"
#include "MachineRoutesFixture.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kGuest = "vm1";
constexpr const char* kHostileName = "<img src=x onerror=window.pwned=1>";
constexpr const char* kNoForward =
    "No SSH forward: this VM needs a TCP port forward to guest port 22 on an adapter of a custom "
    "host network with a reserved host number. A new forward takes effect at the VM\u2019s next "
    "start.";

// A JavaScript string literal of `text`.
std::string literal(const std::string& text) { return json(text).dump(); }

// The dashboard and the console page as a person uses them: the real brennix over a fixture
// home with the test guest "vm1", and headless Chromium. One application and one boot of the
// guest for the whole walk.
class BrowserDashboardTest : public BrowserGuestTest {
protected:
    void SetUp() override {
        startWith([this](const std::filesystem::path& guest) {
            fixture->addTestGuestMachine(kGuest, guest, [](VirtualMachineConfig& config) {
                config.serialPorts.at(0).name = "Console 1";
            });
            fixture->addTestGuestMachine(kHostileName, guest);
        });
    }

    void TearDown() override {
        endBrowser(browser);
        if (fixture) fixture->stop();
    }

    void screenshot(const std::string& name) {
        browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / name);
    }

    // The text of the machine's row in the list's given column ("" when not listed).
    std::string rowText(const std::string& name, const std::string& column) {
        return browser
            ->evaluate("(() => { const row = [...document.querySelectorAll('#vm-rows tr')]"
                       ".find(r => r.getAttribute('data-vm') === " + literal(name) +
                       "); if (!row) return ''; const cell = row.querySelector('td[data-label=\"" +
                       column + "\"]') || row.querySelector('td'); return cell.textContent; })()")
            .get<std::string>();
    }

    [[nodiscard]] bool waitForState(const std::string& name, const std::string& state,
                                    std::chrono::seconds timeout) {
        if (browser->waitFor("[...document.querySelectorAll('#vm-rows tr')].some(r => "
                             "r.getAttribute('data-vm') === " + literal(name) +
                                 " && r.querySelector('.state').textContent === " +
                                 literal(state) + ")",
                             timeout)) {
            return true;
        }
        std::cerr << "waiting for " << name << " to be " << state << ": the page shows "
                  << browser->evaluate("[...document.querySelectorAll('#vm-rows tr')].map(r => "
                                       "r.getAttribute('data-vm') + ': ' + "
                                       "r.querySelector('.state').textContent)")
                  << ", status line "
                  << browser->evaluate("document.getElementById('status').textContent")
                  << ", page visibility " << browser->evaluate("document.visibilityState") << "\n";
        return false;
    }

    // Clicks the action button (by its route) in the machine's row.
    void clickAction(const std::string& name, const std::string& route) {
        browser->click("#vm-rows tr[data-vm=" + literal(name) + "] button[data-action=" +
                       literal(route) + "]");
    }

    // The list's state badges read at 4.5:1 or more in either colour scheme.
    void expectBadgesReadWell(const std::string& state) {
        ASSERT_EQ(browser->evaluate("document.querySelectorAll('#vm-rows .state." + state +
                                    "').length > 0"),
                  true)
            << "no \"" << state << "\" badge is shown";
        for (const std::string scheme : {"dark", "light"}) {
            browser->emulateColorScheme(scheme);
            for (const auto& badge : browser->textContrasts("#vm-rows .state")) {
                EXPECT_GE(badge["contrast"].get<double>(), 4.5) << scheme << " " << badge;
            }
        }
        browser->emulateColorScheme("");
    }

    void signIn(const std::string& token) {
        browser->click("#token");
        browser->type(token);
        browser->click("#signin-button");
    }

    // The terminal's rows as the page shows them.
    static constexpr const char* kRows =
        "[...document.querySelectorAll('.xterm-rows > div')].map(d => d.textContent)";

    bool terminalHasRow(const std::string& text, std::chrono::seconds timeout) {
        return browser->waitFor(std::string(kRows) +
                                    ".some(t => t.replace(/[\\s\\u00a0]+/g, ' ').trim() === " +
                                    literal(text) + ")",
                                timeout);
    }
};

TEST_F(BrowserDashboardTest, SignInStartAConsoleTypeAndSignOut) {
    const auto started = std::chrono::steady_clock::now();
    // 1. The sign-in form; a wrong token; the master token lists the machines as text.
    browser->navigate(base + "/dashboard");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    signIn("wrong");
    ASSERT_TRUE(browser->waitFor(
        "document.getElementById('signin-error').textContent === 'Invalid token.'"));
    screenshot("signin.png");
    browser->evaluate("document.getElementById('token').value = ''");
    signIn(fixture->masterToken());
    ASSERT_TRUE(waitForState(kGuest, "stopped", 30s));
    EXPECT_EQ(browser->evaluate("document.getElementById('identity').textContent"),
              "Signed in with the master token");
    EXPECT_EQ(rowText(kHostileName, "Name"), kHostileName);
    EXPECT_EQ(browser->evaluate("typeof window.pwned"), "undefined");
    EXPECT_EQ(browser->evaluate("document.querySelectorAll('#vm-rows img').length"), 0);
    // The list's buttons read well in either colour scheme.
    for (const std::string scheme : {"dark", "light"}) {
        browser->emulateColorScheme(scheme);
        for (const auto& control : browser->controlContrasts()) {
            EXPECT_GE(control["contrast"].get<double>(), 4.5) << scheme << " " << control;
        }
    }
    browser->emulateColorScheme("");

    // 2. Start: the status line, then "running" and the console link. The click is held longer
    // than the list's refresh period: a refresh that brings nothing new must not replace the
    // button under the pointer. Every state the row shows on the way is a word a person
    // knows, with its buttons: "starting" offers Stop, never "unknown" without buttons.
    browser->evaluate(
        "window.vm1States = []; new MutationObserver(() => { const row = "
        "document.querySelector('#vm-rows tr[data-vm=\"vm1\"]'); if (!row) return; "
        "window.vm1States.push([row.querySelector('.state').textContent, "
        "[...row.querySelectorAll('button')].map(b => b.dataset.action).join(',')]); })"
        ".observe(document.getElementById('vm-rows'), {childList: true, subtree: true}); true");
    browser->click("#vm-rows tr[data-vm=" + literal(kGuest) + "] button[data-action=\"start\"]",
                   3500ms);
    ASSERT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === 'Started vm1'", 60s));
    ASSERT_TRUE(waitForState(kGuest, "running", 60s));
    ASSERT_TRUE(browser->waitFor("[...document.querySelectorAll('a')].some(a => "
                                 "a.textContent === 'Console: Console 1')",
                                 30s));
    const auto states = browser->evaluate("window.vm1States");
    for (const auto& shown : states) {
        EXPECT_NE(shown[0], "unknown") << states;
        if (shown[0] == "starting") {
            EXPECT_EQ(shown[1], "stop") << states;
        }
    }

    expectBadgesReadWell("running");
    screenshot("dashboard.png");
    browser->setViewport(390, 844);
    EXPECT_EQ(browser->evaluate("document.documentElement.scrollWidth <= 390"), true);
    screenshot("dashboard-phone.png");
    browser->setViewport(0, 0);

    // 3. The console page in a new tab: the guest's output and a typed command.
    const std::string dashboard = browser->currentPage();
    browser->click("#vm-rows tr[data-vm=\"vm1\"] a[data-page=\"console\"]");
    ASSERT_TRUE(browser->switchToNewTab());
    ASSERT_TRUE(browser->waitFor("document.getElementById('status').textContent === 'Connected'",
                                 30s));
    EXPECT_EQ(browser->evaluate("document.getElementById('vm-name').textContent"), kGuest);
    ASSERT_TRUE(
        browser->waitFor(std::string(kRows) + ".some(t => t.includes('BRENNIX_TEST_GUEST_READY'))",
                         std::chrono::duration_cast<std::chrono::seconds>(
                             kTestGuestBootLimit - (std::chrono::steady_clock::now() - started))));
    browser->click(".xterm-screen");
    browser->type("echo hello");
    browser->press("Enter");
    EXPECT_TRUE(terminalHasRow("hello", 10s));
    screenshot("console-page.png");
    const std::string console = browser->currentPage();

    // The SSH page of a guest without a forward to its SSH port (it is on the default NAT):
    // the form comes with the notice of what the machine lacks.
    browser->switchToPage(dashboard);
    browser->click("#vm-rows tr[data-vm=\"vm1\"] a[data-page=\"ssh\"]");
    ASSERT_TRUE(browser->switchToNewTab());
    ASSERT_TRUE(browser->waitFor(
        "!document.getElementById('no-ip').hidden && document.getElementById('no-ip').textContent "
        "=== " + literal(kNoForward),
        30s));
    EXPECT_EQ(browser->evaluate("document.getElementById('login').hidden"), false);
    screenshot("ssh-page-without-forward.png");
    const std::string sshPage = browser->currentPage();
    const auto sshURL = browser->evaluate("location.href").get<std::string>();

    // 4. A pause closes the console saying so; after the resume Reconnect shows what the
    // console held before the pause (its history), and typing goes on.
    browser->switchToPage(dashboard);
    clickAction(kGuest, "pause");
    ASSERT_TRUE(waitForState(kGuest, "paused", 30s));
    expectBadgesReadWell("paused");
    browser->switchToPage(console);
    ASSERT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === "
        "'Console closed: the VM paused. Reconnect once it runs again.'",
        30s))
        << browser->evaluate("document.getElementById('status').textContent");
    EXPECT_EQ(browser->evaluate("document.getElementById('reconnect').hidden"), false);
    screenshot("console-paused.png");
    browser->switchToPage(dashboard);
    clickAction(kGuest, "resume");
    ASSERT_TRUE(waitForState(kGuest, "running", 30s));
    browser->switchToPage(console);
    browser->click("#reconnect");
    ASSERT_TRUE(browser->waitFor("document.getElementById('status').textContent === 'Connected'",
                                 30s));
    EXPECT_TRUE(terminalHasRow("hello", 10s)) << "the history before the pause is gone";
    browser->click(".xterm-screen");
    browser->type("echo again");
    browser->press("Enter");
    EXPECT_TRUE(terminalHasRow("again", 10s));
    browser->switchToPage(dashboard);
    clickAction(kGuest, "stop");
    EXPECT_TRUE(waitForState(kGuest, "stopped", 30s));

    // The console's link ends with the machine's run: Reconnect says that the machine does not
    // run, and once it runs again Reconnect gets a new link from the sign-in and connects.
    browser->switchToPage(console);
    ASSERT_TRUE(browser->waitFor("!document.getElementById('reconnect').hidden", 30s));
    browser->click("#reconnect");
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === "
                         "'The VM is not running. Start it, then Reconnect.' && "
                         "!document.getElementById('reconnect').hidden"))
        << browser->evaluate("document.getElementById('status').textContent");
    screenshot("console-reconnect-stopped.png");
    const auto stoppedURL = browser->evaluate("location.href").get<std::string>();
    browser->switchToPage(dashboard);
    clickAction(kGuest, "start");
    ASSERT_TRUE(waitForState(kGuest, "running", 90s));
    browser->switchToPage(console);
    browser->click("#reconnect");
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === 'Connected'", 30s))
        << browser->evaluate("document.getElementById('status').textContent");
    EXPECT_NE(browser->evaluate("location.href").get<std::string>(), stoppedURL);
    screenshot("console-reconnected-after-start.png");

    // The SSH page got its link before the restart: Connect fetches a new one and says why the
    // session cannot start (no forward), not that the connection to Brennix ended.
    browser->switchToPage(sshPage);
    browser->click("#connect");
    ASSERT_TRUE(browser->waitFor("document.getElementById('error').textContent === " +
                                     literal(kNoForward) +
                                     " && !document.getElementById('error').hidden && "
                                     "!document.getElementById('login').hidden",
                                 30s))
        << browser->evaluate("document.getElementById('error').textContent");
    EXPECT_NE(browser->evaluate("location.href").get<std::string>(), sshURL);
    screenshot("ssh-page-after-restart.png");
    browser->switchToPage(dashboard);
    clickAction(kGuest, "stop");
    ASSERT_TRUE(waitForState(kGuest, "stopped", 30s));

    // The SSH page of the stopped machine: Connect, and the page loaded again, say that it does
    // not run and offer Reconnect.
    browser->switchToPage(sshPage);
    const auto sshStopped = [&] {
        return browser->waitFor("document.getElementById('status').textContent === "
                                "'The VM is not running. Start it, then Reconnect.' && "
                                "!document.getElementById('reconnect').hidden && "
                                "document.getElementById('login').hidden",
                                30s);
    };
    browser->click("#connect");
    EXPECT_TRUE(sshStopped()) << browser->evaluate("document.getElementById('status').textContent");
    browser->navigate(browser->evaluate("location.href").get<std::string>());
    EXPECT_TRUE(sshStopped()) << browser->evaluate("document.getElementById('status').textContent");
    screenshot("ssh-page-stopped.png");

    browser->switchToPage(console);
    browser->navigate(base + "/console/vm1");
    ASSERT_TRUE(browser->waitFor("document.getElementById('problem').textContent === "
                                 "'This console link is incomplete.'"));
    EXPECT_EQ(browser->evaluate("document.getElementById('vm-name').textContent"), kGuest);
    screenshot("console-incomplete.png");
    browser->switchToPage(dashboard);

    // 5. An operator token for vm1 sees vm1 only.
    const auto created = fixture->request("/api/tokens/create?label=ops&vmNames=vm1");
    ASSERT_EQ(created.json.value("result", ""), "success") << created.body;
    browser->click("#signout");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    signIn(created.json["secret"].get<std::string>());
    ASSERT_TRUE(browser->waitFor(
        "document.getElementById('identity').textContent === 'Signed in with the token ops'"));
    ASSERT_TRUE(waitForState(kGuest, "stopped", 30s));
    EXPECT_EQ(browser->evaluate("[...document.querySelectorAll('#vm-rows tr')]"
                                ".map(r => r.getAttribute('data-vm'))"),
              json::array({kGuest}));

    // 6. Signing out ends the session for the page's own requests too.
    browser->click("#signout");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    EXPECT_EQ(browser->evaluate("fetch('/vm/all').then(r => r.status)"), 401);
    std::cerr << "browser walk took "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  started)
                     .count()
              << " s\n";
}

}  // namespace
}  // namespace brennix::test
