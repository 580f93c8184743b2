#pragma once

#include <boost/signals2/signal.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/Outcome.h"
#include "common/StoredRead.h"
#include "model/Stats.h"
#include "stores/StoreClock.h"

namespace brennix {

class BrennixManager;

// The uptime statistics of one machine, "stats.json" in its bundle: total uptime, last start
// and stop, and the recorded runs.
//
// The runtime makes one store per run-time manager: it sets `log` from the machine's
// `security.stats`, calls recordStart on the main thread after each successful start or resume,
// and, after the machine stopped and when `log` is on and vmStartTime() is set,
// recordStop(now, seconds since vmStartTime()). Readers make their own store.
//
// The file is always written whole and atomically. A file that exists but cannot be read is
// never overwritten: it is set aside under a name that says so (see loadStats); while it cannot
// be, every save is refused until a load succeeds, except resetStats, whose purpose is to
// replace the record. Before each write
// a file at or above "maxLogFileSize" megabytes loses the older half of its runs.
//
// Without a bundles folder, or for a name that cannot be a path component, the store keeps a
// fresh record in memory and reads nothing; its saves fail.
//
// Threads: the operations run on the main thread (`changed` fires on the caller's thread);
// the accessors may be called from any thread.
class StatsManager {
public:
    static constexpr std::string_view kMaxLogFileSizeKey = "maxLogFileSize";
    // Added to the file's name when a file that does not read is set aside.
    static constexpr std::string_view kDamagedSuffix = ".damaged";

    // What a store may do with the file. A reading store (a read that changes nothing) reads the
    // file and neither writes, sets aside nor repairs it: without a file it holds the fresh
    // record, and a file that does not read stays where it is and is answered by statsRead.
    enum class Access { recording, reading };

    // A fresh record, `log` on, no start time; then loadStats.
    StatsManager(std::string name, BrennixManager& configManager, StoreClock clock = {},
                 Access access = Access::recording);
    StatsManager(const StatsManager&) = delete;
    StatsManager& operator=(const StatsManager&) = delete;

    // Fires after every change of the record.
    boost::signals2::signal<void()> changed;

    const std::string& name() const { return name_; }
    BrennixManager& configManager() const { return configManager_; }
    // "stats.json" in the machine's bundle (which the store does not check).
    const std::optional<std::filesystem::path>& statsFileURL() const { return statsFileURL_; }

    Stats stats() const;
    // The record, or why the file does not read while it stays in its place (it could not be
    // set aside): a display shows the failure, not the fresh record kept in memory meanwhile.
    common::StoredRead<Stats> statsRead() const;
    // While a record that did not read lies set aside beside the file ("stats.json.damaged",
    // "-2", …): "The statistics recorded before could not be read; the old record was put at
    // <path>." (every such file named), for every display of the record. None without one.
    std::optional<std::string> setAsideNote() const;
    // The start of the current run, in memory only.
    std::optional<std::chrono::system_clock::time_point> vmStartTime() const;
    // Whether starts are recorded; on when the store is made.
    bool log() const;
    void setLog(bool log);

    // Reads the file. A file that does not read (empty, garbage, a folder, a named pipe) is
    // said once, with the machine, the file and the reason, and set aside as
    // "stats.json.damaged" (or "-2", "-3", … when taken); fresh statistics then start and are
    // written. When it cannot be set aside it stays, saves are refused, and that is said once. A missing file is fresh statistics, not a failure: the record in memory
    // is written ("Failed to save stats" on failure), or by the next save while another
    // operation holds the machine.
    void loadStats();
    // With `log` on: the current time becomes the start of the run and `lastStartedAt`; saved.
    void recordStart();
    // `lastStoppedAt` becomes `date`; with an uptime, it is added to the total and a run from
    // `lastStartedAt` to `date` is appended. Saved. It looks at neither `log` nor the start
    // time, and keeps the start time.
    void recordStop(std::chrono::system_clock::time_point date, std::optional<double> uptime);
    // A fresh record replaces the one in memory and the file, whatever the file held.
    void resetStats();

    // Applies the size limit before a write: when the file is at least "maxLogFileSize"
    // megabytes, the older half of the runs (n / 2, rounded down) is dropped from the record
    // in memory. The file itself is left for the write to replace. Throws
    // std::filesystem::filesystem_error when the file's size cannot be read.
    void trimIfTooLarge();
    // trimIfTooLarge, then writes the record; the failure says why. Refused while the file
    // cannot be read, and put off while another operation holds the machine ("Failed to save
    // stats: <busy message>"): the record in memory is written whole by the next save.
    Outcome saveStats();

private:
    // saveStats, reporting "Failed to save stats" on failure. A save put off while another
    // operation holds the machine is not a failure and is not reported.
    void saveReporting();
    void reportSaveFailure(const Outcome& saved) const;
    // Moves a "stats.json" that does not read aside (see loadStats); `why` is the reason.
    void setAsideDamagedFile(const common::ReadFailure& unread);
    // `deferred` is set when another operation held the machine.
    Outcome write(bool replaceUnreadable, bool& deferred);
    void assignStats(const Stats& stats);

    std::string name_;
    BrennixManager& configManager_;
    StoreClock clock_;
    std::optional<std::filesystem::path> statsFileURL_;
    Access access_ = Access::recording;

    mutable std::mutex mutex_;  // guards everything below
    Stats stats_;
    std::optional<std::chrono::system_clock::time_point> vmStartTime_;
    bool log_ = true;
    // Why the file does not read, while it stays in its place.
    std::optional<common::ReadFailure> unreadable_;
};

}  // namespace brennix
