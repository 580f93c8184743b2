/*
 * Renames a machine and brings along everything that refers to it by name. renameVirtualMachine
 * takes a lease on the machine and its linked relatives, checks that the rename may go ahead, then
 * changes the access tokens, the folders and the configuration in that order. followRename
 * afterwards updates logs, handles, linked-clone records, the recent list and the search entry. A
 * note on disk spans the folder moves, and finishRenamesAtStartUp runs the same follow-up for
 * renames handed to it at start. The mutex guards the cached configurations and pending start
 * sources.
 */
#include <algorithm>
#include <exception>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/RenameNote.h"
#include "model/LinkedCloneLedger.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

// Moves the bundle first, then the snapshots, then writes the new name into the configuration. A
// failure in the first two steps is answered as a failure after an attempt to go back; a failure
// in the third still counts as success, since the folders already carry the new name. The caller
// must have made sure that appURL has a value, as it is dereferenced unchecked.
Outcome BrennixManager::moveMachineFolders(const std::string& name, const std::string& newName) {
    const std::filesystem::path folder = *appURL();
    const std::filesystem::path bundle = bundlePath(folder, name);
    const std::filesystem::path newBundle = bundlePath(folder, newName);
    // Both names stay locked until the method returns, so the undo runs under the same locks as
    // the moves.
    const MachineLocks::PairGuard locks(name, newName);
    // From the note the next start finishes or undoes a rename that does not get to its end.
    std::filesystem::path note;
    try {
        note = writeRenameNote(folder, {name, newName});
        placeFolder(bundle, newBundle);
    } catch (const std::exception& error) {
        // The path is still empty when writing the note itself threw; then there is nothing to
        // remove. Otherwise the bundle did not move, and a note left behind would announce a
        // rename that never began.
        if (!note.empty()) removeRenameNote(note);
        return Outcome::failure(error.what());
    }
    const std::filesystem::path snapshots = snapshotDirectory(folder, name);
    if (itemExists(snapshots)) {
        try {
            placeFolder(snapshots, snapshotDirectory(folder, newName));
        } catch (const std::exception& error) {
            // Not half renamed: the bundle goes back to its name.
            try {
                placeFolder(newBundle, bundle);
                // Reached only once the bundle is back under its old name. If moving it back
                // throws, the note stays on disk for the next start.
                removeRenameNote(note);
            } catch (const std::exception& undo) {
                LogManager::shared().log(name, LogType::error,
                                         std::string("Rename error: ") + undo.what());
            }
            // The caller gets the error that stopped the rename; one from the undo goes only to
            // the log.
            return Outcome::failure(error.what());
        }
    }
    try {
        nameBundleConfig(newBundle, newName);
    } catch (const std::exception& error) {
        // The folders have their new names; the note stays for the next start to finish.
        LogManager::shared().log(newName, LogType::error,
                                 std::string("Rename error: ") + error.what());
        return Outcome::ok();
    }
    removeRenameNote(note);
    return Outcome::ok();
}

Outcome BrennixManager::moveMachineWithTokens(const std::string& name, const std::string& newName) {
    // The tokens name the machine by its new name before any folder takes it: a token left
    // with the old name would reach the next machine that takes that name.
    std::vector<std::string> renamedIn;
    // Collects in renamedIn the tokens that this call changes, so that a failed folder move can
    // turn back exactly those.
    if (const Outcome tokens = settings().renameVirtualMachineInTokens(name, newName, &renamedIn);
        !tokens.success) {
        return Outcome::failure("the access tokens that name it could not be changed: " +
                                tokens.message);
    }
    const Outcome moved = moveMachineFolders(name, newName);
    if (moved.success || renamedIn.empty()) return moved;
    // Only the tokens this rename changed go back: one that named the new name before keeps it.
    if (const Outcome back =
            settings().renameVirtualMachineInTokens(newName, name, nullptr, &renamedIn);
        !back.success) {
        LogManager::shared().log(name, LogType::error,
                                 "The access tokens that name \"" + name + "\" keep the name \"" +
                                     newName + "\": " + back.message);
    }
    return moved;
}

// Drops the library's handle for a name when its machine is stopped or in error; in any other
// state the handle stays in place. The pending start source goes either way.
void BrennixManager::forgetIdleHandle(const std::string& name) {
    {
        // The inner block releases the mutex before the handle is looked up and replaced.
        const std::lock_guard lock(mutex_);
        pendingStartSource_.erase(name);
    }
    const auto handle = virtualMachine(name);
    if (!handle) return;
    const MachineState state = handle->state();
    if (state != MachineState::stopped && state != MachineState::error) return;
    // The library lets go of the handle first; the local one is still held, so it can be released
    // afterwards.
    assignVirtualMachine(name, nullptr);
    handle->release();
}

void BrennixManager::forgetIdleHandles(const std::string& name, const std::string& newName) {
    forgetIdleHandle(name);
    forgetIdleHandle(newName);
}

