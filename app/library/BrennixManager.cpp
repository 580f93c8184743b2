/*
 * Keeps the library's in-memory state and the link between machine names and bundle folders.
 * Construction restores the stored bundles folder, loadItems turns its entries into names, and
 * assignItems publishes them and fires the change signal; changeBundlesFolder repeats that path
 * for a new folder. The mutex is not recursive, so methods copy what they need in a short locked
 * block and release it before they call another locking method, the host networks or a signal. The
 * drop methods and forgetName take entries out of the caches when a machine's files change or its
 * name goes out of use.
 */
#include "library/BrennixManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/PathNames.h"
#include "core/Resources.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BundleFiles.h"
#include "library/DockMenu.h"
#include "platform/firmware/UEFIFirmware.h"
#include "platform/fs/FileOperations.h"
#include "platform/search/FileSearchIndex.h"

namespace brennix {

namespace {

// Why the bundles folder at `folder` cannot be listed: it is not there, is no folder, or cannot
// be read.
common::ReadFailure bundlesFolderFailure(const std::filesystem::path& folder) {
    // stat follows links, so a link to a folder counts as that folder, while a link to nothing
    // fails here with ENOENT.
    struct stat status {};
    int error = 0;
    if (::stat(folder.c_str(), &status) != 0) {
        error = errno;
    } else if (!S_ISDIR(status.st_mode)) {
        // Listing needs read permission and reaching the entries needs search permission, hence
        // both bits in the test below. stat can also answer ENOTDIR itself, when a parent in the
        // path is a file; that gets the same reason as a path that is a file.
        error = ENOTDIR;
    } else if (::access(folder.c_str(), R_OK | X_OK) != 0) {
        error = errno;
    }
    // error is still 0 when the folder passes all three tests by now, for instance a disk mounted
    // since the caller failed to use it. EIO then stands in, so that the text never reads as
    // success.
    return common::ReadFailure{folder,
                               error == ENOTDIR ? common::ReadFailureReason::notRegularFile
                                                : common::ReadFailureReason::unreadable,
                               std::strerror(error != 0 ? error : EIO)};
}

// Used only inside assert, which a build with NDEBUG removes, hence maybe_unused. While no main
// queue is installed, any thread passes.
[[maybe_unused]] bool onMainThread() {
    return !MainQueue::isInstalled() || MainQueue::shared().isMainThread();
}

}  // namespace

BrennixManager::BrennixManager() : BrennixManager(Services{}) {}

BrennixManager::BrennixManager(Services services) : services_(std::move(services)) {
    DockMenu::advanceListingGeneration();
    if (!services_.searchIndex) {
        services_.searchIndex = std::make_shared<FileSearchIndex>();
    }
    // Must be set before the restore below, which hands the folder to the networks through
    // hostNetworks().
    hostNetworks_ = services_.hostNetworks;
    restoreBundlesFolder();
}

BrennixManager::~BrennixManager() {
    DockMenu::advanceListingGeneration();
    // join waits for queued work as well as running work. Both pools end here, while every member
    // their tasks may use still exists.
    readPool_.join();
    pool_.join();
}

void BrennixManager::setMachineBuilder(MachineBuilder builder) {
    const std::lock_guard lock(mutex_);
    builder_ = std::move(builder);
}

// The new access is stored and the folder copied under one lock, then the networks are called
// without it. While no folder is known nothing is passed on here; restoreBundlesFolder or
// changeBundlesFolder does so once there is one. A null access takes the networks away.
void BrennixManager::setHostNetworkAccess(std::shared_ptr<HostNetworkAccess> access) {
    std::optional<std::filesystem::path> folder;
    {
        const std::lock_guard lock(mutex_);
        hostNetworks_ = access;
        folder = appURL_;
    }
    if (access && folder) {
        access->setBundlesFolder(*folder);
    }
}

std::vector<std::string> BrennixManager::items() const {
    const std::lock_guard lock(mutex_);
    return items_;
}

common::StoredRead<std::vector<std::string>> BrennixManager::listing() const {
    const std::lock_guard lock(mutex_);
    // The failure goes before the names because items_ keeps the last good list when a later read
    // of the folder fails.
    if (listingFailure_) return *listingFailure_;
    return items_;
}

std::map<std::string, std::shared_ptr<MachineHandle>> BrennixManager::virtualMachines() const {
    const std::lock_guard lock(mutex_);
    return virtualMachines_;
}

std::shared_ptr<MachineHandle> BrennixManager::virtualMachine(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = virtualMachines_.find(name);
    return found == virtualMachines_.end() ? nullptr : found->second;
}

std::string BrennixManager::noBundlesFolderMessage() {
    std::string message(kNoBundlesFolderMessage);
    if (const auto error = UserDefaultManager::shared().fileError()) {
        message += ": " + error->readFailure().message();
    }
    return message;
}

std::optional<std::filesystem::path> BrennixManager::appURL() const {
    const std::lock_guard lock(mutex_);
    return appURL_;
}

void BrennixManager::setLocked(const std::string& name, bool locked) {
    const std::lock_guard lock(mutex_);
    locks_[name] = locked;
}

void BrennixManager::setPendingStartSource(const std::string& name, OperationSource source) {
    const std::lock_guard lock(mutex_);
    pendingStartSource_[name] = source;
}

// Finding and erasing happen under one lock, so of two callers asking for the same name only one
// gets the source.
std::optional<OperationSource> BrennixManager::takePendingStartSource(const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto found = pendingStartSource_.find(name);
    if (found == pendingStartSource_.end()) return std::nullopt;
    const OperationSource source = found->second;
    pendingStartSource_.erase(found);
    return source;
}

void BrennixManager::expectWindowStart(const std::string& name) {
    const std::lock_guard lock(mutex_);
    // An entry with no waiters means that a start was handed over and nobody waits yet, which
    // differs from no entry at all. try_emplace leaves waiters already registered in place when
    // the start is noted a second time.
    windowStartWaiters_.try_emplace(name);
}

bool BrennixManager::whenWindowStartEnds(const std::string& name, StartWaiter waiter) {
    const std::lock_guard lock(mutex_);
    const auto found = windowStartWaiters_.find(name);
    // The waiter is neither kept nor called here, so the caller has to answer its request itself.
    if (found == windowStartWaiters_.end()) return false;
    found->second.push_back(std::move(waiter));
    return true;
}

// Removing the entry together with its waiters means that each waiter is handed out once and that
// whenWindowStartEnds answers false afterwards. The waiters are returned rather than run, so they
// can be called without the lock.
std::vector<BrennixManager::StartWaiter> BrennixManager::takeWindowStartWaiters(
    const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto found = windowStartWaiters_.find(name);
    if (found == windowStartWaiters_.end()) return {};
    auto waiters = std::move(found->second);
    windowStartWaiters_.erase(found);
    return waiters;
}

void BrennixManager::restoreBundlesFolder() {
    // The resolver logs its three failures under "Brennix": not an absolute path, gone
    // (stale), or not accessible.
    std::optional<std::filesystem::path> folder = SecurityBookmarks::resolve(
        std::string(kLogSourceName), std::string(kBundlesFolderKey), false);
    if (folder && !std::filesystem::is_directory(*folder)) {
        LogManager::shared().log(std::string(kLogSourceName), LogType::error,
                                 "Failed to access security-scoped resource " + folder->string());
        folder.reset();
    }
    // Without a folder because the settings that name it do not read, or because the folder
    // they name is gone or cannot be read, the library is not empty: it could not be listed.
    std::optional<common::ReadFailure> failure;
    // Each condition of this chain yields none when the folder resolved, so at most one failure is
    // set. Unreadable settings are tested first, since nothing can be said about a stored value
    // until the file reads. When no branch applies and there is no folder, none was chosen, and
    // listing() answers an empty list.
    if (const auto error = folder ? std::nullopt : settings().fileError()) {
        failure = error->readFailure();
        LogManager::shared().log(std::string(kLogSourceName), LogType::error,
                                 "The machines cannot be listed: " + error->message);
    } else if (const auto named =
                   folder ? std::nullopt
                          : SecurityBookmarks::storedPath(std::string(kBundlesFolderKey))) {
        failure = bundlesFolderFailure(*named);
        LogManager::shared().log(std::string(kLogSourceName), LogType::error,
                                 "The machines cannot be listed: " + failure->message());
    } else if (const auto problem =
                   folder ? std::nullopt
                          : SecurityBookmarks::storedProblem(std::string(kBundlesFolderKey))) {
        // A value that names no folder is the person's to change: it stays as written.
        failure = common::ReadFailure{settings().path(), common::ReadFailureReason::undecodable,
                                      *problem};
        LogManager::shared().log(std::string(kLogSourceName), LogType::error,
                                 "The machines cannot be listed: " + failure->message());
    }
    {
        // Both change under one lock, so that listing() cannot combine the new folder with the old
        // failure.
        const std::lock_guard lock(mutex_);
        appURL_ = folder;
        listingFailure_ = failure;
    }
    // Without a folder this returns at once and leaves the failure set above; with one, it clears
    // the failure or replaces it with its own.
    loadItems();
    // A folder that is named but cannot be used now (a disk not mounted, a path that is not
    // absolute) stays named, so that every listing and start says so until another folder is
    // chosen.
    if (!folder) return;
    if (const auto networks = hostNetworks()) networks->setBundlesFolder(*folder);
}

Outcome BrennixManager::changeBundlesFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code form keeps is_directory from throwing, so a path that cannot be examined is
    // refused like one that is missing.
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error) ||
        ::access(folder.c_str(), R_OK | X_OK) != 0) {
        return Outcome::failure("Failed to access security-scoped resource " + folder.string());
    }
    // Paths are compared by their text, not by what is on disk: "/vms/" and "/vms" count as
    // different folders. For an equal path nothing is stored, emptied or listed again.
    if (appURL() == folder) return Outcome::ok();

    // Stored before anything in memory changes, so a failed write leaves the old folder, caches
    // and list in use.
    const Outcome stored =
        settings().set(kBundlesFolderKey, SecurityBookmarks::makeBookmark(folder));
    if (!stored.success) return stored;

    willChange();
    {
        const std::lock_guard lock(mutex_);
        appURL_ = folder;
        // These caches, apart from the stamps, are keyed by machine name alone. Without emptying
        // them, a machine "A" in the new folder would be answered with the configuration, icon or
        // lock of "A" in the old one.
        configs_.clear();
        configStamps_.clear();
        configFailures_.clear();
        icons_.clear();
        locks_.clear();
    }
    loadItems();
    if (const auto networks = hostNetworks()) {
        networks->setBundlesFolder(folder);
    }
    return Outcome::ok();
}

