/*
 * Creates, restores and deletes the checkpoints of a stopped machine by renaming qcow2 layers and
 * rewriting the checkpoint list to match. Each entry's layers hold what was written after that
 * checkpoint was taken; the newest entry records none, because its layers are the active overlays
 * the disks run on. The three operations claim the machine, take its lock, reload the list and run
 * their refusals before a file is touched. File changes then go through a LayerStaging, the new
 * list is stored, and the staging is committed last; a failure before the commit rolls the files
 * back.
 */
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/UTF8.h"
#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/TextUtilities.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "platform/diskimage/DiskImageInfo.h"
#include "stores/CheckpointLayers.h"
#include "stores/CheckpointManager.h"
#include "stores/FileChecks.h"
#include "stores/LayerStaging.h"
#include "stores/LinkedCloneError.h"
#include "stores/LinkedCloneManager.h"

namespace brennix {

// Names are compared trimmed and lower-cased, so "Before Update " clashes with "before update".
// The entry that carries `id` is passed over, which lets a checkpoint keep its own name without
// clashing with itself.
bool checkpointNameTaken(const std::vector<Checkpoint>& checkpoints, const std::string& name,
                         const common::UUID& id) {
    const std::string folded = lowercasedText(common::trimmedWhiteSpace(name));
    return std::any_of(checkpoints.begin(), checkpoints.end(), [&](const Checkpoint& checkpoint) {
        return checkpoint.id != id &&
               lowercasedText(common::trimmedWhiteSpace(checkpoint.name)) == folded;
    });
}

namespace {

constexpr std::string_view kCreationFailed = "Checkpoint creation failed: ";
constexpr std::string_view kRestoreFailed = "Checkpoint restore failed: ";
constexpr std::string_view kDeleteFailed = "Checkpoint delete failed: ";

// A refusal of the operation, logged for the machine: `prefix` + `description`.
Outcome loggedFailure(const std::string& vmName, std::string_view prefix,
                      const std::string& description) {
    // The callers here use this for layers that are not whole, which belongs in the machine's log.
    // Ordinary refusals, such as a name already taken, are returned without an entry.
    const std::string message = std::string(prefix) + description;
    LogManager::shared().log(vmName, LogType::error, message);
    return Outcome::failure(message);
}

using LayerMoves = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// The moves that turn the layers of `checkpoint` into their disks' active overlays, each
// layer checked to be there.
LayerMoves activationMoves(const std::filesystem::path& bundle, const Checkpoint& checkpoint) {
    // Only the pairs are collected here and nothing is renamed. Both callers build the whole list
    // before they stage their first change, so a missing layer throws while the files are still as
    // they were.
    const auto folder = checkpointsFolder(bundle);
    LayerMoves moves;
    for (const CheckpointDiskLayer& layer : checkpoint.layers) {
        const auto from = layerPath(folder, layer);
        const auto to = activeOverlayPath(bundle, layer.diskId);
        if (!entryExists(from)) {
            throw FileSystemError("Cannot move \"" + from.string() + "\" to \"" + to.string() +
                                  "\": No such file or directory");
        }
        moves.emplace_back(from, to);
    }
    return moves;
}

// The active overlays of the disks that exist.
std::vector<std::filesystem::path> activeOverlays(const std::filesystem::path& bundle,
                                                  const std::vector<Disk>& disks) {
    std::vector<std::filesystem::path> overlays;
    for (const Disk& disk : disks) {
        const auto active = activeOverlayPath(bundle, disk.id);
        // A disk without an overlay runs on its base and has nothing to discard.
        if (entryExists(active)) overlays.push_back(active);
    }
    return overlays;
}

// Why the active overlay `active` of `disk` does not rest on `expected`, the layer the list
// records last for it (none: the disk's base, outside the "checkpoints" folder `folder`).
std::optional<std::string> activeOverlayDisagreement(const std::filesystem::path& active,
                                                     const Disk& disk,
                                                     const std::filesystem::path& folder,
                                                     const std::optional<std::filesystem::path>& expected) {
    std::optional<std::string> backing;
    try {
        const ImageHeader header = readImageHeader(active);
        // Thrown into the handler below, so a file of another format is reported in the same words
        // as a header that does not read.
        if (!header.qcow2) throw DiskImageError("not a qcow2 image");
        backing = header.backingFile;
    } catch (const DiskImageError& error) {
        return "the active layer \"" + active.string() + "\" of disk '" + disk.name.str() +
               "' does not read (" + error.what() + ")";
    }
    // A relative backing name is resolved against the "checkpoints" folder, and an absolute one
    // replaces it. Normalizing makes different spellings comparable: with the folder
    // "/m/checkpoints", "../base.img" becomes "/m/base.img", which lies outside the folder.
    const auto restsOn =
        backing ? std::optional((folder / *backing).lexically_normal()) : std::nullopt;
    if (expected) {
        // An overlay with no backing file compares unequal to any path, so it falls through to the
        // message and is described as resting on "nothing".
        if (restsOn == expected->lexically_normal()) return std::nullopt;
        return "the active layer of disk '" + disk.name.str() + "' rests on \"" +
               (backing ? *backing : std::string("nothing")) +
               "\", not on the layer the list records last for it (\"" +
               expected->filename().string() + "\")";
    }
    // With no recorded layer the overlay has to rest on the disk's base. A backing file inside the
    // folder is instead a sealed layer the list has lost, and going on would leave its data out of
    // the recorded chain.
    if (!restsOn || !isInsideFolder(folder, *restsOn)) return std::nullopt;
    return "the active layer of disk '" + disk.name.str() + "' rests on the layer \"" +
           *backing + "\", which no checkpoint in the list records";
}

}  // namespace

// Compares the files with the list in memory, so it has to run after reloadLocked(). It answers
// the first mismatch found, or nothing when all disks agree. A machine without a bundle also gives
// nothing; creating and deleting check for the bundle themselves.
std::optional<std::string> CheckpointManager::layerDisagreement() const {
    const auto machineBundle = bundle();
    if (!machineBundle) return std::nullopt;
    const auto folder = checkpointsFolder(*machineBundle);
    const auto listFile = checkpointListPath(*machineBundle);
    const auto read = checkpoints();
    if (!read) return read.message();
    const std::vector<Checkpoint>& list = *read;
    const auto disks = bundleDisks();
    if (!disks) return disks.message();
    std::optional<std::string> why;
    for (const Disk& disk : *disks) {
        std::optional<std::filesystem::path> last;
        // The list runs from oldest to newest, so `last` ends as the topmost sealed layer of this
        // disk. With entries A (layer a1), B (layer b1) and C (no layers yet), it ends at b1, and
        // the active overlay must rest on b1.
        for (const Checkpoint& checkpoint : list) {
            const CheckpointDiskLayer* layer = layerForDisk(checkpoint, disk.id);
            if (!layer) continue;
            try {
                last = layerPath(folder, *layer);
            } catch (const DiskImageError& error) {
                // A name that could reach another file says so itself.
                return std::string(error.what());
            }
            // A gap anywhere in the chain counts, not only at its top, because the layers above it
            // cannot be read without it.
            if (!entryExists(*last)) {
                why = "the layer \"" + layer->overlayFilename + "\" of disk '" +
                      disk.name.str() + "' that checkpoint '" + checkpoint.name +
                      "' records is not there";
                break;
            }
        }
        const auto active = activeOverlayPath(*machineBundle, disk.id);
        // Skipped once a layer is known to be missing, so that the first reason is the one
        // reported.
        if (!why && entryExists(active)) {
            // An active overlay exists only once a checkpoint was made, so an empty list beside
            // one means the entries were lost. The message tells an empty file from a missing one.
            why = list.empty() ? std::optional("disk '" + disk.name.str() +
                                               "' runs on a checkpoint layer (\"" +
                                               active.filename().string() +
                                               "\") but the list \"" + listFile.string() +
                                               "\" " +
                                               (entryExists(listFile) ? "is empty"
                                                                      : "is missing"))
                               : activeOverlayDisagreement(active, disk, folder, last);
        }
        if (why) break;
    }
    if (!why) return std::nullopt;
    return "the disk layers of '" + vmName_ + "' do not agree with its checkpoint list: " + *why +
           ". Nothing was changed; the data written since the last checkpoint are still in its "
           "layers.";
}

// Freezes the current overlay of each disk as a read-only layer and puts an empty overlay on top.
// The sealed layers are recorded in the entry that was newest until now, and the new entry starts
// without layers.
CommandResult CheckpointManager::createCheckpoint(const std::string& givenName,
                                                  const std::string& notes) {
    const std::string name = common::trimmedWhiteSpace(givenName);
    if (name.empty()) return Outcome::failure("Checkpoint name cannot be empty.");
    // Claimed before waiting for the lock and held until the method returns, so an operation that
    // cannot have the machine is refused with a reason.
    const MachineOperation busy(vmName_, MachineLocks::kCreatingCheckpoint);
    if (!busy) return Outcome::failure(busy.refusal());
    if (auto replaced = configManager_.targetRefusal(target_)) {
        return Outcome::failure(std::move(*replaced));
    }
    const MachineLockGuard lock(MachineLocks::lockFor(vmName_));
    // The list is read again under the lock, because it may have changed since this object last
    // loaded it. The checks and the new list below build on this reading.
    reloadLocked();
    const auto read = checkpoints();
    if (!read) return Outcome::failure(std::string(kCreationFailed) + read.message());
    if (const auto disagreement = layerDisagreement()) {
        return Outcome::failure(std::string(kCreationFailed) + *disagreement);
    }
    // A running machine still writes to the overlay about to be sealed, which would change a layer
    // that has to stay fixed beneath the new overlay.
    if (configManager_.machineState(vmName_) != MachineState::stopped) {
        return Outcome::failure("Please stop the virtual machine before creating a checkpoint.");
    }
    if (configManager_.hasSuspendState(vmName_)) {
        return Outcome::failure(
            "Please resume & stop the virtual machine before creating a checkpoint.");
    }
    const std::vector<Checkpoint>& list = *read;
    if (checkpointNameTaken(list, name)) {
        return Outcome::failure("A checkpoint with this name already exists.");
    }
    const auto diskRead = bundleDisks();
    if (!diskRead) return Outcome::failure(std::string(kCreationFailed) + diskRead.message());
    const std::vector<Disk>& disks = *diskRead;
    if (disks.empty()) {
        return Outcome::failure("No eligible dynamic disks found for checkpointing.");
    }
    const auto machineBundle = bundle();
    if (!machineBundle) {
        return Outcome::failure(std::string(kCreationFailed) +
                                BrennixManager::noBundlesFolderMessage());
    }
    // Asked before the folder is made or a layer renamed, so a damaged chain is refused with the
    // files untouched rather than gaining another layer.
    if (const auto notWhole = layerNotWhole()) {
        return loggedFailure(vmName_, kCreationFailed, *notWhole);
    }
    const auto folder = checkpointsFolder(*machineBundle);
    createDirectoryIfNeeded(folder, vmName_);

    // Chosen before the files are touched because the sealed layers' names contain it. Those
    // layers are nevertheless recorded in the previous entry, so the identifier in a file name is
    // not that of the entry listing it.
    const common::UUID id = common::UUID::random();
    std::vector<CheckpointDiskLayer> sealedLayers;
    LayerStaging staging(folder);
    // Undoes the staged changes and reports the original cause. If the undoing fails as well, that
    // goes to the log only, so it does not hide what went wrong first.
    auto fail = [&](const std::string& description) {
        if (const auto undoFailure = staging.rollback()) {
            LogManager::shared().log(vmName_, LogType::error, *undoFailure);
        }
        const std::string message = std::string(kCreationFailed) + description;
        LogManager::shared().log(vmName_, LogType::error, message);
        return Outcome::failure(message);
    };

    try {
        for (const Disk& disk : disks) {
            const auto active = activeOverlayPath(*machineBundle, disk.id);
            DiskStack stack;
            if (entryExists(active)) {
                const std::string sealedName = sealedLayerFileName(id, disk.id);
                const auto sealed = folder / sealedName;
                // The rename comes before the layer is opened and stacked, so the new overlay is
                // built on the sealed path. It also frees the active path for that overlay.
                staging.move(active, sealed);
                DiskLayer sealedLayer =
                    DiskLayer::open(sealed, DiskFormat::qcow2, DiskOpenMode::readOnly);
                // The layer's UUID is read here, before `sealedLayer` is moved into the stack
                // below.
                sealedLayers.push_back({disk.id, sealedName, layerUUID(sealedLayer)});
                stack = baseImageForDisk(disk, *machineBundle, configManager_);
                // Order matters, since each layer rests on the one before it: first the base (for
                // a linked clone with its parent's layers), then the recorded layers from oldest
                // to newest, then the layer just sealed. The newest entry adds nothing, as its
                // layers are only now being sealed.
                for (const Checkpoint& checkpoint : list) {
                    if (const auto* layer = layerForDisk(checkpoint, disk.id)) {
                        stack = appending(
                            stack, DiskLayer::open(layerPath(folder, *layer), DiskFormat::qcow2,
                                                   DiskOpenMode::readOnly));
                    }
                }
                stack = appending(stack, std::move(sealedLayer));
            } else {
                // The disk's first overlay; nothing was written above its base yet.
                stack = baseImageForDisk(disk, *machineBundle, configManager_);
            }
            createOverlay(stack, active);
            // Registered once the file exists, so a failure at a later disk also takes back the
            // overlays made for earlier ones.
            staging.created(active);
        }
    } catch (const std::exception& error) {
        return fail(error.what());
    }

    std::vector<Checkpoint> updated = list;
    // With A as the only entry, creating B gives A the layers just sealed and leaves B with none.
    // For a first checkpoint there is no earlier entry and nothing was sealed, because
    // layerDisagreement() refuses an active overlay beside an empty list.
    if (!updated.empty()) updated.back().layers = sealedLayers;
    Checkpoint checkpoint;
    checkpoint.id = id;
    checkpoint.name = name;
    checkpoint.notes = notes;
    // Whole seconds, as the file keeps it.
    checkpoint.date = std::chrono::system_clock::time_point(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    updated.push_back(std::move(checkpoint));
    // The list is stored only after the files are in place. If that fails, fail() rolls them back,
    // so the old list and the old layers still belong together.
    if (const auto failure = store(updated)) return fail(*failure);
    // The checkpoint is already recorded at this point, so trouble while finishing is logged and
    // does not turn the result into a failure.
    if (const auto leftover = staging.commit()) {
        LogManager::shared().log(vmName_, LogType::error, *leftover);
    }

    announce(name, "Checkpoint created successfully",
             "Checkpoint '" + name + "' created successfully");
    return Outcome::ok("Checkpoint created successfully!");
}

// Makes the layers of the chosen entry the active overlays again and drops all entries after it.
// Those layers hold the writes made between the chosen checkpoint and the next, so the disks
// return to where they stood when the next one was created. What was written since then is
// discarded.
CommandResult CheckpointManager::restoreCheckpoint(const Checkpoint& checkpoint) {
    const MachineOperation busy(vmName_, MachineLocks::kRestoringCheckpoint);
    if (!busy) return Outcome::failure(busy.refusal());
    if (auto replaced = configManager_.targetRefusal(target_)) {
        return Outcome::failure(std::move(*replaced));
    }
    const MachineLockGuard lock(MachineLocks::lockFor(vmName_));
    reloadLocked();
    const auto read = checkpoints();
    if (!read) return Outcome::failure(std::string(kRestoreFailed) + read.message());
    // A paused machine's QEMU still holds the active overlays, and a saved state would be
    // loaded over other disks.
    if (configManager_.machineState(vmName_) != MachineState::stopped) {
        return Outcome::failure("Please stop the virtual machine before restoring a checkpoint.");
    }
    if (configManager_.hasSuspendState(vmName_)) {
        return Outcome::failure(
            "Please resume & stop the virtual machine before restoring a checkpoint.");
    }
    const std::vector<Checkpoint>& list = *read;
    // Matched by identifier, since the caller's copy may be older than the list just reloaded. Its
    // layers are not used; those of the stored entry are.
    const auto found = std::find_if(list.begin(), list.end(), [&](const Checkpoint& stored) {
        return stored.id == checkpoint.id;
    });
    if (found == list.end()) {
        return Outcome::failure("Checkpoint '" + checkpoint.name + "' not found.");
    }
    const int index = static_cast<int>(found - list.begin());
    // Beyond this check at least one later entry exists: with three entries, index 2 is refused
    // and 0 and 1 go on.
    if (index + 1 == static_cast<int>(list.size())) {
        // The newest checkpoint is the current state: its layers are the active overlays.
        return Outcome::failure("'" + checkpoint.name +
                                "' is the current state — nothing to restore to");
    }
    const ForkCheckpoints fork = configManager_.earliestForkCheckpointIndex(vmName_);
    if (fork.ledgerError) return Outcome::failure("Cannot restore: " + *fork.ledgerError);
    // Restoring discards the layers of later entries and makes those of the chosen entry writable,
    // and a linked clone must not lose a layer it reads. With a fork index of 1, restoring to
    // index 0 or 1 is refused while index 2 goes on.
    if (fork.index && *fork.index >= index) {
        return Outcome::failure(
            "Cannot restore: this would discard disk state that linked clone(s) depend on: " +
            linkedCloneNames(fork.clones, configManager_) +
            ". Delete them first, or choose a more recent checkpoint.");
    }
    const auto machineBundle = bundle();
    if (!machineBundle) {
        return Outcome::failure(std::string(kRestoreFailed) +
                                BrennixManager::noBundlesFolderMessage());
    }
    if (auto missing = missingDiskImageRefusal(configManager_, vmName_)) {
        return Outcome::failure(std::string(kRestoreFailed) + *missing);
    }
    if (const auto notWhole = layerNotWhole()) {
        return loggedFailure(vmName_, kRestoreFailed, *notWhole);
    }
    const auto folder = checkpointsFolder(*machineBundle);

    LayerStaging staging(folder);
    auto fail = [&](const std::string& description) {
        if (const auto undoFailure = staging.rollback()) {
            LogManager::shared().log(vmName_, LogType::error, *undoFailure);
        }
        const std::string message = std::string(kRestoreFailed) + description;
        LogManager::shared().log(vmName_, LogType::error, message);
        return Outcome::failure(message);
    };
    try {
        // value() throws when the disks cannot be read, which ends in fail() like any other error
        // in this block.
        std::vector<std::filesystem::path> discarded =
            activeOverlays(*machineBundle, bundleDisks().value());
        for (auto later = found + 1; later != list.end(); ++later) {
            for (const CheckpointDiskLayer& layer : later->layers) {
                const auto path = layerPath(folder, layer);
                // A later layer that is already gone is no obstacle, as it was to be dropped
                // anyway. The search keeps a path from being staged twice, when the second discard
                // would no longer find the file.
                if (entryExists(path) &&
                    std::find(discarded.begin(), discarded.end(), path) == discarded.end()) {
                    discarded.push_back(path);
                }
            }
        }
        // Built before the first discard, so a missing layer of the chosen checkpoint stops the
        // restore with nothing staged.
        const LayerMoves moves = activationMoves(*machineBundle, *found);
        // The discards come first because the moves below put their files at the paths of the
        // active overlays.
        for (const auto& path : discarded) staging.discard(path);
        for (const auto& [from, to] : moves) staging.move(from, to);
    } catch (const std::exception& error) {
        return fail(error.what());
    }

    // Keeps the entries up to and including the chosen one: restoring A from A, B, C leaves just
    // A. Its layers are cleared because those files are now the active overlays and no longer
    // exist under their sealed names.
    std::vector<Checkpoint> updated(list.begin(), found + 1);
    updated.back().layers.clear();
    if (const auto failure = store(updated)) return fail(*failure);
    if (const auto leftover = staging.commit()) {
        LogManager::shared().log(vmName_, LogType::error, *leftover);
    }

    announce(checkpoint.name, "Checkpoint restored successfully",
             "Checkpoint '" + checkpoint.name + "' restored successfully");
    return Outcome::ok("Checkpoint restored successfully!");
}

// Removes the newest checkpoint together with everything written since it was taken. The entry
// before it becomes the newest, and its sealed layers become the active overlays again.
CommandResult CheckpointManager::deleteCheckpoint() {
    const MachineOperation busy(vmName_, MachineLocks::kDeletingCheckpoint);
    if (!busy) return Outcome::failure(busy.refusal());
    if (auto replaced = configManager_.targetRefusal(target_)) {
        return Outcome::failure(std::move(*replaced));
    }
    const MachineLockGuard lock(MachineLocks::lockFor(vmName_));
    reloadLocked();
    const auto read = checkpoints();
    if (!read) return Outcome::failure(std::string(kDeleteFailed) + read.message());
    if (const auto disagreement = layerDisagreement()) {
        return Outcome::failure(std::string(kDeleteFailed) + *disagreement);
    }
    const std::vector<Checkpoint>& list = *read;
    const int count = static_cast<int>(list.size());
    if (count == 0) return Outcome::failure("No checkpoints to delete.");
    // Kept as a copy, because the name is still needed for the announcement after the shortened
    // list has been stored.
    const Checkpoint newest = list.back();
    const auto origin = configManager_.linkedCloneOrigin(vmName_);
    if (!origin) return Outcome::failure(std::string(kDeleteFailed) + origin.message());
    // The outer result tells whether the origin could be read, the inner value whether there is
    // one. Only a linked clone is held to its last checkpoint; another machine may delete it and
    // run on its bases.
    if (count == 1 && origin->has_value()) {
        return Outcome::failure(
            "Cannot delete: a linked clone must always have at least one checkpoint.");
    }
    const ForkCheckpoints fork = configManager_.earliestForkCheckpointIndex(vmName_);
    if (fork.ledgerError) return Outcome::failure("Cannot delete: " + *fork.ledgerError);
    // The layers of entry count - 2 are about to become writable overlays, so a fork at that index
    // or later blocks the deletion. With three entries, a fork index of 1 is refused and 0 goes
    // on. With a single entry the limit is -1, so any fork index refuses.
    if (fork.index && *fork.index >= count - 2) {
        return Outcome::failure(
            "Cannot delete: linked clone(s) depend on a layer this would destroy: " +
            linkedCloneNames(fork.clones, configManager_) + ". Delete them first.");
    }
    if (configManager_.machineState(vmName_) != MachineState::stopped) {
        return Outcome::failure("Please stop the virtual machine before deleting a checkpoint.");
    }
    if (configManager_.hasSuspendState(vmName_)) {
        return Outcome::failure(
            "Please resume & stop the virtual machine before deleting a checkpoint.");
    }
    const auto machineBundle = bundle();
    if (!machineBundle) {
        return Outcome::failure(std::string(kDeleteFailed) +
                                BrennixManager::noBundlesFolderMessage());
    }
    // Checked while the newest overlays still exist, since the layers that replace them must be
    // sound before the current ones are given up.
    if (const auto notWhole = layerNotWhole()) {
        return loggedFailure(vmName_, kDeleteFailed, *notWhole);
    }

    LayerStaging staging(checkpointsFolder(*machineBundle));
    auto fail = [&](const std::string& description) {
        if (const auto undoFailure = staging.rollback()) {
            LogManager::shared().log(vmName_, LogType::error, *undoFailure);
        }
        const std::string message = std::string(kDeleteFailed) + description;
        LogManager::shared().log(vmName_, LogType::error, message);
        return Outcome::failure(message);
    };
    try {
        // With one checkpoint the disks run on their bases again.
        const LayerMoves moves =
            count >= 2 ? activationMoves(*machineBundle, list[count - 2]) : LayerMoves{};
        // The active overlays go before the moves, which need their paths. With entries A (layer
        // a1) and B, the current overlay is discarded and a1 takes its place; with A alone there
        // are no moves and the disk is left with its base.
        for (const auto& path : activeOverlays(*machineBundle, bundleDisks().value())) {
            staging.discard(path);
        }
        for (const auto& [from, to] : moves) staging.move(from, to);
    } catch (const std::exception& error) {
        return fail(error.what());
    }

    std::vector<Checkpoint> updated = list;
    updated.pop_back();
    // The files of the entry that is now newest have just become the active overlays. Leaving them
    // recorded would make the next layerDisagreement() report them as missing.
    if (!updated.empty()) updated.back().layers.clear();
    // As in the other operations, a list that cannot be stored brings the discarded and moved
    // files back, so the checkpoint stays usable.
    if (const auto failure = store(updated)) return fail(*failure);
    if (const auto leftover = staging.commit()) {
        LogManager::shared().log(vmName_, LogType::error, *leftover);
    }

    announce(newest.name, "Checkpoint deleted successfully",
             "Checkpoint '" + newest.name + "' deleted successfully");
    return Outcome::ok("Checkpoint deleted successfully!");
}

}  // namespace brennix