// The path checks come first because the dereferences of bundleURL below rely on them. The
// existence, identity and stopped checks come after the lease, so that another operation that
// takes leases on these machines cannot change their answer before the folders move.
Outcome BrennixManager::renameVirtualMachine(const std::string& name, const std::string& newName,
                                             const std::optional<common::UUID>& expected) {
    std::string failure;
    if (!checkedBundle(name, failure) || !checkedNewBundle(newName, failure)) {
        return Outcome::failure(failure);
    }
    const std::filesystem::path newBundle = *bundleURL(newName);
    const MachineOperation busy(leaseWithLinkedRelatives({name, newName}, MachineLocks::kRenaming));
    if (!busy) return Outcome::failure(busy.refusal());
    if (!itemExists(*bundleURL(name))) return Outcome::failure(noLongerExistsMessage(name));
    if (expected) {
        if (auto replaced = identityRefusal(name, *expected)) return Outcome::failure(*replaced);
    }
    if (auto refusal = notStoppedRefusal(name, kStopBeforeRenaming)) {
        return Outcome::failure(std::move(*refusal));
    }
    if (itemExists(newBundle)) {
        return Outcome::failure("A Virtual Machine with the name \"" + newName +
                                "\" already exists.");
    }
    // The configuration carries the name: one that does not read cannot take the new one.
    if (const auto config = configRead(name, true); !config) {
        return Outcome::failure("Rename failed: " + config.message());
    }
    // What shows the machine under its old name closes, as after an edit of the name.
    if (const auto handle = virtualMachine(name)) handle->dismissWindowAfterDelay();
    const Outcome moved = moveMachineWithTokens(name, newName);
    if (!moved.success) {
        LogManager::shared().log(name, LogType::error, "Rename error: " + moved.message);
        return Outcome::failure("Rename failed: " + moved.message);
    }
    // The name is set here again because moveMachineFolders also reports success when writing it
    // into the configuration failed. A configuration that does not read now is left alone, and the
    // rename still completes.
    if (auto read = configRead(newName, false)) {
        VirtualMachineConfig config = std::move(read).value();
        config.general.name = newName;
        writeConfig(newBundle, config);
        const std::lock_guard lock(mutex_);
        configs_[newName] = config;
    }
    followRename(name, newName);
    LogManager::shared().log(
        newName, LogType::info,
        "Virtual Machine renamed from \"" + name + "\" to \"" + newName + "\" successfully.");
    loadItems();
    return Outcome::ok("Virtual Machine renamed successfully!");
}

// Expects the folders to have their new names already: syncLinkedCloneNames reads the clone
// records under newName and uses the old name only to recognize stale entries.
void BrennixManager::followNameChange(const std::string& name, const std::string& newName) {
    renameLogsInBackground(name, newName);
    forgetIdleHandles(name, newName);
    syncLinkedCloneNames(newName, name);
}

void BrennixManager::followRename(const std::string& name, const std::string& newName) {
    followNameChange(name, newName);
    forgetName(name);

    if (auto recent = settings().stringArrayForKey(UserDefaultManager::kRecentVirtualMachinesKey)) {
        const auto found = std::find(recent->begin(), recent->end(), name);
        // The entry is replaced where it stands, so the order is kept: with a, b, c and b renamed
        // to d, the list becomes a, d, c. Without this, recentItems would leave the machine out,
        // as the library no longer lists its old name.
        if (found != recent->end()) {
            *found = newName;
            settings().set(UserDefaultManager::kRecentVirtualMachinesKey, *recent);
        }
    }

    // The old entry goes even when the configuration does not read under the new name; only adding
    // the new entry depends on it.
    removeSpotlightItem(name);
    if (const auto config = configRead(newName, false)) {
        updateSpotlightItem(*config);
    }
}

void BrennixManager::finishRenamesAtStartUp(const std::vector<RenameNote>& renames) {
    for (const RenameNote& rename : renames) {
        // Tokens already follow a rename before its folders move; this finds none left only
        // when that write did not happen.
        if (const Outcome tokens = settings().renameVirtualMachineInTokens(rename.from, rename.to);
            !tokens.success) {
            LogManager::shared().log(rename.to, LogType::error,
                                     "The access tokens that name \"" + rename.from +
                                         "\" could not follow its rename: " + tokens.message);
        }
        // Runs even when the tokens could not be changed, so one failure does not hold back the
        // logs, clone records and recent list.
        followRename(rename.from, rename.to);
    }
    // One reload after the last rename serves them all.
    if (!renames.empty()) loadItems();
}

