#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "LiveServerFixture.h"
#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "server/sockets/SSHConnectionWorker.h"
#include "server/sockets/WebSocketSSHHandler.h"
#include "support/BrowserSession.h"
#include "support/TestSSHServer.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string literal(const std::string& text) { return json(text).dump(); }

// Installed before the page's scripts: every status text the page shows, in order.
constexpr const char* kStatusRecorder = R"js(
(() => {
  window.statuses = [];
  document.addEventListener('DOMContentLoaded', () => {
    const status = document.getElementById('status');
    new MutationObserver(() => window.statuses.push(status.textContent))
        .observe(status, { childList: true, characterData: true, subtree: true });
  });
})();
)js";

// The SSH page in headless Chromium, served by the in-process server with the SSH socket
// filled as the application fills it, and OpenSSH on loopback as the guest behind the
// machine's forward.
class SSHPageTest : public LiveServerTest {
protected:
    static void TearDownTestSuite() { TestSSHServer::removeAccount(); }

    void SetUp() override {
        LiveServerTest::SetUp();
        if (const auto reason = browserMissing()) GTEST_SKIP() << *reason;
    }
    void TearDown() override {
        endBrowser(browser);
        SSHConnectionWorker::stopAll();
        LiveServerTest::TearDown();
        sshd.reset();
    }

    // The machine with a stored password for the test account and, with `forward`, its guest
    // port 22 forwarded to sshd.
    void startWithPassword(bool forward, const std::string& token = "W") {
        sshd = std::make_unique<TestSSHServer>();
        ASSERT_TRUE(sshd->start()) << sshd->log();
        const auto passphrase = common::GroupUserDefaultManager::shared().credentialPassphrase();
        auto& config = context->configs["vm"];
        config.general.id = *common::UUID::parse("11111111-1111-4111-8111-111111111111");
        config.ssh.username = sshd->user();
        config.ssh.authType = SSHAuthType::password;
        config.ssh.encryptedPassword = *common::encryptAESGCM(sshd->password(), passphrase);
        if (forward) {
            context->machines["vm"].activeForwards = {
                {PortForwardingProtocol::tcp, "127.0.0.1", sshd->port(), "10.0.1.20", 22}};
        }
        startServer([](ServerHooks& hooks) { installSSHSocket(hooks); });
        browser = std::make_unique<BrowserSession>();
        browser->recordSockets();
        browser->addInitScript(kStatusRecorder);
        browser->navigate("http://127.0.0.1:" + std::to_string(server->boundPort()) +
                          "/ssh/vm?token=" + token);
    }

    std::string text(const std::string& expression) {
        return browser->evaluate(expression).get<std::string>();
    }
    bool terminalHasRow(const std::string& row, std::chrono::milliseconds timeout = 10s) {
        return browser->waitFor(
            "[...document.querySelectorAll('.xterm-rows > div')].some(d => "
            "d.textContent.replace(/[\\s\\u00a0]+/g, ' ').trim() === " +
                literal(row) + ")",
            timeout);
    }
    bool promptShown() {
        return browser->waitFor(
            "[...document.querySelectorAll('.xterm-rows > div')].some(d => "
            "d.textContent.includes('$'))",
            10s);
    }
    void typeLine(const std::string& line) {
        browser->click("#terminal");
        browser->type(line);
        browser->press("Enter");
    }

