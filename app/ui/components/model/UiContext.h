#pragma once

#include <functional>
#include <memory>
#include <string>

#include "library/MachineTarget.h"
#include "stores/StoreClock.h"
#include "ui/components/model/HostFeatures.h"

class QWidget;

namespace brennix {

class BrennixManager;
class CheckpointManager;
class EventBridge;
class HostPowerEvents;
class LibraryModel;
class NetworkStore;
class Services;
class ServerControl;
class SettingsKeys;
class SnapshotManager;
class StatsManager;
class TemplateManager;
class WindowRouter;

// Makes the stores a window works on, over the machine library. Each call gives a new store
// that loaded its list when made (several stores of one machine may exist at once, as the stores
// allow); the window keeps it while it is open. The network store is the process's one.
class StoreAccess {
public:
    // `library` and `networks` must outlive this object; `clock` dates the new records (the
    // system clock when empty).
    explicit StoreAccess(BrennixManager& library, StoreClock clock = {});
    StoreAccess(BrennixManager& library, NetworkStore& networks, StoreClock clock = {});

    // The stores of the machine a window, sheet or job was opened on.
    std::shared_ptr<SnapshotManager> snapshotManager(const MachineTarget& machine) const;
    std::shared_ptr<CheckpointManager> checkpointManager(const MachineTarget& machine) const;
    std::shared_ptr<StatsManager> statsManager(const std::string& name) const;
    std::shared_ptr<TemplateManager> templateManager() const;
    NetworkStore& networkStore() const { return networks_; }

private:
    BrennixManager& library_;
    NetworkStore& networks_;
    StoreClock clock_;
};

// What every window factory is handed: the machine library (as signals and as itself), its
// stores, the settings, the event bus, the window router, the desktop's services, what the host offers and
// the application's own hooks. Made once at
// start-up.
struct UiContext {
    LibraryModel& library;
    BrennixManager& manager;
    StoreAccess& stores;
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
    // The embedded HTTP server, once it exists; none in programs without one.
    ServerControl* server = nullptr;
    // The host's sleep and wake notices; none in programs without them.
    std::shared_ptr<HostPowerEvents> hostPower = {};
};

}  // namespace brennix