// The relatives are read before any lock is held, so the set may have changed by the time the
// lease is granted. It is read again under the lease, and the lease is kept only if it covers
// every name found. If A was held with parent P and a clone C has appeared since, the lease ends
// with this pass and the next asks for A, P and C. A refused lease is returned at once for the
// caller to report.
MachineLease BrennixManager::leaseWithLinkedRelatives(const std::vector<std::string>& names,
                                                      std::string_view operation) {
    std::vector<std::string> held = withLinkedRelatives(names);
    for (;;) {
        MachineLease lease = MachineLocks::acquireAll(held, operation);
        if (!lease) return lease;
        std::vector<std::string> now = withLinkedRelatives(names);
        if (std::all_of(now.begin(), now.end(), [&](const std::string& name) {
                return std::find(held.begin(), held.end(), name) != held.end();
            })) {
            return lease;
        }
        held = std::move(now);
    }
}

std::vector<std::string> BrennixManager::withLinkedRelatives(std::vector<std::string> names) {
    // The count is fixed before the list grows, so only the given names are expanded, not the
    // relatives of relatives. For A and B, where A has parent P and clone C, the result is A, B,
    // P, C. A name may appear twice.
    const std::size_t given = names.size();
    for (std::size_t i = 0; i < given; ++i) {
        // A copy, since push_back below may move the list's storage and leave a reference
        // dangling.
        const std::string name = names[i];
        // A record that does not read names no one here; the operation's own guard reads it
        // again and refuses.
        if (const auto origin = linkedCloneOrigin(name); origin && origin->has_value()) {
            if (auto parent = nameForId((*origin)->parentId, (*origin)->parentName)) {
                names.push_back(std::move(*parent));
            }
        }
        if (const auto records = linkedCloneRecords(name)) {
            for (const LinkedCloneRecord& record : *records) {
                if (auto clone = nameForId(record.id, record.name)) {
                    names.push_back(std::move(*clone));
                }
            }
        }
    }
    return names;
}

// Repairs both directions of the clone relation after a rename: the parent's ledger entry for this
// machine, and the origin record in each of its clones. Here name is the new name and previousName
// the old one.
void BrennixManager::syncLinkedCloneNames(const std::string& name,
                                          const std::string& previousName) {
    const auto folder = appURL();
    if (!folder || !isValidPathComponent(name)) return;

    // As a clone: the parent's record of it carries the new name. A ledger that does not
    // decode is left as it is; so is the parent's record when the clone's own does not read.
    const auto originRead = linkedCloneOrigin(name);
    if (!originRead) {
        LogManager::shared().log(
            name, LogType::error,
            "The parent's record of '" + name + "' keeps its former name: " + originRead.message());
    }
    // Null both when the record did not read and when the machine is not a clone; either way the
    // parent's part is skipped and the clones' part below still runs.
    if (const auto* origin = originRead && originRead->has_value() ? &**originRead : nullptr) {
        const auto parent = nameForId(origin->parentId, origin->parentName);
        const auto config = configRead(name, true);
        if (parent && config && isValidPathComponent(*parent)) {
            // Held across reading, changing and writing the ledger, so that another holder of the
            // parent's lock cannot write in between and lose its change.
            const MachineLockGuard parentLock(MachineLocks::lockFor(*parent));
            const std::filesystem::path ledgerPath = linkedClonesPath(bundlePath(*folder, *parent));
            if (const auto text =
                    common::readStoredFile(ledgerPath, common::kRecordFileReadLimit)) {
                try {
                    LinkedCloneLedger ledger = LinkedCloneLedger::fromJSONText(*text);
                    // Matched by id, because the entry still carries the former name.
                    const auto record = std::find_if(ledger.clones.begin(), ledger.clones.end(),
                                                     [&](const LinkedCloneRecord& entry) {
                                                         return entry.id == config->general.id;
                                                     });
                    if (record != ledger.clones.end()) {
                        record->name = name;
                        writeTextFile(ledgerPath, ledger.toJSONText());
                    }
                } catch (const std::exception&) {
                }
            }
        }
    }

    // As a parent: each clone's origin carries the new parent name.
    const auto records = linkedCloneRecords(name);
    if (!records) {
        LogManager::shared().log(name, LogType::error,
                                 "The records of the linked clones of '" + name +
                                     "' keep its former name: " + records.message());
        return;
    }
    // A clone that cannot be found or read is passed over, and the others are still updated.
    for (const LinkedCloneRecord& record : *records) {
        const auto clone = nameForId(record.id, record.name);
        if (!clone || !isValidPathComponent(*clone)) continue;
        const MachineLockGuard cloneLock(MachineLocks::lockFor(*clone));
        const auto cloneOrigin = linkedCloneOrigin(*clone);
        if (!cloneOrigin) {
            LogManager::shared().log(
                *clone, LogType::error,
                "The record of '" + *clone +
                    "' keeps its parent's former name: " + cloneOrigin.message());
            continue;
        }
        // Only an origin that still names the old parent is written, so running this again for the
        // same rename changes nothing more.
        if (auto origin = *cloneOrigin; origin && origin->parentName == previousName) {
            origin->parentName = name;
            try {
                writeTextFile(originPath(bundlePath(*folder, *clone)), origin->toJSONText());
            } catch (const std::exception&) {
            }
        }
    }
}

}  // namespace brennix
