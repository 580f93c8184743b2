#include <algorithm>
#include <exception>

#include "common/AtomicFile.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/PathNames.h"
#include "core/SecurityBookmarks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/ConfigIdentifier.h"
#include "model/DecodingError.h"
#include "platform/fs/FileOperations.h"

namespace brennix {

namespace {

// Whether the configuration names a disk whose bundle image is called `fileName`.
bool isDiskImageOf(const VirtualMachineConfig& config, const std::string& fileName) {
    return std::any_of(config.disks.begin(), config.disks.end(),
                       [&](const Disk& disk) { return diskImageFileName(disk.id) == fileName; });
}

}  // namespace

std::optional<VirtualMachineConfig> BrennixManager::loadConfig(const std::string& name,
                                                               bool quiet) {
    {
        const std::lock_guard lock(mutex_);
        const auto cached = configs_.find(name);
        if (cached != configs_.end()) return cached->second;
    }
    const auto bundle = bundleURL(name);
    if (!bundle) return std::nullopt;

    std::optional<VirtualMachineConfig> loaded;
    std::optional<std::string> failure;
    {
        const std::lock_guard loading(loadMutex_);
        {
            // Another thread may have loaded it meanwhile.
            const std::lock_guard lock(mutex_);
            const auto cached = configs_.find(name);
            if (cached != configs_.end()) return cached->second;
        }
        if (!itemExists(*bundle)) {
            if (!quiet && containsItem(name)) {
                failure = "VM bundle directory does not exist for " + name + ".";
            }
        } else if (itemExists(configFilePath(*bundle))) {
            const auto text = common::readFile(configFilePath(*bundle));
            try {
                if (!text) {
                    throw DecodingError({}, "The file \"config.json\" couldn't be read.");
                }
                loaded = VirtualMachineConfig::fromJSONText(*text);
                if (!configDataHasGeneralId(*text)) {
                    writeConfig(*bundle, *loaded);
                }
                const std::lock_guard lock(mutex_);
                configs_[name] = *loaded;
            } catch (const std::exception& error) {
                loaded.reset();
                if (!quiet) {
                    failure = "Failed to load VM config for " + name + ": " + error.what();
                }
            }
        }
    }
    if (failure) {
        reportMessage(*failure, true, name);
    }
    return loaded;
}

bool BrennixManager::saveConfig(const VirtualMachineConfig& config) {
    const std::string name = config.general.name;
    std::string failure;
    const auto bundle = checkedBundle(name, failure);
    if (!bundle) {
        reportMessage(failure, true, name);
        return false;
    }
    const bool written = writeConfig(*bundle, config);
    {
        const std::lock_guard lock(mutex_);
        configs_[name] = config;
        icons_.erase(name);
    }
    return written;
}

bool BrennixManager::writeConfig(const std::filesystem::path& bundle,
                                 const VirtualMachineConfig& config) {
    const std::filesystem::path file = configFilePath(bundle);
    const std::string vmName = config.general.name;
    std::string text;
    try {
        text = config.toJSONText();
    } catch (const std::exception& error) {
        reportMessage("Failed to save config to " + file.string() + ": " + error.what(), true,
                      vmName);
        return false;
    }
    const Outcome written = writeTextFile(file, text);
    if (!written.success) {
        reportMessage("Failed to save config to " + file.string() + ": " + written.message, true,
                      vmName);
        return false;
    }
    LogManager::shared().log(vmName, LogType::info,
                             "Saved config successfully to " + file.string());
    return true;
}

bool BrennixManager::applyConfigToBundle(const std::filesystem::path& bundle,
                                         const VirtualMachineConfig& config) {
    return applyConfigToBundleWithOutcome(bundle, config).success;
}

Outcome BrennixManager::applyConfigToBundleWithOutcome(const std::filesystem::path& bundle,
                                                       const VirtualMachineConfig& config) {
    const std::string vmName = config.general.name;
    const auto origin = bundleLinkedCloneOrigin(bundle);
    for (const Disk& disk : config.disks) {
        if (hasBookmark(disk.bookmark)) continue;
        const std::filesystem::path image = diskImagePath(bundle, disk.id);
        if (itemExists(image)) continue;
        if (origin) {
            // A linked clone inherits these images from its parent.
            if (!origin->diskIds) continue;
            const auto& inherited = *origin->diskIds;
            if (std::find(inherited.begin(), inherited.end(), disk.id) != inherited.end()) {
                continue;
            }
        }
        const bool created = disk.type == DiskType::dynamic
                                 ? files().createDynamicDiskImage(image, disk.size, vmName)
                                 : files().createRawDiskImage(image, disk.size, vmName);
        if (!created) {
            return Outcome::failure("Failed to create disk image " + image.string());
        }
    }

    VirtualMachineConfig result = config;
    if (result.general.os == OperatingSystem::linux) {
        const Outcome imported = importBootFiles(result, bundle, false);
        if (!imported.success) return imported;
    }
    if (!writeConfig(bundle, result)) {
        return Outcome::failure("Failed to save config to " + configFilePath(bundle).string());
    }
    return Outcome::ok();
}

Outcome BrennixManager::importBootFiles(VirtualMachineConfig& config,
                                        const std::filesystem::path& bundle, bool atCreation) {
    const std::string vmName = config.general.name;
    for (Path* entry : {&config.linuxBootImage.kernel, &config.linuxBootImage.ramdisk,
                        &config.linuxBootImage.rootfs}) {
        if (entry->path.empty()) continue;
        if (!atCreation && !hasBookmark(entry->bookmark)) continue;
        const auto bookmark = hasBookmark(entry->bookmark) ? entry->bookmark : std::nullopt;
        // Reports an unusable bookmark itself; that entry keeps its bookmark.
        const auto source = SecurityBookmarks::resolve(vmName, entry->path, true, bookmark);
        if (!source) continue;

        const std::string fileName = source->filename().string();
        const std::filesystem::path destination = bundle / fileName;
        std::string failure;
        if (!isValidPathComponent(fileName) || isReservedBundleEntryName(fileName) ||
            isDiskImageOf(config, fileName)) {
            failure = "Failed to copy boot images to Virtual Machine bundle. the file name " +
                      fileName + " is reserved in the bundle";
        } else {
            std::error_code same;
            if (std::filesystem::equivalent(*source, destination, same)) {
                // Already the bundle's own copy.
            } else {
                try {
                    if (!atCreation && itemExists(destination)) {
                        files().removeTree(destination);
                    }
                    files().copyFile(*source, destination);
                } catch (const std::exception& error) {
                    failure =
                        std::string("Failed to copy boot images to Virtual Machine bundle. ") +
                        error.what();
                }
            }
        }
        if (!failure.empty()) {
            reportMessage(failure, true, vmName);
            return Outcome::failure(failure);
        }
        if (!atCreation) {
            entry->path = fileName;
            entry->bookmark.reset();
        }
    }
    return Outcome::ok();
}

}  // namespace brennix
