#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/DownloadEntry.h"
#include "catalog/DownloadTransport.h"
#include "core/LogEntry.h"

namespace brennix {

class MainQueue;

// The answer of a start or cancel.
struct DownloadStartResult {
    bool success = false;
    std::string message;

    bool operator==(const DownloadStartResult&) const = default;
};

// The downloads of installer and restore images into the images folder: one entry per file
// name, kept while the transfer runs and for a minute after it ended. Each transfer writes a
// hidden ".<file>.part-XXXXXX" in the images folder that replaces the image only once it is
// complete (and, for built-in images, matches the published SHA-256).
//
// Start, cancel and the queries run on the caller's thread and never wait for the network;
// progress and completion run on the transport's thread. One lock guards the table.
class DownloadManager {
public:
    struct Services {
        std::shared_ptr<DownloadTransport> transport;
        std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
        MainQueue* mainQueue = nullptr;                              // default: the shared one
        // The bytes free for an unprivileged writer in a folder; default statvfs.
        std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeSpace;
        // Log lines, under the source name "CLI"; default the application log.
        std::function<void(LogType, const std::string&)> log;
        // Called on the transport's thread once a finished image is in place and its entry
        // reads "done"; none by default.
        std::function<void(const std::string& file)> imageInPlace;
    };

    explicit DownloadManager(Services services);
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // The process's manager over libcurl.
    static DownloadManager& shared();

    // bundlesFolder / "images"; nothing is made (a read changes nothing).
    static std::filesystem::path imagesFolderURL(const std::filesystem::path& bundlesFolder);
    // The same folder for a write into it: created (0700, with its parents) when missing; a
    // failure to create it is ignored (the write that follows says why it cannot be made).
    static std::filesystem::path makeImagesFolder(const std::filesystem::path& bundlesFolder);

    // Looks `alias` up in the Linux (macOS) catalog of the bundles folder and starts its image.
    DownloadStartResult startLinuxDownload(const std::string& alias,
                                           const std::filesystem::path& bundlesFolder);
    DownloadStartResult startMacOSDownload(const std::string& alias,
                                           const std::filesystem::path& bundlesFolder);
    // Starts fetching `url` into the images folder as `file`; with a checksum list, the image
    // must match the digest the list gives the address's last path component.
    DownloadStartResult startDownload(
        const std::string& file, const std::string& url, const std::filesystem::path& bundlesFolder,
        const std::optional<std::string>& checksumListURL = std::nullopt);
    // Stops a running transfer of `file` and removes its temporary file. Once the image is in
    // place the transfer is over: the image stays and the entry reads "done".
    DownloadStartResult cancelDownload(const std::string& file);

    // "downloading", "done", "error" or "cancelled"; none without an entry.
    std::optional<std::string> statusForFile(const std::string& file) const;
    std::optional<DownloadEntry> entryForFile(const std::string& file) const;
    // A copy of the download table, taken under its lock.
    std::map<std::string, DownloadEntry> entries() const;

    // Aborts running transfers, removes their temporary files and stops the transport; later
    // starts are refused.
    void shutdown();

private:
    struct Transfer;
    struct Slot {
        DownloadEntry entry;
        std::uint64_t generation = 0;
        std::shared_ptr<Transfer> transfer;  // the transfer the entry belongs to, if any
    };

    bool onProgress(const std::shared_ptr<Transfer>& transfer, std::int64_t received,
                    std::int64_t expected);
    void onTransferEnded(const std::shared_ptr<Transfer>& transfer,
                         DownloadTransport::Result result);
    void onChecksumListEnded(const std::shared_ptr<Transfer>& transfer,
                             DownloadTransport::Result result);
    void finishTransfer(const std::shared_ptr<Transfer>& transfer);
    // Removes the transfer's temporary file, sets "error" with `message` (when the entry is
    // still the transfer's), logs it once and schedules the entry's removal.
    void markFailed(const std::shared_ptr<Transfer>& transfer, const std::string& message);
    // Removes the entry of `file` after a minute, if it is still the one of `generation`.
    void scheduleEntryRemoval(const std::string& file, std::uint64_t generation);
    void log(LogType type, const std::string& message) const;

    Services services_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    mutable std::mutex lock_;
    std::map<std::string, Slot> table_;
    std::uint64_t nextGeneration_ = 1;
    bool shutDown_ = false;
};

}  // namespace brennix
