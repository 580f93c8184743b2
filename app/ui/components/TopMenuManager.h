#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/components/model/HostFeatures.h"
#include "ui/components/model/MenuSpec.h"

namespace brennix {

class MenuBinder;
class ServerControl;
class Services;

// The menu bars of the application's windows. Each window that has menus attaches itself with
// the function that computes its own menus; its bar then reads "File", its own menus, "Tools"
// and "Help". The window in front is the active view: windows become it when shown and
// activated, and menu actions act on the window whose bar they belong to. Main thread.
class TopMenuManager : public QObject {
    Q_OBJECT
public:
    using MenuSource = std::function<std::vector<MenuSpec>()>;

    // What the Tools and Help menus need of the application.
    struct AppHooks {
        Services* services = nullptr;
        HostFeatures features;
        // The update check, forced past a "Remind Me Later" date when true.
        std::function<void(bool force)> checkForUpdates;
        // The server, whose fallback to plain HTTP the dashboard's address follows; none: the
        // settings alone decide.
        const ServerControl* server = nullptr;
    };

    static TopMenuManager& shared();

    // The window in front (a window of any kind); the tray reads it for the active machine.
    QPointer<QWidget> activeView;
    // Stores the window and schedules one rebuild of its bar.
    void setActiveView(QWidget* view);

    // Queues one rebuild of the active view's bar on the main queue; calls are not merged.
    void scheduleMenuUpdate();
    // Rebuilds the active view's bar at once.
    void updateMenus();

    // Gives the window a bar built from `source` plus Tools and Help, builds it once and makes the
    // window the active view whenever it is shown or activated. The binder belongs to the window.
    MenuBinder& attach(QMainWindow& window, MenuSource source);
    // The binder of an attached window; none otherwise.
    static MenuBinder* binderFor(const QWidget* window);

    void setAppHooks(AppHooks hooks) { hooks_ = std::move(hooks); }
    const AppHooks& appHooks() const { return hooks_; }

    // The Tools and Help menus as the settings stand now.
    std::vector<MenuSpec> appMenus() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bindAppMenus(MenuBinder& binder);

    AppHooks hooks_;
};

}  // namespace brennix
