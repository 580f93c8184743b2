#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "BrowserGuestTest.h"
#include "MachineRoutesFixture.h"
#include "common/GroupUserDefaultManager.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccessEnded = "Access ended: sign in again.";

// The pages a person opened stop working when the access that opened them is taken back:
// the real brennix with the test guest "vm1" running with a display, and headless Chromium.
class BrowserAccessEndTest : public BrowserGuestTest {
protected:
    void SetUp() override {
        startWith([this](const std::filesystem::path& guest) {
            fixture->addTestGuestMachine(
                "vm1", guest, [](VirtualMachineConfig& config) { config.displayActive = true; });
        });
    }

    void TearDown() override {
        endBrowser(browser);
        if (!fixture) return;
        // A test that changed the master token and failed before it put it back.
        setMasterToken(fixture->masterToken());
        fixture->stopMachine("vm1", std::chrono::seconds(60));
        fixture->stop();
    }

    std::string textOf(const std::string& id) {
        return browser->evaluate("document.getElementById('" + id + "').textContent")
            .get<std::string>();
    }

    // Opens the dashboard's link `page` of vm1 in a new tab, which becomes the current page,
    // and waits until it says "Connected".
    void openFromDashboard(const std::string& page) {
        browser->click("#vm-rows tr[data-vm=\"vm1\"] a[data-page=\"" + page + "\"]");
        ASSERT_TRUE(browser->switchToNewTab());
        ASSERT_TRUE(
            browser->waitFor("document.getElementById('status').textContent === 'Connected'", 60s))
            << page << " says " << textOf("status");
    }

    // The current page says that its access ended, and offers Reconnect for after a new
    // sign-in.
    void expectAccessEnded(const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(browser->waitFor(
            "document.getElementById('status').textContent === '" + std::string(kAccessEnded) +
                "' && !document.getElementById('reconnect').hidden",
            30s))
            << textOf("status");
    }

    // Reconnect without a new sign-in gets nowhere: the page goes on saying that its access
    // ended, with Reconnect still offered for after a sign-in.
    void expectReconnectStillEnded(const std::string& what) {
        browser->click("#reconnect");
        expectAccessEnded(what + ", Reconnect clicked");
        EXPECT_EQ(browser->evaluate("document.getElementById('problem').hidden"), true)
            << textOf("problem");
    }

    // Loading the current page again with the same link does not get in, and says why.
    void expectReloadRefused(const std::string& url) {
        browser->navigate(url);
        expectAccessEnded("reloaded");
        EXPECT_EQ(browser->evaluate("document.getElementById('problem').hidden"), true);
    }

    void screenshot(const std::string& name) {
        browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / name);
    }

    // Signs the current page, the dashboard, in with `token` and starts vm1 unless it runs;
    // answers once the machine's console link is there.
    void signInAndStart(BrowserSession& page, const std::string& token) {
        page.navigate(base + "/dashboard");
        ASSERT_TRUE(page.waitFor("!document.getElementById('signin').hidden"));
        page.click("#token");
        page.type(token);
        page.click("#signin-button");
        ASSERT_TRUE(page.waitFor("!!document.querySelector('#vm-rows tr[data-vm=\"vm1\"]')", 30s));
        if (page.evaluate("!!document.querySelector('#vm-rows tr[data-vm=\"vm1\"] "
                          "button[data-action=\"start\"]')") == true) {
            page.click("#vm-rows tr[data-vm=\"vm1\"] button[data-action=\"start\"]");
        }
        ASSERT_TRUE(page.waitFor("!!document.querySelector('a[data-page=\"console\"]')", 90s));
    }

    // The console page of the current tab says "Connected" and shows what is typed into it.
    void expectConsoleWorks(BrowserSession& page, const std::string& line) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(
            page.waitFor("document.getElementById('status').textContent === 'Connected'", 60s))
            << page.evaluate("document.getElementById('status').textContent");
        // The guest's shell is up once it has said so (its history shows it on a new socket).
        ASSERT_TRUE(
            page.waitFor("[...document.querySelectorAll('.xterm-rows > div')].some(d => "
                         "d.textContent.includes('BRENNIX_TEST_GUEST_READY'))",
                         kTestGuestBootLimit));
        page.click(".xterm-screen");
        page.type("echo " + line);
        page.press("Enter");
        EXPECT_TRUE(
            page.waitFor("[...document.querySelectorAll('.xterm-rows > div')].some(d => "
                         "d.textContent.replace(/[\\s\\u00a0]+/g, ' ').trim() === '" +
                             line + "')",
                         20s));
    }

    // A web token of vm1 fetched with `credential`, and the console link made of it.
    std::string consoleLinkFor(const std::string& credential) {
        const auto handed = fixture->request("/vm/webtoken?name=vm1", credential);
        EXPECT_EQ(handed.json.value("result", ""), "success") << handed.body;
        return base + "/console/vm1?port=0&token=" + handed.json.value("token", "");
    }

    void setMasterToken(const std::string& token) {
        // As an editor would: the group file changes, and nothing tells the application.
        ASSERT_TRUE(
            common::GroupUserDefaultManager(fixture->home() / ".config" / "Brennix" / "group.json")
                .setCliToken(token)
                .success);
    }
};

