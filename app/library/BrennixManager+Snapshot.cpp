#include <exception>

#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "platform/fs/FileOperations.h"

namespace brennix {

Outcome BrennixManager::createFromSnapshot(const std::string& vmName, const Snapshot& snapshot,
                                           const std::string& name, bool generateMacAddress) {
    if (containsItem(name)) {
        return Outcome::failure("VirtualMachine with name '" + name + "' already exists.");
    }
    std::string failure;
    if (!checkedBundle(vmName, failure)) return Outcome::failure(failure);
    const auto destination = checkedBundle(name, failure);
    if (!destination) return Outcome::failure(failure);

    // A new machine from the copy of the snapshot's bundle; the snapshot stays as it is.
    // The snapshot folder is only looked at: the snapshot store creates it, not this.
    const std::filesystem::path snapshotBundle =
        snapshotBundlePath(snapshotDirectory(destination->parent_path(), vmName), snapshot.id);

    const MachineOperation busy({vmName, name}, MachineLocks::kCreatingFromSnapshot);
    if (!busy) return Outcome::failure(busy.refusal());
    const MachineLocks::PairGuard guard(vmName, name);
    if (!itemExists(snapshotBundle)) return Outcome::failure("Snapshot bundle not found.");
    if (itemExists(*destination)) return Outcome::failure("Destination already exists.");

    const std::string failurePrefix =
        "Failed to create VirtualMachine '" + name + "' from snapshot '" + snapshot.name + "': ";
    const Outcome copied = copyAsNewMachine(snapshotBundle, *destination, name, generateMacAddress,
                                            /*withoutLedger=*/false);
    if (!copied.success) {
        LogManager::shared().log(vmName, LogType::error, failurePrefix + copied.message);
        return Outcome::failure("Failed to create VirtualMachine: " + copied.message);
    }

    LogManager::shared().log(
        vmName, LogType::info,
        "VirtualMachine '" + name + "' created from snapshot '" + snapshot.name + "'.");
    AppNotificationCenter::notify("VirtualMachine Created",
                                  "'" + name + "' created from snapshot '" + snapshot.name + "'");
    return Outcome::ok("VirtualMachine '" + name + "' created from snapshot.");
}

void BrennixManager::createFromSnapshotAsync(const std::string& vmName, const Snapshot& snapshot,
                                             const std::string& name, bool generateMacAddress,
                                             std::function<void(Outcome)> completion) {
    runInBackground<Outcome>(
        MachineLocks::acquire({vmName, name}, MachineLocks::kCreatingFromSnapshot),
        [this, vmName, snapshot, name, generateMacAddress] {
            return createFromSnapshot(vmName, snapshot, name, generateMacAddress);
        },
        std::move(completion));
}

}  // namespace brennix