void BrennixManager::loadItems() {
    const auto folder = appURL();
    if (!folder) return;

    std::error_code error;
    std::vector<std::string> names;
    // With an error_code a folder that does not open gives the end iterator and sets error, so the
    // loop is skipped and the failure branch below runs. A failed increment ends the loop the same
    // way.
    std::filesystem::directory_iterator entries(*folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto name = machineNameOfBundleEntry(entries->path().filename().string());
        // A bundle without "config.json" is no machine: a copy cut short, or a folder made by
        // hand. One whose "config.json" is there in any form (a link to nothing included) is
        // listed, and says why it does not read.
        std::error_code missing;
        // symlink_status looks at the link itself, so a dangling one still has a type. The error
        // code is ignored on purpose: a check that fails for lack of permission does not answer
        // not_found, and the machine stays listed.
        if (name &&
            std::filesystem::symlink_status(configFilePath(entries->path()), missing).type() !=
                std::filesystem::file_type::not_found) {
            names.push_back(*name);
        }
    }
    // Names gathered before the error are discarded: if reading stops after 3 of 5 bundles, the
    // previous list stays instead of one that is 2 short.
    if (error) {
        LogManager::shared().log(std::string(kLogSourceName), LogType::error,
                                 "Error reading VM storage directory: " + error.message());
        {
            const std::lock_guard lock(mutex_);
            listingFailure_ = common::ReadFailure{*folder, common::ReadFailureReason::unreadable,
                                                  error.message()};
        }
        // Assigns the same names again so that itemsChanged fires and its listeners can ask
        // listing(), which now answers the failure.
        assignItems(items());
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        // Cleared before the names are assigned, so that a listener of itemsChanged no longer
        // finds the old failure.
        listingFailure_.reset();
    }
    assignItems(std::move(names));
}

