/*
 * Turns uptime, snapshot, session and template records into CSV text, one document for all
 * machines and one for a single machine. Both builders start with a head that ends in an empty
 * line, then append sections made by CsvText::document, reusing one row buffer. Every later
 * section title begins with a line feed, which makes the empty line between sections. Nothing is
 * written to disk here; the text is returned to the caller.
 */
#include "ui/stats/model/StatsExports.h"

#include "ui/components/model/CsvText.h"
#include "ui/components/model/DateText.h"
#include "ui/stats/model/UsageAggregation.h"

namespace brennix {

std::string templateOSText(const Template& record) {
    return record.os == OperatingSystem::linux ? "Linux" : "macOS";
}

std::string buildStatsCSV(const std::vector<VMUptimeStat>& uptime,
                          const std::vector<SnapshotCount>& snapshots,
                          const std::vector<Template>& templates,
                          std::chrono::system_clock::time_point now, const DateStyle& dates) {
    std::string text = "All VMs Stats Export\nGenerated: " + dates.format(now) + "\n\n";

    std::vector<std::vector<std::string>> rows;
    for (const VMUptimeStat& entry : uptime) {
        rows.push_back({entry.name, formatUptime(entry.totalUptime)});
    }
    text += "Uptime Summary\n" + CsvText::document({"VM Name", "Total Uptime"}, rows);

    // The buffer still holds the uptime rows; without clearing they would be printed again under
    // the snapshot header.
    rows.clear();
    // The sort works on a copy, so the caller's list keeps its order. The uptime and template rows
    // are written in the order they were given.
    for (const SnapshotCount& entry : snapshotCountDescending(snapshots)) {
        rows.push_back({entry.name, std::to_string(entry.count)});
    }
    text += "\nSnapshots Summary\n" + CsvText::document({"VM Name", "Snapshot Count"}, rows);

    rows.clear();
    for (const Template& record : templates) {
        rows.push_back(
            {record.name, record.source, templateOSText(record), dates.format(record.date)});
    }
    text +=
        "\nTemplates Summary\n" + CsvText::document({"Name", "Source", "OS", "Date Created"}, rows);
    return text;
}

namespace {

// Takes the notes by value and edits that copy, so the stored record is unchanged: "a, b" becomes
// "a; b". Quotes and line breaks stay as they are and are left to the quoting in CsvText.
std::string csvNotesText(std::string notes) {
    for (char& c : notes) {
        if (c == ',') c = ';';
    }
    return notes;
}

// The date, or "Never" for none.
std::string neverOr(const DateStyle& dates,
                    const std::optional<std::chrono::system_clock::time_point>& date) {
    return date ? dates.format(*date) : std::string("Never");
}

}  // namespace

std::string makeStatsCSV(const std::string& name, const Stats& stats,
                         const std::vector<Snapshot>& snapshots,
                         const std::vector<Template>& templates,
                         std::chrono::system_clock::time_point now, const DateStyle& dates) {
    std::string text =
        "VM Stats Export \u2014 " + name + "\nGenerated: " + dates.format(now) + "\n\n";
    // The summary is a table with a single data row. Its total is summed from the session history,
    // so it agrees with the durations listed below it.
    text += "Summary\n" + CsvText::document({"Total Uptime", "Last Started", "Last Stopped"},
                                            {{formatUptime(UsageAggregation::totalUptime(stats)),
                                              neverOr(dates, stats.lastStartedAt),
                                              neverOr(dates, stats.lastStoppedAt)}});

    std::vector<std::vector<std::string>> rows;
    std::size_t number = 0;
    // The whole history is written, not just the last ten sessions that recentSessions() gives.
    // The number is raised before use, so the first row is 1.
    for (const Session& session : stats.sessionHistory) {
        rows.push_back({std::to_string(++number), dates.format(session.start),
                        dates.format(session.end),
                        formatUptime(UsageAggregation::sessionSeconds(session))});
    }
    text += "\nSession History\n" + CsvText::document({"#", "Start", "End", "Duration"}, rows);

    rows.clear();
    for (const Snapshot& snapshot : snapshots) {
        rows.push_back({snapshot.name, dates.format(snapshot.date), csvNotesText(snapshot.notes)});
    }
    text += "\nSnapshots\n" + CsvText::document({"Name", "Date", "Notes"}, rows);

    rows.clear();
    for (const Template& record : templates) {
        rows.push_back({record.name, record.source, templateOSText(record),
                        dates.format(record.date), csvNotesText(record.notes)});
    }
    text += "\nTemplates\n" +
            CsvText::document({"Name", "Source", "OS", "Date Created", "Notes"}, rows);
    return text;
}

}  // namespace brennix
