#include "common/SettingsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include "common/AtomicFile.h"

namespace brennix::common {

namespace {

// Never destroyed: stores written from destructors at the process's end still read it.
const SettingsFile::Snapshot& emptyObject() {
    static const auto* empty = new SettingsFile::Snapshot(
        std::make_shared<const nlohmann::json>(nlohmann::json::object()));
    return *empty;
}

thread_local std::int64_t readLagNanoseconds = 0;

std::atomic<std::uint64_t> nextSerial{1};

// The objects a thread took last, one per instance it reads (the few most recent ones).
struct ThreadKeptObject {
    std::uint64_t serial = 0;
    std::uint64_t version = 0;
    SettingsFile::Snapshot object;
};
constexpr std::size_t kThreadKeptObjects = 4;
thread_local std::array<ThreadKeptObject, kThreadKeptObjects> threadKeptObjects;
thread_local std::size_t nextThreadKeptObject = 0;

ThreadKeptObject& threadKeptObject(std::uint64_t serial) {
    for (auto& kept : threadKeptObjects) {
        if (kept.serial == serial) return kept;
    }
    ThreadKeptObject& slot = threadKeptObjects[nextThreadKeptObject];
    nextThreadKeptObject = (nextThreadKeptObject + 1) % kThreadKeptObjects;
    slot = ThreadKeptObject{serial, 0, nullptr};
    return slot;
}

// A clock read in user space even where the precise one needs the kernel; it trails the
// precise clock by up to one tick (a few milliseconds), so a lag holds to within a tick.
std::int64_t coarseNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool isMissing(int error) { return error == ENOENT || error == ENOTDIR; }

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reason.
std::string bareReason(const std::string& what) {
    std::string reason = what;
    if (!reason.empty() && reason.front() == '[') {
        const auto end = reason.find("] ");
        if (end != std::string::npos) reason.erase(0, end + 2);
    }
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    return reason;
}

// Creates the missing folders of `folder`, each with mode 0700.
void createFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        createFolder(folder.parent_path());
    }
    mkdir(folder.c_str(), 0700);
}

// Holds an exclusive flock on the lock file for its lifetime.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path) {
        OpenedFile opened = openRegularFile(path, FileOpening{.access = FileAccess::readWrite,
                                                              .links = LinkHandling::refuse,
                                                              .creation = FileCreation::ifMissing,
                                                              .readsAtMost = 0});
        if (!opened) {
            error_ = opened.error;
            return;
        }
        descriptor_ = opened.descriptor.release();
        while (flock(descriptor_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            close(descriptor_);
            descriptor_ = -1;
            return;
        }
    }
    ~FileLock() {
        if (descriptor_ >= 0) close(descriptor_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return descriptor_ >= 0; }
    int error() const { return error_; }

private:
    int descriptor_ = -1;
    int error_ = 0;
};

// Failures of the reading process's own resources, not of the file.
bool saysNothingOfTheFile(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EINTR;
}

// The failure text of a path that names a link to nothing: the read through the link finds no
// file, as it finds none where nothing is.
constexpr std::string_view kLinkToNothing = "it is a link to a file that is not there";

// What reading `path` found, with a link to nothing told from nothing: what the parse makes of
// a look depends on its bytes, its failure and that alone, so that these are the cache's key.
FileRead lookAt(const std::filesystem::path& path, std::size_t readLimit) {
    FileRead read = readRegularFile(path, readLimit);
    struct stat status {};
    if (!read.content && isMissing(read.error) && ::lstat(path.c_str(), &status) == 0) {
        read.failure = std::string(kLinkToNothing);
    }
    return read;
}

}  // namespace

// Any change of what the path names that changes what a read makes of it (absent or a link to
// nothing, other bytes, another failure) is a new read.
bool SettingsFile::Probe::sameAs(const FileRead& other) const {
    return read.content == other.content && read.error == other.error &&
           read.failure == other.failure;
}

SettingsFile::SettingsFile(std::filesystem::path path, std::size_t readLimit)
    : path_(std::move(path)),
      readLimit_(readLimit),
      serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

void SettingsFile::allowReadLagOnThisThread(std::chrono::milliseconds lag) {
    readLagNanoseconds = std::chrono::nanoseconds(lag).count();
}

std::filesystem::path SettingsFile::lockPath() const {
    std::filesystem::path lock = path_;
    lock += ".lock";
    return lock;
}

SettingsFileError SettingsFile::makeError(std::string reason, ReadFailureReason kind) const {
    SettingsFileError error;
    error.kind = kind;
    error.message = "Settings file " + path_.string() + " cannot be read: " + reason +
                    ". It was left unchanged.";
    error.path = path_;
    error.reason = std::move(reason);
    return error;
}

SettingsFile::Loaded SettingsFile::parse(const FileRead& read) const {
    Loaded loaded;
    loaded.object = emptyObject();
    if (!read.content) {
        // A FIFO in the file's place was refused without stalling the reader.
        if (isMissing(read.error) && read.failure == kLinkToNothing) {
            // A link is there, to nothing: the file the user put there, not a missing one.
            loaded.error =
                makeError(std::string(kLinkToNothing), ReadFailureReason::notRegularFile);
        } else if (!isMissing(read.error)) {
            loaded.error = read.error == EINVAL ? makeError("it is not a regular file",
                                                            ReadFailureReason::notRegularFile)
                                                : makeError(read.failure);
        }
        return loaded;
    }
    try {
        auto object = nlohmann::json::parse(*read.content);
        if (!object.is_object()) {
            loaded.error =
                makeError("it does not hold a JSON object", ReadFailureReason::undecodable);
            return loaded;
        }
        loaded.object = std::make_shared<const nlohmann::json>(std::move(object));
    } catch (const nlohmann::json::exception& error) {
        loaded.error = makeError(bareReason(error.what()), ReadFailureReason::undecodable);
    }
    return loaded;
}

