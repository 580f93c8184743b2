#pragma once

#include <boost/signals2/signal.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "library/MachineTarget.h"
#include "model/LinkedCloneRecord.h"
#include "stores/CommandResult.h"
#include "stores/OwnerLifetime.h"

namespace brennix {

class BrennixManager;

// The clones of `records` by their machine names now (the recorded name for a clone the library
// no longer finds), joined with ", ", for the messages that refuse to change their parent.
std::string linkedCloneNames(const std::vector<LinkedCloneRecord>& records,
                             BrennixManager& configManager);

// The linked clones of one parent machine: its ledger "linked-clones.json", and the creation of
// new clones, machines whose disks are qcow2 overlays on the parent's layers at a fork
// checkpoint (each clone's "origin.json" names the parent and the checkpoint).
//
// Threads: createLinkedClone runs on the caller's worker thread; it marks the parent and the
// clone's name busy (MachineLocks), refusing at once when either is, and holds their locks
// throughout, the fork-point checkpoint included; it never waits for the main thread. `clones` is assigned on the main thread,
// where `changed` fires.
class LinkedCloneManager {
public:
    // Reads the parent's ledger (none yet when it is missing, or why it does not read). The store
    // acts on the machine that bears the name now: a clone is refused, under the parent's lease,
    // once another machine bears it (BrennixManager::targetRefusal).
    // `target` is the machine the clones are made of: the sheet's or request's.
    LinkedCloneManager(MachineTarget target, BrennixManager& configManager);
    LinkedCloneManager(const LinkedCloneManager&) = delete;
    LinkedCloneManager& operator=(const LinkedCloneManager&) = delete;

    const std::string& vmName() const { return vmName_; }
    // The parent's ledger as last read or written by this store, oldest first, or why it did
    // not read.
    common::StoredRead<std::vector<LinkedCloneRecord>> clones() const;
    boost::signals2::signal<void()> changed;

    // Makes the machine `cloneName` a linked clone of this store's machine, forked at the
    // checkpoint `forkCheckpointId`, or at a new checkpoint "Fork point for <name>" when none
    // is given; new MAC addresses for every adapter when asked. Nothing of the disks' data is
    // copied. A layer of the parent the clone would rest on that is not whole refuses
    // (CheckpointManager::layerNotWhole, the fork-point checkpoint's creation included).
    // Answers "Linked clone '<name>' created successfully!", or a refusal (nothing
    // written), or "Linked clone creation failed: " + description, after which neither the
    // clone's bundle nor a ledger change is left (a fork-point checkpoint stays).
    CommandResult createLinkedClone(const std::string& cloneName, bool generateMacAddresses,
                                    const std::optional<common::UUID>& forkCheckpointId);

private:
    void publish(std::vector<LinkedCloneRecord> records);

    std::string vmName_;
    BrennixManager& configManager_;
    MachineTarget target_;

    mutable std::mutex mutex_;
    common::StoredRead<std::vector<LinkedCloneRecord>> clones_;
    // Last, so that it ends first: work posted for the store runs only while it exists.
    OwnerLifetime lifetime_;
};

}  // namespace brennix