TEST_F(BrowserAccessEndTest, SigningOutOrRevokingTheTokenEndsTheOpenPages) {
    // Signed in to the dashboard, the console and the screen page are opened from it.
    browser->navigate(base + "/dashboard");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    browser->click("#token");
    browser->type(fixture->masterToken());
    browser->click("#signin-button");
    ASSERT_TRUE(browser->waitFor("!!document.querySelector('#vm-rows tr[data-vm=\"vm1\"]')", 30s));
    browser->click("#vm-rows tr[data-vm=\"vm1\"] button[data-action=\"start\"]");
    ASSERT_TRUE(
        browser->waitFor("!!document.querySelector('a[data-page=\"console\"]') && "
                         "!!document.querySelector('a[data-page=\"screen\"]')",
                         90s));
    const std::string dashboard = browser->currentPage();
    ASSERT_NO_FATAL_FAILURE(openFromDashboard("console"));
    const std::string console = browser->currentPage();
    const auto consoleURL = browser->evaluate("location.href").get<std::string>();
    browser->switchToPage(dashboard);
    ASSERT_NO_FATAL_FAILURE(openFromDashboard("screen"));
    const std::string screen = browser->currentPage();

    // Sign out with the dashboard's own button: both pages lose their sockets and say so.
    browser->switchToPage(dashboard);
    browser->click("#signout");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    browser->switchToPage(screen);
    expectAccessEnded("screen after sign-out");
    screenshot("screen-after-signout.png");
    expectReconnectStillEnded("screen after sign-out");
    screenshot("screen-reconnect-after-signout.png");
    const auto screenURL = browser->evaluate("location.href").get<std::string>();
    expectReloadRefused(screenURL);
    browser->switchToPage(console);
    expectAccessEnded("console after sign-out");
    screenshot("console-after-signout.png");
    expectReloadRefused(consoleURL);
    screenshot("console-reloaded-after-signout.png");

    // A page opened with the web token that a scoped token fetched: revoking the scoped token
    // ends it.
    const auto created = fixture->request("/api/tokens/create?label=remote&vmNames=vm1");
    ASSERT_EQ(created.json.value("result", ""), "success") << created.body;
    const auto handed =
        fixture->request("/vm/webtoken?name=vm1", created.json["secret"].get<std::string>());
    ASSERT_EQ(handed.json.value("result", ""), "success") << handed.body;
    const std::string scopedURL =
        base + "/console/vm1?port=0&token=" + handed.json["token"].get<std::string>();
    browser->navigate(scopedURL);
    ASSERT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === 'Connected'", 60s))
        << textOf("status");
    const auto revoked = fixture->request("/api/tokens/revoke?tokenId=" +
                                          created.json["tokenId"].get<std::string>());
    ASSERT_EQ(revoked.json.value("result", ""), "success") << revoked.body;
    expectAccessEnded("console after revocation");
    expectReloadRefused(scopedURL);
    // The screen page with the revoked link: it says so, and Reconnect keeps saying so.
    browser->navigate(base + "/screen/vm1?token=" + handed.json["token"].get<std::string>());
    expectAccessEnded("screen with a revoked link");
    expectReconnectStillEnded("screen with a revoked link");
    browser->navigate(scopedURL);
    expectAccessEnded("console with a revoked link");

    // Signed in again on the dashboard: Reconnect brings the console back with a new link.
    browser->switchToPage(dashboard);
    browser->click("#token");
    browser->type(fixture->masterToken());
    browser->click("#signin-button");
    ASSERT_TRUE(browser->waitFor("!!document.querySelector('a[data-page=\"console\"]')", 30s));
    browser->switchToPage(console);
    browser->click("#reconnect");
    EXPECT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === 'Connected'", 60s))
        << textOf("status");
    EXPECT_NE(browser->evaluate("location.href").get<std::string>(), scopedURL);
    screenshot("console-reconnected-after-signin.png");
}

