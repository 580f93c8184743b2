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
    void startWithPassword(bool forward) {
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
        browser->navigate("http://127.0.0.1:" + std::to_string(server->boundPort()) +
                          "/ssh/vm?token=W");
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

    std::unique_ptr<TestSSHServer> sshd;
    std::unique_ptr<BrowserSession> browser;
};

TEST_F(SSHPageTest, TheStoredPasswordOpensAShellInThePage) {
    if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
    startWithPassword(true);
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

TEST_F(SSHPageTest, ATypedPasswordIsClearedOnceSent) {
    if (const auto reason = TestSSHServer::skipReason(true)) GTEST_SKIP() << *reason;
    startWithPassword(true);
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

TEST_F(SSHPageTest, WithoutAForwardThePageSaysTheAddressIsMissing) {
    if (const auto reason = TestSSHServer::skipReason(false)) GTEST_SKIP() << *reason;
    startWithPassword(false);
    EXPECT_TRUE(browser->waitFor("document.getElementById('no-ip').textContent === " +
                                 literal("VM IP address not available \xE2\x80\x94 VM may still "
                                         "be booting") +
                                 " && !document.getElementById('no-ip').hidden"));
    browser->screenshot(std::filesystem::path(BRENNIX_ARTIFACTS_DIR) / "ssh-page-no-forward.png");
}

}  // namespace
}  // namespace brennix::test
