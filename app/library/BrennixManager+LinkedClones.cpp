#include <algorithm>
#include <exception>
#include <map>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "core/LogManager.h"
#include "library/BundleFiles.h"
#include "model/LinkedCloneLedger.h"

namespace brennix {

namespace {

// The highest position in `list` of a record's fork checkpoint; none when some record's fork
// checkpoint is not in the list (or there are no records).
std::optional<int> highestForkPosition(const std::vector<LinkedCloneRecord>& records,
                                       const std::vector<Checkpoint>& list) {
    std::optional<int> highest;
    for (const LinkedCloneRecord& record : records) {
        const auto fork = std::find_if(list.begin(), list.end(), [&](const Checkpoint& checkpoint) {
            return checkpoint.id == record.forkCheckpointId;
        });
        if (fork == list.end()) return std::nullopt;
        highest = std::max(highest.value_or(0), static_cast<int>(fork - list.begin()));
    }
    return highest;
}

// The newest checkpoint's position, 0 for an empty list.
int newestPosition(const std::vector<Checkpoint>& list) {
    return std::max(static_cast<int>(list.size()) - 1, 0);
}

}  // namespace

bool BrennixManager::isLinkedClone(const std::string& name) const {
    const auto bundle = bundleURL(name);
    return bundle && itemExists(originPath(*bundle));
}

std::optional<LinkedCloneOrigin> BrennixManager::linkedCloneOrigin(const std::string& name) const {
    const auto bundle = bundleURL(name);
    if (!bundle) return std::nullopt;
    return bundleLinkedCloneOrigin(*bundle);
}

std::optional<LinkedCloneOrigin> BrennixManager::bundleLinkedCloneOrigin(
    const std::filesystem::path& bundle) {
    const auto text = common::readFile(originPath(bundle));
    if (!text) return std::nullopt;
    try {
        return LinkedCloneOrigin::fromJSONText(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<LinkedCloneRecord> BrennixManager::linkedCloneRecords(const std::string& name) const {
    const auto bundle = bundleURL(name);
    if (!bundle) return {};
    const auto text = common::readFile(linkedClonesPath(*bundle));
    if (!text) return {};
    try {
        return LinkedCloneLedger::fromJSONText(*text).clones;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> BrennixManager::namesForId(const common::UUID& id) {
    std::vector<std::string> names;
    for (const std::string& name : items()) {
        if (const auto config = loadConfig(name, true); config && config->general.id == id) {
            names.push_back(name);
        }
    }
    return names;
}

std::optional<std::string> BrennixManager::nameForId(const common::UUID& id,
                                                     const std::string& name) {
    const std::vector<std::string> names = namesForId(id);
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
        reportedSharedIds_.push_back(id);
    }
    LogManager::shared().log(std::string(kLogSourceName), LogType::error,
                             sharedIdentifierMessage(id, names));
}

void BrennixManager::reportSharedIdentifiers() {
    std::map<common::UUID, std::vector<std::string>> byId;
    for (const std::string& name : items()) {
        if (const auto config = loadConfig(name, true)) byId[config->general.id].push_back(name);
    }
    for (const auto& [id, names] : byId) {
        if (names.size() > 1) reportSharedIdentifier(id, names);
    }
}

std::vector<Checkpoint> BrennixManager::checkpoints(const std::string& name) const {
    const auto bundle = bundleURL(name);
    if (!bundle) return {};
    const auto text = common::readFile(checkpointListPath(*bundle));
    if (!text) return {};
    try {
        return checkpointsFromJSONText(*text);
    } catch (const std::exception&) {
        return {};
    }
}

bool BrennixManager::isSnapshotAllowed(const std::string& name) {
    // A snapshot copies the bundle, which holds only the clone's own layers.
    if (isLinkedClone(name)) return false;
    const auto config = loadConfig(name);
    const auto bundle = bundleURL(name);
    if (!config || !bundle) return false;

    // Every disk image has to lie inside the bundle; a relative path names no place in it.
    for (const Disk& disk : config->disks) {
        if (!disk.path || disk.path->empty()) continue;
        const std::filesystem::path image(disk.path->str());
        if (!image.is_absolute() || !isInsideFolder(*bundle, image)) return false;
    }
    if (config->general.os != OperatingSystem::linux) return true;
    const LinuxBootImage& boot = config->linuxBootImage;
    return !hasBookmark(boot.kernel.bookmark) && !hasBookmark(boot.ramdisk.bookmark) &&
           !hasBookmark(boot.rootfs.bookmark);
}

bool BrennixManager::hasDiskInsideBundle(const std::string& name) {
    const auto config = loadConfig(name);
    if (!config) return false;
    return std::any_of(config->disks.begin(), config->disks.end(),
                       [](const Disk& disk) { return !hasBookmark(disk.bookmark); });
}

bool BrennixManager::supportsCheckpoints(const std::string& name) {
    return hasDiskInsideBundle(name);
}

bool BrennixManager::supportsLinkedClones(const std::string& name) {
    return supportsCheckpoints(name);
}

std::filesystem::path BrennixManager::resolveDiskImageURL(const common::UUID& diskId,
                                                          const std::filesystem::path& bundle,
                                                          int depth) {
    // A parent chain is followed through at most 32 bundles.
    constexpr int kMaximumDepth = 31;
    if (depth > kMaximumDepth) return bundle;
    if (itemExists(diskImagePath(bundle, diskId))) return bundle;

    const auto text = common::readFile(originPath(bundle));
    if (!text) return bundle;
    LinkedCloneOrigin origin;
    try {
        origin = LinkedCloneOrigin::fromJSONText(*text);
    } catch (const std::exception&) {
        return bundle;
    }
    if (origin.diskIds && std::find(origin.diskIds->begin(), origin.diskIds->end(), diskId) ==
                              origin.diskIds->end()) {
        return bundle;
    }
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
        if (!itemExists(image)) missing.push_back(image);
    }
    return missing;
}

std::optional<int> BrennixManager::earliestForkCheckpointIndex(const std::string& name) {
    const std::vector<LinkedCloneRecord> records = linkedCloneRecords(name);
    if (records.empty()) return std::nullopt;
    const std::vector<Checkpoint> list = checkpoints(name);
    const auto latest = highestForkPosition(records, list);
    if (!latest) return newestPosition(list);
    // The position before the latest fork: that checkpoint and every earlier one stay put.
    return *latest - 1;
}

std::optional<int> BrennixManager::latestForkCheckpointIndex(const std::string& name) {
    const std::vector<LinkedCloneRecord> records = linkedCloneRecords(name);
    if (records.empty()) return std::nullopt;
    const std::vector<Checkpoint> list = checkpoints(name);
    return highestForkPosition(records, list).value_or(newestPosition(list));
}

DiskRemovalCheckResult BrennixManager::diskRemovalCheck(const std::string& name,
                                                        const common::UUID& diskId) {
    if (isLinkedClone(name)) {
        const auto bundle = bundleURL(name);
        if (bundle && !itemExists(diskImagePath(*bundle, diskId))) {
            return {DiskRemovalCheckResult::Kind::inheritedFromParent, {}};
        }
    }

    DiskRemovalCheckResult result;
    for (const LinkedCloneRecord& record : linkedCloneRecords(name)) {
        if (std::find(record.diskIds.begin(), record.diskIds.end(), diskId) ==
            record.diskIds.end()) {
            continue;
        }
        result.kind = DiskRemovalCheckResult::Kind::usedByLinkedClones;
        result.cloneNames.push_back(nameForId(record.id, record.name).value_or(record.name));
    }
    return result;
}

}  // namespace brennix
