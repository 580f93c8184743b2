/*
 * Compares what is stored under a bundles folder with itself and with a caller's list of machines,
 * and reads /proc for processes and their use of memory and descriptors. For the library, one pass
 * reads the bundles and collects machine names and parsed configurations; the checkpoint,
 * linked-clone and snapshot checks then work from those collections and append to one shared list
 * of findings. The linked-clone check needs the complete collection, because it looks up parents
 * and clones by id. Records that throw while being parsed become findings, so one broken file does
 * not end the run. The /proc functions keep no state and allow for processes that end while they
 * are being read.
 */
#include "SoakChecks.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BundleLayout.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "model/Snapshot.h"
#include "model/VirtualMachineConfig.h"
#include "stores/CheckpointLayers.h"

namespace brennix::bench {

namespace {

namespace fs = std::filesystem;

// A folder that cannot be opened gives an empty list, the same as an empty folder, so callers need
// no existence check first. Directory iteration has no defined order; sorting keeps the findings
// in the same order from run to run.
std::vector<std::string> entryNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A machine bundle that reads, as far as the checks need it.
struct ReadBundle {
    fs::path path;
    VirtualMachineConfig config;
};

// The snapshot store of one machine name: records with bundles, bundles with records.
void checkSnapshotStore(const fs::path& store, const std::set<std::string>& machines,
                        std::vector<std::string>& findings) {
    const std::string machine = store.filename().string();
    const auto names = entryNames(store);
    // An empty store folder without a machine is tolerated; it becomes a finding only once it
    // holds entries.
    if (!machines.contains(machine) && !names.empty()) {
        findings.push_back(store.string() + ": snapshot store of no machine (" +
                           std::to_string(names.size()) + " entries)");
    }
    std::set<std::string> recorded;
    const auto list = snapshotListPath(store);
    if (fs::exists(list)) {
        try {
            // value() throws when the read gave no text, so a list that exists but cannot be read
            // ends in the same catch as one that does not parse.
            for (const auto& record : snapshotsFromJSONText(
                     common::readStoredFile(list, common::kRecordFileReadLimit).value())) {
                const auto bundle = snapshotBundlePath(store, record.id);
                // Recorded before the configuration is looked for, so a bundle folder that lacks
                // its configuration gives one finding here and is not reported again below as an
                // entry without a record.
                recorded.insert(bundle.filename().string());
                if (!fs::exists(configFilePath(bundle))) {
                    findings.push_back(list.string() + ": snapshot '" + record.name +
                                       "' has no bundle with a configuration (" +
                                       bundle.filename().string() + ")");
                }
            }
        } catch (const std::exception& error) {
            findings.push_back(list.string() + ": does not read: " + error.what());
            // With the list only partly read, `recorded` is incomplete, and the loop below would
            // report sound bundles as having no record.
            return;
        }
    }
    // When there is no list file, `recorded` is empty and every entry of the store is reported.
    for (const auto& name : names) {
        if (name == kSnapshotListFileName || recorded.contains(name)) continue;
        findings.push_back((store / name).string() + ": no record in " +
                           std::string(kSnapshotListFileName));
    }
}

// The checkpoint store of one bundle: every recorded layer exists, every file is accounted for,
// and every disk kept in the bundle has its image or, for a disk read through a parent, its
// active overlay.
void checkCheckpointStore(const ReadBundle& bundle, std::vector<std::string>& findings) {
    const auto folder = checkpointsFolder(bundle.path);
    // Names that may occur in the folder, not names that must: an entry in this set excuses a
    // file, while the separate existence tests report what is absent.
    std::set<std::string> expected{std::string(kCheckpointListFileName)};
    for (const auto& disk : bundle.config.disks) {
        // A disk with a path of its own is not kept in the bundle, so neither an image nor an
        // overlay is looked for here.
        if (disk.path) continue;
        expected.insert(activeOverlayFileName(disk.id));
        if (!fs::exists(diskImagePath(bundle.path, disk.id)) &&
            !fs::exists(activeOverlayPath(bundle.path, disk.id))) {
            findings.push_back(bundle.path.string() + ": disk '" + disk.name.str() +
                               "' has neither its image nor an active overlay");
        }
    }
    try {
        for (const auto& checkpoint : readCheckpointList(bundle.path)) {
            for (const auto& layer : checkpoint.layers) {
                expected.insert(layer.overlayFilename);
                if (!fs::exists(layerPath(folder, layer))) {
                    findings.push_back(checkpointListPath(bundle.path).string() + ": checkpoint '" +
                                       checkpoint.name + "' lacks its layer " +
                                       layer.overlayFilename);
                }
            }
        }
    } catch (const std::exception& error) {
        findings.push_back(checkpointListPath(bundle.path).string() +
                           ": does not read: " + error.what());
        // Layers not yet read are missing from `expected`, so going on would report their files as
        // unrecorded.
        return;
    }
    for (const auto& name : entryNames(folder)) {
        if (!expected.contains(name)) {
            findings.push_back((folder / name).string() + ": no checkpoint record names it");
        }
    }
}

// Linked clones: each origin's parent exists and lists the clone; each ledger's clone exists.
void checkLinkedClones(const std::vector<ReadBundle>& bundles, std::vector<std::string>& findings) {
    std::map<std::string, const ReadBundle*> byId;
    // The map points into `bundles`, so the vector must not change while the map is in use. Should
    // two bundles carry the same id, the later one replaces the earlier.
    for (const auto& bundle : bundles) byId[bundle.config.general.id.toString()] = &bundle;
    const auto ledgerOf = [](const ReadBundle& bundle) -> std::optional<LinkedCloneLedger> {
        const auto text =
            common::readStoredFile(linkedClonesPath(bundle.path), common::kRecordFileReadLimit);
        // No ledger text means no ledger, which is normal for a machine without clones. An
        // exception from parsing passes through to the try block around the caller.
        if (!text) return std::nullopt;
        return LinkedCloneLedger::fromJSONText(*text);
    };
    for (const auto& bundle : bundles) {
        try {
            if (const auto text =
                    common::readStoredFile(originPath(bundle.path), common::kRecordFileReadLimit)) {
                const auto origin = LinkedCloneOrigin::fromJSONText(*text);
                const auto parent = byId.find(origin.parentId.toString());
                if (parent == byId.end()) {
                    findings.push_back(originPath(bundle.path).string() + ": parent " +
                                       origin.parentName + " is gone");
                } else {
                    const auto ledger = ledgerOf(*parent->second);
                    // A parent without a ledger counts as not listing the clone, just like a
                    // ledger that lacks its id.
                    const bool listed =
                        ledger && std::any_of(ledger->clones.begin(), ledger->clones.end(),
                                              [&](const LinkedCloneRecord& record) {
                                                  return record.id == bundle.config.general.id;
                                              });
                    if (!listed) {
                        findings.push_back(bundle.path.string() + ": its parent " +
                                           parent->second->path.filename().string() +
                                           " does not list it as a linked clone");
                    }
                }
            }
            // Done for every bundle, whether or not it has an origin, since a clone can itself be
            // the parent of further clones.
            if (const auto ledger = ledgerOf(bundle)) {
                for (const auto& record : ledger->clones) {
                    // "Gone" is judged against the bundles whose configuration could be parsed, as
                    // only those have a known id.
                    if (!byId.contains(record.id.toString())) {
                        findings.push_back(linkedClonesPath(bundle.path).string() +
                                           ": lists the clone " + record.name + ", which is gone");
                    }
                }
            }
        } catch (const std::exception& error) {
            findings.push_back(bundle.path.string() +
                               ": linked-clone files do not read: " + error.what());
        }
    }
}

}  // namespace

std::vector<std::string> libraryFindings(const fs::path& bundles,
                                         const std::vector<std::string>& listedMachines) {
    std::vector<std::string> findings;
    std::vector<ReadBundle> read;
    std::set<std::string> machines;
    for (const auto& name : entryNames(bundles)) {
        if (name.starts_with(".")) {
            findings.push_back((bundles / name).string() + ": hidden leftover");
            continue;
        }
        const auto machine = machineNameOfBundleEntry(name);
        if (!machine) continue;
        // Taken from the entry name before the configuration is read, so a bundle with a broken
        // configuration still counts as present: it is not also reported as listed without a
        // bundle, nor its snapshot store as belonging to no machine.
        machines.insert(*machine);
        const auto path = bundles / name;
        const auto text =
            common::readStoredFile(configFilePath(path), common::kRecordFileReadLimit);
        if (!text) {
            findings.push_back(path.string() + ": no readable config.json");
            continue;
        }
        try {
            ReadBundle bundle{path, VirtualMachineConfig::fromJSONText(*text)};
            if (bundle.config.general.name.str() != *machine) {
                findings.push_back(configFilePath(path).string() + ": names \"" +
                                   bundle.config.general.name.str() + "\", not its bundle");
            }
            // A bundle whose configuration names another machine is still kept, so its checkpoints
            // and clone links are checked too.
            read.push_back(std::move(bundle));
        } catch (const std::exception& error) {
            findings.push_back(configFilePath(path).string() + ": does not read: " + error.what());
        }
    }
    // As a set, a name listed twice gives at most one finding. The two loops below then compare
    // the sets in both directions.
    const std::set<std::string> listed(listedMachines.begin(), listedMachines.end());
    for (const auto& machine : machines) {
        if (!listed.contains(machine))
            findings.push_back(machine + ": a bundle that is not listed");
    }
    for (const auto& machine : listed) {
        if (!machines.contains(machine)) findings.push_back(machine + ": listed without a bundle");
    }
    for (const auto& bundle : read) checkCheckpointStore(bundle, findings);
    // Runs after the whole folder has been read; with a partial `read`, parents and clones still
    // to come would be reported as gone.
    checkLinkedClones(read, findings);
    const auto stores = bundles / kSnapshotsFolderName;
    for (const auto& name : entryNames(stores)) {
        if (name.starts_with(".")) {
            findings.push_back((stores / name).string() + ": hidden leftover");
        } else {
            checkSnapshotStore(stores / name, machines, findings);
        }
    }
    return findings;
}

std::vector<std::string> emulatorsUnder(const fs::path& bundles) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const auto commandLine =
            common::readStoredFile(process.path() / "cmdline", common::kSystemFileReadLimit);
        // Entries of /proc that are not processes, and processes that have just ended, give no
        // command line and are skipped.
        if (!commandLine || commandLine->find("qemu") == std::string::npos) continue;
        // The trailing slash keeps a sibling folder whose name merely begins the same way from
        // matching.
        const auto at = commandLine->find(bundles.string() + "/");
        if (at == std::string::npos) continue;
        // Searching from `at` guarantees that `end` is not before it, so the unsigned difference
        // below cannot wrap. With `at` 40, `end` 60 and an extension of 4 characters, 24
        // characters are taken, which cuts the path just after the extension; without an extension
        // the rest of the command line is kept.
        const auto end = commandLine->find(std::string(kBundleExtension), at);
        found.push_back(process.path().filename().string() + ": " +
                        commandLine->substr(at, end == std::string::npos
                                                    ? std::string::npos
                                                    : end - at + kBundleExtension.size()));
    }
    return found;
}

