/*
 * Keeps one machine's uptime record in memory and mirrors it to a JSON file in the machine's
 * bundle. The constructor loads the file; after that, recording a start or stop changes the record
 * under mutex_, fires `changed`, and saves. Saves meet in write(), which claims the machine,
 * refuses while unreadable_ is set unless told to replace, trims old runs, and then writes a
 * snapshot. unreadable_ links loading to saving: a failed load that leaves the file in place sets
 * it, and a good load, a successful set-aside or a completed write clears it. The mutex is not
 * recursive, so it is released before `changed` fires and before another locking method is called.
 */
#include "stores/StatsManager.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"

namespace brennix {

namespace {

// Both the start of the message write() builds for a busy machine and the prefix reportSaveFailure
// tests for, so that message is not wrapped a second time.
constexpr std::string_view kSaveFailure = "Failed to save stats";

constexpr std::int64_t kBytesPerMegabyte = std::int64_t(1) << 20;

// "maxLogFileSize" megabytes in bytes; a value too large for bytes is no limit.
std::int64_t sizeLimitBytes() {
    // A setting of 2 gives 2097152 bytes. The largest value that can be multiplied is
    // 8796093022207; anything above it would overflow the signed product, so it is clamped before
    // the multiplication.
    const std::int64_t megabytes =
        UserDefaultManager::shared().integerForKey(StatsManager::kMaxLogFileSizeKey);
    if (megabytes > std::numeric_limits<std::int64_t>::max() / kBytesPerMegabyte) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (megabytes < std::numeric_limits<std::int64_t>::min() / kBytesPerMegabyte) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return megabytes * kBytesPerMegabyte;
}

}  // namespace

// The path stays unset without a bundles folder or with an unusable name, and loadStats then
// returns at once. Loading here can already report a failure and, for a recording store, write the
// file; `changed` has no listeners yet, so they must read the record themselves after connecting.
StatsManager::StatsManager(std::string name, BrennixManager& configManager, StoreClock clock,
                           Access access)
    : name_(std::move(name)),
      configManager_(configManager),
      clock_(std::move(clock)),
      access_(access),
      stats_(Stats::fresh()) {
    if (const auto folder = configManager_.appURL(); folder && isValidPathComponent(name_)) {
        statsFileURL_ = statsPath(bundlePath(*folder, name_));
    }
    loadStats();
}

Stats StatsManager::stats() const {
    const std::lock_guard lock(mutex_);
    return stats_;
}

common::StoredRead<Stats> StatsManager::statsRead() const {
    const std::lock_guard lock(mutex_);
    // The failure takes precedence over stats_, which still holds a usable record in memory while
    // the file cannot be read.
    if (unreadable_) return *unreadable_;
    return common::StoredRead<Stats>(stats_, statsFileURL_.value_or(std::filesystem::path()));
}

std::optional<std::chrono::system_clock::time_point> StatsManager::vmStartTime() const {
    const std::lock_guard lock(mutex_);
    return vmStartTime_;
}

bool StatsManager::log() const {
    const std::lock_guard lock(mutex_);
    return log_;
}

void StatsManager::setLog(bool log) {
    const std::lock_guard lock(mutex_);
    log_ = log;
}

void StatsManager::assignStats(const Stats& stats) {
    {
        const std::lock_guard lock(mutex_);
        stats_ = stats;
    }
    // Fired after the lock is gone, because a listener that calls stats() or statsRead() would
    // otherwise deadlock on mutex_.
    changed();
}

void StatsManager::loadStats() {
    if (!statsFileURL_) return;
    if (!itemExists(*statsFileURL_)) {
        {
            const std::lock_guard lock(mutex_);
            unreadable_.reset();
        }
        // No file is fresh statistics, the record in memory: written now, or by the next save
        // while another operation holds the machine.
        if (access_ == Access::recording) saveReporting();
        return;
    }
    const auto read =
        common::readStoredFile(*statsFileURL_, common::kLogFileReadLimit)
            .decoded([](const std::string& text) { return Stats::fromJSONText(text); });
    if (read) {
        {
            const std::lock_guard lock(mutex_);
            // Cleared before assignStats fires `changed`, so a listener calling statsRead gets the
            // new record and not the old failure.
            unreadable_.reset();
        }
        assignStats(*read);
        return;
    }
    common::ReadFailure failure = read.failure();
    // An empty reason would leave the reported message with nothing after the file's path.
    if (failure.text.empty()) failure.text = "it is empty";
    if (access_ == Access::reading) {
        const std::lock_guard lock(mutex_);
        unreadable_ = failure;
        return;
    }
    setAsideDamagedFile(failure);
}

std::optional<std::string> StatsManager::setAsideNote() const {
    if (!statsFileURL_) return std::nullopt;
    const std::filesystem::path folder = statsFileURL_->parent_path();
    const std::string prefix = statsFileURL_->filename().string() + std::string(kDamagedSuffix);
    std::vector<std::string> aside;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Accepts the names setAsideDamagedFile produces: the bare prefix, or the prefix, a dash
        // and digits. "stats.json.damaged-2" matches, "stats.json.damaged-old" does not.
        if (name == prefix ||
            (name.starts_with(prefix + "-") &&
             name.find_first_not_of("0123456789", prefix.size() + 1) == std::string::npos)) {
            aside.push_back(entry->path().string());
        }
    }
    if (aside.empty()) return std::nullopt;
    // Directory order is unspecified, so sorting keeps the note the same from call to call. The
    // order is textual: "-10" comes before "-2".
    std::sort(aside.begin(), aside.end());
    std::string places;
    for (const auto& path : aside) places += (places.empty() ? "" : ", ") + path;
    return "The statistics recorded before could not be read; the old record was put at " + places +
           ".";
}