bool BrennixManager::containsItem(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    return std::find(items_.begin(), items_.end(), name) != items_.end();
}

std::optional<std::filesystem::path> BrennixManager::bundleURL(const std::string& name) const {
    if (!isValidMachineName(name)) return std::nullopt;
    const auto folder = appURL();
    if (!folder) return std::nullopt;
    return bundlePath(*folder, name);
}

// A missing folder is reported before a bad name. The failure text is written only on refusal, so
// callers read it only when no path comes back.
std::optional<std::filesystem::path> BrennixManager::checkedBundle(const std::string& name,
                                                                   std::string& failure) const {
    if (!appURL()) {
        failure = noBundlesFolderMessage();
        return std::nullopt;
    }
    if (auto refusal = machineNameRefusal(name)) {
        failure = std::move(*refusal);
        return std::nullopt;
    }
    return bundleURL(name);
}

// Adds the rules for new names on top of checkedBundle. updateVirtualMachine uses it only when the
// name changes, so a machine whose existing name breaks those rules can still be saved.
std::optional<std::filesystem::path> BrennixManager::checkedNewBundle(const std::string& name,
                                                                      std::string& failure) const {
    if (auto refusal = newNameRefusal(name, "Virtual Machine")) {
        failure = std::move(*refusal);
        return std::nullopt;
    }
    return checkedBundle(name, failure);
}

