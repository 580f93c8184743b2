/*
 * Works out which linked clones rest on a machine's disks and what that rules out. A clone's
 * bundle names its parent in an origin record, and the parent's bundle lists its clones in a
 * ledger; guardedLinkedCloneRecords joins both with the backing files that disk images name. A
 * source that does not read generally becomes an error, not an empty answer, because an overlooked
 * clone could lose its data. The fork positions and the disk removal check build on that result.
 * Parents are looked up by identifier, so renamed machines are still found.
 */
#include <algorithm>
#include <exception>
#include <map>

#include "common/StoredRead.h"
#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "core/LogManager.h"
#include "library/BundleFiles.h"
#include "library/ImageOnLayer.h"
#include "model/LinkedCloneLedger.h"

namespace brennix {

namespace {

// The highest position in `list` of a record's fork checkpoint; none when some record's fork
// checkpoint is not in the list (or there are no records).
std::optional<int> highestForkPosition(const std::vector<LinkedCloneRecord>& records,
                                       const std::vector<Checkpoint>& list) {
    // Records that fork at positions 1 and 3 of the list give 3.
    std::optional<int> highest;
    for (const LinkedCloneRecord& record : records) {
        const auto fork = std::find_if(list.begin(), list.end(), [&](const Checkpoint& checkpoint) {
            return checkpoint.id == record.forkCheckpointId;
        });
        // One fork that cannot be placed makes the whole answer unknown, since it might be the
        // highest. latestForkCheckpointIndex then falls back to the newest position.
        if (fork == list.end()) return std::nullopt;
        highest = std::max(highest.value_or(0), static_cast<int>(fork - list.begin()));
    }
    return highest;
}

// The disks of a configuration whose images lie in its bundle.
std::vector<common::UUID> bundleDiskIds(const VirtualMachineConfig& config) {
    std::vector<common::UUID> ids;
    for (const Disk& disk : config.disks) {
        if (!disk.isExternal()) ids.push_back(disk.id);
    }
    return ids;
}

// Adds `found` to `records` unless a record of the same clone is there already (the same
// identifier, or the same name: one bundle name is one clone); that one then also names the
// disks `found` stands on.
void addStandingClone(std::vector<LinkedCloneRecord>& records, LinkedCloneRecord found) {
    // A default identifier stands for one that is not known, as when the clone's configuration did
    // not read. Two such records must not match through it, so the name alone decides for them.
    const auto same = std::find_if(records.begin(), records.end(), [&](const auto& record) {
        return (record.id != common::UUID() && record.id == found.id) ||
               record.name == found.name;
    });
    if (same == records.end()) {
        records.push_back(std::move(found));
        return;
    }
    // The record already there keeps its identifier, fork checkpoint and date; only disks are
    // merged in, so {A} and {A, B} give {A, B}. The source added first therefore decides those
    // fields: the ledger, then the origins, then the backing files.
    for (const common::UUID& disk : found.diskIds) {
        if (std::find(same->diskIds.begin(), same->diskIds.end(), disk) == same->diskIds.end()) {
            same->diskIds.push_back(disk);
        }
    }
}

// The newest checkpoint's position, 0 for an empty list.
int newestPosition(const std::vector<Checkpoint>& list) {
    // The size becomes an int before 1 is taken off, because an unsigned 0 would wrap to a huge
    // number. Three checkpoints give 2, and an empty list gives -1, raised to 0.
    return std::max(static_cast<int>(list.size()) - 1, 0);
}

// What the records of the bundle that holds an image that does not read say of it, for the
// machine whose configuration is `parent`: a bundle that is no linked clone of it and holds
// none of its disks keeps only images that rest on its own files or on another machine's.
enum class UntoldImage {
    restsElsewhere,
    noBundle,          // the image lies in no bundle
    parentUnread,      // the machine's own configuration does not read
    originUnread,      // the holding bundle's linked-clone record does not read
    configUnread,      // the holding bundle's configuration does not read
    cloneOfParent,     // the holding bundle is a linked clone of the machine
    holdsParentDisks,  // the holding bundle lists disks of the machine (a copy of it)
};

// The bundle under `folder` that holds `path`: the nearest folder on its way named like a
// bundle ("<name>.zelk"); none for a file outside every bundle.
std::optional<std::filesystem::path> holdingBundle(const std::filesystem::path& folder,
                                                   const std::filesystem::path& path) {
    std::optional<std::filesystem::path> holder;
    std::filesystem::path walked = folder;
    // Compares path text alone and resolves no symbolic links. The image's file name is left off,
    // so an image lying directly in the folder gives ".".
    const std::filesystem::path relative = path.parent_path().lexically_relative(folder);
    for (const auto& part : relative) {
        if (part == ".." || part == ".") return std::nullopt;
        walked /= part;
        // Later matches overwrite earlier ones, so of two nested bundles the inner one, nearest to
        // the image, is returned.
        if (part.string().ends_with(kBundleExtension)) holder = walked;
    }
    return holder;
}

// Looks for proof that an unreadable image has nothing to do with the machine. Only restsElsewhere
// lets the caller pass the image over; each of the other answers leads to a refusal, including
// those for records that do not read.
UntoldImage untoldImage(const std::filesystem::path& folder, const ImageOnLayer& image,
                        const std::string& name,
                        const common::StoredRead<VirtualMachineConfig>& parent) {
    const auto holder = holdingBundle(folder, image.path);
    if (!holder) return UntoldImage::noBundle;
    if (!parent) return UntoldImage::parentUnread;
    const auto origin = BrennixManager::bundleLinkedCloneOrigin(*holder);
    if (!origin) return UntoldImage::originUnread;
    // A linked clone's images rest on its parent's, and a clone of a clone names the clone.
    if (origin->has_value()) {
        // Either the identifier or the name is enough. A wide match errs towards a refusal, which
        // can be resolved, while a missed clone could not be.
        const LinkedCloneOrigin& record = **origin;
        return record.parentId == parent->general.id || record.parentName == name
                   ? UntoldImage::cloneOfParent
                   : UntoldImage::restsElsewhere;
    }
    const auto config = BrennixManager::readBundleConfig(*holder);
    if (!config) return UntoldImage::configUnread;
    const auto parentDisks = bundleDiskIds(*parent);
    // One shared identifier is enough, because a copied disk may still rest on a layer of the
    // machine it was copied from.
    for (const common::UUID& disk : bundleDiskIds(*config)) {
        if (std::find(parentDisks.begin(), parentDisks.end(), disk) != parentDisks.end()) {
            return UntoldImage::holdsParentDisks;
        }
    }
    return UntoldImage::restsElsewhere;
}

// The refusal for an image the holding bundle's records do not clear: the file, its owner, why
// it cannot be told and what to do.
std::string untoldImageRefusal(const std::filesystem::path& folder, const ImageOnLayer& image,
                               UntoldImage untold) {
    // Needs an image that lies in a bundle and has a failure text, as both are dereferenced. The
    // caller deals with noBundle and restsElsewhere before it gets here, so the default case below
    // is not reached from there.
    const std::filesystem::path holder = *holdingBundle(folder, image.path);
    // Only a bundle directly in the folder is called by its machine name; a nested one is shown by
    // its path.
    const auto machine = holder.parent_path() == folder
                             ? machineNameOfBundleEntry(holder.filename().string())
                             : std::nullopt;
    const std::string owner = machine ? "'" + *machine + "'" : "\"" + holder.string() + "\"";
    std::string why;
    switch (untold) {
        case UntoldImage::parentUnread:
            why = "the configuration of this machine does not read";
            break;
        case UntoldImage::originUnread:
            why = "the linked-clone record \"" + originPath(holder).string() + "\" does not read";
            break;
        case UntoldImage::configUnread:
            why = "the configuration of " + owner + " does not read";
            break;
        case UntoldImage::cloneOfParent:
            why = owner + " is a linked clone of it";
            break;
        case UntoldImage::holdsParentDisks:
            why = owner + " holds copies of its disks";
            break;
        default:
            break;
    }
    return "the image \"" + image.path.string() + "\" of " + owner + " does not read (" +
           *image.failure + ") and " + why +
           ", so it cannot be told whether that image rests on its disks. Repair or remove that "
           "file of " +
           owner + ", then try again.";
}

}  // namespace

namespace {

// The failure of a read of a machine whose bundle is not known.
common::ReadFailure noBundle(const std::string& name) {
    return common::ReadFailure{name, common::ReadFailureReason::missing,
                               BrennixManager::noBundlesFolderMessage()};
}

}  // namespace

common::StoredRead<std::optional<LinkedCloneOrigin>> BrennixManager::linkedCloneOrigin(
    const std::string& name) const {
    const auto bundle = bundleURL(name);
    // An unknown bundle is a failure and not an empty origin, which would claim that the machine
    // is no linked clone.
    if (!bundle) return noBundle(name);
    return bundleLinkedCloneOrigin(*bundle);
}

common::StoredRead<std::optional<LinkedCloneOrigin>> BrennixManager::bundleLinkedCloneOrigin(
    const std::filesystem::path& bundle) {
    // The result has three forms: a failure when the record exists but does not read, an empty
    // value when there is no record, which marks an ordinary machine, and otherwise the origin.
    return common::readStoredFile(originPath(bundle), common::kRecordFileReadLimit,
                                  common::LinkHandling::refuse)
        .decoded([](const std::string& text) {
            return std::optional<LinkedCloneOrigin>(LinkedCloneOrigin::fromJSONText(text));
        })
        .missingAs(std::nullopt);
}

common::StoredRead<std::vector<LinkedCloneRecord>> BrennixManager::linkedCloneRecords(
    const std::string& name) const {
    const auto bundle = bundleURL(name);
    if (!bundle) return noBundle(name);
    // Tells only what the ledger says, and a missing ledger is an empty list. Code about to change
    // or remove disks needs guardedLinkedCloneRecords, which also looks at the clones themselves.
    return common::readStoredFile(linkedClonesPath(*bundle), common::kRecordFileReadLimit,
                                  common::LinkHandling::refuse)
        .decoded(
            [](const std::string& text) { return LinkedCloneLedger::fromJSONText(text).clones; })
        .missingAs({});
}

// Gathers the clones from the ledger, the origin records and the backing files, in that order.
// Once error is set the records may be incomplete, so callers have to test it before they use
// them.
LinkedCloneLedgerRead BrennixManager::guardedLinkedCloneRecords(const std::string& name) {
    LinkedCloneLedgerRead read;
    const auto bundle = bundleURL(name);
    if (!bundle) {
        read.error = "its bundle cannot be found, so its linked clones cannot be told.";
        return read;
    }
    const std::filesystem::path ledger = linkedClonesPath(*bundle);
    const bool hasLedger = itemExists(ledger);
    if (hasLedger) {
        const common::FileRead file = common::readRegularFile(ledger, common::kRecordFileReadLimit,
                                                              common::LinkHandling::refuse);
        std::string why = file.failure;
        if (file.content) {
            try {
                read.records = LinkedCloneLedger::fromJSONText(*file.content).clones;
            } catch (const std::exception& error) {
                why = error.what();
            }
        }
        // Text that was read but does not parse leaves content set and the reason in why, so both
        // have to be tested.
        if (!file.content || !why.empty()) {
            read.error = "its linked-clone list \"" + ledger.string() + "\" does not read (" + why +
                         "), so the clones that rest on its disks cannot be told.";
            return read;
        }
    }

    // The ledger is one record of who stands here; the clones' own records and the images whose
    // backing files name this machine's are the others, and any of them is enough.
    const auto recorded = read.records.size();
    if (auto error = addClonesByOrigin(name, read.records)) {
        read.error = (hasLedger ? "" : "its linked-clone list is missing and ") + *error;
        return read;
    }
    // addStandingClone only appends new records, so the two counts mark where each one came from.
    // With two clones in the ledger, one more found by origin and another by backing file,
    // recorded is 2 and byOrigin is 3, and only the record at index 2 is added to the ledger.
    const auto byOrigin = read.records.size();
    if (auto error = addClonesByBackingFile(name, *bundle, read.records)) {
        read.error = std::move(*error);
        return read;
    }
    // Clones known by their backing files alone do not get here; they are returned to the caller
    // but not written to the ledger.
    if (byOrigin == recorded) return read;

    // Clones the ledger did not name (it was missing, or written while they were away) are
    // added to it, so that it tells them again.
    std::vector<LinkedCloneRecord> ledgerRecords(read.records.begin(),
                                                 read.records.begin() + byOrigin);
    // Only the added part is sorted, by creation date. The ledger's earlier entries keep their
    // order.
    std::sort(ledgerRecords.begin() + recorded, ledgerRecords.end(),
              [](const LinkedCloneRecord& a, const LinkedCloneRecord& b) {
                  return a.createdDate.instant() < b.createdDate.instant();
              });
    std::string names;
    for (auto record = ledgerRecords.begin() + recorded; record != ledgerRecords.end(); ++record) {
        names += (names.empty() ? "" : ", ") + record->name;
    }
    const MachineLockGuard parentLock(MachineLocks::lockFor(name));
    // A failed write is only logged, because the records returned do not depend on it. The next
    // call finds the same clones by their origins and tries again.
    const Outcome written = writeTextFile(ledger, LinkedCloneLedger{ledgerRecords}.toJSONText());
    LogManager::shared().log(
        name, written.success ? LogType::info : LogType::error,
        "The linked-clone list of '" + name + "' " +
            (hasLedger ? "did not name clones whose own records name it; added: "
                       : "was missing; rebuilt from its clones' records: ") +
            names + (written.success ? "." : ". It could not be written: " + written.message));
    return read;
}

std::optional<std::string> BrennixManager::addClonesByOrigin(
    const std::string& name, std::vector<LinkedCloneRecord>& records) {
    const auto bundle = bundleURL(name);
    if (!bundle) return std::nullopt;
    std::vector<std::string> bundles;
    const std::filesystem::path folder = bundle->parent_path();
    std::error_code scan;
    std::filesystem::directory_iterator entries(folder, scan);
    // The loop also ends when a step fails, so the error is tested after it. A scan that stopped
    // halfway must not pass for a complete one, as clones could be among the entries not seen.
    for (; !scan && entries != std::filesystem::directory_iterator(); entries.increment(scan)) {
        if (const auto entry = machineNameOfBundleEntry(entries->path().filename().string())) {
            bundles.push_back(*entry);
        }
    }
    if (scan) {
        return "the folder \"" + folder.string() + "\" cannot be read (" + scan.message() +
               "), so the clones that rest on its disks cannot be told.";
    }
    std::optional<common::StoredRead<VirtualMachineConfig>> parentConfig;
    for (const std::string& clone : bundles) {
        const auto cloneBundle = bundleURL(clone);
        // A bundle without an origin file is no linked clone, and the machine is not its own
        // clone.
        if (clone == name || !cloneBundle || !itemExists(originPath(*cloneBundle))) continue;
        std::string why;
        std::optional<LinkedCloneOrigin> origin;
        const common::FileRead file = common::readRegularFile(
            originPath(*cloneBundle), common::kRecordFileReadLimit, common::LinkHandling::refuse);
        if (!file.content) why = file.failure;
        try {
            if (file.content) origin = LinkedCloneOrigin::fromJSONText(*file.content);
        } catch (const std::exception& error) {
            why = error.what();
        }
        // Covers a file that could not be read as well as one that did not parse. The search stops
        // here, because skipping the clone would leave it out of the records unnoticed.
        if (!origin) {
            return "the linked-clone record \"" + originPath(*cloneBundle).string() + "\" of '" +
                   clone + "' does not read (" + why + "), so it cannot be told whether '" + clone +
                   "' rests on its disks.";
        }
        // The identifier is turned into the parent's current name first: a clone that recorded "a"
        // still matches after "a" was renamed to "b". The recorded name counts when no machine has
        // the identifier, or when several share it and none has that name.
        if (nameForId(origin->parentId, origin->parentName).value_or(origin->parentName) != name) {
            continue;
        }
        // Read at the first clone that belongs to this machine and kept for the others, so a
        // machine without clones does not pay for it.
        if (!parentConfig) parentConfig.emplace(configRead(name, true));
        const auto cloneConfig = configRead(clone, true);
        // The clone's configuration is needed for its identifier, but the parent's only when the
        // origin lists no disks. The message names the one that failed.
        if (!cloneConfig || (!origin->diskIds && !*parentConfig)) {
            return "the configuration of '" + (cloneConfig ? name : clone) +
                   "' does not read, so what its clones rest on cannot be told.";
        }
        LinkedCloneRecord record;
        record.id = cloneConfig->general.id;
        record.name = clone;
        record.forkCheckpointId = origin->forkCheckpointId;
        record.createdDate = origin->createdDate;
        // An origin without a disk list is taken to rest on all the disks in the parent's bundle,
        // so none is released by mistake.
        record.diskIds = origin->diskIds ? *origin->diskIds : bundleDiskIds(**parentConfig);
        addStandingClone(records, std::move(record));
    }
    return std::nullopt;
}

std::optional<std::string> BrennixManager::addClonesByBackingFile(
    const std::string& name, const std::filesystem::path& bundle,
    std::vector<LinkedCloneRecord>& records) {
    const std::filesystem::path folder = bundle.parent_path();
    // The scan can report the folder itself as unreadable, not just an image in it, so the wording
    // depends on which path came back.
    const auto unreadable = [&](const std::filesystem::path& path, const std::string& why) {
        return (path == folder ? "the folder \"" : "the image \"") + path.string() +
               "\" does not read (" + why + "), so it cannot be told whether " +
               (path == folder ? "images in it rest" : "it rests") + " on its disks.";
    };
    std::optional<common::StoredRead<VirtualMachineConfig>> parentConfig;
    for (const ImageOnLayer& image : imagesRestingOn(bundle, folder)) {
        if (image.failure) {
            if (!parentConfig) parentConfig.emplace(configRead(name, true));
            const auto untold = untoldImage(folder, image, name, *parentConfig);
            if (untold == UntoldImage::restsElsewhere) continue;
            // A failure of the folder itself ends here too: its parent lies outside the folder, so
            // no holding bundle is found.
            if (untold == UntoldImage::noBundle) return unreadable(image.path, *image.failure);
            return untoldImageRefusal(folder, image, untold);
        }
        // Takes the first path part below the folder, so "a.zelk/x/y" is credited to "a.zelk" even
        // when a nested bundle lies in between. An entry that is no machine bundle is recorded
        // under its plain file name.
        const std::filesystem::path holder = *image.path.lexically_relative(folder).begin();
        LinkedCloneRecord record;
        record.name = machineNameOfBundleEntry(holder.string()).value_or(holder.string());
        // A clone whose configuration does not read is still recorded, without an identifier;
        // addStandingClone then matches it by name.
        if (const auto config = configRead(record.name, true)) record.id = config->general.id;
        // The layer's own name tells the checkpoint a clone forked at and the disk; a clone on
        // anything else stands on every disk at the newest checkpoint, which keeps the most.
        const std::string layer = image.backing.filename().string();
        if (const auto sealed = parseSealedLayerFileName(layer)) {
            record.forkCheckpointId = sealed->checkpointId;
            record.diskIds = {sealed->diskId};
        } else if (isDiskImageFileName(layer)) {
            // The part before the extension is the disk's identifier. Taking the parsed value
            // without a test relies on isDiskImageFileName having accepted the name.
            record.diskIds = {
                *common::UUID::parse(layer.substr(0, layer.size() - kDiskImageExtension.size()))};
        } else {
            // A backing file with any other name does not tell which disk it belongs to, so the
            // clone is put on all the disks in the machine's bundle, and their configuration has
            // to read.
            if (!parentConfig) parentConfig.emplace(configRead(name, true));
            if (!*parentConfig) {
                return "the configuration of '" + name + "' does not read, so what \"" +
                       image.path.string() + "\" rests on cannot be told.";
            }
            record.diskIds = bundleDiskIds(**parentConfig);
        }
        addStandingClone(records, std::move(record));
    }
    return std::nullopt;
}

// Reads the configuration of each machine in the library, and one that does not read is left out.
// Calling this inside a loop over machines multiplies those reads.
std::vector<std::string> BrennixManager::namesForId(const common::UUID& id) {
    std::vector<std::string> names;
    for (const std::string& name : items()) {
        if (const auto config = configRead(name, true); config && config->general.id == id) {
            names.push_back(name);
        }
    }
    return names;
}

std::optional<std::string> BrennixManager::nameForId(const common::UUID& id,
                                                     const std::string& name) {
    const std::vector<std::string> names = namesForId(id);
    // A single match wins even if its name differs from the recorded one, which is how a rename is
    // followed. With several matches the recorded name decides, and if it is not among them the
    // answer is none instead of a guess.
    if (names.size() == 1) return names.front();
    if (names.empty()) return std::nullopt;
    reportSharedIdentifier(id, names);
    if (std::find(names.begin(), names.end(), name) != names.end()) return name;
    return std::nullopt;
}

void BrennixManager::reportSharedIdentifier(const common::UUID& id,
                                            const std::vector<std::string>& names) {
    {
        const std::lock_guard lock(mutex_);
        if (std::find(reportedSharedIds_.begin(), reportedSharedIds_.end(), id) !=
            reportedSharedIds_.end()) {
            return;
        }
        // Noted under the mutex before logging, so that an identifier is reported once by this
        // manager even when several threads meet it. The log call itself runs without the mutex.
        reportedSharedIds_.push_back(id);
    }
    LogManager::shared().log(std::string(kLogSourceName), LogType::error,
                             sharedIdentifierMessage(id, names));
}

void BrennixManager::reportSharedIdentifiers() {
    // Groups the names in one pass over the configurations; asking namesForId for each machine
    // would read them all again every time.
    std::map<common::UUID, std::vector<std::string>> byId;
    for (const std::string& name : items()) {
        if (const auto config = configRead(name, true)) byId[config->general.id].push_back(name);
    }
    for (const auto& [id, names] : byId) {
        if (names.size() > 1) reportSharedIdentifier(id, names);
    }
}

common::StoredRead<std::vector<Checkpoint>> BrennixManager::checkpoints(
    const std::string& name) const {
    const auto bundle = bundleURL(name);
    if (!bundle) return noBundle(name);
    // A machine without a list file has no checkpoints, while a list that exists but does not read
    // is a failure. The fork functions depend on that difference.
    return common::readStoredFile(checkpointListPath(*bundle), common::kRecordFileReadLimit)
        .decoded([](const std::string& text) { return checkpointsFromJSONText(text); })
        .missingAs({});
}

common::StoredRead<bool> BrennixManager::isSnapshotAllowed(const std::string& name) {
    // A snapshot copies the bundle, which holds only the clone's own layers; a machine that
    // cannot be told from one cannot be told to allow it.
    const auto origin = linkedCloneOrigin(name);
    if (!origin) return origin.failure();
    if (origin->has_value()) return false;
    const auto config = configRead(name);
    if (!config) return config.failure();
    const auto bundle = bundleURL(name);
    if (!bundle) return noBundle(name);

    // Every disk image has to lie inside the bundle; a relative path names no place in it.
    for (const Disk& disk : config->disks) {
        // An external disk passes only with an absolute path inside this bundle, because a copy of
        // the bundle then contains it.
        if (!disk.isExternal()) continue;
        const std::filesystem::path image(disk.path->str());
        if (!image.is_absolute() || !isInsideFolder(*bundle, image)) return false;
    }
    // The boot images are considered for Linux machines only; a bookmark on the kernel, ramdisk or
    // root file system rules the snapshot out.
    if (config->general.os != OperatingSystem::linux) return true;
    const LinuxBootImage& boot = config->linuxBootImage;
    return !hasBookmark(boot.kernel.bookmark) && !hasBookmark(boot.ramdisk.bookmark) &&
           !hasBookmark(boot.rootfs.bookmark);
}

common::StoredRead<bool> BrennixManager::hasDiskInsideBundle(const std::string& name) {
    // decoded applies the test to a configuration that was read, and a failed read goes through to
    // the caller as a failure, not as false.
    return configRead(name).decoded([](const VirtualMachineConfig& config) {
        return std::any_of(config.disks.begin(), config.disks.end(),
                           [](const Disk& disk) { return !disk.isExternal(); });
    });
}

common::StoredRead<bool> BrennixManager::supportsCheckpoints(const std::string& name) {
    return hasDiskInsideBundle(name);
}

common::StoredRead<bool> BrennixManager::supportsLinkedClones(const std::string& name) {
    // Linked clones need the same as checkpoints, at least one disk image kept in the bundle, so a
    // change to that condition reaches both.
    return supportsCheckpoints(name);
}

// Finds the bundle that holds the image of a disk, starting at the given one and climbing from
// clone to parent. When the way ends early it returns the bundle it has reached, so a returned
// bundle is no proof that the image exists; missingDiskImages tests the file afterwards.
std::filesystem::path BrennixManager::resolveDiskImageURL(const common::UUID& diskId,
                                                          const std::filesystem::path& bundle,
                                                          int depth) {
    // A parent chain is followed through at most 32 bundles.
    constexpr int kMaximumDepth = 31;
    // Counted from 0, the depths 0 to 31 are searched, which makes 32 bundles. The limit also ends
    // the climb when origin records name each other in a circle.
    if (depth > kMaximumDepth) return bundle;
    if (itemExists(diskImagePath(bundle, diskId))) return bundle;

    const auto text = common::readStoredFile(originPath(bundle), common::kRecordFileReadLimit);
    if (!text) return bundle;
    LinkedCloneOrigin origin;
    try {
        origin = LinkedCloneOrigin::fromJSONText(*text);
    } catch (const std::exception&) {
        return bundle;
    }
    // An origin that lists its disks without this one shows that the disk was not inherited, so
    // the parent is not searched. An origin with no list leaves that open, and the climb goes on.
    if (origin.diskIds && std::find(origin.diskIds->begin(), origin.diskIds->end(), diskId) ==
                              origin.diskIds->end()) {
        return bundle;
    }
    // There is no fallback to the recorded name here, unlike in addClonesByOrigin: a parent that
    // cannot be identified ends the climb at the clone's own bundle.
    const auto parent = nameForId(origin.parentId, origin.parentName);
    if (!parent) return bundle;
    const auto parentBundle = bundleURL(*parent);
    if (!parentBundle) return bundle;
    return resolveDiskImageURL(diskId, *parentBundle, depth + 1);
}

std::vector<std::filesystem::path> missingDiskImages(BrennixManager& library,
                                                     const std::vector<Disk>& disks,
                                                     const std::filesystem::path& bundle) {
    std::vector<std::filesystem::path> missing;
    for (const Disk& disk : disks) {
        if (disk.isExternal()) continue;
        const auto image = diskImagePath(library.resolveDiskImageURL(disk.id, bundle), disk.id);
        // The path reported is the one in the bundle where the climb ended, which for an inherited
        // disk can be a parent's.
        if (!itemExists(image)) missing.push_back(image);
    }
    return missing;
}

std::string missingDiskImageMessage(const Disk& disk) {
    return "The image file of the disk \"" + disk.name.str() + "\" is missing.";
}

std::optional<std::string> missingDiskImageRefusal(BrennixManager& library,
                                                   const std::string& name) {
    const auto bundle = library.bundleURL(name);
    if (!bundle) return std::nullopt;
    // A configuration that does not read cannot show its images are there.
    const auto config = library.configRead(name, true);
    if (!config) return "The configuration of '" + name + "' does not read: " + config.message();
    for (const Disk& disk : config->disks) {
        // The disks are tested one at a time so that the message can name the disk. The first one
        // without its image ends the search.
        if (!missingDiskImages(library, {disk}, *bundle).empty()) {
            return missingDiskImageMessage(disk);
        }
    }
    return std::nullopt;
}

// Lowers the latest fork position by one when every fork can be placed: forks at 1 and 3 give 3
// there and 2 here, and a single fork at 0 gives -1, which is no checkpoint at all. If a fork is
// not in the list, the index stays at the newest position.
ForkCheckpoints BrennixManager::earliestForkCheckpointIndex(const std::string& name) {
    ForkCheckpoints forks = latestForkCheckpointIndex(name);
    if (forks.index && !forks.clones.empty()) {
        // The list is read again, apart from the read in latestForkCheckpointIndex, and may fail
        // this time. The index is then cleared so that no caller uses it next to an error.
        const auto list = checkpoints(name);
        if (!list) {
            forks.ledgerError = list.message();
            forks.index.reset();
            return forks;
        }
        // The position before the latest fork: that checkpoint and every earlier one stay put.
        if (highestForkPosition(forks.clones, *list)) forks.index = *forks.index - 1;
    }
    return forks;
}

ForkCheckpoints BrennixManager::latestForkCheckpointIndex(const std::string& name) {
    LinkedCloneLedgerRead ledger = guardedLinkedCloneRecords(name);
    ForkCheckpoints forks;
    forks.ledgerError = std::move(ledger.error);
    forks.clones = std::move(ledger.records);
    // The index stays empty both on an error and when there are no clones, so a caller has to look
    // at ledgerError to tell the two apart.
    if (forks.ledgerError || forks.clones.empty()) return forks;
    // A fork position is never taken from a list that does not read.
    const auto list = checkpoints(name);
    if (!list) {
        forks.ledgerError = list.message();
        return forks;
    }
    // With five checkpoints and a fork that is not in the list the index is 4, which treats all of
    // them as standing under a clone.
    forks.index = highestForkPosition(forks.clones, *list).value_or(newestPosition(*list));
    return forks;
}

// Asks first whether the disk is the machine's own and then whether clones rest on it. A record
// that does not read gives ledgerUnreadable with a reason, so that doubt is not mistaken for
// permission.
DiskRemovalCheckResult BrennixManager::diskRemovalCheck(const std::string& name,
                                                        const common::UUID& diskId) {
    const auto origin = linkedCloneOrigin(name);
    if (!origin) {
        return {DiskRemovalCheckResult::Kind::ledgerUnreadable,
                {},
                "its linked-clone record does not read (" + origin.message() +
                    "), so it cannot be told whether the disk is its own."};
    }
    if (origin->has_value()) {
        const auto bundle = bundleURL(name);
        // In a linked clone, a disk without an image in its own bundle comes from the parent. If
        // the image is there, the check goes on, because the clone can have clones of its own.
        if (bundle && !itemExists(diskImagePath(*bundle, diskId))) {
            return {DiskRemovalCheckResult::Kind::inheritedFromParent, {}};
        }
    }

    DiskRemovalCheckResult result;
    LinkedCloneLedgerRead ledger = guardedLinkedCloneRecords(name);
    if (ledger.error) {
        result.kind = DiskRemovalCheckResult::Kind::ledgerUnreadable;
        result.reason = std::move(*ledger.error);
        return result;
    }
    // All the records are gone through, so that the answer names each clone using the disk. When
    // none lists it, the result keeps its default kind.
    for (const LinkedCloneRecord& record : ledger.records) {
        if (std::find(record.diskIds.begin(), record.diskIds.end(), diskId) ==
            record.diskIds.end()) {
            continue;
        }
        result.kind = DiskRemovalCheckResult::Kind::usedByLinkedClones;
        // Shows the name the clone has now, and the recorded one when its identifier leads to no
        // single machine.
        result.cloneNames.push_back(nameForId(record.id, record.name).value_or(record.name));
    }
    return result;
}

}  // namespace brennix
