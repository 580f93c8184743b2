/*
 * Checks how menu tables become actions on a window's bar, first with a MenuBinder alone and then
 * through the shared TopMenuManager, which adds the Tools and Help menus. A binder asks its
 * provider for the tables on each rebuild, so the tests edit their own vector, rebuild, and look
 * at the actions again. The later tests change settings or hooks, trigger an action and read the
 * effect from the settings or from the recording services. Settings and managers are shared by the
 * whole process, which is why each test sets its hooks up and clears them. The last test covers
 * the services' own rules for reports and addresses.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>
#include <set>

#include "common/GroupUserDefaultManager.h"
#include "core/LogManager.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/settings/model/ServerControl.h"

namespace brennix::test {
namespace {

class MenuBinderTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // The hooks keep a pointer to this fixture's `services`, so they must not stay in the
        // shared manager after the test.
        TopMenuManager::shared().setAppHooks({&services, HostFeatures::linuxHost(), {}});
    }

    // The windows go first, while the hooks their menus were attached with are still set; then the
    // pointer to `services` is dropped, before the fixture destroys it.
    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        CoreTestEnvironment::TearDown();
    }

    // A window whose one menu "Edit" holds the items of `items`, read on every rebuild.
    QMainWindow* makeWindow(std::vector<MenuSpec>& menus) {
        // The provider below captures `menus` by reference, so an edit to the caller's vector
        // shows at the next rebuild, and the vector must be alive whenever a rebuild runs.
        auto* window = new QMainWindow();
        // Added by hand and not through a table, so the binder meets a menu and a Ctrl+Q that were
        // on the bar before its own.
        window->menuBar()
            ->addMenu("File")
            ->addAction("Quit Brennix")
            ->setShortcut(QKeySequence("Ctrl+Q"));
        // A text field in the window lets a test put the focus where editing keys compete with
        // menu shortcuts.
        window->setCentralWidget(new QLineEdit(window));
        // The pointer is not kept: binder() finds the object again among the window's children by
        // its object name.
        new MenuBinder(*window, [&menus] { return menus; });
        return window;
    }

    // Works only for a window that has a binder; findChild returns null for others and the result
    // is dereferenced at once.
    static MenuBinder& binder(QMainWindow* window) {
        return *window->findChild<MenuBinder*>("menuBinder");
    }

    static std::vector<std::string> barTitles(QMainWindow* window) {
        std::vector<std::string> titles;
        for (QAction* action : window->menuBar()->actions()) {
            titles.push_back(action->text().toStdString());
        }
        return titles;
    }

    // Shortcuts and focus need an active window. A failed ASSERT returns from the function it
    // stands in, so it ends this helper and not the calling test.
    static void activate(QWidget* window) {
        window->show();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    RecordingServices services;
};

// Each item gets the same symbol, as these tests never look at icons.
MenuItemSpec item(const std::string& id, const std::string& title, const std::string& key) {
    return MenuItemSpec::item(id, title, key, "plus");
}

TEST_F(MenuBinderTest, RebuildsReuseEachItemAndShowUnboundItemsDisabled) {
    std::vector<MenuSpec> menus = {{"Edit",
                                    {item("start", "Start", "p"), MenuItemSpec::separatorItem(),
                                     item("config", "Config", "i"), item("off", "Off", "")}}};
    // Disables the last item, "off", in the table itself; it still gets a handler below, to show
    // that a handler alone does not enable it.
    menus[0].items.back().enabled = false;
    QMainWindow* window = makeWindow(menus);
    auto& bind = binder(window);
    int starts = 0;
    // "start" and "off" get handlers and "config" gets none. An action is enabled only if it has a
    // handler and its table does not disable it, and the three items cover these cases.
    bind.bind("Edit", "start", [&starts](const MenuItemSpec&) { ++starts; });
    bind.bind("Edit", "off", [](const MenuItemSpec&) {});
    bind.rebuild();
    // Kept to compare addresses later: a rebuild must update this very action, not replace it.
    QAction* start = bind.action("Edit", "start");
    ASSERT_NE(start, nullptr);
    // Separators count as actions too, so a rebuild that appended items or separators again would
    // change this number.
    const int count = int(bind.menu("Edit")->actions().size());

    menus[0].items[0].title = "Resume";
    // Rebuilt twice, so that leftovers that pile up with each pass would show in the count.
    bind.rebuild();
    bind.rebuild();
    EXPECT_EQ(bind.action("Edit", "start"), start);
    EXPECT_EQ(start->text(), "Resume");
    EXPECT_EQ(int(bind.menu("Edit")->actions().size()), count);
    EXPECT_EQ(barTitles(window), (std::vector<std::string>{"File", "Edit"}));

    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(bind.action("Edit", "config")->isEnabled());  // unbound
    EXPECT_FALSE(bind.action("Edit", "off")->isEnabled());     // bound, disabled by its table
    start->trigger();
    EXPECT_EQ(starts, 1);

    // An item left out of the table is no longer on the bar, and comes back as the same action.
    menus[0].items.erase(menus[0].items.begin());
    bind.rebuild();
    EXPECT_EQ(bind.action("Edit", "start"), nullptr);
    // The object is still alive although its item is gone from the menu, but triggering it must
    // not reach the handler, so the count stays 1.
    start->trigger();
    EXPECT_EQ(starts, 1);
    menus[0].items.insert(menus[0].items.begin(), item("start", "Start", "p"));
    bind.rebuild();
    EXPECT_EQ(bind.action("Edit", "start"), start);
}

// When two enabled actions of one window share a key sequence, Qt treats it as ambiguous and runs
// neither. The binder therefore gives the sequence to the first and leaves the later one empty:
// "N" goes to create and not to clone, and "x" goes to delete and not to clearLogs, even across
// menus.
TEST_F(MenuBinderTest, TheFirstItemInBarOrderKeepsARepeatedShortcut) {
    std::vector<MenuSpec> menus = {
        {"Virtual Machine",
         {item("create", "Create", "N"), item("clone", "Clone", "N"),
          item("delete", "Delete", "x")}},
        {"Tools", {item("clearLogs", "Clear Logs", "x"), item("quit", "Quit Again", "q")}}};
    QMainWindow* window = makeWindow(menus);
    auto& bind = binder(window);
    bind.rebuild();
    EXPECT_EQ(bind.action("Virtual Machine", "create")->shortcut(), QKeySequence("Ctrl+Shift+N"));
    EXPECT_TRUE(bind.action("Virtual Machine", "clone")->shortcut().isEmpty());
    EXPECT_EQ(bind.action("Virtual Machine", "delete")->shortcut(), QKeySequence("Ctrl+X"));
    EXPECT_TRUE(bind.action("Tools", "clearLogs")->shortcut().isEmpty());
    // The File menu's Ctrl+Q comes first.
    EXPECT_TRUE(bind.action("Tools", "quit")->shortcut().isEmpty());
    // Window scope lets two open windows use the same sequence without clashing.
    EXPECT_EQ(bind.action("Virtual Machine", "create")->shortcutContext(), Qt::WindowShortcut);
}

TEST_F(MenuBinderTest, ATextFieldKeepsItsEditingKeys) {
    std::vector<MenuSpec> menus = {{"Virtual Machine", {item("delete", "Delete", "x")}}};
    QMainWindow* window = makeWindow(menus);
    auto& bind = binder(window);
    int deletes = 0;
    // The handler only counts, so the test can tell which of the field and the menu received
    // Ctrl+X.
    bind.bind("Virtual Machine", "delete", [&deletes](const MenuItemSpec&) { ++deletes; });
    bind.rebuild();
    activate(window);

    auto* field = qobject_cast<QLineEdit*>(window->centralWidget());
    field->setText("alpha");
    field->setFocus();
    // Cutting needs a selection; without one the field and the clipboard would stay as they are
    // and the checks would prove nothing.
    field->selectAll();
    // Qt offers a key to the focused widget before it matches shortcuts. The line edit claims
    // Ctrl+X for cutting, so the text moves to the clipboard and the action does not run.
    QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(QApplication::clipboard()->text(), "alpha");

    // Elsewhere in the window the same keys are the menu's.
    field->clearFocus();
    window->setFocus();
    QTest::keyClick(window, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(deletes, 1);
}

TEST_F(MenuBinderTest, EachWindowKeepsItsOwnBar) {
    std::vector<MenuSpec> mainMenus = {{"Virtual Machine", {item("start", "Start", "p")}}};
    std::vector<MenuSpec> listMenus = {{"Snapshots", {item("create", "Create", "n")}}};
    auto* main = new QMainWindow();
    auto* list = new QMainWindow();
    auto& menus = TopMenuManager::shared();
    // attach returns the binder it made for the window, the same one binderFor finds later.
    MenuBinder& mainBar = menus.attach(*main, [&mainMenus] { return mainMenus; });
    MenuBinder& listBar = menus.attach(*list, [&listMenus] { return listMenus; });
    // Tools and Help follow the window's own menus. There is no File menu here, because these
    // windows do not come from makeWindow.
    EXPECT_EQ(barTitles(main), (std::vector<std::string>{"Virtual Machine", "Tools", "Help"}));
    EXPECT_EQ(barTitles(list), (std::vector<std::string>{"Snapshots", "Tools", "Help"}));
    QAction* start = mainBar.action("Virtual Machine", "start");

    // The queue is run after each switch, so that work posted by the switch is done before the
    // bars are checked.
    menus.setActiveView(list);
    mainQueue.runPending();
    menus.setActiveView(main);
    mainQueue.runPending();
    // Changing the active view neither recreates the first window's action nor moves it to the
    // other bar.
    EXPECT_EQ(mainBar.action("Virtual Machine", "start"), start);
    EXPECT_EQ(listBar.action("Virtual Machine", "start"), nullptr);
    EXPECT_NE(listBar.action("Snapshots", "create"), nullptr);
    EXPECT_EQ(TopMenuManager::binderFor(main), &mainBar);

    // Showing a window makes it the active view.
    list->show();
    EXPECT_EQ(menus.activeView, list);
}

TEST_F(MenuBinderTest, ToolsFollowTheSettingsEachTimeItOpens) {
    auto* window = new QMainWindow();
    // An empty provider means the window has no menus of its own, and Tools and Help are still
    // there.
    MenuBinder& bar = TopMenuManager::shared().attach(*window, {});
    QMenu* tools = bar.menu("Tools");
    ASSERT_NE(tools, nullptr);
    // Fixes the starting point: logging is off and the server on, so both checks after the change
    // see a real difference.
    EXPECT_EQ(bar.action("Tools", "logs"), nullptr);
    EXPECT_NE(bar.action("Tools", "openWebDashboard"), nullptr);

    // Another writer of the same settings file switches logging on and the server off.
    UserDefaultManager other(UserDefaultManager::shared().path());
    ASSERT_TRUE(other.set("logs", true).success);
    ASSERT_TRUE(other.set("spotlightIndex", true).success);
    ASSERT_TRUE(common::GroupUserDefaultManager::shared().setCliServer(false).success);
    // Qt emits this signal just before a menu pops up. Emitting it by hand has the menu rebuilt
    // from the current settings without showing it.
    emit tools->aboutToShow();
    EXPECT_NE(bar.action("Tools", "logs"), nullptr);
    EXPECT_NE(bar.action("Tools", "spotlightReindex"), nullptr);
    EXPECT_EQ(bar.action("Tools", "openWebDashboard"), nullptr);
    EXPECT_EQ(bar.action("Tools", "logs")->shortcut(), QKeySequence("Ctrl+L"));

    // Without a main window the window openers do nothing; the log items need none.
    bar.action("Tools", "showInFinder")->trigger();
    // Exactly one call is expected, the one that reveals the log file.
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"reveal|" + LogManager::shared().logFileURL().string()}));
}

TEST_F(MenuBinderTest, ServerModeTogglesAndTheDashboardAddressFollowsTheGroupSettings) {
    auto* window = new QMainWindow();
    MenuBinder& bar = TopMenuManager::shared().attach(*window, {});
    // Read rather than assumed, so the test holds for either default; the two toggles bring the
    // setting back to this value.
    const bool start = UserDefaultManager::shared().serverMode();
    QAction* serverMode = bar.action("Tools", "serverMode");
    ASSERT_TRUE(serverMode->isCheckable());
    EXPECT_EQ(serverMode->isChecked(), start);
    serverMode->trigger();
    EXPECT_EQ(UserDefaultManager::shared().serverMode(), !start);
    // Opening the menu again takes the check mark from the stored setting.
    emit bar.menu("Tools")->aboutToShow();
    EXPECT_EQ(bar.action("Tools", "serverMode")->isChecked(), !start);
    bar.action("Tools", "serverMode")->trigger();
    EXPECT_EQ(UserDefaultManager::shared().serverMode(), start);

    // The first trigger uses port 49152 and plain HTTP, the second port 8443 and HTTPS. The menu
    // is not rebuilt in between, so the address is worked out when the action runs.
    bar.action("Tools", "openWebDashboard")->trigger();
    auto& group = common::GroupUserDefaultManager::shared();
    ASSERT_TRUE(group.setHttpPort(8443).success);
    ASSERT_TRUE(group.setHttpsEnabled(true).success);
    bar.action("Tools", "openWebDashboard")->trigger();
    EXPECT_EQ(services.openedURLs, (std::vector<std::string>{"http://127.0.0.1:49152/dashboard",
                                                             "https://127.0.0.1:8443/dashboard"}));
}

// A server whose HTTPS could not start.
class FallenBackServer : public ServerControl {
public:
    void stop() override {}
    void start(int) override {}
    // A value here is what tells of the fallback; the test does not compare its text.
    std::optional<std::string> certificateError() const override {
        return std::string("The identity could not be read.");
    }
};

// The dashboard opens with the scheme the server serves: plain HTTP once HTTPS fell back.
TEST_F(MenuBinderTest, TheDashboardOpensOverHttpWhenHttpsFellBack) {
    FallenBackServer server;
    TopMenuManager::AppHooks hooks{&services, HostFeatures::linuxHost(), {}};
    // `server` must stay alive while the action runs, since the hooks hold only its address.
    hooks.server = &server;
    TopMenuManager::shared().setAppHooks(hooks);
    auto* window = new QMainWindow();
    MenuBinder& bar = TopMenuManager::shared().attach(*window, {});
    auto& group = common::GroupUserDefaultManager::shared();
    ASSERT_TRUE(group.setHttpPort(8443).success);
    // The setting still asks for HTTPS, but the certificate error wins. Only the scheme changes,
    // and port 8443 is kept.
    ASSERT_TRUE(group.setHttpsEnabled(true).success);
    bar.action("Tools", "openWebDashboard")->trigger();
    EXPECT_EQ(services.openedURLs, std::vector<std::string>{"http://127.0.0.1:8443/dashboard"});
}

TEST_F(MenuBinderTest, HelpActionsNeedAMainWindowAndTheUpdateCheckIsForced) {
    std::vector<bool> checks;
    // Replaces the fixture's hooks to add an update callback that records the argument of each
    // call.
    TopMenuManager::shared().setAppHooks(
        {&services, HostFeatures::linuxHost(), [&checks](bool force) { checks.push_back(force); }});
    auto* window = new QMainWindow();
    MenuBinder& bar = TopMenuManager::shared().attach(*window, {});
    // Bound, and without a main window it does nothing.
    EXPECT_TRUE(bar.action("Help", "showOnboarding")->isEnabled());
    bar.action("Help", "showOnboarding")->trigger();
    bar.action("Help", "help")->trigger();
    bar.action("Help", "checkForUpdates")->trigger();
    // Exactly one entry: the two Help actions before it never reach the update callback, and the
    // check itself passes true.
    EXPECT_EQ(checks, std::vector<bool>{true});
    // Given as a full sequence in the table, whereas "What's New" below gets Ctrl+Shift+W from the
    // single key "W".
    EXPECT_EQ(bar.action("Help", "vmSwitcher")->shortcut(), QKeySequence("Ctrl+Alt+V"));
    EXPECT_EQ(bar.action("Help", "whatsNew")->shortcut(), QKeySequence("Ctrl+Shift+W"));
}

TEST_F(MenuBinderTest, ReportsFollowTheAlertOrLogRuleAndOnlyWebAndFileAddressesOpen) {
    // Logging has to be on, because the checks below search and count log entries.
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    const auto logCount = [this] { return logEntries().size(); };
    services.report("Disk full", true);
    mainQueue.runPending();
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"Disk full"});

    {
        // The scope covers this block only, so the next report is judged by server mode and not by
        // a remote request.
        RemoteRequestScope remote;
        services.report("Remote failure", true);
    }
    ASSERT_TRUE(UserDefaultManager::shared().set("serverMode", true).success);
    services.report("Server failure", false);
    mainQueue.runPending();
    // Still the first message alone: the remote and the server report went to the log and raised
    // no alert.
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"Disk full"});
    EXPECT_TRUE(logged("Server", "Remote failure"));
    EXPECT_TRUE(logged("Server", "Server failure"));

    // Counted just before the refused addresses, so a higher number afterwards comes from them.
    const auto before = logCount();
    // Covers schemes outside web and file, an empty text, and a web address with no host.
    for (const char* refused :
         {"javascript:alert(1)", "ftp://example.com/x", "", "http://", "data:text/html,x"}) {
        EXPECT_FALSE(services.openURL(refused)) << refused;
    }
    EXPECT_TRUE(services.openedURLs.empty());
    EXPECT_GT(logCount(), before);
    EXPECT_TRUE(services.openURL("https://example.com/a"));
    EXPECT_TRUE(services.openURL("file:///tmp/x.log"));
    EXPECT_EQ(services.openedURLs.size(), 2u);
}

}  // namespace
}  // namespace brennix::test
