/*
 * Puts the menu model on screen as a system tray item and carries out the chosen entries. The
 * state is read from the settings, the view in front and the library, turned into entries, and
 * then into menu actions that each lead back to one dispatcher. That dispatcher tries the quit
 * hook and the settings first, then the machine view, then the main window. The icon's existence
 * marks the item as installed, while the menu and the running count can outlive it.
 */
#include "ui/tray/view/StatusMenuController.h"

#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <utility>

#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/model/ActiveMachineView.h"

namespace brennix {

// An empty function converts to false, which selects the Qt check here, so later code can call
// trayAvailable_ without testing it.
StatusMenuController::StatusMenuController(QuitHook requestQuit, TrayAvailability trayAvailable,
                                           QObject* parent)
    : QObject(parent),
      requestQuit_(std::move(requestQuit)),
      trayAvailable_(trayAvailable ? std::move(trayAvailable)
                                   : TrayAvailability(&QSystemTrayIcon::isSystemTrayAvailable)) {}

StatusMenuController::~StatusMenuController() = default;

void StatusMenuController::installStatusItem() {
    // An installed item ends the call before the desktop is asked, so a repeated call neither
    // replaces the icon nor connects its signals twice.
    if (trayIcon_ || !trayAvailable_()) return;
    trayIcon_ = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
    trayIcon_->setToolTip(toolTip());
    // The tray icon does not take ownership of its context menu, so the controller holds it.
    // Installing again after a removal replaces the old menu, and its connections go with it.
    menu_ = std::make_unique<QMenu>();
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusMenuController::rebuildMenu);
    trayIcon_->setContextMenu(menu_.get());
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Trigger is the plain click; the context click is left to the menu set above.
                // Showing the menu emits aboutToShow, so this path also gets fresh entries.
                if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
            });
    // Fills the menu before the item appears, so it already has entries ahead of the first
    // aboutToShow.
    rebuildMenu();
    trayIcon_->show();
}

// Drops only the icon. The menu stays in menu_ until the next install or the controller's end, and
// the running count is kept for the next tooltip.
void StatusMenuController::removeStatusItem() { trayIcon_.reset(); }

void StatusMenuController::setRunningCount(int count) {
    runningCount_ = count;
    if (trayIcon_) trayIcon_->setToolTip(toolTip());
}

QString StatusMenuController::toolTip() const {
    return QString::fromStdString(statusItemToolTip(runningCount_));
}

namespace {

// The machine window in front, when the active view is one.
ActiveMachineView* activeMachineView() {
    // The cast gives null both when no view is active and when the active view is of another kind,
    // so callers need one test for both.
    return dynamic_cast<ActiveMachineView*>(TopMenuManager::shared().activeView.data());
}

}  // namespace

StatusMenuState StatusMenuController::currentState() {
    StatusMenuState state{UserDefaultManager::shared().serverMode(), std::nullopt};
    if (auto* view = activeMachineView()) {
        const std::string name = view->machineName();
        // The view's own state is only the fallback; with a main view present, the library's
        // answer replaces it.
        bool running = view->menuState().machineState == kMachineRunning;
        if (auto* main = DockMenu::shared().mainView()) {
            running = main->library().machineState(name) == MachineState::running;
        }
        state.activeMachine = StatusMenuMachine{name, running};
    }
    return state;
}

// Quit and the server mode toggle need no window, so they come first. With a machine view in
// front, an action that its switch does not know breaks out and goes on to the main window.
// Without one, a machine action reaches the last switch and ends in its default without effect.
void StatusMenuController::perform(StatusMenuAction action) const {
    if (action == StatusMenuAction::quit) {
        if (requestQuit_) requestQuit_();
        return;
    }
    if (action == StatusMenuAction::toggleServerMode) {
        auto& settings = UserDefaultManager::shared();
        (void)settings.setServerMode(!settings.serverMode());
        return;
    }
    if (auto* view = activeMachineView()) {
        switch (action) {
            case StatusMenuAction::startVM:
                view->startVM();
                return;
            case StatusMenuAction::restartVM:
                view->restartVM();
                return;
            case StatusMenuAction::shutdownVM:
                view->shutdownVM();
                return;
            case StatusMenuAction::stopVM:
                view->stopVM();
                return;
            case StatusMenuAction::pauseVM:
                view->pauseVM();
                return;
            case StatusMenuAction::createSnapshot:
                view->takeSnapshot();
                return;
            case StatusMenuAction::openSnapshots:
                view->openSnapshots();
                return;
            case StatusMenuAction::configureVM:
                view->openConfiguration();
                return;
            default:
                break;
        }
    }
    auto* main = DockMenu::shared().mainView();
    if (main == nullptr) return;
    switch (action) {
        case StatusMenuAction::quickCreate:
            main->openQuickCreate();
            break;
        case StatusMenuAction::newVM:
            main->openConfiguration(std::nullopt);
            break;
        case StatusMenuAction::openTemplates:
            main->openTemplates();
            break;
        case StatusMenuAction::openDashboard:
            main->openDashboard();
            break;
        case StatusMenuAction::openSettings:
            main->openSettings();
            break;
        default:
            // The machine entries act on the machine window in front, handled above.
            break;
    }
}

void StatusMenuController::rebuildMenu() {
    if (!menu_) return;
    menu_->clear();
    for (const auto& entry : trayMenuEntries(currentState())) {
        if (entry.separator) {
            menu_->addSeparator();
            continue;
        }
        auto* action = menu_->addAction(QString::fromStdString(entry.title));
        if (!entry.iconName.empty()) {
            action->setIcon(QIcon::fromTheme(QString::fromStdString(entry.iconName)));
        }
        if (!entry.key.empty()) {
            const QString key = QString::fromStdString(entry.key);
            // The letter's case carries the modifier: "n" becomes Ctrl+N and "N" becomes
            // Ctrl+Shift+N. A sign such as "," is not upper case and gives Ctrl+, unchanged.
            const bool shift = key.size() == 1 && key.at(0).isUpper();
            action->setShortcut(QKeySequence(
                (shift ? QStringLiteral("Ctrl+Shift+") : QStringLiteral("Ctrl+")) + key.toUpper()));
            action->setShortcutVisibleInContextMenu(true);
        }
        if (entry.action == StatusMenuAction::toggleServerMode) {
            action->setCheckable(true);
            action->setChecked(entry.checked);
        }
        // Copied out because the entry belongs to the loop's temporary list, which is gone by the
        // time the action is triggered.
        const auto kind = entry.action;
        connect(action, &QAction::triggered, this, [this, kind] {
            perform(kind);
            if (kind != StatusMenuAction::quit) rebuildMenu();
        });
    }
}

}  // namespace brennix
