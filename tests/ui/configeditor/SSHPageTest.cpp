#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "support/TemporaryDirectory.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/configeditor/view/SSHPage.h"

namespace brennix::test {
namespace {

class SSHPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    SSHPage& open(const SSH& ssh) {
        auto config = VirtualMachineConfig::initDefault();
        config.ssh = ssh;
        page.reset();
        model = std::make_unique<ConfigEditorModel>(
            ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt});
        model->load(config);
        page = std::make_unique<SSHPage>(*model, services);
        QObject::connect(model.get(), &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
        page->show();
        return *page;
    }

    static SSH stored(std::string password, std::string key) {
        SSH ssh;
        ssh.username = std::string("admin");
        ssh.port = 2222;
        ssh.encryptedPassword = std::move(password);
        ssh.encryptedPrivateKey = std::move(key);
        return ssh;
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    const SSH& ssh() const { return model->config().ssh; }
    const TypedCredentials& typed() const { return model->credentials(); }

    TemporaryDirectory dir;
    RecordingServices services;
    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<SSHPage> page;
};

TEST_F(SSHPageTest, ANewRecordShowsDefaultsWithoutHintOrClearButton) {
    auto& p = open(SSH{});
    EXPECT_TRUE(p.usernameField()->text().isEmpty());
    EXPECT_EQ(p.portField()->value(), 22);
    EXPECT_TRUE(p.passwordButton()->isChecked());
    EXPECT_TRUE(p.passwordField()->isVisible());
    EXPECT_FALSE(p.keyEditor()->isVisible());
    EXPECT_FALSE(p.passwordHint()->isVisible());
    EXPECT_FALSE(p.clearButton()->isVisible());
}

TEST_F(SSHPageTest, HintsFollowTypedTextAndStayOutOfTheConfiguration) {
    auto& p = open(stored("{sealed}", ""));
    EXPECT_TRUE(p.passwordHint()->isVisible());
    QTest::keyClicks(p.passwordField(), "s");
    EXPECT_FALSE(p.passwordHint()->isVisible());
    EXPECT_EQ(typed().sshPassword, "s");
    EXPECT_EQ(ssh().encryptedPassword, "{sealed}");
    QTest::keyClick(p.passwordField(), Qt::Key_Backspace);
    EXPECT_TRUE(p.passwordHint()->isVisible());
    EXPECT_TRUE(typed().sshPassword.empty());

    // Only a key stored: no password hint, but the clear button shows.
    auto& k = open(stored("", "{sealed key}"));
    EXPECT_FALSE(k.passwordHint()->isVisible());
    EXPECT_TRUE(k.clearButton()->isVisible());
    k.privateKeyButton()->click();
    EXPECT_EQ(ssh().authType, SSHAuthType::privateKey);
    EXPECT_TRUE(k.keyEditor()->isVisible());
    EXPECT_FALSE(k.passwordField()->isVisible());
    EXPECT_TRUE(k.keyHint()->isVisible());
    k.keyEditor()->setPlainText("-----BEGIN");
    EXPECT_EQ(typed().sshPrivateKey, "-----BEGIN");
    EXPECT_FALSE(k.keyHint()->isVisible());
}

TEST_F(SSHPageTest, BothTypedSecretsSurviveSwitchingTheAuthType) {
    auto& p = open(SSH{});
    p.privateKeyButton()->click();
    p.keyEditor()->setPlainText("KEY");
    p.passwordButton()->click();
    QTest::keyClicks(p.passwordField(), "pw");
    EXPECT_EQ(ssh().authType, SSHAuthType::password);
    EXPECT_EQ(typed().sshPrivateKey, "KEY");
    EXPECT_EQ(typed().sshPassword, "pw");
}

TEST_F(SSHPageTest, KeyFilesLoadOnlyWhenSmallUtf8Text) {
    const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no file
        std::string expected;
    };
    const std::vector<Case> cases{
        {"key.pem", pem, pem},
        {"empty.pem", std::string(), ""},
        {"big.pem", std::string(kMaxPrivateKeyFileBytes + 1, 'a'), "old"},
        {"latin1 at the end", std::string("caf\xe9"), "old"},
        {"latin1 inside", std::string("caf\xe9 au lait"), "old"},
        {"missing.pem", std::nullopt, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& p = open(SSH{});
        model->editCredentials([](TypedCredentials& t) { t.sshPrivateKey = "old"; });
        const auto path = c.bytes ? writeFile(c.name, *c.bytes) : dir.path() / c.name;
        services.panelAnswers.push_back(path);
        p.chooseKeyFile();
        EXPECT_EQ(typed().sshPrivateKey, c.expected);
    }
    // A cancelled panel and a folder change nothing.
    auto& p = open(SSH{});
    model->editCredentials([](TypedCredentials& t) { t.sshPrivateKey = "old"; });
    services.panelAnswers.push_back(std::nullopt);
    p.chooseKeyFile();
    services.panelAnswers.push_back(dir.path());
    p.chooseKeyFile();
    EXPECT_EQ(typed().sshPrivateKey, "old");
}

TEST_F(SSHPageTest, ClearAsksThenEmptiesSecretsAndKeepsTheRest) {
    auto& p = open(stored("{pw}", "{key}"));
    model->editCredentials([](TypedCredentials& t) {
        t.sshPassword = "new";
        t.sshPrivateKey = "newkey";
    });
    services.confirmAnswers = {false, true};
    p.clearButton()->click();
    EXPECT_EQ(ssh(), stored("{pw}", "{key}"));
    EXPECT_EQ(typed().sshPassword, "new");
    ASSERT_FALSE(services.calls.empty());
    EXPECT_NE(services.calls.back().find("Clear SSH Credentials?"), std::string::npos);
    EXPECT_NE(services.calls.back().find("This will remove the stored SSH password and private key."),
              std::string::npos);

    p.clearButton()->click();
    EXPECT_EQ(ssh(), stored("", ""));
    EXPECT_TRUE(typed().sshPassword.empty());
    EXPECT_TRUE(typed().sshPrivateKey.empty());
    EXPECT_FALSE(p.clearButton()->isVisible());
    EXPECT_FALSE(p.passwordHint()->isVisible());
}

TEST_F(SSHPageTest, PortStepsWithinRangeAndKeepsTypedNumbers) {
    auto& p = open(stored("", ""));
    p.portField()->setValue(65535);
    p.portField()->stepBy(1);
    EXPECT_EQ(p.portField()->value(), 65535);
    p.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
    p.portField()->field()->setFocus();
    p.portField()->field()->selectAll();
    QTest::keyClicks(p.portField()->field(), "70000");
    EXPECT_EQ(ssh().port, 70000);
    QTest::keyClicks(p.usernameField(), "x");
    EXPECT_EQ(ssh().username, "adminx");
}

}  // namespace
}  // namespace brennix::test
