/*
 * Builds the names and paths of the machine library and recognises such names when they are read
 * back. Path functions join fixed names to a folder through one helper, and the name builders have
 * matching parsers that take the same extensions off again. The validity checks reuse these parts,
 * so a change to a name constant reaches building, parsing and checking together. No function
 * keeps state or looks at the disk.
 */
#include "core/BundleLayout.h"

#include <algorithm>

#include "core/PathNames.h"

namespace brennix {

namespace {

// Joins exactly one name to a folder. With std::filesystem an absolute name would replace the
// folder instead of being added to it, which is why names must be checked beforehand.
std::filesystem::path child(const std::filesystem::path& folder, std::string_view name) {
    return folder / std::filesystem::path(std::string(name));
}

}  // namespace

bool isReservedBundleEntryName(std::string_view name) {
    return std::find(kReservedBundleEntryNames.begin(), kReservedBundleEntryNames.end(), name) !=
           kReservedBundleEntryNames.end();
}

std::string bundleFolderName(std::string_view machineName) {
    std::string name(machineName);
    name += kBundleExtension;
    return name;
}

std::filesystem::path bundlePath(const std::filesystem::path& bundlesFolder,
                                 std::string_view machineName) {
    return child(bundlesFolder, bundleFolderName(machineName));
}

std::optional<std::string> machineNameOfBundleEntry(std::string_view entryName) {
    // The length must exceed that of the extension, so a bare ".zelk" never yields an empty
    // machine name. "web.zelk" gives "web".
    if (entryName.empty() || entryName.front() == '.' ||
        entryName.size() <= kBundleExtension.size() || !entryName.ends_with(kBundleExtension)) {
        return std::nullopt;
    }
    entryName.remove_suffix(kBundleExtension.size());
    return std::string(entryName);
}

bool isValidMachineName(std::string_view name) {
    // Builds the folder name and reads it back: "web" returns as "web", but ".web" becomes
    // ".web.zelk", which counts as hidden and gives none, so the comparison fails.
    return isValidPathComponent(name) && machineNameOfBundleEntry(bundleFolderName(name)) == name;
}

// Snapshots lie beside the machine bundles, not inside them, in a folder that carries the plain
// machine name without the extension.
std::filesystem::path snapshotDirectory(const std::filesystem::path& bundlesFolder,
                                        std::string_view machineName) {
    return child(child(bundlesFolder, kSnapshotsFolderName), machineName);
}

std::filesystem::path snapshotListPath(const std::filesystem::path& snapshotDirectory) {
    return child(snapshotDirectory, kSnapshotListFileName);
}

std::filesystem::path snapshotBundlePath(const std::filesystem::path& snapshotDirectory,
                                         const common::UUID& snapshotId) {
    // Uses the same extension as a machine bundle, with the snapshot's id in place of a machine
    // name.
    return child(snapshotDirectory, bundleFolderName(snapshotId.toString()));
}

std::filesystem::path templatesFolder(const std::filesystem::path& bundlesFolder) {
    return child(bundlesFolder, kTemplatesFolderName);
}

std::filesystem::path templateListPath(const std::filesystem::path& bundlesFolder) {
    return child(templatesFolder(bundlesFolder), kTemplateListFileName);
}

std::filesystem::path networksFilePath(const std::filesystem::path& bundlesFolder) {
    return child(bundlesFolder, kNetworksFileName);
}

std::filesystem::path configFilePath(const std::filesystem::path& bundle) {
    return child(bundle, kConfigFileName);
}

std::filesystem::path nvramPath(const std::filesystem::path& bundle) {
    return child(bundle, kNVRAMFileName);
}

std::filesystem::path machineIdentifierPath(const std::filesystem::path& bundle) {
    return child(bundle, kMachineIdentifierFileName);
}

std::filesystem::path iconPath(const std::filesystem::path& bundle) {
    return child(bundle, kIconFileName);
}

std::filesystem::path originPath(const std::filesystem::path& bundle) {
    return child(bundle, kOriginFileName);
}

std::filesystem::path linkedClonesPath(const std::filesystem::path& bundle) {
    return child(bundle, kLinkedClonesFileName);
}

std::filesystem::path copyRecordPath(const std::filesystem::path& bundle) {
    return child(bundle, kCopyRecordFileName);
}

std::filesystem::path copyManifestPath(const std::filesystem::path& bundle) {
    return child(bundle, kCopyManifestFileName);
}

std::filesystem::path checkpointsFolder(const std::filesystem::path& bundle) {
    return child(bundle, kCheckpointsFolderName);
}

std::filesystem::path checkpointListPath(const std::filesystem::path& bundle) {
    return child(checkpointsFolder(bundle), kCheckpointListFileName);
}

std::filesystem::path statsPath(const std::filesystem::path& bundle) {
    return child(bundle, kStatsFileName);
}

std::filesystem::path machineLogPath(const std::filesystem::path& bundle) {
    return child(bundle, kMachineLogFileName);
}

std::filesystem::path suspendStatePath(const std::filesystem::path& bundle) {
    return child(bundle, kSuspendStateFileName);
}

std::filesystem::path screenshotPath(const std::filesystem::path& bundle) {
    return child(bundle, kScreenshotFileName);
}

std::filesystem::path thumbnailPath(const std::filesystem::path& bundle) {
    return child(bundle, kThumbnailFileName);
}

std::string diskImageFileName(const common::UUID& diskId) {
    return diskId.toString() + std::string(kDiskImageExtension);
}

std::filesystem::path diskImagePath(const std::filesystem::path& bundle,
                                    const common::UUID& diskId) {
    return child(bundle, diskImageFileName(diskId));
}

// Reverses diskImageFileName: the extension must match exactly, and what is left must parse as a
// UUID. An image with a name of another kind, such as "disk.img", is not recognised.
bool isDiskImageFileName(std::string_view name) {
    if (!name.ends_with(kDiskImageExtension)) {
        return false;
    }
    name.remove_suffix(kDiskImageExtension.size());
    return common::UUID::parse(name).has_value();
}

// The prefix takes the place that a checkpoint id has in a sealed layer's name, so
// parseSealedLayerFileName refuses an active overlay by its length alone.
std::string activeOverlayFileName(const common::UUID& diskId) {
    return std::string(kActiveOverlayPrefix) + diskId.toString() + std::string(kOverlayExtension);
}

std::filesystem::path activeOverlayPath(const std::filesystem::path& bundle,
                                        const common::UUID& diskId) {
    return child(checkpointsFolder(bundle), activeOverlayFileName(diskId));
}

std::string sealedLayerFileName(const common::UUID& checkpointId, const common::UUID& diskId) {
    return checkpointId.toString() + "-" + diskId.toString() + std::string(kOverlayExtension);
}

std::optional<SealedLayerName> parseSealedLayerFileName(std::string_view name) {
    // Length of the usual UUID text: 32 hexadecimal digits and 4 hyphens.
    constexpr std::size_t kUUIDLength = 36;
    // A sealed name has 36 + 1 + 36 + 5 = 78 characters. Testing the length first keeps the fixed
    // positions used below within the text.
    if (name.size() != 2 * kUUIDLength + 1 + kOverlayExtension.size()) return std::nullopt;
    // UUID text contains hyphens itself, so the separator is found by its position, index 36, and
    // not by searching for it.
    if (!name.ends_with(kOverlayExtension) || name[kUUIDLength] != '-') return std::nullopt;
    const auto checkpoint = common::UUID::parse(name.substr(0, kUUIDLength));
    const auto disk = common::UUID::parse(name.substr(kUUIDLength + 1, kUUIDLength));
    if (!checkpoint || !disk) return std::nullopt;
    return SealedLayerName{*checkpoint, *disk};
}

std::filesystem::path bundleFilePath(const std::filesystem::path& bundle,
                                     std::string_view fileName) {
    return child(bundle, fileName);
}

bool isValidSerialFileName(std::string_view name) {
    // The snapshots folder belongs to the bundles folder and is not in the reserved list, so it
    // needs its own test. The two extensions are refused for any name, even one without a UUID, so
    // that a log cannot pass for a disk layer.
    return isValidPathComponent(name) && !isReservedBundleEntryName(name) &&
           name != kSnapshotsFolderName && !name.ends_with(kDiskImageExtension) &&
           !name.ends_with(kOverlayExtension);
}

bool isValidSerialFileName(std::string_view name, const LinuxBootImage& bootImages) {
    // The general rules come first; the boot files can only narrow the choice further.
    if (!isValidSerialFileName(name)) return false;
    for (const Path* entry : {&bootImages.kernel, &bootImages.ramdisk, &bootImages.rootfs}) {
        // An empty path means this boot file is not set, so there is no name to clash with.
        if (entry->path.empty()) continue;
        // Only the last component counts, because that is the name a copy in the bundle would
        // have: a kernel at "/boot/vmlinuz" rules out a log called "vmlinuz".
        if (std::filesystem::path(entry->path.str()).filename().string() == name) return false;
    }
    return true;
}

}  // namespace brennix
