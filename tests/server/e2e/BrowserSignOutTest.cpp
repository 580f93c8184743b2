#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "MachineRoutesFixture.h"
#include "support/BrowserSession.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSignInShown = "!document.getElementById('signin').hidden";
constexpr const char* kAppShown = "!document.getElementById('app').hidden";

// Signing out of the dashboard as a person does, with the real brennix (no machines needed)
// and headless Chromium.
class BrowserSignOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = browserMissing()) GTEST_SKIP() << *reason;
        fixture = std::make_unique<MachineRoutesFixture>();
        ASSERT_TRUE(fixture->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture->applicationErrors();
        browser = std::make_unique<BrowserSession>();
        base = "http://127.0.0.1:" + std::to_string(fixture->port());
    }

    void TearDown() override {
        endBrowser(browser);
        if (fixture) fixture->stop();
    }

    // The status of the dashboard's own session as the page's cookie presents it now.
    int sessionStatus() {
        return browser
            ->evaluate("fetch('/auth/session', {credentials: 'same-origin', cache: 'no-store'})"
                       ".then(r => r.status)")
            .get<int>();
    }

    std::unique_ptr<MachineRoutesFixture> fixture;
    std::unique_ptr<BrowserSession> browser;
    std::string base;
};

// A sign-out that does not reach Brennix says so and leaves the page signed in, as the session
// still is; once Brennix can be reached, Sign out ends the session and only then shows the
// sign-in form.
TEST_F(BrowserSignOutTest, SignOutIsShownOnlyOnceBrennixEndedTheSession) {
    browser->navigate(base + "/dashboard");
    ASSERT_TRUE(browser->waitFor(kSignInShown));
    browser->click("#token");
    browser->type(fixture->masterToken());
    browser->click("#signin-button");
    ASSERT_TRUE(browser->waitFor(kAppShown, 30s));
    ASSERT_EQ(sessionStatus(), 200);

    browser->setOffline(true);
    browser->click("#signout");
    ASSERT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent.startsWith('Not signed out: ')", 10s))
        << "the page shows sign-in " << browser->evaluate(kSignInShown) << ", status line "
        << browser->evaluate("document.getElementById('status').textContent");
    EXPECT_EQ(browser->evaluate("document.getElementById('status').textContent"),
              "Not signed out: The server cannot be reached. You are still signed in.");
    EXPECT_EQ(browser->evaluate(kAppShown), true);
    EXPECT_EQ(browser->evaluate(kSignInShown), false);
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "signout-unreachable.png");

    browser->setOffline(false);
    EXPECT_EQ(sessionStatus(), 200) << "the session ended though the page could not ask";
    browser->click("#signout");
    ASSERT_TRUE(browser->waitFor(kSignInShown, 10s));
    EXPECT_EQ(browser->evaluate("document.getElementById('signin-error').textContent"), "");
    EXPECT_EQ(sessionStatus(), 401);
    browser->navigate(base + "/dashboard");
    ASSERT_TRUE(browser->waitFor(kSignInShown, 10s)) << "a reload signed straight back in";
}

}  // namespace
}  // namespace brennix::test
