#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "core/EventBus.h"
#include "ui/settings/SettingsFixture.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/DesktopColorScheme.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/main/view/MainWindow.h"
#include "ui/settings/model/CliSettingsModel.h"
#include "ui/settings/view/SettingsWindow.h"

namespace brennix::test {
namespace {

class SettingsWindowTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        router.setFactory(std::string(kSettingsWindowId), [this](const auto&) -> QWidget* {
            SettingsWindow::Parts parts;
            parts.setWidget = [this](bool on) { widgetCalls.push_back(on); };
            return new SettingsWindow(ui->context, std::move(parts));
        });
        router.setFactory(std::string(kMainWindowId),
                          [this](const auto&) -> QWidget* { return new MainWindow(ui->context); });
    }

    SettingsWindow* open() {
        auto* window = dynamic_cast<SettingsWindow*>(router.open(std::string(kSettingsWindowId)));
        mainQueue.runPending();
        QCoreApplication::processEvents();
        return window;
    }

    template <class T>
    T* child(QWidget* window, const char* name) {
        auto* found = window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::vector<bool> widgetCalls;
};

TEST_F(SettingsWindowTest, OpensFixedOnStorageAndTheAdvancedEventSelectsAdvanced) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(550, 625));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->selectedTab(), SettingsTab::storage);
    EXPECT_TRUE(window->tabPage(SettingsTab::storage)->isVisible());
    EXPECT_FALSE(window->tabPage(SettingsTab::cli)->isVisible());
    EXPECT_TRUE(window->tabButton(SettingsTab::storage)->isChecked());
    EXPECT_TRUE(server.calls.empty()) << "opening runs no reaction";

    // Posted while open, from another tab.
    QTest::mouseClick(window->tabButton(SettingsTab::cli), Qt::LeftButton);
    EXPECT_EQ(window->selectedTab(), SettingsTab::cli);
    EventBus::shared().post(AppEvent::refreshExtraDetails());
    mainQueue.runPending();
    EXPECT_EQ(window->selectedTab(), SettingsTab::cli);
    EventBus::shared().post(AppEvent{AppEventKind::showSettingsAdvanced, {}});
    mainQueue.runPending();
    EXPECT_EQ(window->selectedTab(), SettingsTab::advanced);
    window->close();
    delete window;

    // Posted before the window opened.
    auto* second = open();
    EXPECT_EQ(second->selectedTab(), SettingsTab::advanced);
}

TEST_F(SettingsWindowTest, PortFieldReplacesOutOfRangeValuesAndRestartUsesTheStoredPort) {
    auto* window = open();
    window->selectTab(SettingsTab::cli);
    auto* port = child<QLineEdit>(window, "httpPort");
    const std::pair<const char*, int> cases[] = {
        {"49160", 49160}, {"39999", 49152}, {"50,000", 50000}, {"80", 49152},
        {"45000", 45000}, {"9999999999", 49152}, {"45001", 45001}, {"abc", 45001}};
    for (const auto& [typed, stored] : cases) {
        port->setText(typed);
        emit port->editingFinished();
        EXPECT_EQ(group().httpPort(), stored) << typed;
        EXPECT_EQ(port->text(), QLocale().toString(stored)) << typed;
    }
    group().setHttpPort(49160);
    settings().set(SettingsKeys::httpPort, 49160);
    auto* address = child<QLabel>(window, "dashboardAddress");
    EXPECT_EQ(address->text(), "Access from this device only at http://localhost:49160/dashboard");
    EXPECT_TRUE(server.calls.empty());
    child<IconButtonView>(window, "restartServer")->click();
    EXPECT_EQ(server.calls, (std::vector<std::string>{"stop", "start 49160"}));
}

TEST_F(SettingsWindowTest, ServerOffDisablesTheControlsAndHidesTheToken) {
    auto* window = open();
    window->selectTab(SettingsTab::cli);
    auto* token = child<QLabel>(window, "cliToken");
    EXPECT_FALSE(token->text().isEmpty());
    child<QCheckBox>(window, "cliServer")->click();
    EXPECT_FALSE(group().cliServer());
    EXPECT_EQ(server.calls, std::vector<std::string>{"stop"});
    EXPECT_TRUE(token->text().isEmpty());
    for (const char* name : {"httpPort", "restartServer", "copyToken", "regenerateToken",
                             "httpsEnabled"}) {
        EXPECT_FALSE(child<QWidget>(window, name)->isEnabled()) << name;
    }
}