// Two browsers are signed in at once: one signing out ends its own pages only; a token revoked
// ends only the pages it opened; a master token changed in the group file ends the pages of
// the master token's sign-ins, and a page whose link ended gets a new one from its browser's
// sign-in while that still holds.
TEST_F(BrowserAccessEndTest, EachAccessEndsOnlyItsOwnPages) {
    auto other = std::make_unique<BrowserSession>();
    ASSERT_NO_FATAL_FAILURE(signInAndStart(*browser, fixture->masterToken()));
    const std::string dashboard = browser->currentPage();
    ASSERT_NO_FATAL_FAILURE(signInAndStart(*other, fixture->masterToken()));
    const std::string otherDashboard = other->currentPage();
    ASSERT_NO_FATAL_FAILURE(openFromDashboard("console"));
    const std::string console = browser->currentPage();
    other->click("#vm-rows tr[data-vm=\"vm1\"] a[data-page=\"console\"]");
    ASSERT_TRUE(other->switchToNewTab());
    ASSERT_NO_FATAL_FAILURE(expectConsoleWorks(*other, "first-browser-typed"));
    const std::string otherConsole = other->currentPage();

    // A scoped token over another machine, which never fetched a web token, is revoked: no
    // page notices.
    const auto unrelated = fixture->request("/api/tokens/create?label=unrelated&vmNames=vm2");
    ASSERT_EQ(unrelated.json.value("result", ""), "success") << unrelated.body;
    ASSERT_EQ(
        fixture
            ->request("/api/tokens/revoke?tokenId=" + unrelated.json["tokenId"].get<std::string>())
            .json.value("result", ""),
        "success");

    // A page of the first browser opened with a scoped token's link: revoking that token
    // ends its link, and the page gets a new one from the browser's own sign-in.
    const auto created = fixture->request("/api/tokens/create?label=remote&vmNames=vm1");
    ASSERT_EQ(created.json.value("result", ""), "success") << created.body;
    const std::string scopedLink = consoleLinkFor(created.json["secret"].get<std::string>());
    browser->switchToPage(console);
    browser->navigate(scopedLink);
    ASSERT_NO_FATAL_FAILURE(expectConsoleWorks(*browser, "scoped-link"));
    ASSERT_EQ(
        fixture->request("/api/tokens/revoke?tokenId=" + created.json["tokenId"].get<std::string>())
            .json.value("result", ""),
        "success");
    EXPECT_TRUE(browser->waitFor("location.href !== " + nlohmann::json(scopedLink).dump() +
                                     " && document.getElementById('status').textContent === "
                                     "'Connected'",
                                 30s))
        << textOf("status");
    ASSERT_NO_FATAL_FAILURE(expectConsoleWorks(*browser, "renewed-link"));

    // The first browser signs out: its console ends; the other browser's console goes on and
    // its dashboard still opens consoles.
    browser->switchToPage(dashboard);
    browser->click("#signout");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('signin').hidden"));
    browser->switchToPage(console);
    expectAccessEnded("console of the browser that signed out");
    other->switchToPage(otherConsole);
    ASSERT_NO_FATAL_FAILURE(expectConsoleWorks(*other, "still-signed-in"));
    other->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) /
                      "console-other-browser-after-signout.png");
    other->switchToPage(otherDashboard);
    other->click("#vm-rows tr[data-vm=\"vm1\"] a[data-page=\"console\"]");
    ASSERT_TRUE(other->switchToNewTab());
    ASSERT_NO_FATAL_FAILURE(expectConsoleWorks(*other, "opened-after-signout"));
    const std::string reopened = other->currentPage();

    // The master token changes in the group file: the pages of the master token's sign-in
    // end, a page opened with another token's link goes on.
    const auto kept = fixture->request("/api/tokens/create?label=kept&vmNames=vm1");
    ASSERT_EQ(kept.json.value("result", ""), "success") << kept.body;
    browser->switchToPage(console);
    browser->navigate(consoleLinkFor(kept.json["secret"].get<std::string>()));
    ASSERT_NO_FATAL_FAILURE(expectConsoleWorks(*browser, "kept-link"));
    ASSERT_NO_FATAL_FAILURE(setMasterToken("0E5A4E1C-6F0B-4C4B-9C53-3C2D6B1F0A77"));
    for (const auto& page : {otherConsole, reopened}) {
        other->switchToPage(page);
        EXPECT_TRUE(other->waitFor(
            "document.getElementById('status').textContent === '" + std::string(kAccessEnded) + "'",
            30s))
            << other->evaluate("document.getElementById('status').textContent");
    }
    other->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) /
                      "console-after-master-token-change.png");
    ASSERT_NO_FATAL_FAILURE(expectConsoleWorks(*browser, "other-token-goes-on"));
    ASSERT_NO_FATAL_FAILURE(setMasterToken(fixture->masterToken()));
    endBrowser(other);
}

// A link to a machine that does not exist says so under the name it gave, on the console and the
// screen page.
TEST_F(BrowserAccessEndTest, AnUnknownMachineIsSaidNotToExist) {
    ASSERT_NO_FATAL_FAILURE(signInAndStart(*browser, fixture->masterToken()));
    const auto handed = fixture->request("/vm/webtoken?name=vm1");
    ASSERT_EQ(handed.json.value("result", ""), "success") << handed.body;
    const std::string token = handed.json["token"];
    for (const std::string page : {"console", "screen"}) {
        SCOPED_TRACE(page);
        browser->navigate(base + "/" + page + "/nowhere?port=0&token=" + token);
        EXPECT_TRUE(browser->waitFor("!document.getElementById('problem').hidden", 30s));
        EXPECT_EQ(textOf("problem"), "The VM \u201cnowhere\u201d does not exist.");
        EXPECT_EQ(textOf("vm-name"), "nowhere");
        screenshot(page + "-unknown-machine.png");
    }
}

}  // namespace
}  // namespace brennix::test
