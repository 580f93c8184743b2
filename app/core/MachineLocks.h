#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"

namespace brennix {

class MachineLease;

// The process-wide per-machine locks, two kinds, both keyed by the machine's name (compared
// exactly):
//
// - The busy mark. An operation that reads or changes a machine's bundle (creation, start, snapshot
//   take, restore, deletion and record edits, checkpoints, linked clones, clone, rename, delete,
//   configuration save, disk resize and import, icon, export, template) marks the machine busy with the name of what it does for all of
//   its work, background part included, through a MachineLease. Nobody waits for a mark: a second
//   operation on a busy machine is refused at once with busyMessage. The mark lasts while any
//   copy of its lease lives, so the background part of an operation keeps a copy until it
//   ends, and background work that goes on under the lease on another thread enters it there
//   with a Scope.
// - The file mutex (lockFor): one recursive mutex per name, held during file steps, never
//   while waiting for the main thread. A name's mutex lives while someone holds it (a
//   MachineLockGuard or a PairGuard); the names of machines that come and go leave nothing.
//
// A template has the same busy mark, keyed by its identifier rather than its name, so that a
// template renamed meanwhile stays busy and one made again under the same name is another. Its
// refusal names it as the request did: "Template '<name>' is busy: <operation>".
class MachineLocks {
public:
    // What holds a machine busy, as the refusal names it.
    static constexpr std::string_view kCreating = "creating";
    static constexpr std::string_view kStarting = "starting";
    static constexpr std::string_view kTakingSnapshot = "taking snapshot";
    static constexpr std::string_view kRestoringSnapshot = "restoring snapshot";
    static constexpr std::string_view kCreatingCheckpoint = "creating checkpoint";
    static constexpr std::string_view kRestoringCheckpoint = "restoring checkpoint";
    static constexpr std::string_view kDeletingCheckpoint = "deleting checkpoint";
    static constexpr std::string_view kCreatingLinkedClone = "creating linked clone";
    static constexpr std::string_view kCloning = "cloning";
    static constexpr std::string_view kCreatingFromSnapshot = "creating machine from snapshot";
    static constexpr std::string_view kRenaming = "renaming";
    static constexpr std::string_view kDeleting = "deleting";
    static constexpr std::string_view kSavingConfiguration = "saving configuration";
    static constexpr std::string_view kResizingDisk = "resizing disk";
    static constexpr std::string_view kExporting = "exporting";
    static constexpr std::string_view kMakingTemplate = "making template";
    static constexpr std::string_view kImportingDisk = "importing disk";
    static constexpr std::string_view kDeletingSnapshot = "deleting snapshot";
    static constexpr std::string_view kUpdatingSnapshot = "updating snapshot";
    static constexpr std::string_view kUpdatingCheckpoint = "updating checkpoint";
    static constexpr std::string_view kChangingIcon = "changing icon";
    static constexpr std::string_view kRemovingDisk = "removing disk";
    static constexpr std::string_view kSavingScreenshot = "saving screenshot";
    static constexpr std::string_view kMakingPreview = "making snapshot preview";
    static constexpr std::string_view kSavingStatistics = "saving statistics";
    // What holds a template busy besides the machine's words above (cloning, renaming,
    // deleting, saving configuration).
    static constexpr std::string_view kCreatingMachine = "creating machine";
    static constexpr std::string_view kUpdatingTemplate = "updating template";

    // Marks every named machine busy with `operation`, all or none. A machine already marked
    // refuses, unless the calling thread works under that mark (within a Scope of its lease):
    // a nested step of one operation shares the mark and keeps the first operation's name.
    // A refused lease holds nothing and carries busyMessage of the first busy machine.
    static MachineLease acquire(std::string_view name, std::string_view operation);
    static MachineLease acquire(std::initializer_list<std::string_view> names,
                                std::string_view operation);
    // The same for a list made at run time.
    static MachineLease acquireAll(const std::vector<std::string>& names,
                                   std::string_view operation);
    // The operation that holds the machine busy, or none.
    static std::optional<std::string> busyOperation(std::string_view name);
    // "VM '<name>' is busy: <operation>".
    static std::string busyMessage(std::string_view name, std::string_view operation);