SettingsFile::Probe SettingsFile::probe() const {
    Probe probe;
    probe.at = coarseNow();
    probe.read = lookAt(path_, readLimit_);
    return probe;
}

void SettingsFile::refreshLocked(const Probe& probe) const {
    if (probe.at > lastLook_.load(std::memory_order_relaxed)) {
        lastLook_.store(probe.at, std::memory_order_release);
    }
    if (cacheValid_ && probe.sameAs(cachedRead_)) return;
    // Out of descriptors or memory, the file was not looked at: what was last read of it stays
    // the answer until a look succeeds. Nothing read yet, the empty object and why.
    if (cacheValid_ && !probe.read.content && saysNothingOfTheFile(probe.read.error)) return;
    replaceCachedLocked(parse(probe.read), probe.read);
}

void SettingsFile::replaceCachedLocked(Loaded loaded, FileRead read) const {
    cachedError_ = std::move(loaded.error);
    cachedRead_ = std::move(read);
    if (loaded.object == cached_ && cacheValid_) return;
    cacheValid_ = true;
    cached_ = std::move(loaded.object);
    version_.fetch_add(1, std::memory_order_release);
}

bool SettingsFile::lookedAtWithinLag() const {
    if (readLagNanoseconds <= 0) return false;
    const std::int64_t last = lastLook_.load(std::memory_order_acquire);
    return last != 0 && coarseNow() - last < readLagNanoseconds;
}

const SettingsFile::Object& SettingsFile::threadObject() const {
    ThreadKeptObject& kept = threadKeptObject(serial_);
    if (lookedAtWithinLag()) {
        if (kept.object && kept.version == version_.load(std::memory_order_acquire)) {
            return *kept.object;
        }
        std::lock_guard lock(cacheMutex_);
        if (cacheValid_) {
            kept.object = cached_;
            kept.version = version_.load(std::memory_order_relaxed);
            return *kept.object;
        }
    }
    const Probe looked = probe();
    std::lock_guard lock(cacheMutex_);
    refreshLocked(looked);
    kept.object = cached_;
    kept.version = version_.load(std::memory_order_relaxed);
    return *kept.object;
}

SettingsFile::Snapshot SettingsFile::snapshot() const {
    if (lookedAtWithinLag()) {
        std::lock_guard lock(cacheMutex_);
        if (cacheValid_) return cached_;
    }
    // The file is looked at before the lock is taken, so that readers on many threads do not
    // queue behind each other's system calls; a change seen late is read afresh under the lock.
    const Probe looked = probe();
    std::lock_guard lock(cacheMutex_);
    refreshLocked(looked);
    return cached_;
}

std::optional<nlohmann::json> SettingsFile::value(std::string_view key) const {
    const Object& object = threadObject();
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return *found;
}

std::optional<SettingsFileError> SettingsFile::error() const {
    snapshot();
    std::lock_guard lock(cacheMutex_);
    return cachedError_;
}

Outcome SettingsFile::modify(const std::function<void(Object&)>& change) {
    return modifyIfNeeded([&](Object& object) {
        change(object);
        return true;
    });
}

Outcome SettingsFile::modifyIfNeeded(const std::function<bool(Object&)>& change) {
    std::lock_guard writeLock(writeMutex_);
    createFolder(path_.parent_path());
    const FileLock fileLock(lockPath());
    if (!fileLock.locked()) {
        return Outcome::failure("Settings file " + path_.string() +
                                " cannot be locked: " + std::strerror(fileLock.error()));
    }

    const FileRead read = lookAt(path_, readLimit_);
    Loaded loaded = parse(read);
    auto remember = [&](Loaded value, FileRead from) {
        std::lock_guard lock(cacheMutex_);
        replaceCachedLocked(std::move(value), std::move(from));
    };
    if (loaded.error) {
        const std::string message = loaded.error->message;
        remember(std::move(loaded), read);
        return Outcome::failure(message);
    }

    Object object = *loaded.object;
    bool needsWrite = false;
    try {
        needsWrite = change(object);
    } catch (const std::exception& error) {
        return Outcome::failure("Settings file " + path_.string() +
                                " was not changed: " + error.what());
    }
    if (!needsWrite) {
        remember(std::move(loaded), read);
        return Outcome::ok();
    }
    if (!object.is_object()) {
        return Outcome::failure("Settings file " + path_.string() +
                                " was not changed: the settings must stay a JSON object");
    }

    std::string text = settingsText(object);
    Outcome written = writeFileAtomically(path_, text, 0600);
    if (!written.success) return written;

    // The lock is still held, so the file on disk holds the text just written.
    Loaded stored;
    stored.object = std::make_shared<const nlohmann::json>(std::move(object));
    remember(std::move(stored), FileRead{std::move(text), 0, {}});
    return Outcome::ok();
}

std::string settingsText(const nlohmann::json& object) {
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::vector<std::string>> stringArrayValue(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return std::nullopt;
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

}  // namespace brennix::common
