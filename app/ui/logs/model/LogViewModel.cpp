/*
 * Reads the application log into memory and answers which records of one name are shown, in which
 * order and with which texts. `loadLogs` replaces the records and the account of what could not be
 * read; the setters store one filter each and emit its signal. `filteredLogs` works the result out
 * anew on each call, and `exportText` is built on it, so rows and export follow the same filters.
 * `LogSidebar::names` derives the list of names from the same records.
 */
#include "ui/logs/model/LogViewModel.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <set>

#include "core/LogManager.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

LogViewModel::TimePoint logRangeWeekBefore(LogViewModel::TimePoint now) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(millis);
    // Steps back by calendar days in local time, not by 168 hours, so the time of day stays the
    // same across a daylight saving change.
    const QDateTime earlier = moment.addDays(-7);
    if (!earlier.isValid()) return now;
    return LogViewModel::TimePoint(std::chrono::milliseconds(earlier.toMSecsSinceEpoch()));
}

}  // namespace

LogViewModel::LogViewModel(LogManager& log, Services& services, QObject* parent)
    : LogViewModel(log, services, QLocale().name().toStdString(),
                   QTimeZone::systemTimeZoneId().toStdString(), parent) {}

LogViewModel::LogViewModel(LogManager& log, Services& services, std::string locale,
                           std::string zone, QObject* parent)
    : QObject(parent),
      log_(log),
      services_(services),
      locale_(std::move(locale)),
      zone_(std::move(zone)),
      startDate_(logRangeWeekBefore(services.now())),
      endDate_(services.now()) {
    loadLogs();
}

void LogViewModel::setSelectedItem(const std::optional<std::string>& name) {
    selectedItem_ = name;
    // Emitted even when the value is unchanged, as in the setters below; listeners must cope with
    // a repeat.
    emit selectedItemChanged();
}

void LogViewModel::setSearchText(const QString& text) {
    searchText_ = text;
    emit searchTextChanged();
}

void LogViewModel::setShowInfo(bool on) {
    showInfo_ = on;
    emit showInfoChanged();
}

void LogViewModel::setShowError(bool on) {
    showError_ = on;
    emit showErrorChanged();
}

void LogViewModel::setStartDate(TimePoint date) {
    startDate_ = date;
    emit startDateChanged();
}

void LogViewModel::setEndDate(TimePoint date) {
    endDate_ = date;
    emit endDateChanged();
}

void LogViewModel::loadLogs() {
    logs_.clear();
    readFailure_.reset();
    undecodableLines_ = 0;
    // Listeners see the emptied state first and the result in a second signal, so each load emits
    // `logsChanged` twice.
    emit logsChanged();

    // No log yet is no records; a log that does not read is said, and kept for the window.
    auto read = log_.readRecords();
    if (!read) {
        readFailure_ = read.message();
        services_.report("Failed to load logs: " + *readFailure_, true);
        emit logsChanged();
        return;
    }
    logs_ = std::move(read->entries);
    undecodableLines_ = read->undecodable;
    // The repair reads the file again on the log's worker, so that records appended since the
    // read above are kept.
    if (undecodableLines_ > 0) log_.dropUndecodableLines();
    emit logsChanged();
}

std::optional<std::string> LogViewModel::undecodableText() const {
    if (undecodableLines_ == 0) return std::nullopt;
    const std::string file = log_.logFileURL().filename().string();
    return undecodableLines_ == 1 ? "1 line of " + file + " could not be read and is not shown."
                                  : std::to_string(undecodableLines_) + " lines of " + file +
                                        " could not be read and are not shown.";
}

std::vector<LogEntry> LogViewModel::filteredLogs(const std::string& vmName) const {
    std::vector<LogEntry> result;
    for (const LogEntry& entry : logs_) {
        if (entry.vmName != vmName) continue;
        // Whatever is not an error falls under the info toggle.
        if (!(entry.type == LogType::error ? showError_ : showInfo_)) continue;
        // A record whose time is not readable is in no range, and stays shown.
        if (const auto time = entry.timestamp.instant();
            time && (*time < startDate_ || *time > endDate_)) {
            continue;
        }
        // An empty search lets every message through; otherwise the text may stand anywhere in the
        // message, in either case.
        if (!searchText_.isEmpty() &&
            !QString::fromStdString(entry.message).contains(searchText_, Qt::CaseInsensitive)) {
            continue;
        }
        result.push_back(entry);
    }
    std::stable_sort(result.begin(), result.end(), [](const LogEntry& a, const LogEntry& b) {
        // Compares optionals, where an empty one is less than any time, so records without a
        // readable time come last. The stable sort keeps those, and records of equal time, in file
        // order.
        return a.timestamp.instant() > b.timestamp.instant();
    });
    return result;
}

std::string LogViewModel::timeText(TimePoint date) const {
    return DateText::medium(date, DateText::Time::mediumTime, locale_, zone_);
}

std::string LogViewModel::timeText(const StoredDate& date) const {
    if (const auto instant = date.instant()) return timeText(*instant);
    return unreadableDateText(date.stored());
}

std::string LogViewModel::exportText(const std::string& vmName) const {
    std::string text;
    bool first = true;
    for (const LogEntry& entry : filteredLogs(vmName)) {
        // The line feed goes before each record but the first, so the text does not end in one,
        // and no records give an empty text.
        if (!first) text += '\n';
        first = false;
        text += "[" + timeText(entry.timestamp) + "] [" +
                (entry.type == LogType::error ? "ERROR" : "INFO") + "] " + entry.message;
    }
    return text;
}

std::vector<std::string> LogSidebar::names(const std::vector<LogEntry>& logs) {
    // Each canonical form once, shown as the first spelling met in the log.
    std::vector<std::pair<std::u32string, std::string>> found;
    std::set<std::u32string> seen;
    for (const LogEntry& entry : logs) {
        // Composed and decomposed spellings fall together: "é" as one code point and as "e" plus a
        // combining accent give the same key. UCS-4 makes the order below one of code points, not
        // of UTF-16 units.
        const QList<uint> points =
            QString::fromStdString(entry.vmName).normalized(QString::NormalizationForm_C).toUcs4();
        std::u32string key(points.begin(), points.end());
        if (seen.insert(key).second) found.emplace_back(std::move(key), entry.vmName);
    }
    // The keys are distinct, so the order rests on them alone and the spelling beside them never
    // decides.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& [key, name] : found) names.push_back(std::move(name));
    return names;
}

}  // namespace brennix
