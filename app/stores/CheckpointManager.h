#pragma once

#include <boost/signals2/signal.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "library/BundleLayers.h"
#include "library/MachineTarget.h"
#include "model/Checkpoint.h"
#include "model/Disk.h"
#include "platform/diskimage/DiskStack.h"
#include "stores/CommandResult.h"
#include "stores/OwnerLifetime.h"

namespace brennix {

class BrennixManager;

// Whether a checkpoint other than `id` has `name`, both trimmed (common::trimmedWhiteSpace) and
// compared without case: the one rule of the store, the sheets and the routes.
bool checkpointNameTaken(const std::vector<Checkpoint>& checkpoints, const std::string& name,
                         const common::UUID& id = {});

// The checkpoints of one machine: "checkpoints/checkpoints.json" in its bundle and the qcow2
// overlay layers beside it.
//
// Layer model, per disk whose image lies in the bundle: the base "<DISK>.img" (raw, opened
// read-only once the disk has an overlay), then for each checkpoint in list order the layer
// it records for the disk ("<NEXT CHECKPOINT>-<DISK>.asif", sealed, read-only), then the
// writable "active-<DISK>.asif". A checkpoint's `layers` hold what was written while it was
// the newest; the newest checkpoint has none.
//
// Threads: create, restore and delete mark the machine busy (MachineLocks) for their work,
// refusing at once a machine another operation holds. The operations that change files
// (create, restore, delete, update) hold the machine's lock from MachineLocks during their
// checks and file steps and start from the file read again under it, so that several stores
// of one machine never write over each other's records; they never wait for the main thread. Create, restore and delete run on the caller's
// thread, a worker in the application. The list is guarded by a mutex and replaced once the
// operation's records are saved; `changed` then fires on the main thread. Loading and updating
// are meant for the main thread.
//
// Stored file: written atomically with the machine files' JSON layout. When the file exists
// but cannot be read, the list is that failure (never an empty list) and the store never writes
// the file: saving, creating, restoring, deleting and updating are refused with it.
class CheckpointManager {
public:
    // Loads the list unless `vmName` is empty.
    // `target` is the machine the store acts on: the window's, sheet's or request's
    // (BrennixManager::openedTarget when it resolves the name itself).
    CheckpointManager(MachineTarget target, BrennixManager& configManager);
    CheckpointManager(const CheckpointManager&) = delete;
    CheckpointManager& operator=(const CheckpointManager&) = delete;

    const std::string& vmName() const { return vmName_; }
    // The machine the store was made for.
    const MachineTarget& target() const { return target_; }
    BrennixManager& configManager() const { return configManager_; }

    // The list, oldest first (a copy), or why "checkpoints.json" did not read; a machine that
    // never had a checkpoint (no file) has none yet.
    common::StoredRead<std::vector<Checkpoint>> checkpoints() const;
    // Fires on the main thread after the list changed.
    boost::signals2::signal<void()> changed;

    // Why the disks' layers on disk do not agree with the list, in words for the person: an
    // active overlay while the list is missing or empty, a layer the list records that is not
    // there, an active overlay that rests on another layer than the one the list records last
    // for its disk. None when they agree. Creation and deletion, which reshape the layers by
    // the list, refuse while they do not.
    std::optional<std::string> layerDisagreement() const;

    // Why a layer the machine's disks stand on is not whole, naming its file; none when each is.
    // Each disk's stack is built as the list (as loaded) records it: the base or a linked
    // clone's parent's layers at its fork, then the machine's sealed layers up to `fork` (a
    // checkpoint of this machine) or, without it, all of them and the active overlay. Every
    // layer is opened as a layer (a regular file, never a link, beginning as a qcow2 image) and
    // every qcow2 layer passes "qemu-img check". Create, restore, delete and a linked clone's
    // fork refuse before their first step while a layer they seal, activate, discard or build
    // on is not whole. Runs qemu-img: never on the main thread.
    std::optional<std::string> layerNotWhole(const std::optional<common::UUID>& fork = {}) const;

    // The disks of the machine's configuration whose image lies in the bundle (no bookmark),
    // in configuration order, or why the configuration does not read (reported).
    common::StoredRead<std::vector<Disk>> bundleDisks() const;
    // bundles folder / vmName + ".zelk" / "checkpoints" / "active-<DISK>.asif"; not checked.
    std::filesystem::path activeOverlayURL(const common::UUID& diskId) const;