void StatsManager::setAsideDamagedFile(const common::ReadFailure& unread) {
    const std::filesystem::path& file = *statsFileURL_;
    const std::string& why = unread.text;
    std::optional<std::filesystem::path> aside;
    std::string failure;
    {
        // The bundle is another operation's while it holds the machine.
        const MachineOperation busy(name_, MachineLocks::kSavingStatistics);
        if (busy) {
            // Tries "stats.json.damaged", then "-2" up to "-99". Only a taken name moves on to the
            // next; any other error ends the search and becomes the reported reason. With all 99
            // taken, `failure` stays empty and the message says "no free name".
            for (int attempt = 1; !aside && attempt < 100; ++attempt) {
                const std::filesystem::path candidate =
                    file.string() + std::string(kDamagedSuffix) +
                    (attempt == 1 ? "" : "-" + std::to_string(attempt));
                // RENAME_NOREPLACE makes the check for a free name and the move one step, so an
                // earlier damaged record is not overwritten even if the name is taken meanwhile.
                if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(),
                                RENAME_NOREPLACE) == 0) {
                    aside = candidate;
                } else if (errno != EEXIST) {
                    failure = std::strerror(errno);
                    break;
                }
            }
        } else {
            failure = busy.refusal();
        }
    }
    {
        const std::lock_guard lock(mutex_);
        if (aside) {
            unreadable_.reset();
        } else {
            unreadable_ = unread;
        }
    }
    const std::string said = "The statistics of '" + name_ + "' could not be read (" +
                             file.string() + ": " + why + ")";
    if (!aside) {
        // Said once for as long as the file stays as it is; every later save is refused.
        static std::mutex reportedMutex;
        // Shared by all stores in the process and keyed by path and reason, so a second store for
        // the same machine stays quiet, while a new reason for the same file is reported again.
        static std::set<std::string> reported;
        const std::lock_guard lock(reportedMutex);
        if (!reported.insert(file.string() + "\n" + why).second) return;
        reportMessage(said + "; it is kept where it is, and could not be set aside: " +
                          (failure.empty() ? std::string("no free name") : failure) +
                          ". Statistics are not recorded until it is moved away.",
                      true, name_);
        return;
    }
    reportMessage(said + "; it is kept as \"" + aside->filename().string() +
                      "\" and fresh statistics start.",
                  true, name_);
    assignStats(Stats::fresh());
    // The machine claimed for the rename has been released by now; write() makes its own claim.
    saveReporting();
}

