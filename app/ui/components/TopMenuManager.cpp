/*
 * Gives each attached window a menu bar made of its own menus followed by the shared Tools and
 * Help menus, and says what the shared items do. Attaching binds the handlers, watches the
 * window's events and builds the menus once. From then on, showing or activating a window makes it
 * the active view and posts a rebuild to the main queue, which reads the settings afresh. Handlers
 * look up the main window, hooks and settings when an item is chosen, not when it is bound.
 */
#include "ui/components/TopMenuManager.h"

#include <QEvent>

#include "common/GroupUserDefaultManager.h"
#include "core/GlobalHotkeyManager.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/SwitcherPanelHook.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/model/MenuTables.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/KeyRecorder.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/settings/model/ServerControl.h"

namespace brennix {

namespace {

constexpr const char* kTools = "Tools";
constexpr const char* kHelp = "Help";

// Runs `action` on the registered main window; nothing while there is none.
void onMainWindow(const std::function<void(MainWindowActions&)>& action) {
    // Looked up on every call, so items can be bound before a main window is registered.
    if (auto* main = DockMenu::shared().mainView()) action(*main);
}

}  // namespace

TopMenuManager& TopMenuManager::shared() {
    static TopMenuManager manager;
    return manager;
}

void TopMenuManager::setActiveView(QWidget* view) {
    activeView = view;
    // Runs even when the view is unchanged, so activating the same window again also picks up
    // changed settings.
    scheduleMenuUpdate();
}

void TopMenuManager::scheduleMenuUpdate() {
    // The work runs later, when the manager may be gone; the guarded pointer then turns it into
    // nothing. Each call posts its own rebuild, and the rebuild takes the view active when it
    // runs: if A and then B are activated before the queue drains, B is rebuilt twice and A not at
    // all.
    QPointer<TopMenuManager> self(this);
    MainQueue::shared().post([self] {
        if (self) self->updateMenus();
    });
}

void TopMenuManager::updateMenus() {
    if (!activeView) return;
    if (MenuBinder* binder = binderFor(activeView)) {
        binder->rebuild();
        // The shared switcher action follows the active window, and is fetched again after each
        // rebuild.
        switcherMenuAction() = binder->action(kHelp, "vmSwitcher");
    }
}

MenuBinder* TopMenuManager::binderFor(const QWidget* window) {
    if (window == nullptr) return nullptr;
    // Direct children only, so a binder belonging to a window nested deeper is not mistaken for
    // this one's. Gives null for a window that was never attached.
    return window->findChild<MenuBinder*>("menuBinder", Qt::FindDirectChildrenOnly);
}

// Takes a snapshot of the present settings, features and hotkey. Binders call it on each rebuild,
// so a changed setting reaches a menu at that window's next rebuild.
std::vector<MenuSpec> TopMenuManager::appMenus() const {
    ToolsMenuState tools;
    auto& settings = UserDefaultManager::shared();
    tools.cliServer = common::GroupUserDefaultManager::shared().cliServer();
    tools.logs = settings.boolForKey("logs");
    tools.spotlightIndex = settings.boolForKey("spotlightIndex");
    tools.serverMode = settings.serverMode();
    tools.features = hooks_.features;
    HelpMenuState help;
    help.switcherHotkey = GlobalHotkeyManager::shared().storedHotkey();
    return {toolsMenu(tools), helpMenu(help)};
}

MenuBinder& TopMenuManager::attach(QMainWindow& window, MenuSource source) {
    // Attaching a window again returns its first binder and ignores the new source, which also
    // keeps the handlers from being bound twice.
    if (MenuBinder* existing = binderFor(&window)) return *existing;
    // Runs on every rebuild. An empty source adds no menus of the window's own, leaving just the
    // shared ones.
    auto* binder = new MenuBinder(window, [this, source = std::move(source)] {
        std::vector<MenuSpec> menus = source ? source() : std::vector<MenuSpec>{};
        for (auto& menu : appMenus()) menus.push_back(std::move(menu));
        return menus;
    });
    bindAppMenus(*binder);
    window.installEventFilter(this);
    binder->rebuild();
    // Fills the action only while there is none, so attaching a further window in the background
    // does not take it from the active one.
    if (!switcherMenuAction()) switcherMenuAction() = binder->action(kHelp, "vmSwitcher");
    return *binder;
}

bool TopMenuManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate) {
        if (auto* window = qobject_cast<QWidget*>(watched);
            window != nullptr && window->isWindow()) {
            setActiveView(window);
        }
    }
    // The event is only observed here and still reaches the window.
    return QObject::eventFilter(watched, event);
}

