/*
 * Builds the whole export as one string in a CsvWriter that lives for a single buildCSV call. Rows
 * and titles are appended in call order, so the sequence of calls in buildCSV is the layout of the
 * text. A data row is put together from leading owner fields and, except for checkpoints, the four
 * shared usage columns, then passed through CsvText::row. Machines and templates go through
 * entrySections, while snapshots carry the machine name as an extra first column and follow
 * csvSnapshotMachineOrder.
 */
#include "ui/diskanalyzer/model/DiskAnalyzerCSV.h"

#include <QList>
#include <QString>
#include <algorithm>

#include "core/DiskUsage.h"
#include "library/ConfigUnreadable.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "ui/components/model/CsvText.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"

namespace brennix {

namespace {

using Fields = std::vector<std::string>;

std::string gigabytes(double bytes) { return fixedDecimalText(bytes / kBytesPerGB, 2); }

// Allocated GB, configured GB, usage and warning.
Fields usageFields(double allocatedBytes, std::int64_t configuredGB) {
    // 34e9 bytes of 40 GB give "34.00", "40", "85.0%" and "No", as the warning needs more than
    // 0.85. A configured size below 1 GB gives "0.0%" and "No", because the fraction then stays 0.
    const auto figures = usageFigures(configuredGB, allocatedBytes);
    return {gigabytes(allocatedBytes), std::to_string(configuredGB),
            fixedDecimalText(figures.fraction * 100, 1) + "%", figures.warning ? "Yes" : "No"};
}

// `head` is taken by value, so the caller's owner fields stay unchanged and can lead the next row
// too.
Fields joined(Fields head, const Fields& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class CsvWriter {
public:
    // Keeps a reference to `dates`, which must outlive the writer.
    explicit CsvWriter(const DateStyle& dates) : dates_(dates) {}

    // Appends the text as it stands. Values that may hold a comma or a quote belong in row(),
    // which formats them as CSV fields first.
    void line(const std::string& text) { text_ += text + "\n"; }
    void row(const Fields& fields) { line(CsvText::row(fields)); }
    void section(const std::string& title, const Fields& header) {
        line("");
        line(title);
        row(header);
    }
    std::string date(const StoredDate& time) const { return dates_.format(time); }

    // The disk rows and checkpoint rows of one entry, after its leading fields.
    void diskRows(const Fields& owner, const DiskAnalyzerItem& item) {
        // An entry without disks adds no row, so a section can consist of its header alone.
        for (const auto& disk : item.disks) {
            row(joined(joined(owner, {disk.name}),
                       usageFields(disk.allocatedBytes, disk.configuredGB)));
        }
    }
    void checkpointRows(const Fields& owner, const DiskAnalyzerItem& item) {
        for (std::size_t index = 0; index < item.checkpoints.size(); ++index) {
            const auto& checkpoint = item.checkpoints[index];
            // The first is the newest: marked by position, not by `isCurrent`.
            row(joined(owner, {checkpoint.name, date(checkpoint.date),
                               gigabytes(checkpoint.allocatedBytes), index == 0 ? "Yes" : "No"}));
        }
    }

    // Callable on an rvalue only, because it moves the buffer out and leaves the writer with
    // nothing dependable to append to.
    std::string text() && { return std::move(text_); }

private:
    const DateStyle& dates_;
    std::string text_;
};

// The entry, disk and checkpoint sections of machines or templates.
void entrySections(CsvWriter& csv, const std::vector<DiskAnalyzerItem>& items,
                   const std::string& plural, const std::string& singular,
                   const std::string& ownerTitle) {
    // The order of these titles must match usageFields, whose four values follow the name.
    csv.section(plural, {"Name", "Allocated GB", "Configured GB", "Usage %", "Warning"});
    for (const auto& item : items) {
        // Unmeasured: no figures, and why in place of the warning.
        csv.row(item.configUnreadable
                    ? Fields{item.name, "", "", "", configUnreadableTitle(*item.configUnreadable)}
                    : joined({item.name},
                             usageFields(item.usage.allocatedBytes, item.usage.configuredGB)));
    }
    csv.section(singular + " Disks",
                {ownerTitle, "Disk", "Allocated GB", "Configured GB", "Usage %", "Warning"});
    // The items are walked again for each section, since a section has to be complete before the
    // next begins. An unmeasured entry has no disks or checkpoints and so appears in the first
    // section only.
    for (const auto& item : items) csv.diskRows({item.name}, item);
    csv.section(singular + " Checkpoints",
                {ownerTitle, "Checkpoint", "Date", "Size GB", "Is Current"});
    for (const auto& item : items) csv.checkpointRows({item.name}, item);
}

}  // namespace

std::vector<std::string> csvSnapshotMachineOrder(
    const std::map<std::string, std::vector<DiskAnalyzerItem>>& snapshotItems) {
    // The sort key is paired with the original spelling: the key decides the order, and the name
    // handed back still finds its group in the map.
    std::vector<std::pair<std::u32string, std::string>> keyed;
    for (const auto& [name, items] : snapshotItems) {
        // Normalising makes "é" sort alike whether it is stored as one code point or as "e" plus a
        // combining accent. UTF-32 is used because UTF-16 units would put a character above
        // U+FFFF, stored as surrogates from 0xD800, before one at U+FF21.
        const auto scalars =
            QString::fromStdString(name).normalized(QString::NormalizationForm_C).toUcs4();
        keyed.emplace_back(std::u32string(scalars.begin(), scalars.end()), name);
    }
    // Names with equal normal forms keep the map's order, so the result is the same on every run.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; });
    std::vector<std::string> names;
    for (auto& entry : keyed) names.push_back(std::move(entry.second));
    return names;
}

std::string buildCSV(const std::vector<DiskAnalyzerItem>& vmItems,
                     const std::map<std::string, std::vector<DiskAnalyzerItem>>& snapshotItems,
                     const std::vector<DiskAnalyzerItem>& templateItems, double totalBytes,
                     std::chrono::system_clock::time_point now, const DateStyle& dates) {
    CsvWriter csv(dates);
    // The head lines are single texts, never quoted.
    csv.line("Disk Space Analyzer Export");
    csv.line("Generated: " + csv.date(now));
    // The total comes from the caller and is not summed from the rows here.
    csv.line("Total: " + fixedDecimalText(totalBytes / kBytesPerGB, 1) + " GB");

    entrySections(csv, vmItems, "Virtual Machines", "Virtual Machine", "VM");
    entrySections(csv, templateItems, "Templates", "Template", "Template");

    const auto machines = csvSnapshotMachineOrder(snapshotItems);
    // Shared by the three snapshot sections, so they list machines and snapshots in the same
    // order. at() finds every name, as the names were taken from this map.
    const auto eachSnapshot = [&](const auto& write) {
        for (const auto& machine : machines) {
            for (const auto& item : snapshotItems.at(machine)) write(machine, item);
        }
    };
    csv.section("Snapshots",
                {"VM", "Snapshot", "Date", "Allocated GB", "Configured GB", "Usage %", "Warning"});
    eachSnapshot([&](const std::string& machine, const DiskAnalyzerItem& item) {
        csv.row(joined({machine, item.name, csv.date(item.date)},
                       usageFields(item.usage.allocatedBytes, item.usage.configuredGB)));
    });
    csv.section("Snapshot Disks",
                {"VM", "Snapshot", "Disk", "Allocated GB", "Configured GB", "Usage %", "Warning"});
    eachSnapshot([&](const std::string& machine, const DiskAnalyzerItem& item) {
        csv.diskRows({machine, item.name}, item);
    });
    csv.section("Snapshot Checkpoints",
                {"VM", "Snapshot", "Checkpoint", "Date", "Size GB", "Is Current"});
    eachSnapshot([&](const std::string& machine, const DiskAnalyzerItem& item) {
        csv.checkpointRows({machine, item.name}, item);
    });
    return std::move(csv).text();
}

}  // namespace brennix
