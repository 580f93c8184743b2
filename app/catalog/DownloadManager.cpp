/*
 * Fetches images into hidden temporary files and renames each into place once it is accepted. A
 * start checks the table, makes the temporary file, registers a slot and hands the request to the
 * transport, whose callbacks then drive the transfer: progress updates the slot, the end leads
 * through an optional checksum list to the rename or to a failure. The slot table is shared
 * between the calling threads and the transport's thread under one mutex that is not recursive, so
 * helpers that lock it are called with it released. A transfer's cancelled flag decides whether a
 * late callback may still act.
 */
#include "catalog/DownloadManager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "catalog/ChecksumList.h"
#include "catalog/CurlDownloadTransport.h"
#include "catalog/ImageCatalog.h"
#include "catalog/ImageFiles.h"
#include "catalog/ImageURL.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/SharedInstance.h"

namespace brennix {

namespace {

// Applies to ended entries of every outcome: done, failed and cancelled ones are all dropped
// through the same timer.
constexpr std::chrono::seconds kEntryLifetime{60};
// The limits for a checksum list, 1,048,576 bytes and 60 seconds; the request for the image itself
// passes 0 in both places.
constexpr std::size_t kMaxChecksumListBytes = 1024 * 1024;
constexpr std::chrono::seconds kChecksumListTimeout{60};
constexpr const char* kDownloadsStopped = "Downloads are stopped: the application is quitting";

// Multiplies the blocks open to unprivileged users by the fragment size, the unit they are counted
// in: 1,000 blocks of 4,096 bytes give 4,096,000. When the call fails there is no value, and
// onProgress then lets the transfer go on without a space check.
std::optional<std::int64_t> statvfsFreeSpace(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// The size of a regular file at `path` (a link is not followed); none for anything else.
std::optional<std::int64_t> regularFileSize(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

// Held by shared pointer from both the table slot and the transport callbacks, so it stays valid
// for a late callback even after its slot was erased or taken over by a newer start.
struct DownloadManager::Transfer {
    std::string file;
    std::string url;
    std::optional<std::string> checksumListURL;
    std::filesystem::path imagesFolder;
    std::filesystem::path temporary;
    int descriptor = -1;
    // Guarded by the manager's lock.
    DownloadTransport::TransferID id = 0;
    // Time and byte count at the start of the current speed window; onProgress moves both
    // together.
    std::chrono::steady_clock::time_point lastTickTime;
    std::int64_t lastTickBytes = 0;
    bool cancelled = false;  // by cancelDownload or shutdown: its entry is settled already
    // Only on the transport's thread.
    // The expected size the free space was last checked for: a redirect reports its own answer's
    // length before the image's.
    std::int64_t spaceCheckedFor = 0;
    std::optional<std::string> stopMessage;
    std::string sha256;

    // Can be called repeatedly: the descriptor becomes -1 after the first close, so a second call
    // cannot close a number the system has since given to another file.
    void closeDescriptor() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }
};

// Fills the empty hooks once, so later code calls the clock, the space query and the log without
// checking them. The image hook may stay empty and is tested where it is used.
DownloadManager::DownloadManager(Services services) : services_(std::move(services)) {
    if (!services_.now) services_.now = [] { return std::chrono::steady_clock::now(); };
    if (!services_.freeSpace) services_.freeSpace = statvfsFreeSpace;
    if (!services_.log) {
        services_.log = [](LogType type, const std::string& message) {
            LogManager::shared().log("CLI", type, message);
        };
    }
}

// The transport's callbacks capture this object, so the transport is stopped before the members
// they use are destroyed.
DownloadManager::~DownloadManager() { shutdown(); }

DownloadManager& DownloadManager::shared() {
    static SharedInstance<DownloadManager> instance;
    return instance.get([] {
        return std::make_unique<DownloadManager>(
            Services{std::make_shared<CurlDownloadTransport>(), {}, nullptr, {}, {}, {}});
    });
}

std::filesystem::path DownloadManager::imagesFolderURL(const std::filesystem::path& bundlesFolder) {
    return bundlesFolder / "images";
}

std::filesystem::path DownloadManager::makeImagesFolder(
    const std::filesystem::path& bundlesFolder) {
    const std::filesystem::path folder = imagesFolderURL(bundlesFolder);
    std::error_code error;
    // Looks at the path itself and not at a link's target, so even a dangling link counts as
    // present and no folder is made over it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
        // The parents come first because mkdir makes a single level. Making the last level
        // separately lets the 0700 mode apply from its creation, with no moment of wider access.
        std::filesystem::create_directories(bundlesFolder, error);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            // Made by someone else meanwhile, or not possible: either way the caller goes on.
        }
    }
    return folder;
}

DownloadStartResult DownloadManager::startLinuxDownload(
    const std::string& alias, const std::filesystem::path& bundlesFolder) {
    for (const auto& entry : LinuxISOEntry::catalog(bundlesFolder)) {
        if (entry.alias != alias) continue;
        const std::string url = entry.downloadURL.value_or("");
        if (!isDownloadableURL(url)) return {false, "Invalid download URL for '" + alias + "'"};
        // Custom entries carry no checksum list, so their images are accepted on a complete HTTP
        // 200 answer without a digest comparison.
        const auto list =
            entry.isCustom ? std::nullopt : ImageCatalog::checksumListURL(entry.alias);
        return startDownload(entry.fileName, url, bundlesFolder, list);
    }
    return {false, "Unknown Linux distro alias '" + alias +
                       "'. Use 'zelk download list' to see valid aliases."};
}

DownloadStartResult DownloadManager::startMacOSDownload(
    const std::string& alias, const std::filesystem::path& bundlesFolder) {
    for (const auto& entry : MacOSIPSWEntry::catalog(bundlesFolder)) {
        if (entry.alias != alias) continue;
        if (!entry.downloadURL || !isDownloadableURL(*entry.downloadURL)) {
            return {false, "macOS IPSW downloads are not offered on this computer"};
        }
        // No list is passed here, so the image is not compared with a digest; its SHA-256 is still
        // logged at the end.
        return startDownload(entry.fileName, *entry.downloadURL, bundlesFolder);
    }
    return {false, "Unknown macOS version alias '" + alias +
                       "'. Use 'zelk download list' to see valid aliases."};
}

// Works in stages because the lock is not held during file system work or the transport call.
// Whatever was checked under the lock may have changed by the next stage, so the shutdown flag and
// the running state are tested again before each table write.
DownloadStartResult DownloadManager::startDownload(
    const std::string& file, const std::string& url, const std::filesystem::path& bundlesFolder,
    const std::optional<std::string>& checksumListURL) {
    if (!isValidImageFileName(file)) return {false, "Invalid file name '" + file + "'"};
    // Reads the table, so the caller must hold the lock. Entries that are done, failed or
    // cancelled do not block a new start.
    const auto inProgress = [&] {
        const auto slot = table_.find(file);
        return slot != table_.end() && slot->second.entry.status == DownloadStatus::downloading;
    };
    const DownloadStartResult alreadyRunning{false,
                                             "Download already in progress for '" + file + "'"};
    const DownloadStartResult stopped{false, kDownloadsStopped};
    {
        const std::lock_guard guard(lock_);
        if (shutDown_) return stopped;
        if (inProgress()) return alreadyRunning;
    }

    const std::filesystem::path images = makeImagesFolder(bundlesFolder);
    const std::filesystem::path destination = images / file;
    struct stat status {};
    // Anything at the destination counts as downloaded, including a link or an empty file; only a
    // regular file with content also fills in the byte counts.
    if (::lstat(destination.c_str(), &status) == 0) {
        DownloadEntry entry;
        entry.file = file;
        entry.status = DownloadStatus::done;
        entry.progress = 1;
        if (S_ISREG(status.st_mode) && status.st_size > 0) {
            entry.bytesDownloaded = entry.totalBytes = static_cast<std::int64_t>(status.st_size);
        }
        std::uint64_t generation = 0;
        {
            const std::lock_guard guard(lock_);
            if (shutDown_) return stopped;
            if (inProgress()) return alreadyRunning;
            generation = nextGeneration_++;
            // Replaces a leftover entry of an earlier attempt. The new generation keeps that
            // attempt's pending removal from erasing this one, and the null transfer means no
            // callback can match the slot.
            table_[file] = Slot{entry, generation, nullptr};
        }
        scheduleEntryRemoval(file, generation);
        return {true, "'" + file + "' is already downloaded"};
    }

    // Every start begins at byte 0: what earlier transfers of this image left goes.
    const std::string prefix = "." + file + ".part-";
    std::error_code error;
    for (std::filesystem::directory_iterator it(images, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with(prefix)) ::unlink(it->path().c_str());
    }

    const DownloadStartResult started{true, "Download started for '" + file + "'"};
    auto transfer = std::make_shared<Transfer>();
    transfer->file = file;
    transfer->url = url;
    transfer->checksumListURL = checksumListURL;
    transfer->imagesFolder = images;
    int createError = 0;
    // The file is made before the slot is registered, so a folder that cannot be written is
    // reported directly to the caller and leaves no entry in the table.
    auto staging = createStagingFile(images, prefix, "", createError);
    if (!staging) {
        // Refused before a byte is fetched: the transfer would have nowhere to go.
        const std::string refusal = "Cannot download '" + file +
                                    "': no file can be made in the images folder (" +
                                    std::strerror(createError) + ").";
        log(LogType::error, refusal);
        return {false, refusal};
    }
    transfer->temporary = staging->path;
    transfer->descriptor = staging->descriptor;
    // Set before the transport starts, since the first progress call measures its speed window
    // from here.
    transfer->lastTickTime = services_.now();
    {
        const std::lock_guard guard(lock_);
        // Another start of the same file, or a shutdown, may have come in while the lock was free.
        // This attempt then removes its own temporary file and leaves the table alone.
        if (inProgress() || shutDown_) {
            ::unlink(transfer->temporary.c_str());
            transfer->closeDescriptor();
            return shutDown_ ? stopped : alreadyRunning;
        }
        DownloadEntry entry;
        entry.file = file;
        // Registered before the transport is started, so that the first callback already finds its
        // slot.
        table_[file] = Slot{entry, nextGeneration_++, transfer};
    }
    // Called with the lock released because the callbacks take it themselves. They hold the
    // transfer by shared pointer, which keeps the descriptor's owner alive until the transport
    // lets go of them.
    const auto id = services_.transport->start(
        DownloadTransport::Request{url, transfer->descriptor, 0, std::chrono::seconds{0}},
        [this, transfer](std::int64_t received, std::int64_t expected) {
            return onProgress(transfer, received, expected);
        },
        [this, transfer](DownloadTransport::Result result) {
            onTransferEnded(transfer, std::move(result));
        });
    {
        const std::lock_guard guard(lock_);
        // Until this is stored the id is 0, and a cancel in that gap has nothing to pass to the
        // transport; the cancelled flag then makes the next progress call return false.
        transfer->id = id;
    }
    return started;
}

// Returning false asks the transport to stop. The entry is not marked failed here: that is left to
// onTransferEnded, which picks up the stop message.
bool DownloadManager::onProgress(const std::shared_ptr<Transfer>& transfer, std::int64_t received,
                                 std::int64_t expected) {
    if (transfer->stopMessage) return false;
    // Queries the disk once per announced size, not on every call. With a redirect of 300 bytes
    // followed by an image of 4,000,000, it checks at 300 and again at 4,000,000, then no more. An
    // unknown size is not checked.
    if (expected > 0 && expected != transfer->spaceCheckedFor) {
        transfer->spaceCheckedFor = expected;
        // Bytes already received occupy the disk, so only the rest must fit: 4,000,000 expected
        // with 1,000,000 received needs 3,000,000 free.
        const std::int64_t needed = expected - received;
        const auto free = services_.freeSpace(transfer->imagesFolder);
        if (free && *free < needed) {
            transfer->stopMessage = "Download failed: not enough disk space (" +
                                    std::to_string(needed) + " bytes needed, " +
                                    std::to_string(*free) + " bytes free)";
            return false;
        }
    }
    const auto now = services_.now();
    const std::lock_guard guard(lock_);
    if (transfer->cancelled) return false;
    const auto slot = table_.find(transfer->file);
    if (slot == table_.end() || slot->second.transfer != transfer) return true;
    DownloadEntry& entry = slot->second.entry;
    const double seconds = std::chrono::duration<double>(now - transfer->lastTickTime).count();
    // Samples over windows longer than half a second, so bursts of callbacks don't make the speed
    // jump; this also keeps the divisor above zero.
    if (seconds > 0.5) {
        const std::int64_t delta = std::max<std::int64_t>(received - transfer->lastTickBytes, 0);
        const double sample = static_cast<double>(delta) / seconds;
        // A smoothed average in which a speed of 0 means no sample yet, so the next one is taken
        // whole. After 2,000,000 bytes per second, a sample of 1,000,000 gives 0.4 * 1,000,000 +
        // 0.6 * 2,000,000 = 1,600,000.
        entry.speedBytesPerSec =
            entry.speedBytesPerSec == 0 ? sample : 0.4 * sample + 0.6 * entry.speedBytesPerSec;
        transfer->lastTickBytes = received;
        transfer->lastTickTime = now;
    }
    entry.bytesDownloaded = received;
    // Without an announced size both total and progress go back to 0, which also clears figures
    // left from an earlier answer. With one, progress is capped at 1 in case more arrives than was
    // announced.
    if (expected > 0) {
        entry.totalBytes = expected;
        entry.progress =
            std::min(static_cast<double>(received) / static_cast<double>(expected), 1.0);
    } else {
        entry.totalBytes = 0;
        entry.progress = 0;
    }
    return true;
}

// Sorts the end of the image request: cancelled, failed and non-200 results go to markFailed, and
// a good one goes to the checksum list or straight to finishTransfer.
void DownloadManager::onTransferEnded(const std::shared_ptr<Transfer>& transfer,
                                      DownloadTransport::Result result) {
    {
        const std::lock_guard guard(lock_);
        if (transfer->cancelled) {
            // cancelDownload leaves the descriptor open because the transport may still be writing
            // to it; it is closed here, once the transfer has ended.
            transfer->closeDescriptor();
            return;
        }
    }
    using Kind = DownloadTransport::Result::Kind;
    // The transfer's own flag is clear here, so no cancelDownload caused this. A stop by
    // onProgress has left its reason in the stop message.
    if (result.kind == Kind::cancelled) {
        markFailed(transfer, transfer->stopMessage.value_or("Download failed: cancelled"));
        return;
    }
    if (result.kind == Kind::failed) {
        markFailed(transfer, "Download failed: " + result.errorText);
        return;
    }
    // A server's error page also arrives as a completed transfer and sits in the temporary file,
    // so the status has to be checked before the content is used.
    if (result.httpStatus != 200) {
        markFailed(transfer, "Server returned HTTP " + std::to_string(result.httpStatus) +
                                 " \u2014 URL may be outdated");
        return;
    }
    transfer->sha256 = result.sha256Hex;
    if (!transfer->checksumListURL) {
        finishTransfer(transfer);
        return;
    }
    {
        // While the list is fetched the image is complete but not yet accepted.
        const std::lock_guard guard(lock_);
        const auto slot = table_.find(transfer->file);
        if (slot != table_.end() && slot->second.transfer == transfer) {
            // The status stays "downloading", so a second start is still refused and a cancel
            // still works during verification.
            slot->second.entry.progress = 1;
        }
    }
    // With no descriptor given, the list is read from the result's body. The progress callback
    // lets it run on; a cancel is noticed when the list ends.
    const auto id = services_.transport->start(
        DownloadTransport::Request{*transfer->checksumListURL, -1, kMaxChecksumListBytes,
                                   kChecksumListTimeout},
        [](std::int64_t, std::int64_t) { return true; },
        [this, transfer](DownloadTransport::Result list) {
            onChecksumListEnded(transfer, std::move(list));
        });
    const std::lock_guard guard(lock_);
    transfer->id = id;
}

// Any doubt about the list rejects the image: a failed request, a status other than 200 or a
// missing digest ends in an error, never in an unverified image.
void DownloadManager::onChecksumListEnded(const std::shared_ptr<Transfer>& transfer,
                                          DownloadTransport::Result result) {
    {
        const std::lock_guard guard(lock_);
        if (transfer->cancelled) {
            transfer->closeDescriptor();
            return;
        }
    }
    const std::string cannotVerify = "Cannot verify '" + transfer->file + "': ";
    using Kind = DownloadTransport::Result::Kind;
    if (result.kind != Kind::completed) {
        markFailed(transfer, cannotVerify + (result.errorText.empty() ? std::string("cancelled")
                                                                      : result.errorText));
        return;
    }
    if (result.httpStatus != 200) {
        markFailed(transfer, cannotVerify + "the checksum list answered HTTP " +
                                 std::to_string(result.httpStatus));
        return;
    }
    // The list is searched by the name in the address, which may differ from the local file name
    // used in the messages.
    const std::string name = lastPathComponentOfURL(transfer->url).value_or("");
    const auto digest = findSHA256InChecksumList(result.body, name);
    if (!digest) {
        markFailed(transfer, cannotVerify + "no SHA-256 for '" + name + "' in the checksum list");
        return;
    }
    if (*digest != transfer->sha256) {
        markFailed(transfer, "Checksum mismatch for '" + transfer->file +
                                 "' \u2014 the download was discarded");
        return;
    }
    finishTransfer(transfer);
}

// Reached with the content accepted. The staged file is settled through its descriptor before that
// is closed, and only then renamed.
void DownloadManager::finishTransfer(const std::shared_ptr<Transfer>& transfer) {
    const Outcome settled = settleStagedImage(transfer->descriptor);
    if (!settled.success) {
        markFailed(transfer, settled.message);
        return;
    }
    transfer->closeDescriptor();
    Outcome renamed;
    std::uint64_t generation = 0;
    {
        // The rename and the entry's "done" happen together under the lock: a cancel either
        // comes first, and the image is never put in place, or finds the transfer over.
        const std::lock_guard guard(lock_);
        // A cancel that got the lock first has already removed the temporary file and set the
        // entry, so nothing is left to do.
        if (transfer->cancelled) return;
        renamed = renameStagedImage(transfer->temporary, transfer->imagesFolder, transfer->file);
        const auto slot = table_.find(transfer->file);
        if (renamed.success && slot != table_.end() && slot->second.transfer == transfer) {
            DownloadEntry& entry = slot->second.entry;
            entry.status = DownloadStatus::done;
            entry.progress = 1;
            // The size on disk replaces the transfer's counts; if it is missing or zero, an
            // announced total is used instead.
            const auto size = regularFileSize(transfer->imagesFolder / transfer->file);
            if (size && *size > 0) {
                entry.bytesDownloaded = entry.totalBytes = *size;
            } else if (entry.totalBytes > 0) {
                entry.bytesDownloaded = entry.totalBytes;
            }
            generation = slot->second.generation;
        }
    }
    // Handled after the lock is released, because markFailed takes the same lock.
    if (!renamed.success) {
        markFailed(transfer, renamed.message);
        return;
    }
    if (services_.imageInPlace) services_.imageInPlace(transfer->file);
    log(LogType::info, "Image downloaded: " + transfer->file);
    log(LogType::info, "SHA-256 of " + transfer->file + ": " + transfer->sha256);
    // Generations start at 1, so 0 means no entry was updated and there is none to remove.
    if (generation != 0) scheduleEntryRemoval(transfer->file, generation);
}

// The file is closed and removed even when a cancel came first; only the table change, the log
// line and the timer are skipped then.
void DownloadManager::markFailed(const std::shared_ptr<Transfer>& transfer,
                                 const std::string& message) {
    transfer->closeDescriptor();
    ::unlink(transfer->temporary.c_str());
    std::uint64_t generation = 0;
    {
        const std::lock_guard guard(lock_);
        if (transfer->cancelled) return;
        transfer->cancelled = true;  // settled: nothing of it may change the table any more
        const auto slot = table_.find(transfer->file);
        // An absent slot is made anew so that the failure can still be seen. A slot held by a
        // newer transfer is left untouched, and the message is only logged.
        if (slot == table_.end()) {
            DownloadEntry entry;
            entry.file = transfer->file;
            entry.status = DownloadStatus::error;
            entry.error = message;
            generation = nextGeneration_++;
            table_[transfer->file] = Slot{entry, generation, transfer};
        } else if (slot->second.transfer == transfer) {
            slot->second.entry.status = DownloadStatus::error;
            slot->second.entry.error = message;
            generation = slot->second.generation;
        }
    }
    log(LogType::error, message);
    if (generation != 0) scheduleEntryRemoval(transfer->file, generation);
}

// Settles the entry and the flag under the lock, then stops the transport. From that point the
// transfer's callbacks can no longer change the table or put the image in place.
DownloadStartResult DownloadManager::cancelDownload(const std::string& file) {
    DownloadTransport::TransferID id = 0;
    std::uint64_t generation = 0;
    {
        const std::lock_guard guard(lock_);
        const auto slot = table_.find(file);
        if (slot == table_.end() || slot->second.entry.status != DownloadStatus::downloading) {
            return {false, "No active download found for '" + file + "'"};
        }
        slot->second.entry.status = DownloadStatus::cancelled;
        generation = slot->second.generation;
        if (const auto& transfer = slot->second.transfer) {
            transfer->cancelled = true;
            id = transfer->id;
            // Only this transfer's own temporary file: never a file named like the image.
            ::unlink(transfer->temporary.c_str());
        }
    }
    // Outside the lock, so that a callback waiting for it can finish while the transport handles
    // the cancel.
    if (id != 0) services_.transport->cancel(id);
    scheduleEntryRemoval(file, generation);
    return {true, "Download cancelled for '" + file + "'"};
}

// The generation ties the timer to one attempt. If attempt 5 is cancelled and the file is started
// again 30 seconds later as attempt 6, the timer of 5 finds generation 6 and leaves the entry
// alone.
void DownloadManager::scheduleEntryRemoval(const std::string& file, std::uint64_t generation) {
    MainQueue& queue = services_.mainQueue ? *services_.mainQueue : MainQueue::shared();
    queue.postAfter(kEntryLifetime, [this, alive = std::weak_ptr<int>(alive_), file, generation] {
        // The queued task can outlive the manager. The weak pointer has then expired, and the task
        // returns before it touches any member.
        if (!alive.lock()) return;
        const std::lock_guard guard(lock_);
        const auto slot = table_.find(file);
        if (slot != table_.end() && slot->second.generation == generation) table_.erase(slot);
    });
}

std::optional<std::string> DownloadManager::statusForFile(const std::string& file) const {
    const auto entry = entryForFile(file);
    if (!entry) return std::nullopt;
    return entry->statusDictionary().at("status").get<std::string>();
}

std::optional<DownloadEntry> DownloadManager::entryForFile(const std::string& file) const {
    const std::lock_guard guard(lock_);
    const auto slot = table_.find(file);
    if (slot == table_.end()) return std::nullopt;
    // Returns a copy, so the caller can read it without the lock while the transport's thread goes
    // on updating the original.
    return slot->second.entry;
}

std::map<std::string, DownloadEntry> DownloadManager::entries() const {
    const std::lock_guard guard(lock_);
    std::map<std::string, DownloadEntry> copy;
    for (const auto& [file, slot] : table_) copy.emplace(file, slot.entry);
    return copy;
}

// Runs its work once; the destructor's call after an explicit shutdown returns at the flag. The
// flag is set under the lock, together with the collection of running transfers.
void DownloadManager::shutdown() {
    std::vector<std::shared_ptr<Transfer>> running;
    {
        const std::lock_guard guard(lock_);
        if (shutDown_) return;
        shutDown_ = true;
        for (auto& [file, slot] : table_) {
            if (!slot.transfer || slot.entry.status != DownloadStatus::downloading) continue;
            // Set before the transport stops, so that the ends it may report are not recorded as
            // failures.
            slot.transfer->cancelled = true;
            running.push_back(slot.transfer);
        }
    }
    // Called without the lock, which the callbacks need in order to finish. The descriptors are
    // closed only afterwards, so the transport is not left writing to a closed one.
    if (services_.transport) services_.transport->shutdown();
    for (const auto& transfer : running) {
        ::unlink(transfer->temporary.c_str());
        transfer->closeDescriptor();
    }
}

void DownloadManager::log(LogType type, const std::string& message) const {
    services_.log(type, message);
}

}  // namespace brennix
