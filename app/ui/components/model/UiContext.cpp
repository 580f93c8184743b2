/*
 * Holds references to the machine library and a network store, plus a clock, and builds stores
 * from them on request. Nothing is cached here: the caller shares ownership of the result and
 * decides how long it lives.
 */
#include "ui/components/model/UiContext.h"

#include "stores/CheckpointManager.h"
#include "stores/NetworkStore.h"
#include "stores/SnapshotManager.h"
#include "stores/StatsManager.h"
#include "stores/TemplateManager.h"

namespace brennix {

// Delegates with the process-wide network store; the other constructor takes the caller's own.
StoreAccess::StoreAccess(BrennixManager& library, StoreClock clock)
    : StoreAccess(library, NetworkStore::shared(), std::move(clock)) {}

StoreAccess::StoreAccess(BrennixManager& library, NetworkStore& networks, StoreClock clock)
    : library_(library), networks_(networks), clock_(std::move(clock)) {}

std::shared_ptr<SnapshotManager> StoreAccess::snapshotManager(const MachineTarget& machine) const {
    return std::make_shared<SnapshotManager>(machine, library_, clock_);
}

std::shared_ptr<CheckpointManager> StoreAccess::checkpointManager(
    const MachineTarget& machine) const {
    // Takes no clock, unlike the other stores made here.
    return std::make_shared<CheckpointManager>(machine, library_);
}

std::shared_ptr<StatsManager> StoreAccess::statsManager(const std::string& name) const {
    return std::make_shared<StatsManager>(name, library_, clock_);
}

std::shared_ptr<TemplateManager> StoreAccess::templateManager() const {
    return std::make_shared<TemplateManager>(library_, clock_);
}

}  // namespace brennix