TEST_F(SettingsWindowTest, AllowlistRowsFollowExternalAccess) {
    auto* window = open();
    window->selectTab(SettingsTab::cli);
    auto* allow = child<QCheckBox>(window, "allowlistEnabled");
    EXPECT_FALSE(allow->isVisible());
    settings().set(SettingsKeys::externalAccess, true);
    EXPECT_TRUE(allow->isVisible());
    allow->click();
    auto* editor = child<QWidget>(window, "allowlistEditor");
    EXPECT_TRUE(editor->isVisible());
    auto* field = child<QLineEdit>(window, "allowlistEntry");
    QTest::keyClicks(field, "10.0.0.5/33");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(child<QLabel>(window, "allowlistInvalid")->isVisible());
    field->clear();
    QTest::keyClicks(field, " 127.0.0.2 ");
    child<QPushButton>(window, "addAllowlistEntry")->click();
    EXPECT_EQ(settings().allowlist(), std::vector<std::string>{"127.0.0.2"});
    EXPECT_TRUE(field->text().isEmpty());
    // External access off while the server runs: the list goes and the server restarts.
    settings().set(SettingsKeys::externalAccess, false);
    EXPECT_TRUE(settings().allowlist().empty());
    EXPECT_FALSE(window->cliModel().allowlistEnabled());
    EXPECT_FALSE(allow->isVisible());
}

TEST_F(SettingsWindowTest, HelpButtonOpensTheTabsTopicThroughTheMainWindow) {
    auto* window = open();
    // Without a main window the button does nothing.
    window->openTabHelp();
    EXPECT_TRUE(router.windows("help-view").empty());
    router.open(std::string(kMainWindowId));
    window->selectTab(SettingsTab::cli);
    child<IconButtonView>(window, "settingsHelp")->click();
    EXPECT_NE(router.find("help-view", "settings#cli"), nullptr);
    window->selectTab(SettingsTab::interface_);
    window->openTabHelp();
    EXPECT_NE(router.find("help-view", "settings#interface"), nullptr);
}

TEST_F(SettingsWindowTest, WidgetSwitchRunsOnlyWhileTheInterfaceTabShows) {
    auto* window = open();
    settings().set(SettingsKeys::widgetEnabled, true);
    EXPECT_TRUE(widgetCalls.empty());
    window->selectTab(SettingsTab::interface_);
    settings().set(SettingsKeys::widgetEnabled, false);
    EXPECT_EQ(widgetCalls, std::vector<bool>{false});
}

TEST_F(SettingsWindowTest, NetworkTabWithoutAFactorySaysItIsNotAvailable) {
    auto* window = open();
    auto labels = window->tabPage(SettingsTab::network)->findChildren<QLabel*>();
    bool found = false;
    for (auto* label : labels) found |= label->text() == "Network Manager is not available.";
    EXPECT_TRUE(found);

    SettingsWindow::setNetworkTabFactory([](UiContext&, QWidget* parent) -> QWidget* {
        auto* list = new QLabel("host networks", parent);
        list->setObjectName("hostNetworks");
        return list;
    });
    auto* withNetworks = new SettingsWindow(ui->context, {});
    EXPECT_NE(withNetworks->findChild<QLabel*>("hostNetworks"), nullptr);
    delete withNetworks;
    SettingsWindow::setNetworkTabFactory({});
}

TEST_F(SettingsWindowTest, OneSettingsWindowThroughTheMainWindow) {
    auto* main = dynamic_cast<MainWindow*>(router.open(std::string(kMainWindowId)));
    ASSERT_NE(main, nullptr);
    main->openSettings();
    main->openSettings();
    EXPECT_EQ(router.windows(std::string(kSettingsWindowId)).size(), 1u);
}

TEST(DesktopColorSchemeTest, PortalValuesReadAsDarkLightOrNothing) {
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(QVariant(1u)), true);
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(QVariant(2u)), false);
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(QVariant(0u)), std::nullopt);
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(QVariant(7u)), std::nullopt);
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(QVariant("dark")), std::nullopt);
    // Read answers the value inside one or two D-Bus variants.
    const QVariant once = QVariant::fromValue(QDBusVariant(QVariant(1u)));
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(once), true);
    const QVariant twice = QVariant::fromValue(QDBusVariant(once));
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(twice), true);
}

}  // namespace
}  // namespace brennix::test
