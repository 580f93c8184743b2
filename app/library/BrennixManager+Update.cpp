#include <algorithm>
#include <exception>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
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
#include "platform/fs/FolderMoves.h"

namespace brennix {

Outcome BrennixManager::updateVirtualMachine(const std::string& name,
                                             const VirtualMachineConfig& config,
                                             const ConfigStamp& read) {
    const std::string newName = config.general.name;
    std::string failure;
    if (!checkedBundle(name, failure) ||
        !(newName == name ? checkedBundle(newName, failure) : checkedNewBundle(newName, failure))) {
        LogManager::shared().log(newName, LogType::error, failure);
        return Outcome::failure(failure);
    }
    const std::filesystem::path newBundle = *bundleURL(newName);
    const MachineOperation busy(
        newName != name ? leaseWithLinkedRelatives({name, newName}, MachineLocks::kRenaming)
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
    } else if (auto changed = configChangedRefusal(*bundleURL(name), name, read)) {
        // Saved, it would undo what another writer changed since this one read it.
        refusal = std::move(changed);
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
        const Outcome moved = moveMachineWithTokens(name, newName);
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

Outcome BrennixManager::deleteVirtualMachine(const MachineTarget& target) {
    const std::string& name = target.name();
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
    if (auto refusal = targetRefusal(target)) {
        LogManager::shared().log(name, LogType::error, *refusal);
        return Outcome::failure(std::move(*refusal));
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

    // Read while the bundle is in its place: the parent whose ledger names a clone. A record
    // that does not read keeps the machine: its parent's record of it could not be taken away.
    const auto originRead = linkedCloneOrigin(name);
    if (!originRead) {
        const std::string message = "Cannot delete '" + name + "': " + originRead.message() +
                                    ", so its parent's record of it cannot be taken away.";
        LogManager::shared().log(name, LogType::error, message);
        return Outcome::failure(message);
    }
    const std::optional<LinkedCloneOrigin>& origin = *originRead;
    // A clone whose configuration does not read keeps its record in the parent's ledger: the
    // record is found by the clone's identifier.
    const auto config = origin ? std::optional(configRead(name, true)) : std::nullopt;

    // The bundle and its snapshots leave their places whole before anything else changes: a
    // folder that does not let them go (read-only, immutable) refuses the deletion here, with
    // every file, list and record as it was.
    const std::filesystem::path snapshots = snapshotDirectory(folder, name);
    std::optional<std::filesystem::path> bundleAside;
    std::optional<std::filesystem::path> snapshotsAside;
    try {
        const MachineLockGuard machineLock(MachineLocks::lockFor(name));
        if (itemExists(bundle)) bundleAside = setAsideForRemoval(bundle);
        if (itemExists(snapshots)) {
            // Into the set-aside bundle, so that one hidden name holds all that is left to
            // remove; without a bundle there is nothing of the machine to keep whole.
            snapshotsAside = snapshots;
            if (bundleAside) {
                snapshotsAside = *bundleAside / ("." + std::string(kSnapshotsFolderName));
                placeFolder(snapshots, *snapshotsAside);
            }
        }
    } catch (const FileSystemError& error) {
        if (bundleAside) {
            try {
                placeFolder(*bundleAside, bundle);
            } catch (const FileSystemError&) {
                // Left hidden: start-up removes it, as the deletion would have.
            }
        }
        // The caller shows the answer: an alert here would be a second one.
        const std::string message = "Failed to delete " + name + ": " + error.what();
        LogManager::shared().log(name, LogType::error, message);
        return Outcome::failure(message);
    }

    // The tokens that name the machine let it go before any of it goes: a name they kept would
    // reach the next machine that takes it. Tokens that cannot be changed keep the machine.
    if (const Outcome untokened = settings().removeVirtualMachineFromTokens(name);
        !untokened.success) {
        try {
            const MachineLockGuard machineLock(MachineLocks::lockFor(name));
            if (bundleAside && snapshotsAside) placeFolder(*snapshotsAside, snapshots);
            if (bundleAside) placeFolder(*bundleAside, bundle);
        } catch (const FileSystemError& error) {
            // Left hidden: start-up removes it, as the deletion would have.
            LogManager::shared().log(name, LogType::error,
                                     "Failed to put " + name + " back: " + error.what());
        }
        const std::string message =
            "Failed to delete " + name +
            ": the access tokens that name it could not be changed: " + untokened.message;
        LogManager::shared().log(name, LogType::error, message);
        return Outcome::failure(message);
    }

    // A clone leaves its parent's ledger. A ledger that does not decode is left as it is.
    if (origin) {
        const auto parent = nameForId(origin->parentId, origin->parentName);
        if (parent && config && *config && isValidPathComponent(*parent)) {
            const MachineLockGuard parentLock(MachineLocks::lockFor(*parent));
            const std::filesystem::path ledgerPath = linkedClonesPath(bundlePath(folder, *parent));
            if (const auto text =
                    common::readStoredFile(ledgerPath, common::kRecordFileReadLimit)) {
                try {
                    LinkedCloneLedger ledger = LinkedCloneLedger::fromJSONText(*text);
                    std::erase_if(ledger.clones, [&](const LinkedCloneRecord& record) {
                        return record.id == (*config)->general.id;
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

    // What is set aside is no machine any more; what cannot be removed now stays hidden, and
    // start-up removes it: the machine is deleted all the same, and the answer says what is
    // left for the next start.
    const MachineLockGuard machineLock(MachineLocks::lockFor(name));
    // "<path> (<why>)" of what start-up removes, and of what stays where it was.
    std::vector<std::string> leftovers;
    std::vector<std::string> kept;
    const auto removeAside = [&](const std::filesystem::path& aside, const std::string& what,
                                 const std::filesystem::path& place) {
        try {
            files().removeTree(aside);
            LogManager::shared().log(name, LogType::info,
                                     "Deleted " + what + ":" + place.string() + " successfully");
        } catch (const std::exception& error) {
            // Only a hidden set-aside name is start-up's to remove.
            (aside == place ? kept : leftovers)
                .push_back(aside.string() + " (" + error.what() + ")");
        }
    };
    if (snapshotsAside) removeAside(*snapshotsAside, "Snapshots of " + name, snapshots);
    if (bundleAside) {
        removeAside(*bundleAside, name, bundle);
    } else {
        reportMessage("No bundle directory found for " + name + ": " + bundle.string() + ".", true,
                      name);
    }

    // Whatever was read while the files went.
    forgetName(name);
    settings().removeObject(UserDefaultManager::recentSnapshotsKey(name));
    removeSpotlightItem(name);

    AppNotificationCenter::notify(name, "Virtual Machine deleted successfully");
    LogManager::shared().log(name, LogType::info, "Virtual Machine deleted successfully");
    std::string message = "Deleted " + name;
    const auto join = [](const std::vector<std::string>& paths) {
        std::string joined;
        for (const auto& path : paths) joined += (joined.empty() ? "" : "; ") + path;
        return joined;
    };
    if (!leftovers.empty()) {
        message += "; left to remove at the next start: " + join(leftovers);
    }
    if (!kept.empty()) message += "; could not remove: " + join(kept);
    if (!leftovers.empty() || !kept.empty()) LogManager::shared().log(name, LogType::info, message);
    return Outcome::ok(message);
}

}  // namespace brennix
