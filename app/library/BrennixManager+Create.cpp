#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>

#include "common/Random.h"
#include "common/RegularFile.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/SecurityBookmarks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/FileOperations.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

namespace {

constexpr std::size_t kMachineIdentifierSize = 16;

// Writes 16 random bytes to a new file; nothing is replaced. Answers the error's text.
std::optional<std::string> writeMachineIdentifier(const std::filesystem::path& path) {
    std::array<std::uint8_t, kMachineIdentifierSize> bytes{};
    try {
        common::randomBytes(bytes);
    } catch (const std::exception& error) {
        return error.what();
    }
    common::OpenedFile created = common::openRegularFile(path, common::FileOpening::creating(0644));
    if (!created) return created.failure;
    const FileDescriptor file = std::move(created.descriptor);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::unlink(path.c_str());
            return systemErrorText(error);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(file.get()) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return systemErrorText(error);
    }
    return std::nullopt;
}

// Removes the hidden temporary of a creation that failed; a failure is logged, and the next
// creation of the name or start-up removes what stays.
void removeUnfinishedBundle(const std::string& name, const std::filesystem::path& staging,
                            const char* context) {
    try {
        removeTree(staging);
    } catch (const std::exception& error) {
        LogManager::shared().log(
            name, LogType::error,
            "Failed to clean up VM bundle at " + staging.string() + context + error.what());
    }
}

}  // namespace

Outcome BrennixManager::createVirtualMachine(const VirtualMachineConfig& config,
                                             std::function<void(bool created)> completion) {
    const std::string name = config.general.name;
    // What stops the creation is logged and answered, not shown: the caller shows it once.
    auto fail = [&](const std::string& message) {
        LogManager::shared().log(name, LogType::error, message);
        MainQueue::shared().post([completion] {
            if (completion) completion(false);
        });
        return Outcome::failure(message);
    };

    std::string failure;
    const auto bundle = checkedNewBundle(name, failure);
    if (!bundle) return fail(failure);
    if (config.general.os != OperatingSystem::linux) {
        return fail("macOS guests are not supported on Linux.");
    }

    // The name is held from here until the machine is whole or gone, so no other creation,
    // copy or rename builds or removes the same hidden temporary meanwhile.
    MachineLease lease = MachineLocks::acquire(name, MachineLocks::kCreating);
    if (!lease) return fail(lease.refusal());
    // An existing machine is never touched.
    if (itemExists(*bundle)) {
        return fail("Failed to create Directory: " + bundle->string() + " already exists");
    }
    // The bundle is built under a hidden temporary name and takes its own once its
    // configuration is written: a crash before leaves only the temporary, which the next
    // start-up removes. One left by a creation cut short is removed first.
    const std::filesystem::path staging = stagingPathFor(*bundle);
    try {
        removeTree(staging);
    } catch (const FileSystemError& error) {
        return fail("Failed to create Directory: " + bundle->string() + " " + error.what());
    }
    if (::mkdir(staging.c_str(), 0755) != 0) {
        const int error = errno;
        return fail("Failed to create Directory: " + bundle->string() + " " +
                    systemErrorText(error));
    }
    LogManager::shared().log(name, LogType::info,
                             "Directory created successfully: " + staging.string());

    Outcome created = createPlatformFiles(config, staging);
    const char* cleanUpContext = " after creation error: ";
    if (created.success) {
        created = createBundleDisks(config, staging);
        cleanUpContext = " after disk creation error: ";
    }
    if (!created.success) {
        removeUnfinishedBundle(name, staging, cleanUpContext);
        return fail(created.message);
    }

    postToMain([this, config, bundle = *bundle, lease = std::move(lease),
                completion = std::move(completion)]() mutable {
        finishBundleCreation(config, bundle, std::move(lease), std::move(completion));
    });
    return Outcome::ok();
}

Outcome BrennixManager::createPlatformFiles(const VirtualMachineConfig& config,
                                            const std::filesystem::path& bundle) {
    const std::string name = config.general.name;
    const std::filesystem::path nvram = nvramPath(bundle);
    try {
        files().copyFile(variableStoreTemplate(), nvram);
    } catch (const std::exception& error) {
        return Outcome::failure(std::string("Failed to create the EFI variable store. ") +
                                error.what());
    }
    LogManager::shared().log(name, LogType::info,
                             "Created EFI variable store at " + nvram.string());

    const std::filesystem::path identifier = machineIdentifierPath(bundle);
    if (const auto error = writeMachineIdentifier(identifier)) {
        return Outcome::failure("Error saving machine identifier: " + *error);
    }
    LogManager::shared().log(name, LogType::info,
                             "Saved machine identifier to " + identifier.string());

    VirtualMachineConfig copy = config;
    return importBootFiles(copy, bundle, true);
}

Outcome BrennixManager::createBundleDisks(const VirtualMachineConfig& config,
                                          const std::filesystem::path& bundle) {
    const std::string name = config.general.name;
    for (const Disk& disk : config.disks) {
        if (disk.isExternal()) continue;
        const std::filesystem::path image = diskImagePath(bundle, disk.id);
        Outcome created = disk.type == DiskType::dynamic
                              ? files().createDynamicDiskImage(image, disk.size, name)
                              : files().createRawDiskImage(image, disk.size, name);
        if (!created.success) return created;
    }
    return Outcome::ok();
}

void BrennixManager::finishBundleCreation(const VirtualMachineConfig& config,
                                          const std::filesystem::path& bundle, MachineLease lease,
                                          std::function<void(bool)> completion) {
    VirtualMachineConfig copy = config;
    const std::string name = copy.general.name;
    for (Path* entry :
         {&copy.linuxBootImage.kernel, &copy.linuxBootImage.ramdisk, &copy.linuxBootImage.rootfs}) {
        if (entry->path.empty()) continue;
        const auto bookmark = hasBookmark(entry->bookmark) ? entry->bookmark : std::nullopt;
        const auto source = SecurityBookmarks::resolve(name, entry->path, true, bookmark);
        if (!source) continue;
        entry->path = source->filename().string();
        entry->bookmark.reset();
    }

    const std::filesystem::path staging = stagingPathFor(bundle);
    bool placed = writeConfigUnchecked(staging, copy);
    if (placed) {
        try {
            placeFolder(staging, bundle);
        } catch (const FileSystemError& error) {
            reportMessage("Failed to create Directory: " + bundle.string() + " " + error.what(),
                          true, name);
            placed = false;
        }
    }
    // The state kept for the temporary's file goes; the file is now the machine's.
    recordConfigStamp(configFilePath(staging));
    if (!placed) {
        // A machine without its configuration is not kept.
        removeUnfinishedBundle(name, staging, " after creation error: ");
        dropConfig(name);
        lease = MachineLease();
        if (completion) completion(false);
        return;
    }
    recordConfigStamp(configFilePath(bundle));
    {
        const std::lock_guard lock(mutex_);
        configs_[name] = copy;
        icons_.erase(name);
    }
    LogManager::shared().log(name, LogType::info, "Bundle placed at " + bundle.string());

    std::vector<std::string> listed = items();
    listed.push_back(name);
    assignItems(std::move(listed));
    // The machine is whole: what the completion starts finds it free.
    lease = MachineLease();
    if (completion) completion(true);
    updateSpotlightItem(copy);
}

}  // namespace brennix
