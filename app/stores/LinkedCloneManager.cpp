#include "stores/LinkedCloneManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "common/AtomicFile.h"
#include "common/UTF8.h"
#include "core/AppNotificationCenter.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "core/TextUtilities.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/LinkedCloneLedger.h"
#include "model/MACAddress.h"
#include "platform/fs/CopyManifest.h"
#include "platform/fs/FolderMoves.h"
#include "platform/fs/TreeCopy.h"
#include "stores/CheckpointManager.h"
#include "stores/FileChecks.h"
#include "stores/LinkedCloneError.h"
#include "stores/StoreFile.h"

namespace brennix {

namespace {

constexpr std::string_view kCreationFailed = "Linked clone creation failed: ";
constexpr std::string_view kNoEligibleDisks =
    "No eligible dynamic or fixed disks found for linked cloning.";
constexpr std::string_view kForkPointFailed = "Failed to create fork-point checkpoint: ";

// The platform files a clone gets a copy of, when the parent has them.
constexpr std::array<std::string_view, 4> kCopiedFiles = {"MachineIdentifier", "HardwareModel",
                                                          "AuxilaryStorage", "NVRAM"};

[[noreturn]] void failSystem(const std::string& what, const std::filesystem::path& path) {
    const std::error_code code(errno, std::generic_category());
    throw FileSystemError("Cannot " + what + " \"" + path.string() + "\": " + code.message(), code);
}

void makeFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0) failSystem("create", folder);
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    const Outcome written = common::writeFileAtomically(path, text);
    if (!written.success) throw FileSystemError(written.message);
}

// The name of the fork-point checkpoint made for a clone: "Fork point for <clone>", with a
// short suffix when a checkpoint of that name (compared as creation compares) exists.
std::string forkPointName(const std::string& cloneName, const std::vector<Checkpoint>& existing) {
    std::string name = "Fork point for " + cloneName;
    const std::string folded = lowercasedText(name);
    for (const Checkpoint& checkpoint : existing) {
        if (lowercasedText(common::trimmedWhiteSpace(checkpoint.name)) == folded) {
            return name + " - " + common::UUID::random().toString().substr(0, 4);
        }
    }
    return name;
}

// Copies each boot file of `image` that lies in `parentBundle` (a path relative to it, without
// a bookmark) to the same place in `cloneBundle`, each written whole under a temporary name
// first. A file the parent lacks is left out: the parent cannot boot from it either.
void copyBundleBootFiles(const LinuxBootImage& image, const std::filesystem::path& parentBundle,
                         const std::filesystem::path& cloneBundle) {
    for (const Path* entry : {&image.kernel, &image.ramdisk, &image.rootfs}) {
        if (entry->path.empty() || hasBookmark(entry->bookmark)) continue;
        const std::filesystem::path relative =
            std::filesystem::path(entry->path.str()).lexically_normal();
        if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") continue;
        const auto source = parentBundle / relative;
        if (!regularFileExists(source)) continue;
        const auto destination = cloneBundle / relative;
        if (entryExists(destination)) continue;
        std::error_code created;
        std::filesystem::create_directories(destination.parent_path(), created);
        if (created) {
            errno = created.value();
            failSystem("create", destination.parent_path());
        }
        const auto partial =
            destination.parent_path() / ("." + destination.filename().string() + ".part");
        copyFile(source, partial);
        std::error_code renamed;
        std::filesystem::rename(partial, destination, renamed);
        if (renamed) {
            errno = renamed.value();
            failSystem("move into place", destination);
        }
    }
}

}  // namespace

std::string linkedCloneNames(const std::vector<LinkedCloneRecord>& records,
                             BrennixManager& configManager) {
    std::string names;
    for (const LinkedCloneRecord& record : records) {
        if (!names.empty()) names += ", ";
        names += configManager.nameForId(record.id, record.name).value_or(record.name);
    }
    return names;
}

LinkedCloneManager::LinkedCloneManager(MachineTarget target, BrennixManager& configManager)
    : vmName_(target.name()),
      configManager_(configManager),
      target_(std::move(target)),
      clones_(configManager.linkedCloneRecords(vmName_)) {}

common::StoredRead<std::vector<LinkedCloneRecord>> LinkedCloneManager::clones() const {
    const std::lock_guard lock(mutex_);
    return clones_;
}

void LinkedCloneManager::publish(std::vector<LinkedCloneRecord> records) {
    BrennixManager& library = configManager_;
    MainQueue::shared().post(
        [this, lifetime = lifetime_.handle(), &library, records = std::move(records)]() mutable {
            lifetime.run([&] {
                {
                    const std::lock_guard lock(mutex_);
                    clones_ = std::move(records);
                }
                changed();
            });
            library.loadItems();
            EventBus::shared().post(AppEvent::refreshLinkedClones());
            EventBus::shared().post(AppEvent::refreshExtraDetails());
        });
}

