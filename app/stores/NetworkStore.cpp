/*
 * Answers, replaces, loads and saves the custom host networks. A read first goes through
 * readAgainWhenChanged, which compares the file's present state with the one noted at the last
 * read and parses it again only when they differ; the answer is then a copy made under mutex_.
 * Loading reads on the calling thread but hands the new list to the main queue, where assign
 * stores it and fires changed. A kept loadError_ takes the place of the list in reads and blocks
 * saving. File work is done with mutex_ released, so results are stored only after checking that
 * baseURL_ is still the same folder.
 */
#include "stores/NetworkStore.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"

namespace brennix {

namespace {

void logError(const std::string& message) {
    LogManager::shared().log(std::string(NetworkStore::kLogSourceName), LogType::error, message);
}

// The definitions the file holds; no file is no definitions (never the list read before it
// went).
common::StoredRead<std::vector<NetworkConfig>> readListFile(const std::filesystem::path& file) {
    auto read =
        common::readStoredFile(file, common::kRecordFileReadLimit, common::LinkHandling::refuse)
            .decoded(networksFromJSONText);
    // A missing file becomes a successful empty read, so it also clears an earlier load error.
    if (read.missing()) return common::StoredRead<std::vector<NetworkConfig>>({}, file);
    return read;
}

}  // namespace

NetworkStore& NetworkStore::shared() {
    static NetworkStore store;
    return store;
}

NetworkStore::FileState NetworkStore::fileState(const std::filesystem::path& file) {
    // lstat describes a link itself, not its target. The two times are joined into nanoseconds: 5
    // s and 20 ns give 5,000,000,020.
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return {};
    return {true,
            static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

void NetworkStore::readAgainWhenChanged() const {
    std::optional<std::filesystem::path> folder;
    {
        const std::lock_guard lock(mutex_);
        // Before the first load there is no state to compare with, so the held list is answered as
        // it is.
        if (!baseURL_ || !loadedState_) return;
        folder = baseURL_;
    }
    const auto file = networksFilePath(*folder);
    const FileState state = fileState(file);
    {
        const std::lock_guard lock(mutex_);
        if (baseURL_ != folder || loadedState_ == state) return;
    }
    // Read after its state was taken: a change in between is found by the next ask.
    auto read = readListFile(file);
    if (!read) logError("Failed to load networks: " + read.message());
    const std::lock_guard lock(mutex_);
    if (baseURL_ != folder) return;
    // Kept after a failed read too, so a file that does not parse is read and logged once, not on
    // each ask, until it changes.
    loadedState_ = state;
    if (read) {
        loadError_.reset();
        networks_ = std::move(read).value();
    } else {
        loadError_ = read.failure();
    }
}

common::StoredRead<std::vector<NetworkConfig>> NetworkStore::networks() const {
    readAgainWhenChanged();
    const std::lock_guard lock(mutex_);
    if (loadError_) return *loadError_;
    return networks_;
}

void NetworkStore::setNetworks(std::vector<NetworkConfig> networks) { assign(std::move(networks)); }

void NetworkStore::assign(std::vector<NetworkConfig> networks) {
    {
        const std::lock_guard lock(mutex_);
        networks_ = std::move(networks);
    }
    // Fired with mutex_ released: a slot that calls networks() locks it again, and std::mutex is
    // not recursive.
    changed();
}

common::StoredRead<std::optional<NetworkConfig>> NetworkStore::networkNamed(
    const std::string& name) const {
    readAgainWhenChanged();
    const std::lock_guard lock(mutex_);
    if (loadError_) return *loadError_;
    for (const NetworkConfig& network : networks_) {
        if (network.name == name) return std::optional<NetworkConfig>(network);
    }
    return std::optional<NetworkConfig>();
}

std::optional<std::filesystem::path> NetworkStore::baseURL() const {
    const std::lock_guard lock(mutex_);
    return baseURL_;
}

void NetworkStore::setBaseURL(std::optional<std::filesystem::path> folder) {
    const std::lock_guard lock(mutex_);
    baseURL_ = std::move(folder);
    loadError_.reset();
    // Without a state, readAgainWhenChanged leaves the new folder's file alone until loadNetworks
    // has run.
    loadedState_.reset();
}

Outcome NetworkStore::saveNetworks() {
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> failure;
    std::vector<NetworkConfig> networks;
    {
        const std::lock_guard lock(mutex_);
        folder = baseURL_;
        if (loadError_) failure = loadError_->message();
        networks = networks_;
    }
    if (!folder) return Outcome::ok();
    if (!failure) {
        // loadedState_ is not updated by a write, so the next ask finds a changed file and reads
        // it back.
        const Outcome written =
            common::writeFileAtomically(networksFilePath(*folder), networksToJSONText(networks));
        if (!written.success) failure = written.message;
    }
    if (!failure) return Outcome::ok();
    const std::string message = "Failed to save networks: " + *failure;
    logError(message);
    return Outcome::failure(message);
}

void NetworkStore::loadNetworks() {
    const auto folder = baseURL();
    if (!folder) return;
    const auto file = networksFilePath(*folder);
    const FileState state = fileState(file);
    auto read = readListFile(file);
    {
        const std::lock_guard lock(mutex_);
        if (baseURL_ == folder) {
            loadedState_ = state;
            if (read) {
                loadError_.reset();
            } else {
                loadError_ = read.failure();
            }
        }
    }
    if (!read) {
        logError("Failed to load networks: " + read.message());
        return;
    }
    // The handle is captured beside `this` because the store may be gone when the queue gets here;
    // run then skips the assignment.
    MainQueue::shared().post(
        [this, lifetime = lifetime_.handle(), networks = std::move(read).value()]() mutable {
            lifetime.run([&] { assign(std::move(networks)); });
        });
}

}  // namespace brennix
