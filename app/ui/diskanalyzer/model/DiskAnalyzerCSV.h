#pragma once

// The disk analyzer's CSV export text.
//
// For the window: buildCSV with the view model's lists and totalAllocatedBytes(), the time of
// the export and DateStyle::current(); save the text through Services::chooseTextSave.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ui/components/model/DateText.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"

namespace brennix {

// Three head lines ("Disk Space Analyzer Export", "Generated: <now>", "Total: X.X GB"), then
// nine sections (machines, their disks and checkpoints, templates, ..., snapshots, ...), each
// an empty line, a title, a header and its rows; every line ends with a line feed. Fields of
// header and data rows are CSV fields. Snapshot groups are ordered by the code points of their
// NFC-normalised machine names; "Is Current" is "Yes" for an entry's first checkpoint only.
std::string buildCSV(const std::vector<DiskAnalyzerItem>& vmItems,
                     const std::map<std::string, std::vector<DiskAnalyzerItem>>& snapshotItems,
                     const std::vector<DiskAnalyzerItem>& templateItems, double totalBytes,
                     std::chrono::system_clock::time_point now, const DateStyle& dates);

// The snapshot groups' machine names in the CSV's order.
std::vector<std::string> csvSnapshotMachineOrder(
    const std::map<std::string, std::vector<DiskAnalyzerItem>>& snapshotItems);

}  // namespace brennix