    // Seals every eligible disk's active overlay as the new checkpoint's layer and starts a new
    // one: "Checkpoint created successfully!". Refusals, in order: a list that did not load
    // ("Checkpoint creation failed: " + the error), a machine that is not stopped, a saved
    // suspend state, a name used already (compared case-insensitively against the trimmed
    // existing names), no eligible disk, a layer that is not whole (layerNotWhole, logged). A
    // failed step puts back what the call did: files and
    // list stay as they were, "Checkpoint creation failed: " + the error's description.
    CommandResult createCheckpoint(const std::string& name, const std::string& notes);
    // Makes `checkpoint` (found by id) the newest again; its layers become the active overlays
    // and everything after it is discarded: "Checkpoint restored successfully!". Refused for a
    // machine that is not stopped or has a saved suspend state, an unknown id, the newest
    // checkpoint, a restore that would discard layers a linked clone rests on and a layer that is
    // not whole (layerNotWhole, logged). Any failed step
    // leaves files and list unchanged: "Checkpoint restore failed: " + description.
    CommandResult restoreCheckpoint(const Checkpoint& checkpoint);
    // Discards the newest checkpoint with everything written since: "Checkpoint deleted
    // successfully!". Refused with no checkpoint, for a linked clone's only checkpoint, when a
    // linked clone rests on the newest layers, for a machine that is not stopped and for one
    // with a saved suspend state, and while a layer is not whole (layerNotWhole, logged). Any
    // failed step
    // leaves files and list unchanged: "Checkpoint delete failed: " + description.
    CommandResult deleteCheckpoint();

    // Copies name, notes, favourite and tag colour onto the stored record with that id, saves
    // and logs "Checkpoint '<name>' updated successfully.", with the machine marked busy
    // ("updating checkpoint"; a busy machine refuses with its busy message, reported); an
    // unknown id changes nothing and
    // answers "Checkpoint '<name>' does not exist". A failed save answers the text it reported.
    Outcome updateCheckpoint(const Checkpoint& checkpoint);
    // Replaces the list with the file's content; a missing file keeps the list. A failure is
    // reported as "Failed to load checkpoints: " + description and keeps the list.
    void loadCheckpoints();
    // Writes the list; a failure is reported as "Failed to save checkpoints: " + description.
    // Answers whether the file was written.
    bool saveCheckpoints();

    // The bottom of the stack on which creation puts a disk's layers: the parent's stack at
    // the fork checkpoint for a disk a linked clone inherits, else the bundle's own image
    // opened read-only. Throws LinkedCloneError, DiskImageError or DecodingError.
    static DiskStack baseImageForDisk(const Disk& disk, const std::filesystem::path& bundle,
                                      BrennixManager& configManager);

    // The stack of one disk of `bundle`, following linked-clone origins to the parents (at
    // most 31 beyond the first bundle). Without `fork` it ends with the active overlay, opened
    // writable; with `fork` (a checkpoint of this bundle) it is the disk as it stood when that
    // checkpoint was taken. None: the disk has no layers and its plain image is used. Throws
    // LinkedCloneError, DiskImageError (a layer that cannot be opened, an invalid layer file
    // name, an active overlay missing under recorded layers), or DecodingError / FileSystemError
    // for an unreadable "checkpoints.json". Writes nothing.
    static std::optional<DiskStack> resolveLinkedCloneLayerChain(
        const common::UUID& diskId, const std::filesystem::path& bundle,
        BrennixManager& configManager, const std::optional<common::UUID>& fork, int depth = 0);
    // The stack of a bundle that owns the disk: none only when no layer of the disk is
    // recorded or lies in the "checkpoints" folder and it has no active overlay (and no fork
    // is asked for). Throws as above.
    static std::optional<DiskStack> bundleDiskStack(const common::UUID& diskId,
                                                    const std::filesystem::path& bundle,
                                                    const std::optional<common::UUID>& fork);
    // `stack` with the bundle's own layers of the disk on top, up to `fork` (the active overlay
    // too when no fork is asked for). Throws as above.
    static DiskStack appendBundleLayers(const DiskStack& stack, const common::UUID& diskId,
                                        const std::filesystem::path& bundle,
                                        const std::optional<common::UUID>& fork);

    // The list in `file` as it is now (a machine's or any bundle's on a linked clone's chain):
    // none yet when it is missing, else its checkpoints or why it does not read, naming it.
    static common::StoredRead<std::vector<Checkpoint>> readList(const std::filesystem::path& file);

private:
    struct Files;

    std::optional<std::filesystem::path> bundle() const;
    // Under the machine's lock: takes the list from the file as it is now (another store of
    // the same machine may have changed it since this one loaded), quietly. A file that cannot
    // be read now becomes the load error, which refuses the operation.
    void reloadLocked();
    // Writes `list` to the file and, when that worked, makes it the list. A failure is
    // reported and its description answered.
    std::optional<std::string> store(const std::vector<Checkpoint>& list);
    void assign(common::StoredRead<std::vector<Checkpoint>> list);
    void announce(const std::string& name, const std::string& body, const std::string& logLine);

    std::string vmName_;
    BrennixManager& configManager_;
    // The machine the store was made for: every change is refused, under the machine's lease,
    // once another machine bears its name (BrennixManager::targetRefusal).
    MachineTarget target_;

    mutable std::mutex mutex_;
    common::StoredRead<std::vector<Checkpoint>> checkpoints_ = std::vector<Checkpoint>{};
    // Last, so that it ends first: work posted for the store runs only while it exists.
    OwnerLifetime lifetime_;
};

}  // namespace brennix
