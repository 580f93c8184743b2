#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <atomic>

#include "core/EventBus.h"
#include "support/BadFileForms.h"
#include "support/BoundedWait.h"
#include "support/PrivateBus.h"
#include "support/TestFiles.h"
#include "support/ui/UiTestApplication.h"
#include "ui/settings/SettingsFixture.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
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
        // The base set-up has to run first, since the factories below are registered on its router
        // and the windows they build use its ui context.
        SettingsFixture::SetUp();
        router.setFactory(std::string(kSettingsWindowId), [this](const auto&) -> QWidget* {
            SettingsWindow::Parts parts;
            // Widget switches are recorded instead of carried out, so a test can compare both
            // their number and their order.
            parts.setWidget = [this](bool on) { widgetCalls.push_back(on); };
            return new SettingsWindow(ui->context, std::move(parts));
        });
        router.setFactory(std::string(kMainWindowId),
                          [this](const auto&) -> QWidget* { return new MainWindow(ui->context); });
    }

    // Opens through the router, then runs the queued work and Qt's pending events, so callers see
    // a window that has settled. The result is null if the router gives back something other than
    // a SettingsWindow.
    SettingsWindow* open() {
        auto* window = dynamic_cast<SettingsWindow*>(router.open(std::string(kSettingsWindowId)));
        mainQueue.runPending();
        QCoreApplication::processEvents();
        return window;
    }

    template <class T>
    T* child(QWidget* window, const char* name) {
        // A missing child records a failure but does not stop the test, because ASSERT cannot be
        // used in a function that returns a value. The caller gets null and has to check it before
        // use where a crash would hide the message.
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
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->selectedTab(), SettingsTab::storage);
    EXPECT_TRUE(window->tabPage(SettingsTab::storage)->isVisible());
    EXPECT_FALSE(window->tabPage(SettingsTab::cli)->isVisible());
    EXPECT_TRUE(window->tabButton(SettingsTab::storage)->isChecked());
    EXPECT_TRUE(server.calls.empty()) << "opening runs no reaction";

    // Posted while open, from another tab.
    QTest::mouseClick(window->tabButton(SettingsTab::cli), Qt::LeftButton);
    EXPECT_EQ(window->selectedTab(), SettingsTab::cli);
    // An unrelated event goes first, to show that the tab changes for showSettingsAdvanced and not
    // for just any event on the bus.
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
    // Nothing is posted between the two windows, so it is the event sent to the first one that
    // makes the second start on Advanced instead of Storage.
    EXPECT_EQ(second->selectedTab(), SettingsTab::advanced);
}

TEST_F(SettingsWindowTest, PortFieldReplacesOutOfRangeValuesAndRestartUsesTheStoredPort) {
    auto* window = open();
    window->selectTab(SettingsTab::cli);
    auto* port = child<QLineEdit>(window, "httpPort");
    // The order matters. Accepted ports stand between the refused ones, so each fall back to 49152
    // is a visible change: 50000 is stored, then 80 gives 49152. "9999999999" does not fit an int
    // and falls back as well. "abc" is no number, so the 45001 stored just before it stays; moving
    // that case would change its expected value.
    const std::pair<const char*, int> cases[] = {
        {"49160", 49160}, {"39999", 49152}, {"50,000", 50000}, {"80", 49152},
        {"45000", 45000}, {"9999999999", 49152}, {"45001", 45001}, {"abc", 45001}};
    for (const auto& [typed, stored] : cases) {
        port->setText(typed);
        // setText does not emit editingFinished, so the signal that ends an edit is sent by hand.
        emit port->editingFinished();
        EXPECT_EQ(group().httpPort(), stored) << typed;
        EXPECT_EQ(port->text(), QString::number(stored)) << typed;
    }
    // The port changes behind the field's back, from the 45001 left by the loop to 49160, so the
    // label and the restart below can't pass by using the last typed value.
    group().setHttpPort(49160);
    settings().set(SettingsKeys::httpPort, 49160);
    auto* address = child<QLabel>(window, "dashboardAddress");
    EXPECT_EQ(address->text(), "Access from this device only at http://localhost:49160/dashboard");
    // Eight edits and a stored change have not touched the server; the new port takes effect with
    // the restart button.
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
    // Switching off stops the server once, with no start after it.
    EXPECT_EQ(server.calls, std::vector<std::string>{"stop"});
    EXPECT_TRUE(token->text().isEmpty());
    for (const char* name : {"httpPort", "restartServer", "copyToken", "regenerateToken",
                             "httpsEnabled"}) {
        EXPECT_FALSE(child<QWidget>(window, name)->isEnabled()) << name;
    }
}