void TopMenuManager::bindAppMenus(MenuBinder& binder) {
    const auto openOnMain = [&binder](const std::string& id, const std::string& windowId,
                                      const std::string& value) {
        // Copies both strings because the handler outlives this call; the binder reference is used
        // just while binding.
        binder.bind(kTools, id, [windowId, value](const MenuItemSpec&) {
            onMainWindow([&](MainWindowActions& main) { main.openWindow(windowId, value); });
        });
    };
    binder.bind(kTools, "diskAnalyzer", [](const MenuItemSpec&) {
        onMainWindow([](MainWindowActions& main) { main.openDiskAnalyzer(); });
    });
    binder.bind(kTools, "downloadCliZip", [](const MenuItemSpec&) {
        onMainWindow([](MainWindowActions& main) { main.installCommandLineTool(); });
    });
    openOnMain("networkTopology", "network-topology", "network-topology");
    openOnMain("linkedCloneTopology", "linkedclone-topology", "linkedclone-topology");
    openOnMain("imageCatalog", "image-catalog", "image-catalog");
    openOnMain("webClients", "web-clients", "web-clients");
    openOnMain("accessTokens", "access-tokens-view", "access-tokens-view");
    // Item id, window id and value are separate strings and need not match: here they are "logs",
    // "logs-view" and "Logs".
    openOnMain("logs", "logs-view", "Logs");
    openOnMain("permissions", "permissions-view", "permissions");
    binder.bind(kTools, "openWebDashboard", [this](const MenuItemSpec&) {
        // Reads the hooks through the manager at click time, so services set after the window was
        // attached are still found.
        if (hooks_.services == nullptr) return;
        auto& group = common::GroupUserDefaultManager::shared();
        hooks_.services->openURL(
            webDashboardAddress(group.httpPort(), servesHttps(hooks_.server, group.httpsEnabled())));
    });
    binder.bind(kTools, "clearLogs", [](const MenuItemSpec&) { LogManager::shared().clearLogs(); });
    binder.bind(kTools, "showInFinder", [this](const MenuItemSpec&) {
        if (hooks_.services != nullptr) hooks_.services->reveal(LogManager::shared().logFileURL());
    });
    binder.bind(kTools, "spotlightReindex", [](const MenuItemSpec&) {
        onMainWindow([](MainWindowActions& main) { main.rebuildSearchIndex(); });
    });
    binder.bind(kTools, "serverMode", [](const MenuItemSpec&) {
        auto& settings = UserDefaultManager::shared();
        // Writes the opposite of the value stored now, not of what the menu last showed.
        settings.setServerMode(!settings.serverMode());
    });

    binder.bind(kHelp, "showOnboarding", [](const MenuItemSpec&) {
        onMainWindow([](MainWindowActions& main) { main.showOnboarding(); });
    });
    binder.bind(kHelp, "help", [](const MenuItemSpec&) {
        onMainWindow([](MainWindowActions& main) { main.openHelp("index"); });
    });
    binder.bind(kHelp, "whatsNew", [](const MenuItemSpec&) {
        onMainWindow([](MainWindowActions& main) { main.showWhatsNew(); });
    });
    binder.bind(kHelp, "versionHistory", [](const MenuItemSpec&) {
        onMainWindow([](MainWindowActions& main) { main.showChangelog(); });
    });
    binder.bind(kHelp, "checkForUpdates", [this](const MenuItemSpec&) {
        if (hooks_.checkForUpdates) hooks_.checkForUpdates(true);
    });
    binder.bind(kHelp, "vmSwitcher", [](const MenuItemSpec&) {
        auto* switcher = SwitcherPanelHook::installed();
        if (switcher == nullptr) return;
        // One item both opens and closes the switcher, going by its state at the click.
        if (switcher->isShown()) {
            switcher->hide();
        } else {
            switcher->show();
        }
    });
}

}  // namespace brennix