    // A shell runs in the page; the machine goes (its run-time manager with it) before the
    // guest's end of the connection is cut, or just after the page has seen the cut. The page
    // says that the link no longer gets in, and offers no form.
    void cutTheShellOfAStoppingMachine(bool goneBeforeTheCut) {
        if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
        ASSERT_NO_FATAL_FAILURE(startWithPassword(true));
        ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));
        browser->click("#connect");
        ASSERT_TRUE(promptShown());
        const auto takeDown = [this] {
            onMain([this] {
                context->machines.erase("vm");
                context->live.erase("vm");
            });
        };
        if (goneBeforeTheCut) takeDown();
        // The guest's end of the connection goes at once, as the emulator's does when it ends.
        typeLine("kill -9 $PPID");
        if (!goneBeforeTheCut) {
            // The page has answered the end of its socket (while the machine still ran); the
            // machine goes only then.
            ASSERT_TRUE(browser->waitFor(
                "['Connection closed.', 'Disconnected.', 'Connection ended \u2014 checking the "
                "VM\u2026'].includes(document.getElementById('status').textContent)"))
                << text("document.getElementById('status').textContent");
            takeDown();
        }
        EXPECT_TRUE(browser->waitFor("!document.getElementById('problem').hidden"))
            << text("document.getElementById('status').textContent") << " / "
            << text("document.getElementById('error').textContent");
        EXPECT_EQ(text("document.getElementById('problem').textContent"),
                  "This SSH link is no longer valid: the VM is not running or was restarted. "
                  "Open it again from the dashboard.");
        EXPECT_TRUE(browser->evaluate("document.getElementById('error').hidden").get<bool>());
        EXPECT_TRUE(browser->evaluate("document.getElementById('login').hidden").get<bool>());
        browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) /
                            (goneBeforeTheCut ? "ssh-page-machine-stopped.png"
                                              : "ssh-page-machine-stopped-after-cut.png"));
    }

    std::unique_ptr<TestSSHServer> sshd;
    std::unique_ptr<BrowserSession> browser;
};

TEST_F(SSHPageTest, TheStoredPasswordOpensAShellInThePage) {
    if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
    ASSERT_NO_FATAL_FAILURE(startWithPassword(true));
    ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));
    EXPECT_EQ(text("document.getElementById('user').value"), sshd->user());
    EXPECT_EQ(text("document.getElementById('stored-label').textContent"),
              "Use the stored password");
    EXPECT_TRUE(browser->evaluate("document.getElementById('use-stored').checked").get<bool>());
    EXPECT_TRUE(browser->evaluate("document.getElementById('no-ip').hidden").get<bool>());

    browser->click("#connect");
    ASSERT_TRUE(promptShown());
    typeLine("echo hi");
    EXPECT_TRUE(terminalHasRow("hi"));
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "ssh-page.png");

    typeLine("exit");
    EXPECT_TRUE(
        browser->waitFor("document.getElementById('status').textContent === "
                         "'Connection closed.'"));
    EXPECT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));
}

// The access behind the page's link is taken back while the shell runs: the page says so and
// offers no form, which would only try the same link again, but a Reconnect.
TEST_F(SSHPageTest, AShellWhoseAccessEndsSaysSoAndOffersReconnectInsteadOfTheForm) {
    if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
    // The page's web token was handed out for the master token, which then changes.
    const auto token =
        context->webTokenGuard.handOut("vm", "W", WebAccess::of(master, std::nullopt, {}));
    ASSERT_NO_FATAL_FAILURE(startWithPassword(true, token));
    ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));
    browser->click("#connect");
    ASSERT_TRUE(promptShown());

    ASSERT_TRUE(common::GroupUserDefaultManager::shared()
                    .setCliToken("0E5A4E1C-6F0B-4C4B-9C53-3C2D6B1F0A77")
                    .success);
    onMain([this] { context->webTokenGuard.sweep(*context); });
    EXPECT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === 'Access ended: sign in again.'"))
        << text("document.getElementById('status').textContent");
    EXPECT_TRUE(browser->waitFor("window.openedSockets.every(s => s.readyState === 3)"));
    EXPECT_TRUE(browser->evaluate("document.getElementById('login').hidden").get<bool>());
    EXPECT_TRUE(browser->evaluate("document.getElementById('error').hidden").get<bool>());
    EXPECT_EQ(browser->evaluate("window.openedSockets.length"), 1);
    // The way back once this browser signs in again: Reconnect asks for a new link; without a
    // sign-in it says the same again.
    ASSERT_FALSE(browser->evaluate("document.getElementById('reconnect').hidden").get<bool>());
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "ssh-page-access-ended.png");
    browser->click("#reconnect");
    EXPECT_TRUE(browser->waitFor(
        "document.getElementById('status').textContent === 'Access ended: sign in again.' && "
        "!document.getElementById('reconnect').hidden"))
        << text("document.getElementById('status').textContent");
    EXPECT_EQ(browser->evaluate("window.openedSockets.length"), 1);
}

