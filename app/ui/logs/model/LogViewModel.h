#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/LogEntry.h"

namespace brennix {

class LogManager;
class Services;

// What the log window shows: every record of the application log read into memory through the
// log's own reader, and for one name at a time the records that pass the type toggles, the time
// range and the search, newest first, with the text an export of them writes. A line that does
// not read is left out and counted, and loading then repairs the file; a log that does not read
// is kept as why, for the window to show. Main thread only; one model per window.
class LogViewModel : public QObject {
    Q_OBJECT
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Loads at once. The range starts seven calendar days before `services.now()` (same time of
    // day) and ends at it. Dates are written in the user's locale and time zone.
    LogViewModel(LogManager& log, Services& services, QObject* parent = nullptr);
    // The same with the locale ("en_US") and time zone ("UTC") of the date texts given.
    LogViewModel(LogManager& log, Services& services, std::string locale, std::string zone,
                 QObject* parent = nullptr);

    const std::vector<LogEntry>& logs() const { return logs_; }
    // Why the last load found no records: the log did not read (naming the file and why); none
    // when it read, or when there is no log yet.
    const std::optional<std::string>& readFailure() const { return readFailure_; }
    // How many lines of the log the last load left out because they did not read.
    std::size_t undecodableLines() const { return undecodableLines_; }
    // What the window says of the last load beside the records: how many lines were left out
    // (none when every line read).
    std::optional<std::string> undecodableText() const;
    const std::optional<std::string>& selectedItem() const { return selectedItem_; }
    const QString& searchText() const { return searchText_; }
    bool showInfo() const { return showInfo_; }
    bool showError() const { return showError_; }
    TimePoint startDate() const { return startDate_; }
    TimePoint endDate() const { return endDate_; }

    void setSelectedItem(const std::optional<std::string>& name);
    void setSearchText(const QString& text);
    void setShowInfo(bool on);
    void setShowError(bool on);
    void setStartDate(TimePoint date);
    void setEndDate(TimePoint date);

    // Reads the log file again; see the class comment.
    void loadLogs();
    // The records of `vmName` (exact name) that pass the filters, newest first; equal times keep
    // the file's order.
    std::vector<LogEntry> filteredLogs(const std::string& vmName) const;
    // One line per record of `filteredLogs`: "[time] [INFO|ERROR] message", joined by line feeds.
    std::string exportText(const std::string& vmName) const;
    // The time text of a record's row and export line.
    std::string timeText(TimePoint date) const;
    // A record's time: as above, or the words for a stored value that is no time.
    std::string timeText(const StoredDate& date) const;

signals:
    void logsChanged();
    void selectedItemChanged();
    void searchTextChanged();
    void showInfoChanged();
    void showErrorChanged();
    void startDateChanged();
    void endDateChanged();

private:
    LogManager& log_;
    Services& services_;
    std::string locale_;
    std::string zone_;
    std::vector<LogEntry> logs_;
    std::optional<std::string> readFailure_;
    std::size_t undecodableLines_ = 0;
    std::optional<std::string> selectedItem_;
    QString searchText_;
    bool showInfo_ = true;
    bool showError_ = true;
    TimePoint startDate_;
    TimePoint endDate_;
};

// The names of the log window's sidebar: each distinct record name once, ordered by the code
// points of its canonical (NFC) form, so "Alpha" < "alpha" < "beta" in every locale.
struct LogSidebar {
    static std::vector<std::string> names(const std::vector<LogEntry>& logs);
};

}  // namespace brennix
