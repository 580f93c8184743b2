#pragma once

#include <functional>

#include "ui/components/model/HostFeatures.h"

class QWidget;

namespace brennix {

class BrennixManager;
class EventBridge;
class LibraryModel;
class Services;
class SettingsKeys;
class WindowRouter;

// What every window factory is handed: the machine library (as signals and as itself), the
// settings, the event bus, the window router, the desktop's services, what the host offers and
// the application's own hooks. Made once at
// start-up.
struct UiContext {
    LibraryModel& library;
    BrennixManager& manager;
    SettingsKeys& settings;
    EventBridge& events;
    WindowRouter& router;
    Services& services;
    HostFeatures features;
    // The update check; forced past a "Remind Me Later" date when true.
    std::function<void(bool force)> checkForUpdates = {};
    // "Quit Brennix" of the File menu.
    std::function<void()> requestQuit = {};
    // Whether this launch is the first of a new version (recorded by the call).
    std::function<bool()> isNewVersionLaunch = {};
    // Presents the What's New sheet over a window; false when there is no entry.
    std::function<bool(QWidget& window)> presentWhatsNew = {};
};

}  // namespace brennix
