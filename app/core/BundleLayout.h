#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/UUID.h"
#include "model/LinuxBootImage.h"

namespace brennix {

// Where everything of the machine library lives: the entries of the bundles folder and of one
// machine bundle. Pure path arithmetic; nothing here touches the file system. Names are used
// as given: callers check them with isValidPathComponent first.

// The bundles folder.
inline constexpr std::string_view kBundleExtension = ".zelk";
inline constexpr std::string_view kSnapshotsFolderName = "snapshots";
inline constexpr std::string_view kSnapshotListFileName = "snapshot.json";
inline constexpr std::string_view kTemplatesFolderName = "templates";
inline constexpr std::string_view kTemplateListFileName = "template.json";
inline constexpr std::string_view kNetworksFileName = "networks.json";

// A machine bundle.
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kNVRAMFileName = "NVRAM";
inline constexpr std::string_view kMachineIdentifierFileName = "MachineIdentifier";
inline constexpr std::string_view kIconFileName = "icon.png";
inline constexpr std::string_view kOriginFileName = "origin.json";
inline constexpr std::string_view kLinkedClonesFileName = "linked-clones.json";
// In a snapshot or template copy: the copy's own list record, written before the copy takes
// its name, so that a copy whose list lost it or never got it is listed again as it was.
inline constexpr std::string_view kCopyRecordFileName = "copy-record.json";
// In every copy of a bundle: the list of the copy's files with their sizes (CopyManifest.h).
inline constexpr std::string_view kCopyManifestFileName = "manifest.json";
inline constexpr std::string_view kCheckpointsFolderName = "checkpoints";
inline constexpr std::string_view kCheckpointListFileName = "checkpoints.json";
inline constexpr std::string_view kStatsFileName = "stats.json";
inline constexpr std::string_view kMachineLogFileName = "vm.log";
inline constexpr std::string_view kSuspendStateFileName = "vm-state.suspend";
inline constexpr std::string_view kScreenshotFileName = "screenshot.png";
inline constexpr std::string_view kThumbnailFileName = "thumbnail.png";
inline constexpr std::string_view kDiskImageExtension = ".img";
inline constexpr std::string_view kOverlayExtension = ".asif";
inline constexpr std::string_view kActiveOverlayPrefix = "active-";

// The fixed entries of a bundle: a boot file or serial log of one of these names would
// replace the bundle's own file.
inline constexpr std::array<std::string_view, 14> kReservedBundleEntryNames = {
    kConfigFileName,     kNVRAMFileName,        kMachineIdentifierFileName, kIconFileName,
    kOriginFileName,     kLinkedClonesFileName, kCheckpointsFolderName,     kStatsFileName,
    kMachineLogFileName, kSuspendStateFileName, kScreenshotFileName,        kThumbnailFileName,
    kCopyRecordFileName, kCopyManifestFileName,
};

// Exact, case-sensitive membership of kReservedBundleEntryNames.
bool isReservedBundleEntryName(std::string_view name);

// Bundles folder entries.
std::string bundleFolderName(std::string_view machineName);  // name + ".zelk"
std::filesystem::path bundlePath(const std::filesystem::path& bundlesFolder,
                                 std::string_view machineName);
// The machine name of a listed entry: its name without ".zelk" for an entry that is not
// hidden (does not begin with ".") and ends in ".zelk" exactly (case-sensitive); else none.
std::optional<std::string> machineNameOfBundleEntry(std::string_view entryName);
// Whether `name` can name a machine: a valid path component whose bundle is listed under that
// name, so not one that begins with "." and would hide the machine.
bool isValidMachineName(std::string_view name);

// bundles / "snapshots" / name; computed, never created here.
std::filesystem::path snapshotDirectory(const std::filesystem::path& bundlesFolder,
                                        std::string_view machineName);
std::filesystem::path snapshotListPath(const std::filesystem::path& snapshotDirectory);
// A snapshot's bundle: its id in upper-case text + ".zelk" in the snapshot folder.
std::filesystem::path snapshotBundlePath(const std::filesystem::path& snapshotDirectory,
                                         const common::UUID& snapshotId);
std::filesystem::path templatesFolder(const std::filesystem::path& bundlesFolder);
std::filesystem::path templateListPath(const std::filesystem::path& bundlesFolder);
std::filesystem::path networksFilePath(const std::filesystem::path& bundlesFolder);

// Bundle entries.
std::filesystem::path configFilePath(const std::filesystem::path& bundle);
std::filesystem::path nvramPath(const std::filesystem::path& bundle);
std::filesystem::path machineIdentifierPath(const std::filesystem::path& bundle);
std::filesystem::path iconPath(const std::filesystem::path& bundle);
std::filesystem::path originPath(const std::filesystem::path& bundle);
std::filesystem::path linkedClonesPath(const std::filesystem::path& bundle);
std::filesystem::path copyRecordPath(const std::filesystem::path& bundle);
std::filesystem::path copyManifestPath(const std::filesystem::path& bundle);
std::filesystem::path checkpointsFolder(const std::filesystem::path& bundle);
std::filesystem::path checkpointListPath(const std::filesystem::path& bundle);
std::filesystem::path statsPath(const std::filesystem::path& bundle);
std::filesystem::path machineLogPath(const std::filesystem::path& bundle);
std::filesystem::path suspendStatePath(const std::filesystem::path& bundle);
std::filesystem::path screenshotPath(const std::filesystem::path& bundle);
std::filesystem::path thumbnailPath(const std::filesystem::path& bundle);

// A disk image kept in the bundle: the disk's id in upper-case text + ".img".
std::string diskImageFileName(const common::UUID& diskId);
std::filesystem::path diskImagePath(const std::filesystem::path& bundle,
                                    const common::UUID& diskId);
// Whether `name` has the form of a bundle disk image name (UUID text, either case, + ".img").
bool isDiskImageFileName(std::string_view name);

// Checkpoint overlays in the bundle's "checkpoints" folder: the running layer of a disk,
// "active-<DISK>.asif", and a sealed layer, "<CHECKPOINT>-<DISK>.asif".
std::string activeOverlayFileName(const common::UUID& diskId);
std::filesystem::path activeOverlayPath(const std::filesystem::path& bundle,
                                        const common::UUID& diskId);
std::string sealedLayerFileName(const common::UUID& checkpointId, const common::UUID& diskId);
// The checkpoint and disk of a name of that form (either case); none for any other name.
struct SealedLayerName {
    common::UUID checkpointId;
    common::UUID diskId;
};
std::optional<SealedLayerName> parseSealedLayerFileName(std::string_view name);

// A file the bundle holds under a name from the configuration (a copied boot file, a serial
// port's log): bundle / fileName.
std::filesystem::path bundleFilePath(const std::filesystem::path& bundle,
                                     std::string_view fileName);

// A serial port's log file name: one valid path component that is not a reserved bundle entry,
// not the snapshots folder's name and not named like a disk image or an overlay layer (ending in
// ".img" or ".asif", case-sensitive).
bool isValidSerialFileName(std::string_view name);
// The same, and not the file name of one of the configuration's Linux boot files.
bool isValidSerialFileName(std::string_view name, const LinuxBootImage& bootImages);

}  // namespace brennix