void StatsManager::recordStart() {
    {
        const std::lock_guard lock(mutex_);
        if (!log_) return;
        // Read once, so the run's start and `lastStartedAt` are the same instant.
        const auto now = currentTime(clock_);
        vmStartTime_ = now;
        stats_.lastStartedAt = now;
    }
    changed();
    saveReporting();
}

void StatsManager::recordStop(std::chrono::system_clock::time_point date,
                              std::optional<double> uptime) {
    {
        const std::lock_guard lock(mutex_);
        stats_.lastStoppedAt = date;
        if (uptime) {
            stats_.totalUptimeSeconds += *uptime;
            // A run's start is the one recorded; without one, the uptime tells it.
            const auto start = stats_.lastStartedAt.value_or(
                date - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::duration<double>(*uptime)));
            stats_.sessionHistory.push_back(Session{start, date});
        }
    }
    changed();
    saveReporting();
}

void StatsManager::resetStats() {
    assignStats(Stats::fresh());
    bool deferred = false;
    // Unlike saveReporting, this ignores `deferred`: a reset put off by a busy machine is
    // reported, since the old file is still there.
    reportSaveFailure(write(true, deferred));
}

void StatsManager::trimIfTooLarge() {
    if (!statsFileURL_ || !itemExists(*statsFileURL_)) return;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(*statsFileURL_));
    // The size is that of the file already on disk, not of the record about to be written. A limit
    // of zero or less is met by every file, so each write then trims.
    if (size < sizeLimitBytes()) return;
    {
        const std::lock_guard lock(mutex_);
        auto& sessions = stats_.sessionHistory;
        if (sessions.size() <= 1) return;
        // Runs are appended in order, so the front holds the earliest recorded. Five runs lose two
        // and keep three; a single run is kept whatever the file's size.
        sessions.erase(sessions.begin(),
                       sessions.begin() + static_cast<std::ptrdiff_t>(sessions.size() / 2));
    }
    changed();
}

Outcome StatsManager::saveStats() {
    bool deferred = false;
    return write(false, deferred);
}

void StatsManager::saveReporting() {
    bool deferred = false;
    const Outcome saved = write(false, deferred);
    // Put off, not failed: the record stays in memory and the next save writes it whole.
    if (deferred) return;
    {
        // A file that does not read and could not be set aside has been said already.
        const std::lock_guard lock(mutex_);
        // write() has refused because of the unreadable file, and reporting that here would repeat
        // the message after every start and stop.
        if (unreadable_) return;
    }
    reportSaveFailure(saved);
}

void StatsManager::reportSaveFailure(const Outcome& saved) const {
    if (saved.success) return;
    reportMessage(saved.message.starts_with(kSaveFailure)
                      ? saved.message
                      : statsSaveFailureMessage(name_, saved.message),
                  true, name_);
}

Outcome StatsManager::write(bool replaceUnreadable, bool& deferred) {
    if (!statsFileURL_) {
        return Outcome::failure(configManager_.appURL() ? invalidNameMessage(name_)
                                                        : BrennixManager::noBundlesFolderMessage());
    }
    // The bundle is another operation's while it holds the machine; the record stays in
    // memory for the next save.
    const MachineOperation busy(name_, MachineLocks::kSavingStatistics);
    if (!busy) {
        deferred = true;
        return Outcome::failure(std::string(kSaveFailure) + ": " + busy.refusal());
    }
    {
        const std::lock_guard lock(mutex_);
        if (unreadable_ && !replaceUnreadable) {
            return Outcome::failure("The file \"stats.json\" cannot be read and is kept.");
        }
    }
    try {
        // Must come before the snapshot below, or the dropped runs would still be written. Its
        // exception is turned into a failed Outcome, which callers expect.
        trimIfTooLarge();
    } catch (const std::exception& error) {
        return Outcome::failure(error.what());
    }
    // stats() copies the record under the lock, so encoding and disk access do not block the
    // accessors.
    const Outcome written = common::writeFileAtomically(*statsFileURL_, stats().toJSONText());
    if (written.success) {
        const std::lock_guard lock(mutex_);
        // The file now holds a record this store wrote, so ordinary saves are accepted again after
        // a reset.
        unreadable_.reset();
    }
    return written;
}

}  // namespace brennix
