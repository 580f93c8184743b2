#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/StoredRead.h"
#include "core/LogEntry.h"
#include "core/SerialQueue.h"

namespace brennix {

class UserDefaultManager;

// The application log, "logs.ndjson": one JSON record per line, appended on a worker thread of
// its own while the setting "logs" is on, emptied when it reaches "maxLogFileSize" megabytes,
// rewritten whole (through "temp_logs.ndjson") when records are renamed, removed or repaired.
// Every new record is handed to the live subscribers.
class LogManager {
public:
    using Handler = std::function<void(const LogEntry&)>;

    // The process's log: $XDG_DATA_HOME/Brennix/logs.ndjson, settings of
    // UserDefaultManager::shared().
    static LogManager& shared();

    // Over $XDG_DATA_HOME/Brennix/logs.ndjson.
    LogManager();
    // Over the given file; `settings` is read for "logs" and "maxLogFileSize" (nullptr: the
    // shared store, looked up on each use). The folder (0700) and an empty file (0600) are
    // created when missing, whether or not logging is on.
    explicit LogManager(std::filesystem::path logFileURL, UserDefaultManager* settings = nullptr);
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    const std::filesystem::path& logFileURL() const { return logFileURL_; }

    // What the log file holds: the records of its lines that decode, in order, and how many
    // lines did not (a line that is not UTF-8 included); those are skipped, not a reason to
    // drop the others. No file yet is no records; a file that does not read (not a regular
    // file, unreadable) answers why.
    struct Records {
        std::vector<LogEntry> entries;
        std::size_t undecodable = 0;
    };
    common::StoredRead<Records> readRecords() const;
    // Why the log file would not read, found by opening it without reading it: none when it
    // opens as a regular file, or is not there yet (no records yet).
    std::optional<common::ReadFailure> openFailure() const;

    // Any thread, returns at once. With logging on, line breaks in the message become blanks
    // and the record is appended in call order; subscribers get it even when storing fails.
    void log(const std::string& vmName, LogType type, const std::string& message);

    // Writes one record at once on the calling thread, without the size check and whatever
    // "logs" holds; failures are silent. Call it inside `runSync` so it lands after everything
    // queued before.
    void writeImmediately(const LogEntry& entry);

    // Every record of `oldName` gets `newName`; lines that do not decode stay as they are.
    void renameLogs(const std::string& oldName, const std::string& newName);
    // Drops every record of the machine; `completion` then runs on the main queue.
    void removeLogs(const std::string& vmName, std::function<void()> completion = {});
    // Replaces the file with exactly these lines, unchanged.
    void rewriteLogFile(std::vector<std::string> lines);
    // Repairs the file on the log's worker: reads it again there and keeps exactly the lines
    // that decode (as readRecords decodes them: a line that is not UTF-8 does not), byte for
    // byte and in order, each ending with a line feed; empty lines go.
    // Records appended before the job runs are kept. A file without such lines is not touched.
    void dropUndecodableLines();
    // Empties the file.
    void clearLogs();

    // Any thread. A subscriber with a machine name gets only that machine's records (exact
    // comparison); without one, or with an empty one, every record. The same id replaces the
    // earlier subscriber. Handlers run on the log's worker thread.
    void addSubscriber(const std::string& id, const std::optional<std::string>& vmName,
                       Handler handler);
    void removeSubscriber(const std::string& id);
    // How many subscribers are registered; any thread.
    std::size_t subscriberCount() const;

    // Runs `job` on the log's worker after everything queued before it, and waits.
    void runSync(const std::function<void()>& job);
    // Closes (errors ignored) and forgets the open write handle, so that the next record opens
    // the file again at its end. Only on the log's worker: call it inside `runSync`.
    void closeFileHandle();
    // Waits until everything queued so far is done.
    void flush();

private:
    void append(const LogEntry& entry);
    void notifySubscribers(const LogEntry& entry);
    std::error_code writeLine(const LogEntry& entry);
    std::error_code openFileHandle();
    std::error_code enforceSizeLimit();
    void createFileIfMissing() const;
    std::optional<std::int64_t> sizeLimitBytes() const;
    bool loggingEnabled() const;

    enum class RewriteKind { rename, remove };
    void rewriteLogs(RewriteKind kind, const std::string& name, const std::string& newName,
                     std::function<void()> completion);

    // The open log file; closed when the manager goes, after its queue finished.
    struct FileHandle {
        int fd = -1;
        FileHandle() = default;
        FileHandle(const FileHandle&) = delete;
        FileHandle& operator=(const FileHandle&) = delete;
        ~FileHandle();
    };

    std::filesystem::path logFileURL_;
    UserDefaultManager* settings_;
    FileHandle fileHandle_;  // touched only on the worker (or inside runSync)

    mutable std::mutex subscriberLock_;
    std::map<std::string, Handler> subscribers_;

    // Last, so that queued jobs finish before the members they use go away.
    SerialQueue logQueue_;
};

}  // namespace brennix
