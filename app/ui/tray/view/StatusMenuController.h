#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "ui/tray/model/StatusMenuModel.h"

namespace brennix {

// The tray item and its menu. The menu is rebuilt from the settings each time it is about to open
// and after each action; a left click pops up the same menu. Main thread.
class StatusMenuController : public QObject {
    Q_OBJECT
public:
    explicit StatusMenuController(QObject* parent = nullptr);
    ~StatusMenuController() override;

    // Shows the tray item when the desktop has a tray; does nothing when it is already shown.
    void installStatusItem();
    void removeStatusItem();
    bool isInstalled() const { return trayIcon_ != nullptr; }

    // The number of running machines, shown in the tooltip (kept while no item is shown).
    void setRunningCount(int count);
    QString toolTip() const;

    // The menu's state from the settings; the machine windows come later, so no active machine.
    static StatusMenuState currentState();
    // Runs an entry's action on the main window (nothing when there is none) or the settings.
    static void perform(StatusMenuAction action);

private:
    void rebuildMenu();

    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<QMenu> menu_;
    int runningCount_ = 0;
};

}  // namespace brennix