std::optional<std::filesystem::path> BrennixManager::guestToolsImageURL() const {
    return resourceFile("BrennixTools.img");
}

std::optional<std::filesystem::path> BrennixManager::cliArchiveURL() const {
    return resourceFile("zelk.zip");
}

std::optional<std::filesystem::path> BrennixManager::relocatePartitionArchiveURL() const {
    return resourceFile("RelocatePartition.zip");
}

void BrennixManager::postToMain(std::function<void()> work) {
    // The task holds a weak token, which does not keep the library alive. The token is tested just
    // before the work and not held during it, so the library must not be destroyed on another
    // thread in between.
    MainQueue::shared().post([alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
    });
}

std::chrono::system_clock::time_point BrennixManager::now() const {
    return services_.clock ? services_.clock() : std::chrono::system_clock::now();
}

UserDefaultManager& BrennixManager::settings() const { return UserDefaultManager::shared(); }

FileOperations& BrennixManager::files() const {
    return services_.files ? *services_.files : FileOperations::real();
}

std::shared_ptr<HostNetworkAccess> BrennixManager::hostNetworks() const {
    const std::lock_guard lock(mutex_);
    return hostNetworks_;
}

// The injected template wins, then the one of the host's firmware, then a fixed path, which is
// returned without a check that the file exists.
std::filesystem::path BrennixManager::variableStoreTemplate() const {
    if (services_.variableStoreTemplate) return *services_.variableStoreTemplate;
    if (const auto firmware = hostUEFIFirmware()) return firmware->variableStoreTemplate;
    return std::filesystem::path(kOVMFVariableStorePath);
}

void BrennixManager::assignItems(std::vector<std::string> items) {
    assert(onMainThread());
    // Answers built from the old names stop holding before anyone can see the new ones.
    DockMenu::advanceListingGeneration();
    {
        const std::lock_guard lock(mutex_);
        items_ = std::move(items);
    }
    // Fired after the lock is released, because a listener that calls items() takes the same mutex
    // and would otherwise deadlock. It fires even when the names are unchanged.
    itemsChanged();
}

void BrennixManager::assignVirtualMachine(const std::string& name,
                                          std::shared_ptr<MachineHandle> handle) {
    assert(onMainThread());
    {
        const std::lock_guard lock(mutex_);
        if (handle) {
            virtualMachines_[name] = std::move(handle);
        } else {
            // A null handle removes the entry rather than storing null, so virtualMachine()
            // answering null means that nothing is registered.
            virtualMachines_.erase(name);
        }
    }
    virtualMachinesChanged();
}

// The file's stamp and a remembered failure stay; forgetName clears those too.
void BrennixManager::dropConfig(const std::string& name) {
    const std::lock_guard lock(mutex_);
    configs_.erase(name);
}

void BrennixManager::dropIcon(const std::string& name) {
    const std::lock_guard lock(mutex_);
    icons_.erase(name);
}

void BrennixManager::dropLock(const std::string& name) {
    const std::lock_guard lock(mutex_);
    locks_.erase(name);
}

void BrennixManager::dropBundleIcon(const std::filesystem::path& bundle) {
    const std::lock_guard lock(mutex_);
    bundleIconCache_.erase(bundle.string());
}

// Counts entries, not machines: one with a cached configuration, a stamp and an icon adds 3.
// Registered handles and window-start waiters are not included.
std::size_t BrennixManager::cacheEntryCount() const {
    const std::lock_guard lock(mutex_);
    return configs_.size() + configStamps_.size() + configFailures_.size() + icons_.size() +
           locks_.size() + bundleIconCache_.size() + pendingStartSource_.size() +
           loadMutexes_.size();
}

void BrennixManager::forgetName(const std::string& name) {
    // Worked out before the lock, since bundleURL takes the same mutex through appURL. Without a
    // folder, or for an invalid name, there is no path, and the two caches keyed by path are left
    // alone.
    const auto bundle = bundleURL(name);
    const std::lock_guard lock(mutex_);
    configs_.erase(name);
    configFailures_.erase(name);
    icons_.erase(name);
    locks_.erase(name);
    pendingStartSource_.erase(name);
    loadMutexes_.erase(name);  // a read under way keeps its own
    if (bundle) {
        bundleIconCache_.erase(bundle->string());
        configStamps_.erase(configFilePath(*bundle).string());
    }
}

// The names are captured by value because the caller's strings may be gone when the task runs.
// Nothing reports its end, but the destructor waits for it when it joins the pool.
void BrennixManager::renameLogsInBackground(const std::string& name, const std::string& newName) {
    boost::asio::post(pool_, [name, newName] { LogManager::shared().renameLogs(name, newName); });
}

}  // namespace brennix
