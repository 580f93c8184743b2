#pragma once

#include <QPointer>
#include <QWidget>

namespace brennix {

// The window whose menus the menu bar shows. Windows make themselves the active view when they
// are shown or activated; the tray reads it to find the active machine window. Main thread.
class TopMenuManager {
public:
    static TopMenuManager& shared();

    QPointer<QWidget> activeView;

    // Rebuilds the menu bar for the active view (the per-window menus come later).
    void scheduleMenuUpdate() {}
};

}  // namespace brennix
