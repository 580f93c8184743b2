#include <algorithm>
#include <exception>

#include "common/StoredRead.h"
#include "common/AtomicFile.h"
#include "core/Alerts.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/LinkedCloneLedger.h"
#include "platform/fs/FileOperations.h"

namespace brennix {

Outcome BrennixManager::updateVirtualMachine(const std::string& name,
                                             const VirtualMachineConfig& config) {
    const std::string newName = config.general.name;
    std::string failure;
    if (!checkedBundle(name, failure) || !checkedBundle(newName, failure)) {
        LogManager::shared().log(newName, LogType::error, failure);
        return Outcome::failure(failure);
    }
    const std::filesystem::path newBundle = *bundleURL(newName);
    const MachineOperation busy(
        newName != name
            ? leaseWithLinkedRelatives({name, newName}, MachineLocks::kRenaming)
            : MachineLocks::acquire(name, MachineLocks::kSavingConfiguration));
    if (!busy) {
        LogManager::shared().log(name, LogType::error, busy.refusal());
        return Outcome::failure(busy.refusal());
    }
    // The editor opened on a stopped machine proves nothing now.
    std::optional<std::string> refusal;
    if (!itemExists(*bundleURL(name))) {
        refusal = noLongerExistsMessage(name);
    } else if (auto replaced = identityRefusal(name, config.general.id)) {
        refusal = std::move(replaced);
    } else if (auto running = notStoppedRefusal(name, kStopBeforeConfigurationChange)) {
        refusal = std::move(running);
    } else if (hasSuspendState(name)) {
        refusal = std::string(kResumeBeforeConfigurationChange);
    }
    if (refusal) {
        LogManager::shared().log(name, LogType::error, *refusal);
        return Outcome::failure(*refusal);
    }

    removeSpotlightItem(name);

    if (newName != name) {
        forgetName(name);
        if (const auto handle = virtualMachine(name)) {
            handle->dismissWindowAfterDelay();
        }
        const Outcome moved = moveMachineFolders(name, newName);
        if (!moved.success) {
            const std::string message = "Failed to rename virtual machine " + moved.message;
            LogManager::shared().log(newName, LogType::error, message);
            return Outcome::failure(message);
        }
        followNameChange(name, newName);

        std::vector<std::string> listed = items();
        const auto found = std::find(listed.begin(), listed.end(), name);
        if (found != listed.end()) {
            *found = newName;
            assignItems(std::move(listed));
        }
    }

    dropConfig(newName);
    dropIcon(newName);
    const Outcome applied = applyConfigToBundleWithOutcome(newBundle, config);

    if (newName == name) {
        if (const auto handle = virtualMachine(name)) {
            handle->dismissWindowAfterDelay();
        }
    }
    applyNetworkChanges(config, true);
    dropLock(newName);
    updateSpotlightItem(config);

    if (!applied.success) return applied;
    return Outcome::ok();
}

Outcome BrennixManager::deleteVirtualMachine(const std::string& name) {
    std::string failure;
    const auto checked = checkedBundle(name, failure);
    if (!checked) {
        LogManager::shared().log(name, LogType::error, failure);
        return Outcome::failure(failure);
    }
    const std::filesystem::path bundle = *checked;
    const std::filesystem::path folder = *appURL();
    // A clone's parent loses its record of the clone.
    const MachineOperation busy(leaseWithLinkedRelatives({name}, MachineLocks::kDeleting));
    if (!busy) {
        LogManager::shared().log(name, LogType::error, busy.refusal());
        return Outcome::failure(busy.refusal());
    }
    if (auto refusal = notStoppedRefusal(name, kStopBeforeDeleting)) {
        LogManager::shared().log(name, LogType::error, *refusal);
        return Outcome::failure(std::move(*refusal));
    }

    // A parent is kept while linked clones stack on its disks, and while its ledger cannot tell.
    const LinkedCloneLedgerRead ledger = guardedLinkedCloneRecords(name);
    if (ledger.error) {
        const std::string message = "Cannot delete '" + name + "': " + *ledger.error;
        LogManager::shared().log(name, LogType::error, message);
        return Outcome::failure(message);
    }
    if (const auto& records = ledger.records; !records.empty()) {
        std::string names;
        for (const LinkedCloneRecord& record : records) {
            if (!names.empty()) names += ", ";
            names += nameForId(record.id, record.name).value_or(record.name);
        }
        const std::string message =
            "Cannot delete '" + name + "': " + std::to_string(records.size()) +
            " linked clone(s) depend on it: " + names + ". Delete them first.";
        LogManager::shared().log(name, LogType::error, message);
        return Outcome::failure(message);
    }

    // A clone leaves its parent's ledger. A ledger that does not decode is left as it is.
    if (const auto origin = linkedCloneOrigin(name)) {
        const auto parent = nameForId(origin->parentId, origin->parentName);
        const auto config = loadConfig(name, true);
        if (parent && config && isValidPathComponent(*parent)) {
            const MachineLockGuard parentLock(MachineLocks::lockFor(*parent));
            const std::filesystem::path ledgerPath = linkedClonesPath(bundlePath(folder, *parent));
            if (const auto text = common::readStoredFile(ledgerPath)) {
                try {
                    LinkedCloneLedger ledger = LinkedCloneLedger::fromJSONText(*text);
                    std::erase_if(ledger.clones, [&](const LinkedCloneRecord& record) {
                        return record.id == config->general.id;
                    });
                    writeTextFile(ledgerPath, ledger.toJSONText());
                } catch (const std::exception&) {
                }
            }
        }
    }

    forgetName(name);
    if (const auto handle = virtualMachine(name)) {
        handle->dismissWindowAfterDelay();
    }
    forgetIdleHandle(name);
    std::vector<std::string> listed = items();
    if (const auto found = std::find(listed.begin(), listed.end(), name); found != listed.end()) {
        listed.erase(found);
        assignItems(std::move(listed));
    }
    settings().removeVirtualMachineFromTokens(name);

    std::optional<std::string> removalFailure;
    {
        const MachineLockGuard machineLock(MachineLocks::lockFor(name));
        if (itemExists(bundle)) {
            try {
                files().removeTree(bundle);
                LogManager::shared().log(
                    name, LogType::info,
                    "Deleted " + name + ":" + bundle.string() + " successfully");
            } catch (const std::exception& error) {
                removalFailure =
                    "Failed to delete " + name + ": " + bundle.string() + "  " + error.what();
                reportMessage(*removalFailure, true, name);
            }
        } else {
            reportMessage("No bundle directory found for " + name + ": " + bundle.string() + ".",
                          true, name);
        }

        const std::filesystem::path snapshots = snapshotDirectory(folder, name);
        if (itemExists(snapshots)) {
            try {
                files().removeTree(snapshots);
                LogManager::shared().log(
                    name, LogType::info,
                    "Deleted Snapshots of " + name + ":" + snapshots.string() + " successfully");
            } catch (const std::exception& error) {
                reportMessage("Failed to delete Snapshots of " + name + ": " + snapshots.string() +
                                  ". " + error.what(),
                              true, name);
            }
        }
    }

    // Whatever was read while the files went.
    forgetName(name);
    settings().removeObject(UserDefaultManager::recentSnapshotsKey(name));
    removeSpotlightItem(name);

    if (removalFailure) return Outcome::failure(*removalFailure);
    AppNotificationCenter::notify(name, "Virtual Machine deleted successfully");
    LogManager::shared().log(name, LogType::info, "Virtual Machine deleted successfully");
    return Outcome::ok("Deleted " + name);
}

}  // namespace brennix