    // The same mark on the template `id`, which the refusal calls `name`.
    static MachineLease acquireTemplate(const common::UUID& id, std::string_view name,
                                        std::string_view operation);
    static std::optional<std::string> templateBusyOperation(const common::UUID& id);
    // "Template '<name>' is busy: <operation>".
    static std::string templateBusyMessage(std::string_view name, std::string_view operation);
    // The same mark on a template name that a new template is being made under, held from the
    // check that no template bears it until the new one is listed: a second template made
    // under the name meanwhile is refused at once. Template names are told apart exactly.
    static MachineLease acquireTemplateName(std::string_view name, std::string_view operation);
    // "Template name '<name>' is busy: <operation>".
    static std::string templateNameBusyMessage(std::string_view name, std::string_view operation);

    // The calling thread works under the lease for the scope: its own acquisitions of the
    // lease's machines share the lease. Made and destroyed on one thread.
    class Scope {
    public:
        explicit Scope(const MachineLease& lease);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::size_t count_ = 0;
    };

    // The file mutex of the name, the same one for every caller while any of them holds it.
    static std::shared_ptr<std::recursive_mutex> lockFor(std::string_view machineName);
    // How many names have a file mutex now.
    static std::size_t fileLockCount();

    // Holds the locks of two names at once, without deadlock whatever the order of the names;
    // the same name twice is locked once (recursively). Make it before holding either lock:
    // a thread that already holds one cannot give it up while it waits for the other.
    class PairGuard {
    public:
        PairGuard(std::string_view first, std::string_view second);
        PairGuard(const PairGuard&) = delete;
        PairGuard& operator=(const PairGuard&) = delete;

    private:
        std::shared_ptr<std::recursive_mutex> firstMutex_;
        std::shared_ptr<std::recursive_mutex> secondMutex_;
        std::unique_lock<std::recursive_mutex> first_;
        std::unique_lock<std::recursive_mutex> second_;
    };

    struct Mark;

private:
    static MachineLease acquireViews(const std::string_view* names, std::size_t count,
                                     std::string_view operation);
    // Marks every key busy, all or none; `refusal` words the refusal of the key at its index.
    static MachineLease acquireKeys(
        const std::string_view* keys, std::size_t count, std::string_view operation,
        const std::function<std::string(std::size_t, std::string_view)>& refusal);
};

// The busy marks of one operation (see MachineLocks). Copies share the marks; the last copy
// to go clears them. Any thread may hold and drop a copy.
class MachineLease {
public:
    MachineLease() = default;

    bool held() const { return !marks_.empty(); }
    explicit operator bool() const { return held(); }
    // busyMessage of the machine that refused the acquisition; empty for a held lease.
    const std::string& refusal() const { return refusal_; }

private:
    friend class MachineLocks;
    friend class MachineLocks::Scope;
    std::vector<std::shared_ptr<MachineLocks::Mark>> marks_;
    std::string refusal_;
};

// Acquires a lease and works under it on this thread for its scope: the synchronous form of
// an operation. lease() is the copy its background part carries.
class MachineOperation {
public:
    MachineOperation(std::string_view name, std::string_view operation);
    MachineOperation(std::initializer_list<std::string_view> names, std::string_view operation);
    // Works under a lease acquired elsewhere (see MachineLocks::acquireAll), when it is held.
    explicit MachineOperation(MachineLease lease);
    MachineOperation(const MachineOperation&) = delete;
    MachineOperation& operator=(const MachineOperation&) = delete;

    explicit operator bool() const { return lease_.held(); }
    const std::string& refusal() const { return lease_.refusal(); }
    const MachineLease& lease() const { return lease_; }

private:
    MachineLease lease_;
    std::optional<MachineLocks::Scope> scope_;
};

// Holds one machine's file lock for its scope.
class MachineLockGuard {
public:
    explicit MachineLockGuard(std::shared_ptr<std::recursive_mutex> mutex)
        : mutex_(std::move(mutex)), guard_(*mutex_) {}
    MachineLockGuard(const MachineLockGuard&) = delete;
    MachineLockGuard& operator=(const MachineLockGuard&) = delete;

private:
    std::shared_ptr<std::recursive_mutex> mutex_;
    std::lock_guard<std::recursive_mutex> guard_;
};

}  // namespace brennix
