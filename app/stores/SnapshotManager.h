#pragma once

#include <boost/signals2/signal.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/MachineTarget.h"
#include "model/AutoSnapshotType.h"
#include "model/AutoSnapshots.h"
#include "model/Snapshot.h"
#include "model/VirtualMachineConfig.h"
#include "stores/CommandResult.h"
#include "stores/ListFile.h"
#include "stores/StoreClock.h"

namespace brennix {

class BrennixManager;
class MachineOperation;

// The snapshots of one machine: whole copies of its bundle in the bundles folder's
// "snapshots/<machine>" folder, each named by its record's id, and their list
// "snapshot.json" there.
//
// Any number of stores may exist for one machine; each reads the list when it is made and
// rewrites the whole file (atomically) after each change, and none watches the file. A list
// file that exists but cannot be read is never overwritten: after a failed load every save of
// this store is refused ("Failed to save snapshots " + the load error) until a load succeeds,
// and createSnapshot refuses to copy.
//
// Threads: the list changes on the main thread only (and `changed` fires there); reads from
// any thread answer a copy taken under the store's mutex. createSnapshot, restoreSnapshot and
// restoreSnapshotWithSafetyCopy are long and run on the caller's worker thread; each marks the
// machine busy (MachineLocks) for its work, refusing a busy machine, and holds its file lock
// during the file steps. Failures of the synchronous operations are reported through
// reportError.
//
// A store acts only on the machine it was made for: it reads the machine's identifier when it is
// made, and every operation that changes the machine's bundle or list (take, restore, delete,
// edit, groups) is refused, under the machine's lease, once another machine bears the name
// (BrennixManager::replacedWhileOpenMessage), reported as the busy message is.
//
// Without a bundles folder, and for a machine name that cannot be a path component, the store
// holds an empty list, creates and writes nothing, and its copying operations fail. An empty
// name makes a placeholder store over "snapshots/Dummy" that reads and writes nothing.
class SnapshotManager : public std::enable_shared_from_this<SnapshotManager> {
public:
    static constexpr std::string_view kPlaceholderFolderName = "Dummy";

    // Loads the list; nothing is written: a missing list is none yet, and the machine's snapshot
    // folder and its list are made by the first change. The list is not read, silently, while a
    // file stands where the folder belongs (an attempt to change something says so then).
    // `target` is the machine the store acts on: the window's, sheet's or request's
    // (BrennixManager::openedTarget when it resolves the name itself).
    SnapshotManager(MachineTarget target, BrennixManager& configManager, StoreClock clock = {});
    SnapshotManager(const SnapshotManager&) = delete;
    SnapshotManager& operator=(const SnapshotManager&) = delete;

    // Fires on the main thread after every change of the list.
    boost::signals2::signal<void()> changed;

    const std::string& name() const { return name_; }
    // The machine the store was made for.
    const MachineTarget& target() const { return target_; }
    BrennixManager& configManager() const { return configManager_; }
    // "snapshots/<machine>" in the bundles folder, and "snapshot.json" in it; none without a
    // bundles folder or for a name that cannot be a path component ("snapshots/Dummy" for the
    // placeholder).
    const std::optional<std::filesystem::path>& snapshotDirectory() const {
        return snapshotDirectory_;
    }
    std::optional<std::filesystem::path> snapshotConfigURL() const;

    // The records in file order, or why the list file did not read (a missing file is none
    // yet).
    common::StoredRead<std::vector<Snapshot>> snapshots() const;

    // --- The list (main thread).
    // Reads "snapshot.json"; a missing file is an empty list and stays missing. A failure
    // reports "Failed to load snapshots " + the error and keeps the list.
    void loadSnapshots();
    // Writes the whole list, making the machine's snapshot folder when missing; a failure
    // reports "Failed to save snapshots " + the error and answers it. The list in memory keeps its
    // content either way.
    Outcome saveSnapshots();
    // Appends the record of a snapshot just taken, then saves; answers the save's outcome.
    Outcome addSnapshot(const Snapshot& record);
    // Applies name, notes, favourite, tag colour and group of `record` to the stored record with
    // its id (date and automatic mark stay), logs and saves, answering the save's outcome. It,
    // setGroup and renameGroup mark the machine busy ("updating snapshot") and a busy machine
    // refuses with its busy message, reported; an
    // unknown id changes nothing and answers "No snapshot found for <name>.".
    Outcome updateSnapshot(const Snapshot& record);

