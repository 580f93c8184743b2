#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "ui/tray/model/StatusMenuModel.h"

namespace brennix {

// The tray item and its menu. The menu is rebuilt from the settings each time it is about to open
// and after each action; a left click pops up the same menu. Main thread.
class StatusMenuController : public QObject {
    Q_OBJECT
public:
    // "Quit Brennix" asks this to quit, so that the application's quit rules apply.
    using QuitHook = std::function<void()>;
    // Whether the desktop offers a tray.
    using TrayAvailability = std::function<bool()>;

    // `requestQuit` is required: without it "Quit Brennix" would do nothing. An empty
    // `trayAvailable` asks QSystemTrayIcon::isSystemTrayAvailable.
    explicit StatusMenuController(QuitHook requestQuit, TrayAvailability trayAvailable = {},
                                  QObject* parent = nullptr);
    ~StatusMenuController() override;

    // Shows the tray item when the desktop has a tray; does nothing when it is already shown.
    void installStatusItem();
    void removeStatusItem();
    bool isInstalled() const { return trayIcon_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return trayIcon_.get(); }

    // The number of running machines, shown in the tooltip (kept while no item is shown).
    void setRunningCount(int count);
    QString toolTip() const;

    // The menu's state from the settings and, when the window in front is a machine window, its
    // machine (running as the library tells).
    static StatusMenuState currentState();
    // Runs an entry's action on the machine window in front (the machine entries), the main
    // window (nothing when there is none), the settings or, for "Quit Brennix", the quit hook.
    void perform(StatusMenuAction action) const;

private:
    void rebuildMenu();

    QuitHook requestQuit_;
    TrayAvailability trayAvailable_;

    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<QMenu> menu_;
    int runningCount_ = 0;
};

}  // namespace brennix
