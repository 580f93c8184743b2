#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <string>

#include "common/AtomicFile.h"
#include "common/Digest.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "core/SecurityBookmarks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/ConfigUnreadable.h"
#include "model/ConfigIdentifier.h"
#include "model/DecodingError.h"
#include "platform/fs/CopyManifest.h"
#include "platform/fs/FileOperations.h"

namespace brennix {

namespace {

// Whether the configuration names a disk whose bundle image is called `fileName`.
bool isDiskImageOf(const VirtualMachineConfig& config, const std::string& fileName) {
    return std::any_of(config.disks.begin(), config.disks.end(),
                       [&](const Disk& disk) { return diskImageFileName(disk.id) == fileName; });
}

// The boot files of a Linux guest, with what the windows call them.
template <class Image>
auto bootFileEntries(Image& image) {
    return std::array<std::pair<const char*, decltype(&image.kernel)>, 3>{
        {{"kernel", &image.kernel},
         {"RAM disk", &image.ramdisk},
         {"root file system", &image.rootfs}}};
}

// The name under which the bundle keeps the entry's file: the chosen file's own name when a
// save copies it in, the name it has in the bundle when it is there already; none for an entry
// that names no file of the bundle.
std::optional<std::string> bundleBootFileName(const Path& entry, bool copiedIn) {
    if (entry.path.empty()) return std::nullopt;
    const std::filesystem::path path(entry.path.str());
    if (copiedIn || path == path.filename()) return path.filename().string();
    return std::nullopt;
}

// Removes from the bundle the boot files that `saved` kept there and `current`, just written,
// no longer names (a kernel replaced by one of another name).
void removeReplacedBootFiles(FileOperations& files, const VirtualMachineConfig& saved,
                             const VirtualMachineConfig& current,
                             const std::filesystem::path& bundle) {
    std::set<std::string> kept;
    for (const auto& entry : bootFileEntries(current.linuxBootImage)) {
        if (hasBookmark(entry.second->bookmark)) continue;
        if (const auto name = bundleBootFileName(*entry.second, false)) kept.insert(*name);
    }
    for (const auto& entry : bootFileEntries(saved.linuxBootImage)) {
        if (hasBookmark(entry.second->bookmark)) continue;
        const auto name = bundleBootFileName(*entry.second, false);
        if (!name || kept.contains(*name) || !isValidPathComponent(*name) ||
            isReservedBundleEntryName(*name) || isDiskImageOf(current, *name)) {
            continue;
        }
        const std::filesystem::path file = bundle / *name;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        try {
            files.removeTree(file);
            LogManager::shared().log(current.general.name, LogType::info,
                                     "Removed the replaced boot file " + file.string());
        } catch (const std::exception& error) {
            LogManager::shared().log(
                current.general.name, LogType::error,
                "Cannot remove the replaced boot file " + file.string() + ": " + error.what());
        }
    }
}

// The state of `file` on disk; none when nothing is there. Whatever else stands in its place (a
// folder, a named pipe, a link to nothing) has a state of its own, so that it is read, and fails
// to, rather than taken for the configuration cached before.
std::optional<ConfigFileStamp> configFileStampOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 && ::lstat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return ConfigFileStamp{
        static_cast<std::uintmax_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
        static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::string oversizedConfigMessage(std::uintmax_t size) {
    return "The file \"config.json\" is larger than 1 MiB (" + std::to_string(size) +
           " bytes) and was not read.";
}

struct ConfigFileRead {
    std::optional<VirtualMachineConfig> config;
    bool hasIdentifier = false;
    std::string error;
};

// The configuration in `file`, whose state is `stamp`; a file over the size limit is not read.
// `parseStarting`, when set, is called between the reading and the parsing.
ConfigFileRead readConfigFileWithin(
    const std::filesystem::path& file, const ConfigFileStamp& stamp,
    const std::function<void(const std::filesystem::path&)>& parseStarting = {}) {
    ConfigFileRead result;
    if (stamp.size > BrennixManager::kConfigFileSizeLimit) {
        result.error = oversizedConfigMessage(stamp.size);
        return result;
    }
    const common::FileRead read =
        common::readRegularFile(file, BrennixManager::kConfigFileSizeLimit);
    const auto& text = read.content;
    if (!text) {
        result.error = "Cannot read \"" + file.string() + "\": " + read.failure;
    } else if (text->size() > BrennixManager::kConfigFileSizeLimit) {
        result.error = oversizedConfigMessage(text->size());
    } else {
        if (parseStarting) parseStarting(file);
        try {
            result.config = VirtualMachineConfig::fromJSONText(*text);
            result.hasIdentifier = configDataHasGeneralId(*text);
        } catch (const std::exception& error) {
            result.error = error.what();
        }
    }
    return result;
}

bool isConfigMainThread() {
    return !MainQueue::isInstalled() || MainQueue::shared().isMainThread();
}

// How many ShowingWithoutWaiting live on this thread.
thread_local int showingWithoutWaiting = 0;

// A file that keeps changing while it is read is read at most this often in one load; the
// last read is kept with the state the file had before it, so the next load reads it again.
constexpr int kConfigReadAttempts = 3;

}  // namespace

std::optional<VirtualMachineConfig> BrennixManager::currentConfigLocked(
    const std::string& name, const std::string& file,
    const std::optional<ConfigFileStamp>& stamp) const {
    const auto cached = configs_.find(name);
    if (cached == configs_.end()) return std::nullopt;
    if (!stamp) return cached->second;
    const auto known = configStamps_.find(file);
    if (known != configStamps_.end() && known->second == *stamp) return cached->second;
    return std::nullopt;
}

common::StoredRead<VirtualMachineConfig> BrennixManager::configRead(const std::string& name,
                                                                    bool quiet) {
    if (auto config = loadConfigAs(name, quiet, true)) return std::move(*config);
    const auto bundle = bundleURL(name);
    if (!bundle) {
        return common::ReadFailure{name, common::ReadFailureReason::missing,
                                   noBundlesFolderMessage()};
    }
    const std::filesystem::path file = configFilePath(*bundle);
    if (isConfigMainThread() && showingWithoutWaiting > 0) {
        // Passed over while it is read on a reading thread: not known yet, and not waited for.
        const std::lock_guard lock(mutex_);
        if (configReads_.contains(name)) {
            return common::ReadFailure{file, common::ReadFailureReason::unreadable,
                                       std::string(kConfigStillBeingRead)};
        }
    }
    // Only why it does not read: its content is not needed.
    const auto read = common::readStoredFileUpTo(file, 1);
    if (!read) return read.failure();
    // The decoder's own words, without the name the message of the load adds.
    std::string why = configLoadFailure(name).value_or("it is not a configuration");
    if (const std::string named = "Failed to load VM config for " + name + ": ";
        why.starts_with(named)) {
        why.erase(0, named.size());
    }
    return common::undecodable(file, why);
}

BrennixManager::ShowingWithoutWaiting::ShowingWithoutWaiting() { ++showingWithoutWaiting; }

BrennixManager::ShowingWithoutWaiting::~ShowingWithoutWaiting() { --showingWithoutWaiting; }

std::optional<VirtualMachineConfig> BrennixManager::loadConfigAs(const std::string& name,
                                                                 bool quiet, bool waitForRead) {
    const auto bundle = bundleURL(name);
    const std::string file = bundle ? configFilePath(*bundle).string() : std::string();
    const auto stamp = bundle ? configFileStampOf(file) : std::nullopt;
    {
        const std::lock_guard lock(mutex_);
        if (auto cached = currentConfigLocked(name, file, stamp)) return cached;
        if ((!waitForRead || showingWithoutWaiting > 0) && configReads_.contains(name) &&
            isConfigMainThread()) {
            // Being read on a reading thread: what the windows show does not wait for it.
            configReadPassed_ = true;
            const auto cached = configs_.find(name);
            if (cached == configs_.end()) return std::nullopt;
            return cached->second;
        }
    }
    if (!bundle) return std::nullopt;
    return readConfig(name, *bundle, quiet);
}

std::optional<VirtualMachineConfig> BrennixManager::readConfig(const std::string& name,
                                                               const std::filesystem::path& bundle,
                                                               bool quiet) {
    const std::string file = configFilePath(bundle).string();
    std::shared_ptr<std::mutex> loadMutex;
    {
        const std::lock_guard lock(mutex_);
        auto& entry = loadMutexes_[name];
        if (!entry) entry = std::make_shared<std::mutex>();
        loadMutex = entry;
    }
    std::optional<VirtualMachineConfig> loaded;
    std::optional<std::string> failure;
    {
        const std::lock_guard loading(*loadMutex);
        auto stamp = configFileStampOf(file);
        {
            // Another thread may have loaded it meanwhile.
            const std::lock_guard lock(mutex_);
            if (auto cached = currentConfigLocked(name, file, stamp)) return cached;
        }
        std::optional<ConfigLoadFailure> remembered;
        if (stamp) {
            const std::lock_guard lock(mutex_);
            const auto known = configFailures_.find(name);
            if (known != configFailures_.end() && known->second.stamp == *stamp) {
                // The file that failed has not changed: it is not parsed again.
                if (!quiet && !known->second.reported) {
                    known->second.reported = true;
                    failure = known->second.message;
                }
                remembered = known->second;
            }
        }
        if (remembered) {
            // Reported below, if at all.
        } else if (!itemExists(bundle)) {
            if (!quiet && containsItem(name)) {
                failure = "VM bundle directory does not exist for " + name + ".";
            }
        } else if (stamp) {
            ConfigFileRead read;
            for (int attempt = 1;; ++attempt) {
                read = readConfigFileWithin(file, *stamp, services_.configParseStarting);
                // What was parsed is the file's configuration only while the file is unchanged.
                const auto after = configFileStampOf(file);
                if (!after || *after == *stamp || attempt == kConfigReadAttempts) break;
                stamp = after;
            }
            if (read.config) {
                loaded = read.config;
                {
                    const std::lock_guard lock(mutex_);
                    configStamps_[file] = *stamp;
                    configFailures_.erase(name);
                }
                if (!read.hasIdentifier) writeConfig(bundle, *loaded);
                const std::lock_guard lock(mutex_);
                configs_[name] = *loaded;
            } else {
                const std::string message =
                    "Failed to load VM config for " + name + ": " + read.error;
                {
                    const std::lock_guard lock(mutex_);
                    configs_.erase(name);
                    configFailures_[name] = ConfigLoadFailure{*stamp, message, !quiet};
                }
                if (!quiet) failure = message;
            }
        }
    }
    if (failure) {
        reportMessage(*failure, true, name);
    }
    return loaded;
}

bool BrennixManager::configIsRead(const std::string& name) {
    const auto bundle = bundleURL(name);
    if (!bundle) return true;
    const std::string file = configFilePath(*bundle).string();
    const auto stamp = configFileStampOf(file);
    const std::lock_guard lock(mutex_);
    if (configReads_.contains(name)) return false;
    if (!stamp) return true;
    if (currentConfigLocked(name, file, stamp)) return true;
    const auto known = configFailures_.find(name);
    return known != configFailures_.end() && known->second.stamp == *stamp;
}

void BrennixManager::readConfigInBackground(const std::string& name, std::function<void()> then) {
    {
        const std::lock_guard lock(mutex_);
        auto [entry, started] = configReads_.try_emplace(name);
        if (then) entry->second.push_back(std::move(then));
        if (!started) return;
    }
    boost::asio::post(readPool_, [this, name] {
        loadConfigAs(name, true, true);
        postToMain([this, name] {
            std::vector<std::function<void()>> waiting;
            std::vector<std::function<void()>> afterReads;
            bool passed = false;
            {
                const std::lock_guard lock(mutex_);
                const auto entry = configReads_.find(name);
                if (entry != configReads_.end()) {
                    waiting = std::move(entry->second);
                    configReads_.erase(entry);
                }
                if (configReads_.empty()) {
                    std::swap(passed, configReadPassed_);
                    std::swap(afterReads, afterConfigReads_);
                }
            }
            for (const auto& work : waiting) work();
            for (const auto& work : afterReads) work();
            // The windows that were answered without it ask again.
            if (passed) itemsChanged();
        });
    });
}

void BrennixManager::whenConfigReadsEnd(std::function<void()> then) {
    {
        const std::lock_guard lock(mutex_);
        if (!configReads_.empty()) {
            afterConfigReads_.push_back(std::move(then));
            return;
        }
    }
    then();
}

void BrennixManager::preloadConfigs() {
    if (MainQueue::isInstalled()) {
        for (const auto& name : items()) {
            if (!configIsRead(name)) readConfigInBackground(name, {});
        }
    }
    whenConfigReadsEnd([this] { reportSharedIdentifiers(); });
}

void BrennixManager::whenConfigsRead(const std::vector<std::string>& names,
                                     std::function<void()> then) {
    std::vector<std::string> unread;
    if (MainQueue::isInstalled()) {
        for (const auto& name : names) {
            if (!configIsRead(name)) unread.push_back(name);
        }
    }
    if (unread.empty()) {
        then();
        return;
    }
    auto remaining = std::make_shared<std::size_t>(unread.size());
    auto work = std::make_shared<std::function<void()>>(std::move(then));
    for (const auto& name : unread) {
        // The waiting work runs on the main queue, one read after the other.
        readConfigInBackground(name, [remaining, work] {
            if (--*remaining == 0) (*work)();
        });
    }
}

common::StoredRead<VirtualMachineConfig> BrennixManager::readBundleConfig(
    const std::filesystem::path& bundle) {
    const std::filesystem::path file = configFilePath(bundle);
    // One byte past the limit tells a file over it without reading the rest.
    return common::readStoredFileUpTo(file, kConfigFileSizeLimit + 1)
        .decoded([](const std::string& text) { return configFromFileText(text); });
}

VirtualMachineConfig BrennixManager::configFromFileText(const std::string& text) {
    if (text.size() > kConfigFileSizeLimit) {
        throw std::runtime_error(oversizedConfigMessage(text.size()));
    }
    return VirtualMachineConfig::fromJSONText(text);
}

std::optional<std::string> BrennixManager::configLoadFailure(const std::string& name) {
    const auto bundle = bundleURL(name);
    const auto stamp = bundle ? configFileStampOf(configFilePath(*bundle)) : std::nullopt;
    if (bundle && !stamp && itemExists(*bundle)) {
        // Not a regular file (a folder, a named pipe), or gone: said without reading from it.
        const std::filesystem::path file = configFilePath(*bundle);
        return "Failed to load VM config for " + name + ": \"" + file.string() +
               "\": " + common::readRegularFile(file, kConfigFileSizeLimit).failure;
    }
    const std::lock_guard lock(mutex_);
    const auto known = configFailures_.find(name);
    if (!stamp || known == configFailures_.end() || known->second.stamp != *stamp) {
        return std::nullopt;
    }
    return known->second.message;
}

ConfigStamp BrennixManager::storedConfigStamp(const std::filesystem::path& bundle,
                                              std::string readBy) {
    ConfigStamp stamp;
    stamp.readBy = std::move(readBy);
    // A file over the size limit is told apart by its first bytes past it.
    if (const auto text = common::readStoredFileUpTo(configFilePath(bundle),
                                                     kConfigFileSizeLimit + 1)) {
        stamp.digest = common::sha256Hex(*text);
    }
    return stamp;
}

ConfigStamp BrennixManager::configStamp(const std::string& name, std::string readBy) const {
    const auto bundle = bundleURL(name);
    if (!bundle) {
        ConfigStamp none;
        none.readBy = std::move(readBy);
        return none;
    }
    return storedConfigStamp(*bundle, std::move(readBy));
}

std::optional<std::string> BrennixManager::configChangedRefusal(const std::filesystem::path& bundle,
                                                                const std::string& name,
                                                                const ConfigStamp& read) {
    if (storedConfigStamp(bundle).digest == read.digest) return std::nullopt;
    return "The configuration of '" + name + "' changed since " + read.readBy;
}

std::optional<std::string> BrennixManager::configOverwriteRefusal(const std::filesystem::path& file,
                                                                  const std::string& vmName) {
    const auto stamp = configFileStampOf(file);
    if (!stamp) return std::nullopt;
    {
        const std::lock_guard lock(mutex_);
        const auto known = configStamps_.find(file.string());
        if (known != configStamps_.end() && known->second == *stamp) return std::nullopt;
    }
    // Changed outside Brennix. Its state is not recorded: a cached configuration of it is
    // still read again.
    const ConfigFileRead read = readConfigFileWithin(file, *stamp);
    if (read.config) return std::nullopt;
    return "Failed to load VM config for " + vmName + ": " + read.error;
}

void BrennixManager::recordConfigStamp(const std::filesystem::path& file) {
    const auto stamp = configFileStampOf(file);
    const std::lock_guard lock(mutex_);
    if (stamp) {
        configStamps_[file.string()] = *stamp;
    } else {
        configStamps_.erase(file.string());
    }
}

bool BrennixManager::saveConfig(const VirtualMachineConfig& config) {
    const std::string name = config.general.name;
    std::string failure;
    const auto bundle = checkedBundle(name, failure);
    if (!bundle) {
        reportMessage(failure, true, name);
        return false;
    }
    const MachineOperation busy(name, MachineLocks::kSavingConfiguration);
    if (!busy) {
        reportMessage(busy.refusal(), true, name);
        return false;
    }
    if (const auto refusal = configOverwriteRefusal(configFilePath(*bundle), name)) {
        reportMessage(*refusal, true, name);
        return false;
    }
    const bool written = writeConfigUnchecked(*bundle, config);
    {
        // A configuration that was not written is not what the file holds: the next read
        // reads the file.
        const std::lock_guard lock(mutex_);
        if (written) {
            configs_[name] = config;
        } else {
            configs_.erase(name);
        }
        icons_.erase(name);
    }
    return written;
}

bool BrennixManager::writeConfig(const std::filesystem::path& bundle,
                                 const VirtualMachineConfig& config) {
    if (const auto refusal = configOverwriteRefusal(configFilePath(bundle), config.general.name)) {
        reportMessage(*refusal, true, config.general.name);
        return false;
    }
    return writeConfigUnchecked(bundle, config);
}

bool BrennixManager::writeConfigUnchecked(const std::filesystem::path& bundle,
                                          const VirtualMachineConfig& config) {
    const Outcome written = writeConfigFile(bundle, config);
    if (!written.success) reportMessage(written.message, true, config.general.name);
    return written.success;
}

Outcome BrennixManager::writeConfigFile(const std::filesystem::path& bundle,
                                        const VirtualMachineConfig& config) {
    const std::filesystem::path file = configFilePath(bundle);
    const std::string vmName = config.general.name;
    std::string text;
    try {
        text = config.toJSONText();
    } catch (const std::exception& error) {
        const std::string message =
            "Failed to save config to " + file.string() + ": " + error.what();
        LogManager::shared().log(vmName, LogType::error, message);
        return Outcome::failure(message);
    }
    const Outcome written = writeTextFile(file, text);
    if (!written.success) {
        const std::string message =
            "Failed to save config to " + file.string() + ": " + written.message;
        LogManager::shared().log(vmName, LogType::error, message);
        return Outcome::failure(message);
    }
    recordConfigStamp(file);
    LogManager::shared().log(vmName, LogType::info,
                             "Saved config successfully to " + file.string());
    return Outcome::ok();
}

bool BrennixManager::applyConfigToBundle(const std::filesystem::path& bundle,
                                         const VirtualMachineConfig& config) {
    const Outcome applied = applyConfigToBundleWithOutcome(bundle, config);
    if (!applied.success) reportMessage(applied.message, true, config.general.name);
    return applied.success;
}

Outcome BrennixManager::applyConfigToBundleWithOutcome(const std::filesystem::path& bundle,
                                                       const VirtualMachineConfig& config) {
    // A copy that carries the list of its files (a template) keeps it true across the save.
    const auto before = filesBeforeChange(bundle);
    // What stops the change is answered, not shown: the caller shows it once.
    const Outcome applied = [&]() -> Outcome {
        const std::string vmName = config.general.name;
        if (const auto refusal = configOverwriteRefusal(configFilePath(bundle), vmName)) {
            LogManager::shared().log(vmName, LogType::error, *refusal);
            return Outcome::failure(*refusal);
        }
        // Which images a linked clone takes from its parent is told by its record alone.
        const auto originRead = bundleLinkedCloneOrigin(bundle);
        if (!originRead) {
            LogManager::shared().log(vmName, LogType::error, originRead.message());
            return Outcome::failure(originRead.message());
        }
        const std::optional<LinkedCloneOrigin>& origin = *originRead;
        // Images are made for the disks this save adds. A disk the bundle's configuration already
        // names keeps a missing image missing: a blank one in its place would boot, and the data
        // would look lost for good; the windows and the start report it instead.
        std::set<common::UUID> savedDisks;
        std::optional<VirtualMachineConfig> saved;
        if (itemExists(configFilePath(bundle))) {
            // Which disks had images is told by the saved file alone: one that does not read
            // tells nothing, and nothing is made or replaced on its word.
            auto read = readBundleConfig(bundle);
            if (!read) {
                LogManager::shared().log(vmName, LogType::error, read.message());
                return Outcome::failure(read.message());
            }
            saved = std::move(read).value();
            for (const Disk& disk : saved->disks) savedDisks.insert(disk.id);
        }
        for (const Disk& disk : config.disks) {
            if (disk.isExternal()) continue;
            const std::filesystem::path image = diskImagePath(bundle, disk.id);
            if (itemExists(image)) continue;
            if (savedDisks.contains(disk.id)) {
                LogManager::shared().log(vmName, LogType::error,
                                         "The image of disk \"" + disk.name.str() +
                                             "\" is missing (" + image.string() +
                                             "); it was not made again.");
                continue;
            }
            if (origin) {
                // A linked clone inherits these images from its parent.
                if (!origin->diskIds) continue;
                const auto& inherited = *origin->diskIds;
                if (std::find(inherited.begin(), inherited.end(), disk.id) != inherited.end()) {
                    continue;
                }
            }
            Outcome created = disk.type == DiskType::dynamic
                                  ? files().createDynamicDiskImage(image, disk.size, vmName)
                                  : files().createRawDiskImage(image, disk.size, vmName);
            if (!created.success) return created;
        }

        VirtualMachineConfig result = config;
        if (result.general.os == OperatingSystem::linux) {
            const Outcome imported = importBootFiles(result, bundle, false);
            if (!imported.success) return imported;
        }
        if (const Outcome written = writeConfigFile(bundle, result); !written.success) {
            return written;
        }
        if (saved) removeReplacedBootFiles(files(), *saved, result, bundle);
        return Outcome::ok();
    }();
    if (before) {
        try {
            keepManifestTrue(bundle, *before);
        } catch (const FileSystemError& error) {
            reportMessage(error.what(), true, config.general.name);
        }
    }
    return applied;
}

Outcome BrennixManager::importBootFiles(VirtualMachineConfig& config,
                                        const std::filesystem::path& bundle, bool atCreation) {
    const std::string vmName = config.general.name;
    // Whether the stored configuration keeps its boot file in the bundle under `fileName`.
    const auto isOwnBootFile = [&bundle](const std::string& fileName) {
        const auto stored = readBundleConfig(bundle);
        if (!stored) return false;
        const auto entries = bootFileEntries(stored->linuxBootImage);
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return !hasBookmark(entry.second->bookmark) &&
                   bundleBootFileName(*entry.second, false) == fileName;
        });
    };
    // The bundle keeps one file of a name: two boot files of one name would overwrite each
    // other.
    const auto entries = bootFileEntries(config.linuxBootImage);
    const auto copiedIn = [atCreation](const Path& entry) {
        return !entry.path.empty() && (atCreation || hasBookmark(entry.bookmark));
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const Path& first = *entries[i].second;
            const Path& second = *entries[j].second;
            if (!copiedIn(first) && !copiedIn(second)) continue;
            const auto name = bundleBootFileName(first, copiedIn(first));
            if (!name || name != bundleBootFileName(second, copiedIn(second))) continue;
            const std::string failure =
                std::string("The ") + entries[i].first + " and the " + entries[j].first +
                " are both named \"" + *name +
                "\", and the Virtual Machine bundle keeps one file of a name: rename one of them.";
            LogManager::shared().log(vmName, LogType::error, failure);
            return Outcome::failure(failure);
        }
    }
    for (const auto& role : entries) {
        Path* entry = role.second;
        if (!copiedIn(*entry)) continue;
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
            struct stat present {};
            const bool occupied = ::lstat(destination.c_str(), &present) == 0;
            if (std::filesystem::equivalent(*source, destination, same)) {
                // Already the bundle's own copy.
            } else if (occupied &&
                       (atCreation || !S_ISREG(present.st_mode) || !isOwnBootFile(fileName))) {
                // Only the copy the stored configuration keeps under this name is replaced;
                // whatever else the bundle holds under it is not the machine's to remove.
                failure =
                    "Failed to copy boot images to Virtual Machine bundle. the bundle holds \"" +
                    fileName + "\", which is not a boot file of this Virtual Machine";
            } else {
                try {
                    if (occupied) files().removeTree(destination);
                    files().copyFile(*source, destination);
                } catch (const std::exception& error) {
                    failure =
                        std::string("Failed to copy boot images to Virtual Machine bundle. ") +
                        error.what();
                }
            }
        }
        if (!failure.empty()) {
            LogManager::shared().log(vmName, LogType::error, failure);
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
