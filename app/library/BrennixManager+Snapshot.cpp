#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <variant>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/CopyContents.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "platform/diskimage/DiskImageInfo.h"
#include "platform/fs/CopyManifest.h"
#include "platform/fs/FileOperations.h"

namespace brennix {

namespace {

// Why a copy made before copies carried their manifest is not whole: the image of a disk its
// configuration names is missing, not a regular file or shorter than the disk.
std::optional<std::string> olderCopyNotWholeReason(const std::filesystem::path& copy,
                                                   const VirtualMachineConfig& config) {
    // A linked clone's copy reads these from its parent.
    std::optional<LinkedCloneOrigin> origin;
    if (const auto originText =
            common::readStoredFile(originPath(copy), common::kRecordFileReadLimit)) {
        try {
            origin = LinkedCloneOrigin::fromJSONText(*originText);
        } catch (const std::exception&) {
            // Then every disk must be the copy's own.
        }
    }
    for (const Disk& disk : config.disks) {
        if (disk.isExternal()) continue;
        const std::filesystem::path image = diskImagePath(copy, disk.id);
        const std::string named =
            "the image of disk \"" + disk.name.str() + "\" (" + image.filename().string() + ")";
        struct stat status {};
        if (::lstat(image.c_str(), &status) != 0) {
            const bool absent = errno == ENOENT;
            const bool inherited =
                origin &&
                (!origin->diskIds || std::find(origin->diskIds->begin(), origin->diskIds->end(),
                                               disk.id) != origin->diskIds->end());
            if (absent && inherited) continue;
            return named + " is missing";
        }
        if (!S_ISREG(status.st_mode)) return named + " is not a regular file";
        if (disk.size > 0 && disk.size <= std::numeric_limits<std::int64_t>::max() / kBytesPerGB &&
            status.st_size < disk.size * kBytesPerGB) {
            return named + " holds " + std::to_string(status.st_size) + " bytes of its " +
                   std::to_string(disk.size) + " GB";
        }
    }
    return std::nullopt;
}

// Every entry below the copy, by its path in it, in path order; why, when they cannot be
// listed.
std::variant<std::vector<std::filesystem::path>, std::string> entriesOf(
    const std::filesystem::path& copy) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(copy, error);
    for (; !error && entries != std::filesystem::recursive_directory_iterator();
         entries.increment(error)) {
        files.push_back(entries->path().lexically_relative(copy));
    }
    if (error) return "its files cannot be listed: " + error.message();
    std::sort(files.begin(), files.end());
    return files;
}

// Why a record or boot file the copy carries does not hold what its reader needs
// (carriedFileNotWholeReason); its reader says itself when the entry is no regular file.
std::optional<std::string> recordsNotWholeReason(const std::filesystem::path& copy,
                                                 const std::vector<std::filesystem::path>& files,
                                                 const VirtualMachineConfig& config) {
    for (const auto& file : files) {
        if (file.extension() == kOverlayExtension) continue;
        if (auto why = carriedFileNotWholeReason(copy, file, config)) return why;
    }
    return std::nullopt;
}

// Why a qcow2 image of the copy (every overlay layer is one) is not a regular file or does not
// pass "qemu-img check".
std::optional<std::string> layersNotWholeReason(const std::filesystem::path& copy,
                                                const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        if (file.extension() != kOverlayExtension) continue;
        struct stat status {};
        if (::lstat((copy / file).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return "\"" + file.string() + "\" is not a regular file";
        }
        if (auto failure = qcow2CheckFailure(copy / file)) {
            return "\"" + file.string() + "\": " + *failure;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> copyNotWholeReason(const std::filesystem::path& copy) {
    const std::filesystem::path file = configFilePath(copy);
    const auto text = common::readStoredFile(file, BrennixManager::kConfigFileSizeLimit);
    if (!text) {
        return text.missing() ? std::string("its \"config.json\" is missing")
                              : "its \"config.json\" cannot be read: " + text.failure().text;
    }
    VirtualMachineConfig config;
    try {
        config = VirtualMachineConfig::fromJSONText(*text);
    } catch (const std::exception& error) {
        return "its \"config.json\" does not read: " + std::string(error.what());
    }
    const CopyManifestRead manifest = readCopyManifest(copy);
    if (manifest.manifest) {
        if (auto mismatch = manifestMismatch(copy, *manifest.manifest)) return mismatch;
    } else if (manifest.problem != CopyManifestRead::Problem::missing) {
        return "its \"" + std::string(kCopyManifestFileName) + "\" " + manifest.description;
    }
    const auto entries = entriesOf(copy);
    if (const auto* failure = std::get_if<std::string>(&entries)) return *failure;
    const auto& files = std::get<std::vector<std::filesystem::path>>(entries);
    // The records first: a copy without a manifest is judged by what they say (its record of
    // origin tells which disks it holds).
    if (auto why = recordsNotWholeReason(copy, files, config)) return why;
    if (!manifest.manifest) {
        if (auto older = olderCopyNotWholeReason(copy, config)) return older;
    }
    return layersNotWholeReason(copy, files);
}

Outcome BrennixManager::createFromSnapshot(const std::string& vmName, const Snapshot& snapshot,
                                           const std::string& name, bool generateMacAddress) {
    if (containsItem(name)) {
        return Outcome::failure("VirtualMachine with name '" + name + "' already exists.");
    }
    std::string failure;
    if (!checkedBundle(vmName, failure)) return Outcome::failure(failure);
    const auto destination = checkedNewBundle(name, failure);
    if (!destination) return Outcome::failure(failure);

    // A new machine from the copy of the snapshot's bundle; the snapshot stays as it is.
    // The snapshot folder is only looked at: the snapshot store creates it, not this.
    const std::filesystem::path snapshotBundle =
        snapshotBundlePath(snapshotDirectory(destination->parent_path(), vmName), snapshot.id);

    const MachineOperation busy({vmName, name}, MachineLocks::kCreatingFromSnapshot);
    if (!busy) return Outcome::failure(busy.refusal());
    const MachineLocks::PairGuard guard(vmName, name);
    if (!itemExists(snapshotBundle)) return Outcome::failure("Snapshot bundle not found.");
    if (itemExists(*destination)) return Outcome::failure("Destination already exists.");
    if (const auto notWhole = copyNotWholeReason(snapshotBundle)) {
        const std::string message = "Failed to create VirtualMachine: the snapshot '" +
                                    snapshot.name + "' is not whole: " + *notWhole + ".";
        LogManager::shared().log(vmName, LogType::error, message);
        return Outcome::failure(message);
    }

    const std::string failurePrefix =
        "Failed to create VirtualMachine '" + name + "' from snapshot '" + snapshot.name + "': ";
    const Outcome copied = copyAsNewMachine(snapshotBundle, *destination, name, generateMacAddress,
                                            /*withoutLedger=*/false);
    if (!copied.success) {
        LogManager::shared().log(vmName, LogType::error, failurePrefix + copied.message);
        return Outcome::failure("Failed to create VirtualMachine: " + copied.message);
    }

    LogManager::shared().log(
        vmName, LogType::info,
        "VirtualMachine '" + name + "' created from snapshot '" + snapshot.name + "'.");
    AppNotificationCenter::notify("VirtualMachine Created",
                                  "'" + name + "' created from snapshot '" + snapshot.name + "'");
    return Outcome::ok("VirtualMachine '" + name + "' created from snapshot.");
}

void BrennixManager::createFromSnapshotAsync(const std::string& vmName, const Snapshot& snapshot,
                                             const std::string& name, bool generateMacAddress,
                                             std::function<void(Outcome)> completion) {
    runInBackground<Outcome>(
        MachineLocks::acquire({vmName, name}, MachineLocks::kCreatingFromSnapshot),
        [this, vmName, snapshot, name, generateMacAddress] {
            return createFromSnapshot(vmName, snapshot, name, generateMacAddress);
        },
        std::move(completion));
}

}  // namespace brennix