// A group store that does not read is said on the CLI tab, with why and what the server uses
// meanwhile, and the file is kept as it is; once it reads, nothing is said.
TEST_F(SettingsWindowTest, TheCliTabSaysWhyTheGroupStoreDoesNotRead) {
    const std::filesystem::path file = group().path();
    (void)group().cliToken();
    // Kept so that the readable content can be put back after each damaged form. The token is
    // asked for first and its value dropped, so that call matters for what it does to the store.
    const std::string stored = readText(file);
    for (const auto& [form, label] : displayBadFileForms()) {
        // A missing file is not an unreadable one, and some forms can't be made in every
        // environment.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(file, form);
        auto* window = open();
        window->selectTab(SettingsTab::cli);
        auto* notice = child<QLabel>(window, "groupStoreUnreadable");
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        const std::string shown = notice->text().toStdString();
        EXPECT_NE(shown.find("group.json"), std::string::npos) << shown;
        // The notice has to name the port in use meanwhile, 49152, the same number the port field
        // falls back to.
        EXPECT_NE(shown.find("49152"), std::string::npos) << shown;
        if (const auto reason = badFileFormReason(form)) {
            EXPECT_NE(shown.find(*reason), std::string::npos) << shown;
        }
        // Every line of it shows: it is as tall as its words need at its width.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_GE(notice->height(), notice->heightForWidth(notice->width())) << shown;
        // symlink_status looks at the entry itself, so a link whose target is missing still counts
        // as kept. Plain exists() would follow the link and report false.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file)));
        // The window has to go before the next round, because the router keeps a single settings
        // window and the next open() should build one that reads the file afresh.
        deleteUiTopLevelWindows();
        QCoreApplication::processEvents();
        std::error_code ignored;
        // remove_all also clears a form that is a directory, which writeText could not replace.
        // Its error is ignored here; the restored text is written right after.
        std::filesystem::remove_all(file, ignored);
        writeText(file, stored);
    }
    {
        // A hand edit cut short: the parser's reason is long, and it shows whole too.
        writeText(file, "{ damaged");
        auto* window = open();
        window->selectTab(SettingsTab::cli);
        auto* notice = child<QLabel>(window, "groupStoreUnreadable");
        ASSERT_NE(notice, nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_GE(notice->height(), notice->heightForWidth(notice->width()))
            << notice->text().toStdString();
        deleteUiTopLevelWindows();
        QCoreApplication::processEvents();
        writeText(file, stored);
    }
    auto* window = open();
    window->selectTab(SettingsTab::cli);
    // With the stored text back, the label still exists but stays hidden.
    EXPECT_FALSE(child<QLabel>(window, "groupStoreUnreadable")->isVisible());
}

TEST_F(SettingsWindowTest, AllowlistRowsFollowExternalAccess) {
    auto* window = open();
    window->selectTab(SettingsTab::cli);
    auto* allow = child<QCheckBox>(window, "allowlistEnabled");
    EXPECT_FALSE(allow->isVisible());
    // Set on the store and not through a control, so the row appears because the window follows
    // the setting.
    settings().set(SettingsKeys::externalAccess, true);
    EXPECT_TRUE(allow->isVisible());
    allow->click();
    auto* editor = child<QWidget>(window, "allowlistEditor");
    EXPECT_TRUE(editor->isVisible());
    auto* field = child<QLineEdit>(window, "allowlistEntry");
    // An IPv4 prefix has at most 32 bits, so /33 has to be refused although the address before it
    // is valid.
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
    // The topic is "settings#interface", without the trailing underscore that the enumerator
    // carries.
    window->selectTab(SettingsTab::interface_);
    window->openTabHelp();
    EXPECT_NE(router.find("help-view", "settings#interface"), nullptr);
}

TEST_F(SettingsWindowTest, WidgetSwitchRunsOnlyWhileTheInterfaceTabShows) {
    auto* window = open();
    // Changed while Storage is showing, so no call is made. The later comparison with exactly
    // {false} also shows that this earlier true is not replayed when the Interface tab is
    // selected.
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
    // Built directly, because the window opened above already made its network page without a
    // factory. The router does not know this one, so the test deletes it itself.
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
    // The second openSettings() reuses the window of the first, so the router counts one and not
    // two.
    EXPECT_EQ(router.windows(std::string(kSettingsWindowId)).size(), 1u);
}

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPortalSettings[] = "org.freedesktop.portal.Settings";

// The desktop portal's settings on the test's bus: Read answers the colour scheme it holds (in
// two variants, as the portal does), and a switch announces the new one with SettingChanged.
// It lives on a thread of its own, since the application waits for Read's answer.
class StandInPortal : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return "<interface name=\"org.freedesktop.portal.Settings\"><method name=\"Read\">"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"v\" direction=\"out\"/></method></interface>";
    }

    // Answers Read alone; returning false leaves QtDBus to reply with an error. The arguments are
    // not looked at, so a Read for any namespace or key gets the colour scheme.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kPortalSettings || message.member() != "Read") return false;
        const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant(scheme.load())));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
        return true;
    }

    // Switches the desktop to `value` (1 dark, 2 light) and says so on `connection`.
    void switchTo(uint value, QDBusConnection connection) {
        // Stored before the signal goes out, so a Read made in response to the signal already gets
        // the new value.
        scheme = value;
        QDBusMessage signal =
            QDBusMessage::createSignal(kPortalPath, kPortalSettings, "SettingChanged");
        // The signal carries the value in one variant, while Read wraps it in two, so the listener
        // has to cope with both depths.
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant(value)));
        ASSERT_TRUE(connection.send(signal)) << connection.lastError().message().toStdString();
    }

    // Atomic because the test's thread writes it while the portal's thread reads it to answer. It
    // starts at 2, light.
    std::atomic<uint> scheme{2};
};

