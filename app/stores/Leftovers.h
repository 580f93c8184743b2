#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/RenameNote.h"

namespace brennix {

class BrennixManager;

// What start-up found of the work of operations that a crash or a kill cut short.
struct LeftoverSweep {
    // Paths relative to the bundles folder, in the order they were handled.
    std::vector<std::string> removed;
    // Sealed checkpoint layers made the active overlay of their disk again.
    std::vector<std::string> restored;
    // Checkpoint lists written for the active overlays that a machine's first checkpoint
    // creation, cut short before its list, left: "<list path> as \"<name>\"".
    std::vector<std::string> adopted;
    // Sealed checkpoint layers that no checkpoint names and whose backing chain does not show
    // them to be from a checkpoint creation cut short (a checkpoint list lost, say): left as
    // they are.
    std::vector<std::string> untoldLayers;
    // Set-aside folders of checkpoint restores and deletions cut short before their list was
    // written: what they held is back in place and the folder is gone.
    std::vector<std::string> undone;
    // Whole snapshot and template copies that their list did not record, recorded again:
    // "<path> as \"<name>\"".
    std::vector<std::string> recorded;
    // Snapshot and template copies that their list does not record and that are not whole:
    // kept and not recorded, "<path> (<why>)".
    std::vector<std::string> incompleteCopies;
    // Snapshot and template lists that exist but do not read: left as they are, and their
    // copies too.
    std::vector<std::string> unreadableLists;
    // Renames cut short, brought to one side: "finished|undid|dropped \"<from>\" to \"<to>\"".
    std::vector<std::string> renames;
    // The renames among them that were finished: the rest of the library follows them.
    std::vector<RenameNote> finishedRenames;
    // Allocated bytes of what was removed.
    std::uintmax_t freedBytes = 0;
    // What could not be removed or recorded, with the reason.
    std::vector<std::string> failures;

    bool empty() const {
        return removed.empty() && restored.empty() && adopted.empty() && untoldLayers.empty() &&
               undone.empty() && recorded.empty() && incompleteCopies.empty() &&
               unreadableLists.empty() && renames.empty() && failures.empty();
    }
};

// The application's own folders outside the bundles folder.
struct ApplicationFolders {
    std::filesystem::path data;    // $XDG_DATA_HOME/Brennix
    std::filesystem::path config;  // $XDG_CONFIG_HOME/Brennix
};

// Removes Brennix's own leftovers from the bundles folder and the application's folders, and
// nothing else: only entries named as Brennix names its temporaries are touched.
//  - First, a rename cut short (a ".rename-<UUID>.json" note in the bundles folder) is
//    finished when the bundle had moved and undone when it had not (see recoverRename).
//  - In the bundles folder, the templates folder and each machine's snapshot folder: hidden
//    bundles being built (".<name>.zelk.partial"), a restore's ".<name>.zelk.restore-tmp" and
//    a deletion's ".<name>.zelk.deleting" (with the machine's snapshot folder moved into it).
//  - Never a whole copy: in the templates folder and each machine's snapshot folder, a copy
//    "<UUID>.zelk" whose list does not record it (the list missing or emptied, or an
//    operation cut short between placing the copy and writing its record) is recorded again
//    with the record it carries (kCopyRecordFileName: its name, " (2)" … added when the list
//    has that name already, its date and the rest), else as "Recovered <date it was placed>",
//    the list written whole. One that is not whole (copyNotWholeReason) is kept as it is, not
//    recorded, and reported. A list that exists but does not read is left as it is and
//    reported.
//  - In the images folder: uploads (".upload-XXXXXX.part"), imports (".import-XXXXXX.part")
//    and downloads (".<file>.part-XXXXXX").
//  - The temporaries of files written whole (".<file>.XXXXXX", see atomicWriteTarget) of the
//    files Brennix writes in that folder: the bundles folder's networks.json, server.p12 and
//    custom_catalog.json, a bundle's own files (machines, templates and snapshots holding a
//    config.json), the checkpoint, snapshot and template lists, the data folder's
//    logs.ndjson, widgetVMData.json, search items and the log's "temp_logs.ndjson", the
//    configuration folder's settings.json, group.json and ssh_known_hosts.json, and in a
//    bundle holding a config.json the saved state of a suspend being written
//    ("vm-state.suspend.tmp"). Only those changed before this run began, however shortly:
//    a writer of this run may still be filling one. This run began when it took `runLock`,
//    the lock it holds before it writes anything (the single-instance lock); without one,
//    when the process started, less a margin.
//  - In each machine's "checkpoints" folder: a sealed layer "<CHECKPOINT>-<DISK>.asif" that
//    no checkpoint names may be the disk's active overlay from before a checkpoint creation
//    that did not finish. When the layers show it (the list holds a checkpoint, the layer rests
//    on the newest layer the list names for the disk, and the active overlay is missing or
//    rests on it and holds nothing of its own), the overlay made on top of it goes and the
//    layer takes its place again; otherwise (a list lost, an overlay the guest wrote into)
//    the layers are left as they are and reported.
//    Active overlays with no checkpoint list at all and no sealed layer, each a qcow2 image
//    resting on its disk's base, are what a machine's first checkpoint creation cut short
//    before its list leaves: the list is written with that checkpoint ("Recovered <date>"),
//    so that the overlays, and what the guest wrote into them, are the machine's current
//    state again and every checkpoint step works on them. Overlays that tell otherwise are left
//    as they are and reported.
//    A ".discard-<random>" folder of a restore or deletion whose list was written is removed;
//    one whose list was not written holds files the list still needs: they are put back where
//    they were (a layer that had become the active overlay first takes its name again) and
//    the folder goes.
//  - A parent's linked-clones.json is never changed: a clone that is not there now (its disk
//    not mounted yet) may come back, and its record is what keeps its parent.
// A checkpoint list or a ledger that cannot be read leaves its folder or file untouched. Runs
// before any machine starts.
LeftoverSweep sweepLeftovers(const std::filesystem::path& bundlesFolder,
                             const std::optional<ApplicationFolders>& application = std::nullopt,
                             const std::optional<std::filesystem::path>& runLock = std::nullopt);

// The one log line about a sweep: what was removed and how much space that freed; none when
// there was nothing.
std::optional<std::string> leftoverSweepLine(const LeftoverSweep& sweep);

// Sweeps the library's bundles folder, has the library follow the renames it finished (as a
// rename does: linked-clone records, logs, recent machines, token scopes), and logs the line
// under "Brennix" (as an error when something could not be removed or a list does not read).
void removeLeftoversAtStartUp(BrennixManager& library,
                              const std::optional<std::filesystem::path>& runLock = std::nullopt);

}  // namespace brennix
