#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "platform/diskimage/DiskImageInfo.h"
#include "stores/CheckpointLayers.h"
#include "stores/CheckpointManager.h"
#include "stores/FileChecks.h"
#include "stores/LinkedCloneError.h"

namespace brennix {

namespace {

// Parents followed beyond the first bundle, at most.
constexpr int kMaximumChainDepth = 31;

// Whether the "checkpoints" folder holds a sealed layer "<UUID>-<DISK>.asif" of the disk.
bool holdsSealedLayer(const std::filesystem::path& bundle, const common::UUID& diskId) {
    std::error_code error;
    std::filesystem::directory_iterator entries(checkpointsFolder(bundle), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto sealed = parseSealedLayerFileName(entries->path().filename().string());
        if (sealed && sealed->diskId == diskId) return true;
    }
    return false;
}

// The parent's bundle of a disk the origin's bundle inherits.
std::pair<std::string, std::filesystem::path> parentBundle(const LinkedCloneOrigin& origin,
                                                           BrennixManager& configManager) {
    const auto parent = configManager.nameForId(origin.parentId, origin.parentName);
    if (!parent) {
        // Several machines with the identifier, none of them the one the origin names.
        if (auto names = configManager.namesForId(origin.parentId); names.size() > 1) {
            throw LinkedCloneError::parentShared(origin.parentId, names);
        }
        throw LinkedCloneError::parentMissing(origin.parentId);
    }
    const auto bundle = configManager.bundleURL(*parent);
    if (!bundle || !entryExists(*bundle)) throw LinkedCloneError::parentBundleMissing(*parent);
    return {*parent, *bundle};
}

}  // namespace

std::optional<LinkedCloneOrigin> readOrigin(const std::filesystem::path& bundle) {
    // A record that does not read is never taken for "no linked clone": value() throws why.
    return BrennixManager::bundleLinkedCloneOrigin(bundle).value();
}

bool inheritsDisk(const LinkedCloneOrigin& origin, const common::UUID& diskId) {
    return !origin.diskIds || std::find(origin.diskIds->begin(), origin.diskIds->end(), diskId) !=
                                  origin.diskIds->end();
}

std::vector<Checkpoint> readCheckpointList(const std::filesystem::path& bundle) {
    // Read as the store reads its own list: a list that does not read is named, and with it
    // the bundle of its machine.
    auto read = CheckpointManager::readList(checkpointListPath(bundle));
    if (!read) throw std::runtime_error(read.message());
    return std::move(*read);
}

std::optional<std::string> CheckpointManager::layerNotWhole(
    const std::optional<common::UUID>& fork) const {
    const auto machineBundle = configManager_.bundleURL(vmName_);
    if (!machineBundle) return std::nullopt;
    // The list as read under the machine's lock, not the file again.
    const auto read = checkpoints();
    if (!read) return read.failureMessage();
    const std::vector<Checkpoint>& list = *read;
    const auto disks = bundleDisks();
    if (!disks) return disks.message();
    for (const Disk& disk : *disks) {
        DiskStack base;
        try {
            base = baseImageForDisk(disk, *machineBundle, configManager_);
        } catch (const std::exception& error) {
            // The opener's own words name the file.
            return std::string(error.what());
        }
        // A linked clone's parent's layers beneath its own.
        for (const DiskLayer& layer : base.layers) {
            if (layer.format != DiskFormat::qcow2) continue;
            if (auto why = layerNotWholeReason(layer.path, disk)) return why;
        }
        if (auto why = ownLayersNotWholeReason(*machineBundle, disk, list, fork)) return why;
    }
    return std::nullopt;
}

DiskStack CheckpointManager::baseImageForDisk(const Disk& disk, const std::filesystem::path& bundle,
                                              BrennixManager& configManager) {
    if (const auto origin = readOrigin(bundle); origin && inheritsDisk(*origin, disk.id)) {
        const auto [parent, parentFolder] = parentBundle(*origin, configManager);
        auto stack = resolveLinkedCloneLayerChain(disk.id, parentFolder, configManager,
                                                  origin->forkCheckpointId, 0);
        if (!stack) throw LinkedCloneError::parentBundleMissing(parent);
        return std::move(*stack);
    }
    return {
        {DiskLayer::open(diskImagePath(bundle, disk.id), DiskFormat::raw, DiskOpenMode::readOnly)}};
}

std::optional<DiskStack> CheckpointManager::resolveLinkedCloneLayerChain(
    const common::UUID& diskId, const std::filesystem::path& bundle, BrennixManager& configManager,
    const std::optional<common::UUID>& fork, int depth) {
    if (depth > kMaximumChainDepth) throw LinkedCloneError::originChainTooDeep();
    const auto origin = readOrigin(bundle);
    if (!origin || !inheritsDisk(*origin, diskId)) return bundleDiskStack(diskId, bundle, fork);

    const auto [parent, parentFolder] = parentBundle(*origin, configManager);
    const auto parentStack = resolveLinkedCloneLayerChain(diskId, parentFolder, configManager,
                                                          origin->forkCheckpointId, depth + 1);
    if (!parentStack) throw LinkedCloneError::parentBundleMissing(parent);
    return appendBundleLayers(*parentStack, diskId, bundle, fork);
}

std::optional<DiskStack> CheckpointManager::bundleDiskStack(
    const common::UUID& diskId, const std::filesystem::path& bundle,
    const std::optional<common::UUID>& fork) {
    if (!fork && !entryExists(activeOverlayPath(bundle, diskId))) {
        // Without its active overlay the base would be written beneath sealed layers that
        // checkpoints and linked clones rest on.
        const auto list = readCheckpointList(bundle);
        const bool recorded = std::any_of(list.begin(), list.end(), [&](const Checkpoint& c) {
            return layerForDisk(c, diskId) != nullptr;
        });
        if (recorded || holdsSealedLayer(bundle, diskId)) {
            throw DiskImageError("Cannot start: the active overlay of disk " + diskId.toString() +
                                 " is missing while checkpoint layers rest on its base.");
        }
        return std::nullopt;
    }
    DiskStack base{
        {DiskLayer::open(diskImagePath(bundle, diskId), DiskFormat::raw, DiskOpenMode::readOnly)}};
    return appendBundleLayers(base, diskId, bundle, fork);
}

DiskStack CheckpointManager::appendBundleLayers(const DiskStack& stack, const common::UUID& diskId,
                                                const std::filesystem::path& bundle,
                                                const std::optional<common::UUID>& fork) {
    const std::string bundleName = bundle.filename().string();
    if (fork && !entryExists(checkpointListPath(bundle))) {
        throw LinkedCloneError::forkPointMissing(bundleName);
    }
    const auto folder = checkpointsFolder(bundle);
    DiskStack result = stack;
    for (const Checkpoint& checkpoint : readCheckpointList(bundle)) {
        // The fork checkpoint's own layers hold what was written after it was taken.
        if (fork && checkpoint.id == *fork) return result;
        if (const auto* layer = layerForDisk(checkpoint, diskId)) {
            result = appending(result, DiskLayer::open(layerPath(folder, *layer), DiskFormat::qcow2,
                                                       DiskOpenMode::readOnly));
        }
    }
    if (fork) throw LinkedCloneError::forkPointMissing(bundleName);
    const auto active = activeOverlayPath(bundle, diskId);
    if (entryExists(active)) {
        result =
            appending(result, DiskLayer::open(active, DiskFormat::qcow2, DiskOpenMode::automatic));
    }
    return result;
}

}  // namespace brennix