    // Lookups by name use the first record of that name (byte-exact comparison) and answer
    // none for an unknown name, or why the list does not read.
    common::StoredRead<std::optional<Snapshot>> namedSnapshot(
        const std::string& snapshotName) const;
    // The named snapshot's group (none: no group, or no such snapshot).
    common::StoredRead<std::optional<std::string>> groupOfSnapshot(
        const std::string& snapshotName) const;
    // None removes the snapshot from its group; an unknown name does nothing.
    void setGroup(const std::string& snapshotName, const std::optional<std::string>& group);
    // The groups in use (an empty text counts), each once, in byte order.
    common::StoredRead<std::vector<std::string>> groupNames() const;
    // Moves every snapshot of `oldName` to `newName` trimmed of blanks and tabs; nothing
    // happens for a blank name or the old name itself.
    void renameGroup(const std::string& oldName, const std::string& newName);
    common::StoredRead<std::vector<Snapshot>> favoriteSnapshots() const;
    // The records of the machine's recent snapshot names ("recentSnapshots_<machine>"), in
    // that order; names without a record are skipped.
    common::StoredRead<std::vector<Snapshot>> recentSnapshots() const;

    // The bundle of the named snapshot (not looked at on disk); none for an unknown name.
    common::StoredRead<std::optional<std::filesystem::path>> bundleURLForSnapshot(
        const std::string& snapshotName) const;
    // The configuration kept in the named snapshot's bundle, or why there is none (the list
    // does not read, no such snapshot or bundle, its "config.json" does not read). An
    // identifier its file lacked is written back into that file. Reports "No Snapshot found
    // for <name>", "No Snapshot bundle found for <name>" and "Failed to load VM config for
    // <name>: <why>".
    common::StoredRead<VirtualMachineConfig> snapshotConfig(const std::string& snapshotName);
    // "<baseName>.png" of the snapshot's bundle, when previews are shown ("screenshotBackground")
    // and the snapshot's configuration allows screenshots.
    std::optional<std::filesystem::path> loadBundleImage(const Snapshot& record,
                                                         const std::string& baseName);
    // The snapshot's "thumbnail.png"; made once from its "screenshot.png" at a third of its size
    // when missing (while another operation holds the machine, the screenshot itself). None
    // when previews are off or nothing could be made.
    std::optional<std::filesystem::path> previewImage(const Snapshot& record);

    // The stores' error report with the machine's name as source: an "Error" alert and a log
    // record, or only a log record under "Server" in server mode or while serving a request.
    void reportError(const std::string& message) const;
    // The busy message of a refused operation on the machine, or the refusal of a machine that
    // is no longer the one this store was made for (heldRefusal), reported; none when it is
    // held and still this store's machine.
    std::optional<std::string> busyRefusal(const MachineOperation& busy) const;
    // Under the machine's lease: why the machine named `name` now is not the one this store was
    // made for; none when it is.
    std::optional<std::string> heldRefusal() const;

    // --- Taking, restoring and deleting (worker thread, except deleteSnapshot).
    // Copies the machine bundle to the record's snapshot bundle, built under a hidden temporary
    // name beside it and renamed into place when whole. Refuses a machine that is not
    // stopped, one with a saved suspend state and a name already in the list; failures answer
    // "Snapshot error: " + description and leave no partial bundle. On success notifies and
    // answers "Snapshot successful!"; registering the record (addSnapshot, on the main thread)
    // is the caller's.
    CommandResult createSnapshot(const Snapshot& record);
    // Replaces the machine bundle with a copy of the snapshot bundle: the copy is made in the
    // hidden ".<machine>.zelk.restore-tmp" beside it, given the machine's current
    // "linked-clones.json" (or none, as the machine has), and exchanged with the machine bundle
    // in one step; the old bundle is removed afterwards. A running machine is refused, and so
    // is a machine whose "linked-clones.json" lists a clone (its layers would be replaced under
    // the clone) or cannot be decoded; any failure before the exchange answers "Restore error: "
    // + description with the machine bundle untouched. Success: "Restore successful!".
    CommandResult restoreSnapshot(const Snapshot& record);
    // With `useSafetySnapshot`, first takes "Before Restore - <yyyy-MM-dd HH:mm:ss>" and
    // registers it on the main thread (waiting for it there); a refused or failed safety
    // snapshot cancels the restore with "Safety snapshot creation failed. Restore was
    // cancelled. " + its message. A restore the linked clones forbid takes no safety snapshot.
    CommandResult restoreSnapshotWithSafetyCopy(const Snapshot& record, bool useSafetySnapshot);
    // The same on the stores' workers, started on the main thread with the machine busy for
    // the whole operation (MachineLocks): the copy (and the safety snapshot) run on a worker,
    // then, on the main thread, a take registers its record in the store of the machine found
    // by its identifier and `finished` gets the answer; the machine stays busy until
    // `finished` has returned. A busy machine answers its refusal at once ("VM '<name>' is
    // busy: <operation>") and `finished` is never called; otherwise none. The store must be
    // owned by a std::shared_ptr, which the operation keeps until it has finished.
    std::optional<std::string> takeSnapshotInBackground(
        const Snapshot& record, std::function<void(const CommandResult&)> finished);
    std::optional<std::string> restoreSnapshotInBackground(
        const Snapshot& record, bool useSafetySnapshot,
        std::function<void(const CommandResult&)> finished);
    // Main thread. Adds the record of a snapshot just copied to the list as it is on disk now
    // (a snapshot another store added meanwhile stays): this store's while its machine still
    // has `machineId`, else the store of the machine that has it now (renamed meanwhile). Answers
    // the list's failure when it could not be written.
    Outcome registerTakenSnapshot(const Snapshot& record,
                                  const std::optional<common::UUID>& machineId);
    // Main thread. Marks the machine busy ("deleting snapshot"; a busy machine refuses with its
    // busy message), removes the snapshot's bundle, then every record with its id, saves,
    // notifies and logs. Reports and answers "No snapshot found for <name>." when the bundle is
    // gone and "Failed to delete <name>: <error>" when it cannot be removed; the record then
    // stays. When the list cannot be saved, the record stays listed and the save's failure is
    // the answer.
    Outcome deleteSnapshot(const Snapshot& record);

