#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "MachineRoutesFixture.h"
#include "support/BrowserSession.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccessEnded = "Access ended: sign in again.";

// The pages a person opened stop working when the access that opened them is taken back:
// the real brennix with the test guest "vm1" running with a display, and headless Chromium.
class BrowserAccessEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = browserMissing()) GTEST_SKIP() << *reason;
        const auto guest = findTestGuest();
        if (!guest) return;
        fixture = std::make_unique<MachineRoutesFixture>();
        fixture->addTestGuestMachine(
            "vm1", *guest, [](VirtualMachineConfig& config) { config.displayActive = true; });
        ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture->applicationErrors();
        browser = std::make_unique<BrowserSession>();
        base = "http://127.0.0.1:" + std::to_string(fixture->port());
    }

    void TearDown() override {
        endBrowser(browser);
        if (!fixture) return;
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

    // The current page says that its access ended, and offers no Reconnect.
    void expectAccessEnded(const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(browser->waitFor(
            "document.getElementById('status').textContent === '" + std::string(kAccessEnded) + "'",
            30s))
            << textOf("status");
        EXPECT_EQ(browser->evaluate("document.getElementById('reconnect').hidden"), true);
    }

    // Loading the current page again with the same link does not get in, and says why.
    void expectReloadRefused(const std::string& url) {
        browser->navigate(url);
        EXPECT_TRUE(browser->waitFor("!document.getElementById('problem').hidden", 30s))
            << textOf("status");
        EXPECT_EQ(textOf("problem"), kAccessEnded);
        EXPECT_NE(textOf("status"), "Connected");
    }

    void screenshot(const std::string& name) {
        browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / name);
    }

    std::unique_ptr<MachineRoutesFixture> fixture;
    std::unique_ptr<BrowserSession> browser;
    std::string base;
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
}

}  // namespace
}  // namespace brennix::test