// "System" chosen in Settings follows the desktop's portal both ways while the window is open.
class DesktopAppearanceTest : public SettingsWindowTest {
protected:
    void SetUp() override {
        SettingsWindowTest::SetUp();
        bus = std::make_unique<PrivateBus>(home());
        // The skip returns from SetUp before the thread starts and the connections are made, but
        // TearDown still runs and has to cope with that.
        if (bus->address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
        portalThread.start();
        portal.moveToThread(&portalThread);
        // Portal and client get separate named connections, so calls and signals really cross the
        // bus as they would between two processes.
        QDBusConnection server =
            QDBusConnection::connectToBus(QString::fromStdString(bus->address()), kPortalBus);
        // The object is registered before the service name, so whoever finds the name also finds
        // something that answers at the path.
        ASSERT_TRUE(server.registerVirtualObject(kPortalPath, &portal));
        ASSERT_TRUE(server.registerService(kPortalService))
            << server.lastError().message().toStdString();
        QDBusConnection client =
            QDBusConnection::connectToBus(QString::fromStdString(bus->address()), kClientBus);
        ASSERT_TRUE(client.isConnected());
        // Comes last, since the listener waits for an answer to Read and the portal must be able
        // to give one by then.
        ASSERT_TRUE(DesktopColorScheme::shared().listenOn(client));
    }

    void TearDown() override {
        // The shared listener leaves the private bus before its connection is closed, and the
        // light appearance is put back, because both are process-wide and would reach later tests.
        DesktopColorScheme::shared().listenOn(QDBusConnection::sessionBus());
        applyAppearance(AppAppearance::light);
        QDBusConnection::disconnectFromBus(kClientBus);
        QDBusConnection::disconnectFromBus(kPortalBus);
        // False after a skipped set-up. Otherwise the thread has to end before the members are
        // destroyed: destroying a running QThread aborts the process.
        if (portalThread.isRunning()) {
            portalThread.quit();
            EXPECT_TRUE(portalThread.wait(QDeadlineTimer(kEventLimit)))
                << "waited " << kEventLimit.count() << " s for the portal's thread to end";
        }
        bus.reset();
        SettingsWindowTest::TearDown();
    }

    static constexpr char kPortalBus[] = "stand-in-portal";
    static constexpr char kClientBus[] = "colour-scheme-client";
    std::unique_ptr<PrivateBus> bus;
    QThread portalThread;
    StandInPortal portal;
};

TEST_F(DesktopAppearanceTest, SystemAppearanceFollowsTheDesktopEitherWay) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->show();
    QTest::mouseClick(window->tabButton(SettingsTab::general), Qt::LeftButton);
    auto* picker = child<QWidget>(window, "appearancePicker");
    ASSERT_NE(picker, nullptr);
    // Finds a segment by its visible text, and gives null when no button carries it.
    const auto segment = [picker](const QString& text) -> QPushButton* {
        for (auto* button : picker->findChildren<QPushButton*>()) {
            if (button->text() == text) return button;
        }
        return nullptr;
    };
    // Dark first, so that choosing System applies it: the desktop (light at launch) decides.
    QTest::mouseClick(segment("Dark"), Qt::LeftButton);
    ASSERT_TRUE(isDarkAppearance());
    QTest::mouseClick(segment("System"), Qt::LeftButton);
    ASSERT_EQ(store().appearance(), AppAppearance::system);
    ASSERT_FALSE(isDarkAppearance()) << "the portal says light at launch";