    // --- Automatic snapshots. Called on the main thread; the store must be owned by a
    // std::shared_ptr, which the operation keeps until it has finished. Each returns at once:
    //  1. nothing is taken when the library does not allow snapshots of the machine, or
    //     (Daily, Weekly, Monthly) when an automatic snapshot already lies in the current day,
    //     week or month of the user's calendar;
    //  2. otherwise a snapshot named by autoSnapshotName with the type's notes and the `auto`
    //     mark is copied on the stores' worker pool and, on success, registered on the main
    //     thread; only then, when the machine had at least `maxSnapshots` automatic snapshots
    //     (and at least one), the oldest of them is deleted. A refused or failed copy deletes
    //     nothing and shows nothing.
    //  3. Finishing, on the main thread. Start types: `first` and `second` (each when given),
    //     then `startMachine` (when given; the runtime binds it to starting the machine without
    //     completion and with the request's source), then, when a snapshot was taken, the
    //     event refreshSnapshots. On Shutdown: `action` (when given), refreshSnapshots when a
    //     snapshot was taken, then `finalAction` always.
    // Only `maxSnapshots` and `prefix` of `settings` are used; `enable` and `type` are the
    // caller's to check.
    using Action = std::function<void()>;
    void takeAutoSnapshotOnStart(const AutoSnapshots& settings, Action first, Action second,
                                 Action startMachine);
    void takeAutoSnapshotDaily(const AutoSnapshots& settings, Action first, Action second,
                               Action startMachine);
    void takeAutoSnapshotWeekly(const AutoSnapshots& settings, Action first, Action second,
                                Action startMachine);
    void takeAutoSnapshotMonthly(const AutoSnapshots& settings, Action first, Action second,
                                 Action startMachine);
    void takeAutoSnapshotOnShutdown(const AutoSnapshots& settings, Action action,
                                    Action finalAction);

private:
    // Whether the store may read and write files: a bundles folder and a valid name.
    bool hasFiles() const { return snapshotDirectory_.has_value() && !placeholder_; }
    // What stands in the way of the snapshot folder, or its "snapshots" folder, when something
    // else than a folder has its name; none otherwise. Nothing is read or written there then,
    // and only an attempt to change something says so.
    std::optional<std::string> folderProblem() const;
    // The refusal of a copying operation without files or with a file in the folder's place, or
    // none.
    std::optional<std::string> unavailableDescription() const;
    std::optional<std::filesystem::path> machineBundle() const;
    std::optional<std::filesystem::path> snapshotBundle(const Snapshot& record) const;

    // The records to change, or none when the list did not read (reported as a failed save).
    std::optional<std::vector<Snapshot>> listToChange() const;
    // Replaces the list (main thread) and tells observers.
    void assignSnapshots(std::vector<Snapshot> snapshots);
    // Steps of restoreSnapshot under the machine's lock; throws FileSystemError.
    void replaceMachineBundle(const std::filesystem::path& snapshot,
                              const std::filesystem::path& machine) const;

    // The automatic snapshot of `type`; `finish` gets whether one was taken.
    void takeAutoSnapshot(AutoSnapshotType type, const AutoSnapshots& settings,
                          std::function<void(bool taken)> finish);
    std::function<void(bool)> startFinish(Action first, Action second, Action startMachine);

    std::string name_;
    BrennixManager& configManager_;
    // The machine the store was made for.
    MachineTarget target_;
    StoreClock clock_;
    std::optional<std::filesystem::path> bundlesFolder_;
    std::optional<std::filesystem::path> snapshotDirectory_;
    bool placeholder_ = false;

    StoredList<Snapshot> stored_;
};

}  // namespace brennix
