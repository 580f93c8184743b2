/*
 * Finds the qcow2 layers that checkpoints keep for a disk and tells why one of them is not whole.
 * bundleLayersNotWholeReason reads the configuration and the checkpoint list, then hands each disk
 * inside the bundle to ownLayersNotWholeReason. That one resolves stored names through layerPath,
 * opens the layers, and checks them one by one. The first reason found ends the work and is
 * returned; an empty optional means nothing was found wrong.
 */
#include "library/BundleLayers.h"

#include <algorithm>
#include <exception>

#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/VirtualMachineConfig.h"
#include "platform/diskimage/DiskImageError.h"
#include "platform/diskimage/DiskImageInfo.h"
#include "platform/diskimage/DiskStack.h"

namespace brennix {

bool isValidLayerFileName(std::string_view name) {
    return isValidPathComponent(name) && !name.starts_with('.') &&
           name.ends_with(kOverlayExtension) && !name.starts_with(kActiveOverlayPrefix);
}

const CheckpointDiskLayer* layerForDisk(const Checkpoint& checkpoint, const common::UUID& diskId) {
    const auto found =
        std::find_if(checkpoint.layers.begin(), checkpoint.layers.end(),
                     [&](const CheckpointDiskLayer& layer) { return layer.diskId == diskId; });
    // The pointer leads into `checkpoint.layers`, so it holds only while that checkpoint lives and
    // its layers are not changed.
    return found == checkpoint.layers.end() ? nullptr : &*found;
}

std::filesystem::path layerPath(const std::filesystem::path& folder,
                                const CheckpointDiskLayer& layer) {
    // The name comes from a stored list, so it is judged before it is joined to the folder: one
    // with a separator could otherwise lead outside it.
    if (!isValidLayerFileName(layer.overlayFilename)) {
        throw DiskImageError("Invalid layer file name \"" + layer.overlayFilename + "\"");
    }
    return folder / layer.overlayFilename;
}

std::optional<std::string> layerNotWholeReason(const std::filesystem::path& layer,
                                               const Disk& disk) {
    const auto failure = qcow2CheckFailure(layer);
    if (!failure) return std::nullopt;
    return "the layer \"" + layer.string() + "\" of disk '" + disk.name.str() +
           "' is not whole: " + *failure;
}

std::optional<std::string> ownLayersNotWholeReason(const std::filesystem::path& bundle,
                                                   const Disk& disk,
                                                   const std::vector<Checkpoint>& list,
                                                   const std::optional<common::UUID>& fork) {
    const auto folder = checkpointsFolder(bundle);
    // Every layer is opened before the first check, and all stay open until the checks end. A
    // layer that does not open is thus reported before any damage in an earlier one.
    std::vector<DiskLayer> layers;
    try {
        for (const Checkpoint& checkpoint : list) {
            // The test comes before the layer is added, so the fork's own layer is left out: with
            // checkpoints A, B, C and fork B, only A's layer is judged.
            if (fork && checkpoint.id == *fork) break;
            if (const auto* layer = layerForDisk(checkpoint, disk.id)) {
                layers.push_back(DiskLayer::open(layerPath(folder, *layer), DiskFormat::qcow2,
                                                 DiskOpenMode::readOnly));
            }
        }
        const auto active = activeOverlayPath(bundle, disk.id);
        // With a fork, the active overlay is not judged, as it holds what was written after the
        // checkpoints.
        if (!fork && itemExists(active)) {
            layers.push_back(DiskLayer::open(active, DiskFormat::qcow2, DiskOpenMode::automatic));
        }
    } catch (const std::exception& error) {
        // The opener's own words name the file.
        return std::string(error.what());
    }
    for (const DiskLayer& layer : layers) {
        if (auto why = layerNotWholeReason(layer.path, disk)) return why;
    }
    return std::nullopt;
}

std::optional<std::string> bundleLayersNotWholeReason(const std::filesystem::path& bundle) {
    const auto config =
        common::readStoredFile(configFilePath(bundle), BrennixManager::kConfigFileSizeLimit)
            .decoded(VirtualMachineConfig::fromJSONText);
    if (!config) return config.message();
    // A missing list counts as no checkpoints, while a missing configuration is a failure.
    const auto list =
        common::readStoredFile(checkpointListPath(bundle), common::kRecordFileReadLimit)
            .decoded([](const std::string& text) { return checkpointsFromJSONText(text); })
            .missingAs({});
    if (!list) return list.message();
    for (const Disk& disk : config->disks) {
        if (disk.isExternal()) continue;
        const auto active = activeOverlayPath(bundle, disk.id);
        const bool sealed = std::any_of(list->begin(), list->end(), [&](const Checkpoint& c) {
            return layerForDisk(c, disk.id) != nullptr;
        });
        // Without sealed layers a missing active overlay is fine, and the disk then has no layer
        // to judge.
        if (sealed && !itemExists(active)) {
            // The machine would not start on it (nor would a copy of it).
            return "the active layer \"" + active.string() + "\" of disk '" + disk.name.str() +
                   "' is missing while checkpoint layers rest on its base";
        }
        if (auto why = ownLayersNotWholeReason(bundle, disk, *list)) return why;
    }
    return std::nullopt;
}

}  // namespace brennix