    struct Case {
        const char* what;
        uint scheme;
        bool dark;
    };
    // Each case reverses the state before it: light at launch, then 1 for dark, then 2 for light
    // again. Swapped, the first wait would be met at once without any signal having arrived.
    const Case cases[] = {{"light to dark", 1, true}, {"dark to light", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Constructing a QDBusConnection from a name fetches the connection made in SetUp; it does
        // not open a new one.
        portal.switchTo(c.scheme, QDBusConnection(kPortalBus));
        // The open window follows, as the application does.
        const QColor expected = (c.dark ? darkPalette() : lightPalette()).color(QPalette::Window);
        // qWaitFor keeps processing events, which lets the signal arrive, and returns as soon as
        // the condition holds. Both the application's state and the window's own palette are
        // checked, as the first could change without the second.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return isDarkAppearance() == c.dark &&
                       window->palette().color(QPalette::Window) == expected;
            },
            int(std::chrono::milliseconds(kEventLimit).count())))
            << "waited " << kEventLimit.count() << " s for the window to turn "
            << (c.dark ? "dark" : "light");
        // Following the desktop must leave the choice on System, not move it to Dark or Light.
        EXPECT_TRUE(segment("System")->isChecked());
    }
}

TEST(DesktopColorSchemeTest, PortalValuesReadAsDarkLightOrNothing) {
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(QVariant(1u)), true);
    EXPECT_EQ(DesktopColorScheme::prefersDarkFromPortalValue(QVariant(2u)), false);
    // Values other than 1 and 2 give no preference at all, which differs from false, the answer
    // for light. The same goes for a value of the wrong type, such as the text "dark".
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
