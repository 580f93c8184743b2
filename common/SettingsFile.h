#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/AtomicFile.h"
#include "common/Outcome.h"
#include "common/StoredRead.h"

namespace brennix::common {

// Why a settings file cannot be used: the full message, and the path and bare reason it names.
struct SettingsFileError {
    std::string message;
    std::filesystem::path path;
    std::string reason;
    ReadFailureReason kind = ReadFailureReason::unreadable;

    // The same as a typed read's failure: the file, its kind and the bare reason.
    ReadFailure readFailure() const { return ReadFailure{path, kind, reason}; }

    bool operator==(const SettingsFileError&) const = default;
};

// One JSON object kept in one file (mode 0600, its folder created 0700), shared between
// threads and between programs.
//
// Reads answer an immutable snapshot of the object, parsed again only when the file's bytes
// differ from those it was made from. What `stat` tells (size, time, inode) is not enough: two
// quick edits of one size share a modification time, and a replaced file may get the inode
// number its predecessor freed. Writes go through `modify` only: under an in-process mutex and
// `flock` on "<file name>.lock" beside the file, the file is read afresh, the change applied
// and the result written atomically, so concurrent read-modify-writes of threads and processes
// never lose each other's changes.
//
// A missing file is the empty object. A file that exists but does not hold a JSON object is
// never overwritten: reads answer the empty object, `error()` tells why, and `modify` refuses.
//
// A thread that reads very often (a server's event loop) may allow its reads to lag: they then
// answer the cached object without reading the file while it was last looked at less than the
// allowed lag ago. Writes through `modify` are seen at once on every thread; another writer's
// change is seen by every read that starts the allowed lag after it.
class SettingsFile {
public:
    using Object = nlohmann::json;
    using Snapshot = std::shared_ptr<const Object>;

    // How long the calling thread's reads may trust the last look at the file (zero, the
    // default: every read looks).
    static void allowReadLagOnThisThread(std::chrono::milliseconds lag);

    // The most a settings store reads of its file: far beyond what its values take.
    static constexpr std::size_t kDefaultReadLimit = std::size_t{16} << 20;

    // Over the file at `path`, of which at most `readLimit` bytes are read: a larger file is
    // refused, on every thread, before a byte of it is read, and answered as a file that cannot
    // be used.
    explicit SettingsFile(std::filesystem::path path, std::size_t readLimit = kDefaultReadLimit);
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path lockPath() const;

    // The current object; never null.
    Snapshot snapshot() const;
    // The current object as the calling thread last took it, answered without a lock or a
    // shared count while nothing replaced it since (a write, or a look that read the file
    // again) and the thread may trust its last look; otherwise taken afresh as snapshot() does.
    // It stays valid until the thread's next threadObject() call (of any instance).
    const Object& threadObject() const;
    // The stored value under `key`, or none (null counts as absent).
    std::optional<nlohmann::json> value(std::string_view key) const;
    // Set while the file exists but cannot be used.
    std::optional<SettingsFileError> error() const;

    // Reads the file afresh, applies `change` and writes the result. `change` may throw; the
    // file is then left alone and the failure answered.
    Outcome modify(const std::function<void(Object&)>& change);
    // The same, but writes only when `change` answers true.
    Outcome modifyIfNeeded(const std::function<bool(Object&)>& change);

private:
    struct Loaded {
        Snapshot object;
        std::optional<SettingsFileError> error;
    };

    // What a look at the file found: its bytes, or why it could not be read.
    struct Probe {
        std::int64_t at = 0;  // when the look began
        FileRead read;
        // Whether the cache was made from the same look: the same bytes, or the same failure.
        bool sameAs(const FileRead& other) const;
    };

    Loaded parse(const FileRead& read) const;
    Probe probe() const;
    // Whether the calling thread may trust the cache without looking at the file.
    bool lookedAtWithinLag() const;
    // Parses the file again unless `probe` found the bytes (or the failure) the cached object
    // was made from, and notes the look.
    void refreshLocked(const Probe& probe) const;
    // Replaces the cached object, moving the version when it is another one, and keeps what
    // it was made from.
    void replaceCachedLocked(Loaded loaded, FileRead read) const;
    SettingsFileError makeError(std::string reason,
                                ReadFailureReason kind = ReadFailureReason::unreadable) const;

    std::filesystem::path path_;
    std::size_t readLimit_;

    mutable std::mutex cacheMutex_;
    mutable Snapshot cached_;
    // What the cached object was made from: the file's bytes, or why it could not be read.
    mutable FileRead cachedRead_;
    mutable bool cacheValid_ = false;
    mutable std::optional<SettingsFileError> cachedError_;
    // When the file was last looked at (CLOCK_MONOTONIC_COARSE, in nanoseconds; set under
    // cacheMutex_ once the cache holds what that look saw).
    mutable std::atomic<std::int64_t> lastLook_{0};
    // Changed under cacheMutex_ whenever cached_ is replaced or stops being valid, so that a
    // thread's kept object is known current from this alone.
    mutable std::atomic<std::uint64_t> version_{0};
    // Tells this instance's objects kept by threads from those of any other instance.
    const std::uint64_t serial_;

    std::mutex writeMutex_;
};

// The text of a settings object as stored: the key-sorted object indented by two blanks.
std::string settingsText(const nlohmann::json& object);

// Stored values read strictly by type; none for a value of another JSON type.
std::optional<std::int64_t> integerValue(const nlohmann::json& value);
std::optional<std::vector<std::string>> stringArrayValue(const nlohmann::json& value);

}  // namespace brennix::common
