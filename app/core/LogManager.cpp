/*
 * Keeps the application log as one JSON record per line and hands new records to subscribers.
 * `log` builds a record on the calling thread and queues it on `logQueue_`, where the size check,
 * the write and the subscriber calls follow. Renames, removals, repairs and clearing use the same
 * queue and first close the append descriptor, since it would otherwise go on pointing at a file
 * that has been replaced or unlinked. Subscribers are guarded by a lock of their own.
 */
#include "core/LogManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/UTF8.h"
#include "common/XDGPaths.h"
#include "core/Alerts.h"
#include "core/LoggedErrorCapture.h"
#include "core/MainQueue.h"
#include "core/SharedInstance.h"
#include "core/UserDefaultManager.h"

namespace brennix {

namespace {

// Calls `each` with every line of `text`, without its line feed (blank lines included).
template <class Each>
void forEachLine(std::string_view text, Each&& each) {
    // The text "a\n\nb\n" gives "a", "" and "b": a final line feed ends the last line and does not
    // start another.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

constexpr const char* kTemporaryFileName = "temp_logs.ndjson";
constexpr std::int64_t kBytesPerMegabyte = 1048576;

// Call it right after the failing call, before another one can change `errno`.
std::error_code lastError() { return {errno, std::generic_category()}; }

bool fileExists(const std::filesystem::path& path) {
    // `stat` follows links, so a dangling link counts as missing, as does a path that cannot be
    // examined.
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::error_code readWholeFile(const std::filesystem::path& path, std::string& content) {
    common::FileRead read = common::readRegularFile(path, common::kLogFileReadLimit);
    if (!read.content) return {read.error, std::generic_category()};
    content = std::move(*read.content);
    return {};
}

std::error_code writeAll(int fd, std::string_view bytes) {
    // One `write` may take only part of the bytes, so the loop drops what was taken and goes on
    // with the rest; an interrupted call is simply repeated.
    while (!bytes.empty()) {
        const ssize_t count = write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

// No line feed follows the last line. Callers add it only when there are lines, so that an empty
// list gives an empty file and not a blank line.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) content += '\n';
        content += lines[i];
    }
    return content;
}

// Rewrites the log through kTemporaryFileName, one line at a time: `convert` appends what a
// line (without its line feed) becomes, with its own line feed. The file is replaced only when
// every line was read and written and all of it is UTF-8; the reason otherwise.
std::string rewriteLines(const std::filesystem::path& path,
                         const std::function<void(std::string_view, std::string&)>& convert) {
    // Copied a buffer at a time, never held whole.
    common::OpenedFile opened = common::openRegularFile(path, common::FileOpening::copySource());
    if (!opened) return opened.failure;
    // It sits in the log's own folder because `rename` can replace a file only within one file
    // system.
    const std::filesystem::path temporary = path.parent_path() / kTemporaryFileName;
    common::OpenedFile created = common::openRegularFile(
        temporary, common::FileOpening{common::FileAccess::write, common::LinkHandling::refuse,
                                       common::FileCreation::ifMissing, true});
    if (!created) return created.failure;
    const int input = opened.descriptor.release();
    const int output = created.descriptor.release();
    std::error_code error;
    bool validText = true;
    // If one read ends in "ab\ncd", "ab" is converted and "cd" waits here; a next read of "ef\n"
    // completes it to "cdef".
    std::string pending;  // the start of a line not yet ended
    std::string out;
    char buffer[65536];
    // After a first error nothing more is written, and that error is the one kept for the result.
    const auto flushOut = [&] {
        if (!error) error = writeAll(output, out);
        out.clear();
    };
    const auto line = [&](std::string_view piece) {
        // Whole lines are checked, not chunks, because a read may end in the middle of a
        // multi-byte character.
        if (!common::isValidUTF8(piece)) {
            validText = false;
            return;
        }
        convert(piece, out);
        // Output is collected up to the buffer's size, so short lines do not cost a system call
        // apiece.
        if (out.size() >= sizeof buffer) flushOut();
    };
    for (;;) {
        const ssize_t count = read(input, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(count));
        for (auto end = chunk.find('\n'); end != std::string_view::npos && validText && !error;
             end = chunk.find('\n')) {
            if (pending.empty()) {
                line(chunk.substr(0, end));
            } else {
                pending.append(chunk.substr(0, end));
                line(pending);
                pending.clear();
            }
            chunk.remove_prefix(end + 1);
        }
        if (!validText || error) break;
        pending.append(chunk);
    }
    // A last line without a line feed is still a line and must be converted, or it would be lost.
    if (!error && validText && !pending.empty()) line(pending);
    if (!error && validText) flushOut();
    // The data must reach the disk before the rename; otherwise a crash could leave the log's name
    // on an incomplete file.
    if (!error && validText && fsync(output) != 0) error = lastError();
    close(input);
    // Closing can report a write error that came late, so its result counts before the log is
    // replaced.
    if (close(output) != 0 && !error) error = lastError();
    if (!error && validText && rename(temporary.c_str(), path.c_str()) != 0) error = lastError();
    // Up to the rename the log itself is untouched, so giving up only means deleting the temporary
    // file.
    if (error || !validText) {
        unlink(temporary.c_str());
        if (!validText) return std::make_error_code(std::errc::illegal_byte_sequence).message();
        return error.message();
    }
    return {};
}

}  // namespace

LogManager& LogManager::shared() {
    static SharedInstance<LogManager> instance;
    return instance.get([] { return std::make_unique<LogManager>(); });
}

LogManager::LogManager() : LogManager(common::dataHome() / "Brennix" / "logs.ndjson") {}

LogManager::LogManager(std::filesystem::path logFileURL, UserDefaultManager* settings)
    : logFileURL_(std::move(logFileURL)),
      settings_(settings),
      logQueue_("com.brennix.logManagerQueue") {
    const auto folder = logFileURL_.parent_path();
    // The folders above get default permissions, while the log's own folder is made separately so
    // that only its owner can enter it. A folder that exists keeps its mode.
    if (!folder.empty() && !fileExists(folder)) {
        std::error_code ignored;
        if (folder.has_parent_path())
            std::filesystem::create_directories(folder.parent_path(), ignored);
        mkdir(folder.c_str(), 0700);
    }
    createFileIfMissing();
}

LogManager::~LogManager() = default;

LogManager::FileHandle::~FileHandle() {
    if (fd >= 0) close(fd);
}

bool LogManager::loggingEnabled() const {
    auto& settings = settings_ ? *settings_ : UserDefaultManager::shared();
    return settings.boolForKey("logs");
}

std::optional<std::int64_t> LogManager::sizeLimitBytes() const {
    auto& settings = settings_ ? *settings_ : UserDefaultManager::shared();
    const std::int64_t megabytes = settings.integerForKey("maxLogFileSize");
    std::int64_t bytes = 0;
    // A setting of 10 gives 10,485,760 bytes. A product too large for 64 bits gives no value,
    // which `enforceSizeLimit` takes as no limit.
    if (__builtin_mul_overflow(megabytes, kBytesPerMegabyte, &bytes)) return std::nullopt;
    return bytes;
}

namespace {

// One chain of captures per thread: an error logged on one thread is not seen by a capture on
// another.
thread_local LoggedErrorCapture* currentErrorCapture = nullptr;

}  // namespace

// Captures nest, and the destructor puts the outer one back, so they must end in reverse order on
// the thread that made them.
LoggedErrorCapture::LoggedErrorCapture() : outer_(currentErrorCapture) {
    currentErrorCapture = this;
}

LoggedErrorCapture::~LoggedErrorCapture() { currentErrorCapture = outer_; }

void noteLoggedError(const std::string& message) {
    // Only the innermost capture takes the message, and a later error overwrites an earlier one.
    if (currentErrorCapture != nullptr) currentErrorCapture->lastError_ = message;
}

void LogManager::log(const std::string& vmName, LogType type, const std::string& message) {
    // This comes before the settings check, so a capture sees the error even when logging is
    // switched off.
    if (type == LogType::error) noteLoggedError(message);
    if (!loggingEnabled()) return;
    LogEntry entry{std::chrono::system_clock::now(), vmName, type, message};
    // Each break character becomes one blank, so "a\r\nb" ends up with two. The capture above has
    // already received the text with its breaks.
    for (char& c : entry.message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // The job uses `this`, so the manager must outlive the jobs it has queued.
    logQueue_.async([this, entry = std::move(entry)] { append(entry); });
}

void LogManager::append(const LogEntry& entry) {
    // If the size check fails the record is not written, yet subscribers still receive it. The
    // failure goes to standard output, because logging it would queue another append that could
    // fail in the same way.
    std::error_code error = enforceSizeLimit();
    if (!error) error = writeLine(entry);
    if (error) {
        std::printf("⚠️ Failed to log entry: %s\n", error.message().c_str());
        std::fflush(stdout);
    }
    notifySubscribers(entry);
}

// Works on the calling thread, without looking at the logging setting or the size limit, and drops
// a write error.
void LogManager::writeImmediately(const LogEntry& entry) {
    writeLine(entry);
    notifySubscribers(entry);
}

std::error_code LogManager::writeLine(const LogEntry& entry) {
    // The line feed travels in the same buffer as the record, so both are normally appended by a
    // single `write`.
    const std::string line = entry.encodeLine() + "\n";
    if (const auto error = openFileHandle()) return error;
    return writeAll(fileHandle_.fd, line);
}

std::error_code LogManager::openFileHandle() {
    // The descriptor stays open from one record to the next. Code that replaces or unlinks the log
    // must therefore call `closeFileHandle` first.
    if (fileHandle_.fd >= 0) return {};
    // No O_CREAT: a file that vanished is recreated only by the size check. O_APPEND keeps
    // every record at the end even when the file was shortened meanwhile.
    common::FileOpening appending = common::FileOpening::writing();
    appending.append = true;
    common::OpenedFile opened = common::openRegularFile(logFileURL_, appending);
    if (!opened) return {opened.error, std::generic_category()};
    fileHandle_.fd = opened.descriptor.release();
    return {};
}

void LogManager::closeFileHandle() {
    if (fileHandle_.fd >= 0) close(fileHandle_.fd);
    // The value -1 marks the handle as closed; a stale number could later belong to some other
    // open file.
    fileHandle_.fd = -1;
}

void LogManager::createFileIfMissing() const {
    if (fileExists(logFileURL_)) return;
    common::openRegularFile(logFileURL_, common::FileOpening::creating(0600));
}

std::error_code LogManager::enforceSizeLimit() {
    const auto limit = sizeLimitBytes();
    // A descriptor still open here belongs to a file that no longer has this name, and records
    // written to it would vanish with it.
    if (!fileExists(logFileURL_)) {
        closeFileHandle();
        createFileIfMissing();
        return {};
    }
    struct stat info {};
    if (stat(logFileURL_.c_str(), &info) != 0) return lastError();
    // The check precedes the write, so the last record may carry the file past the limit. With a
    // limit of 1,048,576 bytes, a file of 1,048,575 still takes a record; the next append deletes
    // the whole log and starts an empty one.
    if (!limit || info.st_size < *limit) return {};
    closeFileHandle();
    if (unlink(logFileURL_.c_str()) != 0) return lastError();
    createFileIfMissing();
    return {};
}

void LogManager::notifySubscribers(const LogEntry& entry) {
    // Handlers are copied under the lock and called without it, so a handler may add or remove
    // subscribers without blocking itself. One removed in the meantime can still receive this
    // record.
    std::map<std::string, Handler> handlers;
    {
        std::lock_guard lock(subscriberLock_);
        handlers = subscribers_;
    }
    for (const auto& [id, handler] : handlers) handler(entry);
}

void LogManager::addSubscriber(const std::string& id, const std::optional<std::string>& vmName,
                               Handler handler) {
    Handler filtered;
    // No name and an empty name both mean the records of all machines.
    if (!vmName || vmName->empty()) {
        filtered = std::move(handler);
    } else {
        filtered = [name = *vmName, handler = std::move(handler)](const LogEntry& entry) {
            if (entry.vmName == name) handler(entry);
        };
    }
    std::lock_guard lock(subscriberLock_);
    // A subscriber that uses an existing id replaces the earlier one.
    subscribers_[id] = std::move(filtered);
}

void LogManager::removeSubscriber(const std::string& id) {
    std::lock_guard lock(subscriberLock_);
    subscribers_.erase(id);
}

std::size_t LogManager::subscriberCount() const {
    std::lock_guard lock(subscriberLock_);
    return subscribers_.size();
}

void LogManager::renameLogs(const std::string& oldName, const std::string& newName) {
    logQueue_.async(
        [this, oldName, newName] { rewriteLogs(RewriteKind::rename, oldName, newName, {}); });
}

void LogManager::removeLogs(const std::string& vmName, std::function<void()> completion) {
    logQueue_.async([this, vmName, completion = std::move(completion)] {
        rewriteLogs(RewriteKind::remove, vmName, {}, completion);
    });
}

void LogManager::rewriteLogs(RewriteKind kind, const std::string& name, const std::string& newName,
                             std::function<void()> completion) {
    // The completion runs on the main queue, not on the log queue. It is posted after a failed
    // removal too, so it does not mean success.
    const auto finish = [&completion] {
        if (completion) MainQueue::shared().post(completion);
    };

    closeFileHandle();
    if (!fileExists(logFileURL_)) {
        // With no file there is nothing to remove, which still completes, though without a
        // message.
        if (kind == RewriteKind::remove) finish();
        return;
    }

    // Line by line through the temporary file, so that the memory it takes does not grow with
    // the log: renames and deletions rewrite it thousands of times on a busy server.
    std::size_t written = 0;
    std::string failure = rewriteLines(logFileURL_, [&](std::string_view piece, std::string& out) {
        // Blank lines vanish in a rewrite, while lines that cannot be decoded are copied as they
        // stand, since their machine is unknown.
        if (piece.empty()) return;
        auto entry = LogEntry::decodeLine(piece);
        if (!entry) {
            out.append(piece);
        } else if (kind == RewriteKind::rename) {
            if (entry->vmName == name) entry->vmName = newName;
            // Records of other machines are encoded anew as well, so keys beyond the four known
            // ones are lost from them.
            out += entry->encodeLine();
        } else if (entry->vmName != name) {
            out += entry->encodeLine();
        } else {
            return;
        }
        out += '\n';
        ++written;
    });
    // A rename leaves a line feed even in a log left without records, as it always did.
    if (failure.empty() && kind == RewriteKind::rename && written == 0) {
        const auto text = common::writeFileAtomically(logFileURL_, "\n", 0600, kTemporaryFileName);
        if (!text.success) failure = text.message;
    }

    if (kind == RewriteKind::rename) {
        if (!failure.empty()) {
            reportMessage(
                "Failed to rename logs for vm " + name + " to " + newName + ": " + failure, true,
                newName);
        }
        return;
    }
    if (failure.empty()) {
        reportMessage("Logs of Virtual Machine " + name + " removed successfully.", false);
    } else {
        reportMessage("Failed to remove logs of Virtual Machine " + name + ": " + failure, true,
                      "Brennix");
    }
    finish();
}

void LogManager::rewriteLogFile(std::vector<std::string> lines) {
    logQueue_.async([this, lines = std::move(lines)] {
        closeFileHandle();
        std::string content = joinLines(lines);
        // Without this line feed the next appended record would run on from the last line.
        if (!lines.empty()) content += '\n';
        const auto written =
            common::writeFileAtomically(logFileURL_, content, 0600, kTemporaryFileName);
        if (!written.success) {
            std::printf("⚠️ Failed to repair log file: %s\n", written.message.c_str());
            std::fflush(stdout);
        }
    });
}

common::StoredRead<LogManager::Records> LogManager::readRecords() const {
    // Runs on the calling thread, not the queue, so records still waiting there are not included.
    // A missing file reads as an empty log, while other read failures reach the caller.
    return common::readStoredFile(logFileURL_, common::kLogFileReadLimit)
        .decoded([](const std::string& text) {
            Records records;
            forEachLine(text, [&records](std::string_view line) {
                if (line.empty()) return;
                // Text that is not UTF-8 is counted as undecodable without being parsed, so one
                // bad line does not spoil the rest.
                auto entry = common::isValidUTF8(line) ? LogEntry::decodeLine(line) : std::nullopt;
                if (entry) {
                    records.entries.push_back(std::move(*entry));
                } else {
                    ++records.undecodable;
                }
            });
            return records;
        })
        .missingAs(Records{});
}

std::optional<common::ReadFailure> LogManager::openFailure() const {
    // Asking for zero bytes tests whether the log can be opened without loading it; a missing file
    // is no failure.
    const auto opened = common::readStoredFileUpTo(logFileURL_, 0).missingAs(std::string());
    if (opened) return std::nullopt;
    return opened.failure();
}

void LogManager::dropUndecodableLines() {
    logQueue_.async([this] {
        closeFileHandle();
        std::string content;
        if (!fileExists(logFileURL_)) return;
        // Line by line, as the reader reads it: a line that is not UTF-8 goes, not the file.
        std::string failure;
        if (const auto error = readWholeFile(logFileURL_, content)) failure = error.message();
        if (failure.empty()) {
            std::vector<std::string> kept;
            bool changed = false;
            forEachLine(content, [&](std::string_view piece) {
                if (piece.empty() || !common::isValidUTF8(piece) || !LogEntry::decodeLine(piece)) {
                    changed = true;
                    return;
                }
                kept.emplace_back(piece);
            });
            // Leaves an intact file alone. One whose last line lacks its line feed is rewritten
            // even if nothing was dropped: "x" becomes "x\n", so the next record starts on its own
            // line.
            if (!changed && (content.empty() || content.back() == '\n')) return;
            std::string text = joinLines(kept);
            if (!kept.empty()) text += '\n';
            const auto written =
                common::writeFileAtomically(logFileURL_, text, 0600, kTemporaryFileName);
            if (!written.success) failure = written.message;
        }
        if (!failure.empty()) {
            std::printf("⚠️ Failed to repair log file: %s\n", failure.c_str());
            std::fflush(stdout);
        }
    });
}

void LogManager::clearLogs() {
    logQueue_.async([this] {
        closeFileHandle();
        if (!fileExists(logFileURL_)) return;
        if (unlink(logFileURL_.c_str()) != 0) {
            const auto error = lastError();
            reportMessage(
                "Failed to clear logs at " + logFileURL_.string() + ": " + error.message(), true,
                "Brennix");
            return;
        }
        // The empty file has to be put back here, because `openFileHandle` does not create one.
        createFileIfMissing();
        reportMessage("Logs cleared successfully.", false);
    });
}

void LogManager::runSync(const std::function<void()>& job) { logQueue_.sync(job); }

void LogManager::flush() { logQueue_.drain(); }

}  // namespace brennix