TEST_F(SSHPageTest, ATypedPasswordIsClearedOnceSent) {
    if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
    ASSERT_NO_FATAL_FAILURE(startWithPassword(true));
    ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));
    browser->click("#use-stored");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('password-row').hidden"));
    browser->click("#password");
    browser->type(sshd->password());
    browser->click("#connect");
    ASSERT_TRUE(promptShown());
    EXPECT_EQ(text("document.getElementById('password').value"), "");
    typeLine("echo typed");
    EXPECT_TRUE(terminalHasRow("typed"));

    // What the page was served holds neither the passphrase nor the stored credential.
    const auto passphrase = common::GroupUserDefaultManager::shared().credentialPassphrase();
    const auto stored = context->configs["vm"].ssh.encryptedPassword.str();
    const std::string served = text(
        "(async () => { const texts = await Promise.all([location.href, '/api/ssh-config?name=vm&"
        "token=W', '/static/ssh.js', '/static/common.js'].map(async u => (await fetch(u)).text()));"
        " return texts.join('\\n'); })()");
    EXPECT_NE(served.find("hasStoredPassword"), std::string::npos);
    const auto storedIV = json::parse(stored)["iv"].get<std::string>();
    for (const std::string& secret : {passphrase, storedIV, sshd->password()}) {
        EXPECT_EQ(served.find(secret), std::string::npos);
        EXPECT_EQ(served.find(std::regex_replace(secret, std::regex("/"), "\\/")), std::string::npos);
    }
}

TEST_F(SSHPageTest, AFailedAttemptSaysWhyAndGivesTheFormBackForANewSocket) {
    if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
    ASSERT_NO_FATAL_FAILURE(startWithPassword(true));
    ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));
    const auto connectAndFail = [&](const std::string& reason) {
        browser->click("#connect");
        ASSERT_TRUE(
            browser->waitFor("document.getElementById('error').textContent === " + literal(reason) +
                             " && !document.getElementById('error').hidden && "
                             "!document.getElementById('login').hidden"))
            << text("document.getElementById('error').textContent");
        EXPECT_EQ(text("document.getElementById('status').textContent"), "Not connected");
        // The socket of the attempt is closed, and "Connected" was never said.
        EXPECT_TRUE(browser->waitFor("window.openedSockets.every(s => s.readyState === 3)"));
        EXPECT_FALSE(browser->evaluate("window.statuses.includes('Connected')").get<bool>());
    };
    const std::string dash = "\xE2\x80\x94";
    const std::string refused = "Authentication failed " + dash + " check credentials";

    // A wrong password typed instead of the stored one.
    browser->click("#use-stored");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('password-row').hidden"));
    browser->click("#password");
    browser->type("wrong");
    ASSERT_NO_FATAL_FAILURE(connectAndFail(refused));
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "ssh-page-failed.png");
    EXPECT_EQ(text("document.getElementById('password').value"), "");

    // No user name.
    browser->click("#use-stored");
    browser->evaluate("document.getElementById('user').select()");
    browser->press("Backspace");
    ASSERT_EQ(text("document.getElementById('user').value"), "");
    ASSERT_NO_FATAL_FAILURE(connectAndFail("Username is required"));

    // The user name typed again with the stored password: the third socket opens the shell.
    browser->click("#user");
    browser->type(sshd->user());
    browser->click("#connect");
    ASSERT_TRUE(promptShown());
    EXPECT_TRUE(browser->waitFor("document.getElementById('status').textContent === 'Connected'"));
    EXPECT_TRUE(browser->evaluate("document.getElementById('error').hidden").get<bool>());
    EXPECT_EQ(browser->evaluate("window.openedSockets.map(s => s.readyState)"),
              json::parse("[3, 3, 1]"));
    typeLine("exit");
    ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));

    // The guest comes back with another host key: refused before any credential is sent.
    const auto pinned = sshd->hostKeyFingerprint();
    ASSERT_TRUE(sshd->restartWithNewHostKey()) << sshd->log();
    browser->evaluate("window.statuses = []");
    ASSERT_NO_FATAL_FAILURE(connectAndFail(
        "Host key verification failed " + dash + " the SSH host key of this VM has changed (now " +
        sshd->hostKeyFingerprint() + ", expected " + pinned +
        "). Nothing was sent to it. The guest may have been reinstalled, or another "
        "machine may be answering in its place: the host's operator must check and "
        "accept the new key before this VM can be reached over SSH."));
    EXPECT_EQ(browser->evaluate("window.openedSockets.length"), 4);
}

