#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>

#include "common/AtomicFile.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/BundleLayers.h"
#include "library/RenameNote.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/FileOperations.h"
#include "platform/fs/FolderMoves.h"
#include "platform/fs/TreeCopy.h"
#include "stores/LinkedCloneManager.h"
#include "stores/ListFile.h"
#include "stores/SnapshotManager.h"
#include "stores/StoreWorkers.h"

namespace brennix {

namespace {

const std::string kSnapshotErrorPrefix = "Snapshot error: ";
const std::string kRestoreErrorPrefix = "Restore error: ";

// Writes everything of the file system that holds `folder` to disk.
void syncFileSystemOf(const std::filesystem::path& folder) {
    const FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.isOpen() || ::syncfs(descriptor.get()) != 0) {
        const int error = errno;
        throw FileSystemError("Cannot sync \"" + folder.string() + "\": " + systemErrorText(error),
                              std::error_code(error, std::generic_category()));
    }
}

void removeQuietly(const std::filesystem::path& path) {
    try {
        removeTree(path);
    } catch (const FileSystemError&) {
        // Only a hidden leftover remains; the next restore of the machine removes it.
    }
}

// Gives `bundle` the linked-clone ledger that `current` has: a copy of it, or none.
void carryLinkedCloneLedger(const std::filesystem::path& current,
                            const std::filesystem::path& bundle) {
    const std::filesystem::path ledger = linkedClonesPath(current);
    const std::filesystem::path copy = linkedClonesPath(bundle);
    removeTree(copy);
    struct stat status {};
    if (::lstat(ledger.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        const int error = errno;
        throw FileSystemError("Cannot copy \"" + ledger.string() + "\": " + systemErrorText(error),
                              std::error_code(error, std::generic_category()));
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileSystemError(std::string(kLinkedClonesFileName) + ": unsupported file type",
                              std::make_error_code(std::errc::operation_not_supported));
    }
    copyFile(ledger, copy);
}

// Why the machine's bundle must stay as it is: its configuration is there and does not read,
// and a restore would put it away unseen.
std::optional<std::string> unreadConfigRefusal(const std::string& machine,
                                               BrennixManager& configManager) {
    const auto config = configManager.configRead(machine, true);
    if (config || config.missing()) return std::nullopt;
    return kRestoreErrorPrefix + config.message() + ". Nothing was changed.";
}

// Why the machine's bundle must stay as it is: its configuration does not read
// (unreadConfigRefusal), linked clones rest on the layers in its "checkpoints" folder, which a
// restore would replace, or its ledger cannot be read to tell.
std::optional<std::string> bundleKeptRefusal(const std::string& machine,
                                             BrennixManager& configManager) {
    if (auto refusal = unreadConfigRefusal(machine, configManager)) return refusal;
    const LinkedCloneLedgerRead ledger = configManager.guardedLinkedCloneRecords(machine);
    if (ledger.error) return kRestoreErrorPrefix + *ledger.error;
    if (ledger.records.empty()) return std::nullopt;
    return kRestoreErrorPrefix + "linked clone(s) depend on this machine's disk layers: " +
           linkedCloneNames(ledger.records, configManager) + ". Delete them first.";
}

// Why the snapshot `record` cannot replace the machine: its copy at `copy` is not whole.
std::optional<std::string> notWholeRefusal(const std::filesystem::path& copy,
                                           const Snapshot& record) {
    const auto reason = copyNotWholeReason(copy);
    if (!reason) return std::nullopt;
    return kRestoreErrorPrefix + "the snapshot '" + record.name + "' is not whole: " + *reason +
           ". Nothing was changed.";
}

}  // namespace

std::optional<std::string> SnapshotManager::unavailableDescription() const {
    if (!bundlesFolder_) return BrennixManager::noBundlesFolderMessage();
    if (!hasFiles()) return invalidNameMessage(name_);
    return folderProblem();
}

std::optional<std::filesystem::path> SnapshotManager::machineBundle() const {
    if (!hasFiles()) return std::nullopt;
    return bundlePath(*bundlesFolder_, name_);
}

CommandResult SnapshotManager::createSnapshot(const Snapshot& record) {
    if (const auto unavailable = unavailableDescription()) {
        return CommandResult::failure(kSnapshotErrorPrefix + *unavailable);
    }
    // A name a person gives refuses a comma; an automatic snapshot's own name holds its date,
    // written with one, and is never read as a list.
    if (auto refusal = record.auto_ ? std::nullopt : newNameRefusal(record.name, "Snapshot")) {
        return CommandResult::failure(kSnapshotErrorPrefix + *refusal);
    }
    const MachineOperation busy(name_, MachineLocks::kTakingSnapshot);
    if (!busy) return CommandResult::failure(busy.refusal());
    if (auto replaced = heldRefusal()) return CommandResult::failure(std::move(*replaced));
    if (configManager_.machineState(name_) != MachineState::stopped) {
        return CommandResult::failure(
            "Please stop the virtual machine before creating a snapshot.");
    }
    if (configManager_.hasSuspendState(name_)) {
        return CommandResult::failure(
            "Please resume & stop the virtual machine before creating a snapshot.");
    }
    const auto read = snapshots();
    // A snapshot whose record could not be saved would be lost from the list.
    if (!read) return CommandResult::failure(kSnapshotErrorPrefix + read.message());
    const auto& list = read.value();
    if (std::any_of(list.begin(), list.end(),
                    [&record](const Snapshot& item) { return item.name == record.name; })) {
        return CommandResult::failure("A Snapshot with this name already exists.");
    }

    if (auto missing = missingDiskImageRefusal(configManager_, name_)) {
        return CommandResult::failure(kSnapshotErrorPrefix + *missing);
    }
    // A copy of a layer that is not whole would be refused whenever it is used.
    if (auto notWhole = bundleLayersNotWholeReason(*machineBundle())) {
        LogManager::shared().log(name_, LogType::error,
                                 "Snapshot " + record.name + " creation failed: " + *notWhole);
        return CommandResult::failure(kSnapshotErrorPrefix + *notWhole);
    }
    try {
        const MachineLockGuard guard(MachineLocks::lockFor(name_));
        // The machine's first snapshot makes its folder.
        createDirectoryIfNeeded(*snapshotDirectory_, name_);
        // Under a hidden temporary name until it is whole; its record goes with it, for a
        // copy placed whose list never got the record (a stop that came first).
        buildFolderWhole(*snapshotBundle(record), [&](const std::filesystem::path& staging) {
            configManager_.files().copyTree(*machineBundle(), staging);
            writeCopyRecord(staging, snapshotsToJSONText({record}));
        });
    } catch (const std::exception& error) {
        LogManager::shared().log(
            name_, LogType::error,
            "Snapshot " + record.name + " creation failed: " + std::string(error.what()));
        return CommandResult::failure(kSnapshotErrorPrefix + error.what());
    }
    AppNotificationCenter::notify(record.name, "Snapshot created successfully");
    LogManager::shared().log(name_, LogType::info,
                             "Snapshot " + record.name + " created successfully");
    return CommandResult::ok("Snapshot successful!");
}

void SnapshotManager::replaceMachineBundle(const std::filesystem::path& snapshot,
                                           const std::filesystem::path& machine) const {
    // Hidden and without the bundle extension, so the library never lists it; one per machine.
    const std::filesystem::path temporary =
        *bundlesFolder_ / ("." + bundleFolderName(name_) + ".restore-tmp");
    removeTree(temporary);
    configManager_.files().copyTree(snapshot, temporary);
    try {
        // The snapshot's own list record and list of files are no part of the machine, which
        // changes from its first start on.
        removeTree(copyRecordPath(temporary));
        removeTree(copyManifestPath(temporary));
        // The ledger lists the clones that stack on the machine's disks now, whatever the
        // snapshot remembers.
        carryLinkedCloneLedger(machine, temporary);
        // A snapshot taken before a rename holds the earlier name, and a configuration that
        // names another machine would move the bundle on its next save.
        nameBundleConfig(temporary, name_);
        syncFileSystemOf(*bundlesFolder_);
        if (itemExists(machine)) {
            exchangeFolders(temporary, machine);
        } else {
            placeFolder(temporary, machine);
        }
    } catch (const FileSystemError&) {
        removeQuietly(temporary);
        throw;
    }
    // From here on a start must read the restored "config.json": the configuration kept from
    // before names layers that went away with the replaced bundle. Dropped before that bundle
    // is removed, which can take a while.
    configManager_.dropConfig(name_);
    // It now holds the replaced bundle.
    removeQuietly(temporary);
}

CommandResult SnapshotManager::restoreSnapshot(const Snapshot& record) {
    if (const auto unavailable = unavailableDescription()) {
        return CommandResult::failure(kRestoreErrorPrefix + *unavailable);
    }
    const MachineOperation busy(name_, MachineLocks::kRestoringSnapshot);
    if (!busy) return CommandResult::failure(busy.refusal());
    if (auto replaced = heldRefusal()) return CommandResult::failure(std::move(*replaced));
    // Paused, or saving its state into the bundle, counts as running too.
    if (auto refusal = configManager_.notStoppedRefusal(
            name_, "Please stop the virtual machine before restoring a snapshot.")) {
        return CommandResult::failure(std::move(*refusal));
    }
    // The saved session is in the bundle the restore replaces.
    if (configManager_.hasSuspendState(name_)) {
        return CommandResult::failure(
            "Please resume & stop the virtual machine before restoring a snapshot.");
    }
    // Whatever "safeSnapshotRestore" holds, the machine bundle is replaced only by a complete
    // copy, in one exchange.
    try {
        const MachineLockGuard guard(MachineLocks::lockFor(name_));
        // A copy that is not whole is said first: it is the snapshot the user chose.
        if (auto refusal = notWholeRefusal(*snapshotBundle(record), record)) {
            LogManager::shared().log(name_, LogType::error, *refusal);
            return CommandResult::failure(std::move(*refusal));
        }
        if (auto refusal = bundleKeptRefusal(name_, configManager_)) {
            return CommandResult::failure(std::move(*refusal));
        }
        replaceMachineBundle(*snapshotBundle(record), *machineBundle());
    } catch (const std::exception& error) {
        LogManager::shared().log(
            name_, LogType::error,
            "Snapshot " + record.name + " restore failed: " + std::string(error.what()));
        return CommandResult::failure(kRestoreErrorPrefix + error.what());
    }
    AppNotificationCenter::notify(record.name, "Snapshot restored successfully");
    LogManager::shared().log(name_, LogType::info,
                             "Snapshot " + record.name + " restored successfully");
    return CommandResult::ok("Restore successful!");
}

CommandResult SnapshotManager::restoreSnapshotWithSafetyCopy(const Snapshot& record,
                                                             bool useSafetySnapshot) {
    // The safety snapshot and the restore are one operation: nothing comes between them.
    const MachineOperation busy(name_, MachineLocks::kRestoringSnapshot);
    if (!busy) return CommandResult::failure(busy.refusal());
    if (auto replaced = heldRefusal()) return CommandResult::failure(std::move(*replaced));
    if (!useSafetySnapshot) return restoreSnapshot(record);
    // No safety snapshot for a restore that would be refused; the restore checks again.
    if (const auto copy = snapshotBundle(record)) {
        if (auto refusal = notWholeRefusal(*copy, record)) {
            return CommandResult::failure(std::move(*refusal));
        }
    }
    if (machineBundle()) {
        if (auto refusal = bundleKeptRefusal(name_, configManager_)) {
            return CommandResult::failure(std::move(*refusal));
        }
    }

    const auto makeSafetyRecord = [this, &record] {
        const auto now = currentTime(clock_);
        Snapshot safety;
        safety.id = common::UUID::random();
        safety.name = "Before Restore - " + localDateTimeText(now);
        safety.notes = "Automatically created before restoring '" + record.name + "'";
        safety.date = now;
        return safety;
    };
    Snapshot safety = makeSafetyRecord();
    // The safety snapshot is listed beside the others: a list that does not read cancels it.
    const auto same = namedSnapshot(safety.name);
    if (!same) {
        return CommandResult::failure("Safety snapshot creation failed. Restore was cancelled. " +
                                      same.message());
    }
    if (*same) {
        const std::string takenName = safety.name;
        safety = makeSafetyRecord();
        safety.name = takenName + " - " + common::UUID::random().toString().substr(0, 4);
    }

    const CommandResult taken = createSnapshot(safety);
    if (!taken.success) {
        return CommandResult::failure("Safety snapshot creation failed. Restore was cancelled. " +
                                      taken.message);
    }
    try {
        Outcome listed = Outcome::ok();
        runOnMainThread([this, &safety, &listed] { listed = addSnapshot(safety); });
        if (!listed.success) {
            return CommandResult::failure(
                "Safety snapshot creation failed. Restore was cancelled. " + listed.message);
        }
    } catch (const std::exception& error) {
        return CommandResult::failure("Safety snapshot creation failed. Restore was cancelled. " +
                                      std::string(error.what()));
    }
    return restoreSnapshot(record);
}

std::optional<std::string> SnapshotManager::takeSnapshotInBackground(
    const Snapshot& record, std::function<void(const CommandResult&)> finished) {
    MachineLease lease = MachineLocks::acquire(name_, MachineLocks::kTakingSnapshot);
    if (!lease) return lease.refusal();
    // The machine's identifier finds it on the main thread again, whatever it is called then.
    // A configuration that does not read is no machine to copy.
    const auto config = configManager_.configRead(name_, true);
    if (!config) return "Failed to take snapshot: " + config.message();
    const std::optional<common::UUID> machineId = config->general.id;
    runUnderLease(
        std::move(lease),
        [self = shared_from_this(), record] { return self->createSnapshot(record); },
        [self = shared_from_this(), record, machineId,
         finished = std::move(finished)](const CommandResult& result) {
            // Taken once listed: a copy its list could not record is no snapshot to answer.
            const Outcome listed =
                result.success ? self->registerTakenSnapshot(record, machineId) : Outcome::ok();
            if (finished)
                finished(listed.success ? result : CommandResult::failure(listed.message));
        });
    return std::nullopt;
}

Outcome SnapshotManager::registerTakenSnapshot(const Snapshot& record,
                                               const std::optional<common::UUID>& machineId) {
    // The machine this store was made for, unless another one has its identifier now.
    const auto own = configManager_.configRead(name_, true);
    const bool moved = machineId && !(own && own->general.id == *machineId);
    const auto current = moved ? configManager_.nameForId(*machineId) : std::nullopt;
    if (current && *current != name_) {
        // The copy moved with the machine's snapshot folder; so does its record.
        return SnapshotManager(MachineTarget::openedOn(*current, machineId), configManager_)
            .addSnapshot(record);
    }
    // The list as it is on disk now, so that a snapshot another store added meanwhile is
    // kept; the store refuses to write over a list it cannot read.
    loadSnapshots();
    return addSnapshot(record);
}

std::optional<std::string> SnapshotManager::restoreSnapshotInBackground(
    const Snapshot& record, bool useSafetySnapshot,
    std::function<void(const CommandResult&)> finished) {
    MachineLease lease = MachineLocks::acquire(name_, MachineLocks::kRestoringSnapshot);
    if (!lease) return lease.refusal();
    // Told in the answer, before any work: the restore checks again.
    if (auto refusal = unreadConfigRefusal(name_, configManager_)) return refusal;
    runUnderLease(
        std::move(lease),
        [self = shared_from_this(), record, useSafetySnapshot] {
            return self->restoreSnapshotWithSafetyCopy(record, useSafetySnapshot);
        },
        [finished = std::move(finished)](const CommandResult& result) {
            if (finished) finished(result);
        });
    return std::nullopt;
}

Outcome SnapshotManager::deleteSnapshot(const Snapshot& record) {
    // A take or restore of this machine may be copying the very bundle.
    const MachineOperation busy(name_, MachineLocks::kDeletingSnapshot);
    if (const auto refusal = busyRefusal(busy)) return Outcome::failure(*refusal);
    const auto bundle = snapshotBundle(record);
    if (!hasFiles() || !bundle || !itemExists(*bundle)) {
        const std::string message = "No snapshot found for " + record.name + ".";
        reportError(message);
        return Outcome::failure(message);
    }
    // The record of a bundle removed must go from the list: a list that does not read keeps both.
    const auto read = snapshots();
    if (!read) {
        const std::string message = "Failed to delete " + record.name + ": " + read.message();
        reportError(message);
        return Outcome::failure(message);
    }
    try {
        removeTree(*bundle);
    } catch (const std::exception& error) {
        const std::string message = "Failed to delete " + record.name + ": " + error.what();
        reportError(message);
        return Outcome::failure(message);
    }
    const auto& previous = read.value();
    auto list = previous;
    std::erase_if(list, [&record](const Snapshot& item) { return item.id == record.id; });
    assignSnapshots(std::move(list));
    if (auto saved = saveSnapshots(); !saved.success) {
        // The file still lists the record, so the list in memory keeps it too.
        assignSnapshots(previous);
        return saved;
    }
    AppNotificationCenter::notify(record.name, "Snapshot deleted successfully");
    LogManager::shared().log(name_, LogType::info,
                             "Snapshot " + record.name + " deleted successfully.");
    return Outcome::ok();
}

}  // namespace brennix