CommandResult LinkedCloneManager::createLinkedClone(
    const std::string& cloneName, bool generateMacAddresses,
    const std::optional<common::UUID>& forkCheckpointId) {
    const MachineOperation busy({vmName_, cloneName}, MachineLocks::kCreatingLinkedClone);
    if (!busy) return Outcome::failure(busy.refusal());
    const MachineLocks::PairGuard locks(vmName_, cloneName);
    BrennixManager& library = configManager_;

    // 1. The parent, still the machine the store was made for.
    if (auto replaced = library.targetRefusal(target_)) return Outcome::failure(*replaced);
    if (library.machineState(vmName_) != MachineState::stopped) {
        return Outcome::failure("Please stop the virtual machine before creating a linked clone.");
    }
    if (library.hasSuspendState(vmName_)) {
        return Outcome::failure(
            "Please resume & stop the virtual machine before creating a linked clone.");
    }
    if (library.isLocked(vmName_)) {
        return Outcome::failure("VM '" + vmName_ + "' is password protected. Unlock it first.");
    }
    if (const auto refusal = common::refusalUnless(library.supportsLinkedClones(vmName_),
                                                   std::string(kNoEligibleDisks))) {
        return Outcome::failure(*refusal);
    }

    // 2. The clone's name: one path component that names nothing yet, listed or not.
    if (common::trimmedWhiteSpace(cloneName).empty()) {
        return Outcome::failure("Clone name cannot be empty.");
    }
    if (auto refusal = machineNameRefusal(cloneName)) return Outcome::failure(*refusal);
    if (auto refusal = newNameRefusal(cloneName, "Virtual Machine")) {
        return Outcome::failure(*refusal);
    }
    const auto parentBundle = library.bundleURL(vmName_);
    const auto cloneBundle = library.bundleURL(cloneName);
    if (!parentBundle || !cloneBundle) {
        return Outcome::failure(BrennixManager::noBundlesFolderMessage());
    }
    const auto names = library.items();
    if (std::find(names.begin(), names.end(), cloneName) != names.end() ||
        entryExists(*cloneBundle)) {
        return Outcome::failure("A virtual machine named '" + cloneName + "' already exists.");
    }

    // 3. The disks in the parent's bundle.
    const auto parentConfig = library.configRead(vmName_, false);
    if (!parentConfig) {
        return Outcome::failure("Failed to load parent configuration: " + parentConfig.message());
    }
    std::vector<Disk> disks;
    for (const Disk& disk : parentConfig->disks) {
        if (!disk.isExternal()) disks.push_back(disk);
    }
    if (disks.empty()) return Outcome::failure(std::string(kNoEligibleDisks));

    // The ledger gets a record at the end: an unreadable one is not replaced, and a missing one
    // is first rebuilt from the clones' own records.
    const auto ledgerFile = linkedClonesPath(*parentBundle);
    if (const auto ledger = library.guardedLinkedCloneRecords(vmName_); ledger.error) {
        return Outcome::failure(std::string(kCreationFailed) + *ledger.error);
    }

    // 4, 5. The fork checkpoint.
    CheckpointManager checkpoints(target_, library);
    Checkpoint fork;
    if (forkCheckpointId) {
        const auto read = checkpoints.checkpoints();
        if (!read) return Outcome::failure(read.message());
        const auto& list = *read;
        const auto found = std::find_if(list.begin(), list.end(), [&](const Checkpoint& c) {
            return c.id == *forkCheckpointId;
        });
        if (found == list.end()) {
            return Outcome::failure("The selected checkpoint no longer exists on '" + vmName_ +
                                    "'.");
        }
        fork = *found;
        // A disk without an active overlay is still written in place by the parent: a clone's
        // overlay on it would see every later write of the parent's. A new checkpoint seals it.
        for (const Disk& disk : disks) {
            if (!entryExists(activeOverlayPath(*parentBundle, disk.id))) {
                return Outcome::failure("Disk " + disk.id.toString() + " of '" + vmName_ +
                                        "' has no checkpoint yet. Create a checkpoint before "
                                        "forking a linked clone from an earlier one.");
            }
        }
        if (const auto notWhole = checkpoints.layerNotWhole(fork.id)) {
            const std::string message = std::string(kCreationFailed) + *notWhole;
            LogManager::shared().log(vmName_, LogType::error, message);
            return Outcome::failure(message);
        }
    } else {
        // A list that does not read names nothing here; the creation refuses it, saying why.
        const auto before = checkpoints.checkpoints();
        const CommandResult created = checkpoints.createCheckpoint(
            forkPointName(cloneName, before ? *before : std::vector<Checkpoint>{}), "");
        const auto read = checkpoints.checkpoints();
        if (!created.success || !read || read->empty()) {
            return Outcome::failure(std::string(kForkPointFailed) + created.message);
        }
        fork = read->back();
    }

    // 6, 7. The clone's configuration.
    auto read = library.configRead(vmName_, false);
    if (!read) return Outcome::failure("Failed to load parent configuration: " + read.message());
    VirtualMachineConfig config = std::move(read).value();
    const common::UUID parentId = config.general.id;
    config.general.id = common::UUID::random();
    config.general.name = cloneName;
    if (generateMacAddresses) {
        for (Network& adapter : config.networks) adapter.macAddress = randomLocalMACAddress();
    }
    std::vector<common::UUID> diskIds;
    for (const Disk& disk : disks) diskIds.push_back(disk.id);

    // Whole seconds, as the files keep them.
    const std::chrono::system_clock::time_point now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::filesystem::path staging = stagingPathFor(*cloneBundle);
    bool madeBundle = false;
    bool wroteLedger = false;
    bool placedBundle = false;
    std::optional<std::string> previousLedger;
    try {
        // 8. The bundle, built under a hidden temporary name and given its own when whole;
        // nothing was at its path.
        removeTree(staging);
        makeFolder(staging);
        madeBundle = true;
        makeFolder(checkpointsFolder(staging));

        // 9. The platform files; a bundle never holds a symbolic link.
        for (const std::string_view name : kCopiedFiles) {
            const auto source = *parentBundle / name;
            if (!entryExists(source)) continue;
            if (!regularFileExists(source)) {
                throw FileSystemError("\"" + source.string() + "\": unsupported file type");
            }
            copyFile(source, staging / name);
        }

        // The boot files the configuration names inside the parent's bundle, so that the
        // clone boots as its parent does; files picked outside the bundle stay referenced.
        copyBundleBootFiles(config.linuxBootImage, *parentBundle, staging);

        // 10. One overlay per disk on the parent's stack at the fork checkpoint.
        for (const Disk& disk : disks) {
            const auto stack = CheckpointManager::resolveLinkedCloneLayerChain(
                disk.id, *parentBundle, library, fork.id, 0);
            if (!stack) throw LinkedCloneError::forkPointMissing(vmName_);
            createOverlay(*stack, activeOverlayPath(staging, disk.id));
        }

        // 11. The clone's own history starts with one checkpoint.
        Checkpoint first;
        first.id = common::UUID::random();
        first.name = "Cloned from " + vmName_;
        first.date = now;
        const Outcome list = writeStoreFile(checkpointListPath(staging),
                                            nlohmann::json(std::vector<Checkpoint>{first}));
        if (!list.success) throw FileSystemError(list.message);

        // 12.
        writeFile(configFilePath(staging), config.toJSONText());

        // 14.
        LinkedCloneOrigin origin;
        origin.parentId = parentId;
        origin.parentName = vmName_;
        origin.forkCheckpointId = fork.id;
        origin.createdDate = now;
        origin.diskIds = diskIds;
        writeFile(originPath(staging), origin.toJSONText());

        // 15. The clone takes its name, with the list of its files. Its own record tells the
        // parent's guards it is there from now on; a ledger record written before it would
        // outlive a clone cut short.
        writeCopyManifest(staging);
        placeFolder(staging, *cloneBundle);
        placedBundle = true;

        // 13. The parent's ledger, read again under the lock.
        if (entryExists(ledgerFile)) previousLedger = readTextFile(ledgerFile);
        LinkedCloneLedger ledger =
            previousLedger ? LinkedCloneLedger::fromJSONText(*previousLedger) : LinkedCloneLedger{};
        ledger.clones.push_back({config.general.id, cloneName, fork.id, diskIds, now});
        writeFile(ledgerFile, ledger.toJSONText());
        wroteLedger = true;

        publish(std::move(ledger.clones));
    } catch (const std::exception& error) {
        const std::string message = std::string(kCreationFailed) + error.what();
        try {
            if (wroteLedger) {
                if (previousLedger) {
                    writeFile(ledgerFile, *previousLedger);
                } else {
                    removeTree(ledgerFile);
                }
            }
            if (placedBundle) {
                removeTree(*cloneBundle);
            } else if (madeBundle) {
                removeTree(staging);
            }
        } catch (const std::exception& undo) {
            LogManager::shared().log(vmName_, LogType::error, undo.what());
        }
        LogManager::shared().log(vmName_, LogType::error, message);
        return Outcome::failure(message);
    }

    // 16.
    AppNotificationCenter::notify(cloneName, "Linked clone created successfully");
    LogManager::shared().log(vmName_, LogType::info,
                             "Linked clone '" + cloneName + "' created successfully");
    return Outcome::ok("Linked clone '" + cloneName + "' created successfully!");
}

}  // namespace brennix