TEST_F(SSHPageTest, WithoutAForwardThePageSaysWhatTheMachineLacks) {
    if (const auto reason = TestSSHServer::skipReason(false)) GTEST_SKIP() << *reason;
    ASSERT_NO_FATAL_FAILURE(startWithPassword(false));
    EXPECT_TRUE(browser->waitFor("document.getElementById('no-ip').textContent === " +
                                 literal("No SSH forward: this VM needs a TCP port forward to "
                                         "guest port 22 on an adapter of a custom host network "
                                         "with a reserved host number. A new forward takes "
                                         "effect at the VM\xE2\x80\x99s next start.") +
                                 " && !document.getElementById('no-ip').hidden"))
        << browser->evaluate("document.getElementById('no-ip').textContent");
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "ssh-page-no-forward.png");
}

// The host refused the machine's forward to guest port 22 at its start (its host port was
// taken): the page says that, not that there is no forward, and Connect says the same.
TEST_F(SSHPageTest, AForwardWhosePortWasTakenIsSaidSoOnThePageAndAtConnect) {
    if (const auto reason = TestSSHServer::skipReason(false)) GTEST_SKIP() << *reason;
    context->machines["vm"].refusedForwards = {
        {"net0",
         {PortForwardingProtocol::tcp, "127.0.0.1", 2222, "10.0.1.20", 22},
         "host port 2222 is already in use"}};
    ASSERT_NO_FATAL_FAILURE(startWithPassword(false));
    const std::string taken =
        "The SSH forward from host port 2222 to guest port 22 was not set up when this VM "
        "started: host port 2222 is already in use. Free the port or choose another one, then "
        "restart the VM.";
    EXPECT_TRUE(browser->waitFor("!document.getElementById('login').hidden && "
                                 "document.getElementById('no-ip').textContent === " +
                                 literal(taken) + " && !document.getElementById('no-ip').hidden"))
        << text("document.getElementById('no-ip').textContent");
    browser->click("#connect");
    EXPECT_TRUE(browser->waitFor("document.getElementById('error').textContent === " +
                                 literal(taken) + " && !document.getElementById('login').hidden"))
        << text("document.getElementById('error').textContent");
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "ssh-page-port-taken.png");
}

// The machine stops (its run-time manager goes) while the page waits with its form: Connect
// looks at the link first and says why it no longer gets in, without a socket.
TEST_F(SSHPageTest, ConnectAfterTheMachineStoppedSaysSo) {
    if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
    ASSERT_NO_FATAL_FAILURE(startWithPassword(true));
    ASSERT_TRUE(browser->waitFor("!document.getElementById('login').hidden"));
    onMain([this] {
        context->machines.erase("vm");
        context->live.erase("vm");
    });
    browser->click("#connect");
    EXPECT_TRUE(browser->waitFor("!document.getElementById('problem').hidden"));
    EXPECT_EQ(text("document.getElementById('problem').textContent"),
              "This SSH link is no longer valid: the VM is not running or was restarted. Open it "
              "again from the dashboard.");
    EXPECT_TRUE(browser->evaluate("document.getElementById('error').hidden").get<bool>());
    EXPECT_EQ(browser->evaluate("window.openedSockets.length"), 0);
}

// The machine stops under a running shell: its forward's connection is cut, before or just
// after Brennix takes the machine down (the emulator's end cuts the guest's connections a moment
// before that). Either way the page says that the link no longer gets in, not how the cut
// connection looked.
TEST_F(SSHPageTest, TheMachineStoppingUnderTheShellIsSaidSo) {
    ASSERT_NO_FATAL_FAILURE(cutTheShellOfAStoppingMachine(true));
}

TEST_F(SSHPageTest, TheMachineStoppingJustAfterTheCutIsSaidSo) {
    ASSERT_NO_FATAL_FAILURE(cutTheShellOfAStoppingMachine(false));
}

}  // namespace
}  // namespace brennix::test