std::optional<ProcessUse> processUse(pid_t pid) {
    const fs::path process = "/proc/" + std::to_string(pid);
    std::ifstream status(process / "status");
    if (!status) return std::nullopt;
    ProcessUse use;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // 6 is the length of "VmRSS:". Extraction skips the blanks and stops before the unit,
            // so "VmRSS:   5120 kB" gives 5120. If the line is absent, the field stays 0.
            std::istringstream(line.substr(6)) >> use.residentKiB;
        } else if (line.starts_with("RssAnon:")) {
            std::istringstream(line.substr(8)) >> use.anonymousKiB;
        }
    }
    std::error_code error;
    // The error-code forms are used because the process may end during the loop: a failed step
    // then ends the count instead of throwing, and what was counted so far is returned.
    for (auto entry = fs::directory_iterator(process / "fd", error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        ++use.descriptors;
    }
    return use;
}

std::vector<std::string> descriptorKinds(pid_t pid) {
    std::map<std::string, std::size_t> kinds;
    std::error_code error;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (auto entry = fs::directory_iterator(folder, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::error_code gone;
        const std::string target = fs::read_symlink(entry->path(), gone).string();
        // The descriptor was closed between listing the folder and reading its link, so it is left
        // out.
        if (gone) continue;
        // "socket:[123]" and "pipe:[456]" by kind, "anon_inode:[eventfd]" whole, files by folder.
        const auto bracket = target.find(":[");
        // Tested first because these names contain ":[" as well: the cut below would shorten
        // "anon_inode:[eventfd]" to "anon_inode" and merge all such kinds into one.
        if (target.starts_with("anon_inode:")) {
            ++kinds[target];
        } else {
            ++kinds[bracket != std::string::npos ? target.substr(0, bracket)
                                                 : fs::path(target).parent_path().string()];
        }
    }
    // The count comes first in the pair so that it decides the order; sorting through reverse
    // iterators puts the largest first. Equal counts fall back to the kind, also descending: 4
    // "/tmp", 4 "pipe" and 9 "socket" come out as socket, pipe, /tmp.
    std::vector<std::pair<std::size_t, std::string>> sorted;
    for (const auto& [kind, count] : kinds) sorted.emplace_back(count, kind);
    std::sort(sorted.rbegin(), sorted.rend());
    std::vector<std::string> lines;
    for (const auto& [count, kind] : sorted) lines.push_back(std::to_string(count) + " " + kind);
    return lines;
}

}  // namespace brennix::bench
