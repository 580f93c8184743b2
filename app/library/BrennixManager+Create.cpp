#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>

#include "common/Random.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/FileOperations.h"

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
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.isOpen()) return systemErrorText(errno);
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

}  // namespace

Outcome BrennixManager::createVirtualMachine(const VirtualMachineConfig& config,
                                             std::function<void(bool created)> completion) {
    const std::string name = config.general.name;
    auto fail = [&](const std::string& message, bool report) {
        if (report) reportMessage(message, true, name);
        MainQueue::shared().post([completion] {
            if (completion) completion(false);
        });
        return Outcome::failure(message);
    };

    std::string failure;
    const auto bundle = checkedBundle(name, failure);
    if (!bundle) return fail(failure, true);
    if (config.general.os != OperatingSystem::linux) {
        return fail("macOS guests are not supported on Linux.", true);
    }

    // The folder is created exclusively: an existing machine is never touched.
    if (::mkdir(bundle->c_str(), 0755) != 0) {
        const int error = errno;
        const std::string reason =
            error == EEXIST ? std::string("already exists") : systemErrorText(error);
        return fail("Failed to create Directory: " + bundle->string() + " " + reason, true);
    }
    LogManager::shared().log(name, LogType::info,
                             "Directory created successfully: " + bundle->string());

    Outcome created = createPlatformFiles(config, *bundle);
    const char* cleanUpContext = " after creation error: ";
    if (created.success) {
        created = createBundleDisks(config, *bundle);
        cleanUpContext = " after disk creation error: ";
    }
    if (!created.success) {
        try {
            files().removeTree(*bundle);
        } catch (const std::exception& error) {
            LogManager::shared().log(name, LogType::error,
                                     "Failed to clean up VM bundle at " + bundle->string() +
                                         cleanUpContext + error.what());
        }
        return fail(created.message, false);
    }

    postToMain([this, config, bundle = *bundle, completion = std::move(completion)]() mutable {
        finishBundleCreation(config, bundle, std::move(completion));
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
        const std::string message =
            std::string("Failed to create the EFI variable store. ") + error.what();
        reportMessage(message, true, name);
        return Outcome::failure(message);
    }
    LogManager::shared().log(name, LogType::info,
                             "Created EFI variable store at " + nvram.string());

    const std::filesystem::path identifier = machineIdentifierPath(bundle);
    if (const auto error = writeMachineIdentifier(identifier)) {
        const std::string message = "Error saving machine identifier: " + *error;
        reportMessage(message, true, name);
        return Outcome::failure(message);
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
        if (hasBookmark(disk.bookmark)) continue;
        const std::filesystem::path image = diskImagePath(bundle, disk.id);
        const bool created = disk.type == DiskType::dynamic
                                 ? files().createDynamicDiskImage(image, disk.size, name)
                                 : files().createRawDiskImage(image, disk.size, name);
        if (!created) {
            return Outcome::failure("Failed to create disk image " + image.string());
        }
    }
    return Outcome::ok();
}

void BrennixManager::finishBundleCreation(const VirtualMachineConfig& config,
                                          const std::filesystem::path& bundle,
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

    if (!saveConfig(copy)) {
        // A machine without its configuration is not kept.
        try {
            files().removeTree(bundle);
        } catch (const std::exception& error) {
            LogManager::shared().log(name, LogType::error,
                                     "Failed to clean up VM bundle at " + bundle.string() +
                                         " after creation error: " + error.what());
        }
        dropConfig(name);
        if (completion) completion(false);
        return;
    }

    std::vector<std::string> listed = items();
    listed.push_back(name);
    assignItems(std::move(listed));
    if (completion) completion(true);
    updateSpotlightItem(copy);
}

}  // namespace brennix
