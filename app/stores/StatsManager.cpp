#include "stores/StatsManager.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/AtomicFile.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "core/PathNames.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"

namespace brennix {

namespace {

constexpr std::string_view kSaveFailure = "Failed to save stats";

constexpr std::int64_t kBytesPerMegabyte = std::int64_t(1) << 20;

// "maxLogFileSize" megabytes in bytes; a value too large for bytes is no limit.
std::int64_t sizeLimitBytes() {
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

StatsManager::StatsManager(std::string name, BrennixManager& configManager, StoreClock clock)
    : name_(std::move(name)),
      configManager_(configManager),
      clock_(std::move(clock)),
      stats_(Stats::fresh(currentTime(clock_))) {
    if (const auto folder = configManager_.appURL(); folder && isValidPathComponent(name_)) {
        statsFileURL_ = statsPath(bundlePath(*folder, name_));
    }
    loadStats();
}

Stats StatsManager::stats() const {
    const std::lock_guard lock(mutex_);
    return stats_;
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
    changed();
}

void StatsManager::loadStats() {
    if (!statsFileURL_) return;
    if (!itemExists(*statsFileURL_)) {
        {
            const std::lock_guard lock(mutex_);
            unreadable_ = false;
        }
        // No file is fresh statistics, the record in memory: written now, or by the next save
        // while another operation holds the machine.
        saveReporting();
        return;
    }
    try {
        const auto text = common::readFile(*statsFileURL_);
        if (!text) throw std::runtime_error("The file \"stats.json\" couldn't be read.");
        const Stats loaded = Stats::fromJSONText(*text, currentTime(clock_));
        {
            const std::lock_guard lock(mutex_);
            unreadable_ = false;
        }
        assignStats(loaded);
    } catch (const std::exception&) {
        {
            const std::lock_guard lock(mutex_);
            // A file that is not there is created by the next save; one that is there and does
            // not read is kept.
            unreadable_ = itemExists(*statsFileURL_);
        }
        reportMessage("Failed to load stats", true, name_);
    }
}

void StatsManager::recordStart() {
    {
        const std::lock_guard lock(mutex_);
        if (!log_) return;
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
            stats_.sessionHistory.push_back(Session{stats_.lastStartedAt, date});
        }
    }
    changed();
    saveReporting();
}

void StatsManager::resetStats() {
    assignStats(Stats::fresh(currentTime(clock_)));
    bool deferred = false;
    reportSaveFailure(write(true, deferred));
}

void StatsManager::trimIfTooLarge() {
    if (!statsFileURL_ || !itemExists(*statsFileURL_)) return;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(*statsFileURL_));
    if (size < sizeLimitBytes()) return;
    {
        const std::lock_guard lock(mutex_);
        auto& sessions = stats_.sessionHistory;
        if (sessions.size() <= 1) return;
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
    reportSaveFailure(saved);
}

void StatsManager::reportSaveFailure(const Outcome& saved) const {
    if (saved.success) return;
    reportMessage(saved.message.starts_with(kSaveFailure) ? saved.message
                                                           : std::string(kSaveFailure),
                  true, name_);
}

Outcome StatsManager::write(bool replaceUnreadable, bool& deferred) {
    if (!statsFileURL_) {
        return Outcome::failure(configManager_.appURL()
                                    ? invalidNameMessage(name_)
                                    : std::string(BrennixManager::kNoBundlesFolderMessage));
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
        trimIfTooLarge();
    } catch (const std::exception& error) {
        return Outcome::failure(error.what());
    }
    const Outcome written = common::writeFileAtomically(*statsFileURL_, stats().toJSONText());
    if (written.success) {
        const std::lock_guard lock(mutex_);
        unreadable_ = false;
    }
    return written;
}

}  // namespace brennix
