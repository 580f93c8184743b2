#pragma once

// What the disk analyzer's rows, headers and menus show, as plain values.
//
// For the window:
//  - section and group headers: usageTotals / allSnapshotTotals, then usageFigures (text,
//    fraction for the bar, warning = red text and bar); rows: usageFigures of the item's usage;
//  - snapshotGroupNames for the order of the snapshot groups;
//  - item/disk/checkpoint selection keys (one selection string for the whole window);
//  - statusBadge for a machine row (read hasSuspendState/machineState from the library);
//  - displayIconName for an asset name in the light or dark appearance;
//  - showsResizeButton / showsRevealButton for a disk row, checkpointRevealTarget and
//    checkpointSizeText for a checkpoint row, checkpointsHeaderText above them;
//  - itemActionMenu when the bolt menu opens (read the run state then); the ids are the
//    DiskAnalyzerMenuIds below;
//  - takeSnapshotRecord for "Take Snapshot"; canRename for the rename sheet;
//  - windowTitleWithTotal for the title once a scan has ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model/MachineState.h"
#include "model/Snapshot.h"
#include "ui/components/model/MenuSpec.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"

namespace brennix {

// Allocated bytes against a configured size.
struct UsageFigures {
    std::string text;      // "34.0 / 40 GB", or "0.0 GB" for a configured size below 1 GB
    double fraction = 0;   // allocated / configured; 0 below 1 GB
    double barValue = 0;   // min(fraction, 1)
    bool warning = false;  // fraction strictly above 0.85
};
UsageFigures usageFigures(std::int64_t configuredGB, double allocatedBytes);

// Sums of the items' own images (checkpoint overlays not counted).
struct UsageTotals {
    std::int64_t configuredGB = 0;
    double allocatedBytes = 0;
    bool operator==(const UsageTotals&) const = default;
};
UsageTotals usageTotals(const std::vector<DiskAnalyzerItem>& items);
UsageTotals allSnapshotTotals(const std::map<std::string, std::vector<DiskAnalyzerItem>>& groups);

// The snapshot groups' machine names in plain code-point order ("Zeta" before "alpha").
std::vector<std::string> snapshotGroupNames(
    const std::map<std::string, std::vector<DiskAnalyzerItem>>& groups);

// Selection keys: "<ITEM-ID>", "<ITEM-ID>:<DISK-ID>", "<ITEM-ID>:cp:<CHECKPOINT-ID>".
std::string itemSelectionKey(const DiskAnalyzerItem& item);
std::string diskSelectionKey(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk);
std::string checkpointSelectionKey(const DiskAnalyzerItem& item,
                                   const CheckpointOverlayItem& checkpoint);

// The run-state capsule of a machine row.
struct StatusBadge {
    enum class Tone { suspended, running, paused, stopped };  // blue, green, yellow, secondary
    std::string text;
    Tone tone = Tone::stopped;
    bool operator==(const StatusBadge&) const = default;
};
// A saved suspend state beats the run state; running "Running", paused "Paused", every other
// state (transitional ones too) "Stopped".
StatusBadge statusBadge(bool hasSuspendState, MachineState state);

// "mac" becomes "mac-white" in the dark appearance; every other name stays.
std::string displayIconName(const std::string& icon, bool dark);

// A disk row's buttons: Resize only for an own, resizable disk of a machine or template;
// Show in Folder only for a disk that is not inherited, nor one whose machine's linked-clone
// record does not read (it has no image of its own to show).
bool showsResizeButton(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk);
bool showsRevealButton(const DiskAnalyzerDisk& disk);

// "%.1f GB" of bytes / 1e9: the checkpoints header and a checkpoint row's size.
std::string checkpointsHeaderText(double totalBytes);
std::string checkpointSizeText(const CheckpointOverlayItem& checkpoint);
// What "Show in Folder" of a checkpoint selects: the current one's single "active-*.asif"
// file, another's single layer file (a valid layer name only); else the checkpoints folder.
std::filesystem::path checkpointRevealTarget(const CheckpointOverlayItem& checkpoint);

// The ids of the action menu's entries.
struct DiskAnalyzerMenuIds {
    static constexpr const char* start = "start";  // "Start" or "Resume"
    static constexpr const char* takeSnapshot = "takeSnapshot";
    static constexpr const char* rename = "rename";
    static constexpr const char* configuration = "configuration";
    static constexpr const char* showInFinder = "showInFinder";
    static constexpr const char* stop = "stop";
    static constexpr const char* shutdown = "shutdown";
    static constexpr const char* pause = "pause";
    static constexpr const char* restore = "restore";
    static constexpr const char* createVM = "createVM";
};
// The entries of an item's action menu, dividers as separator items. For a machine, `state`
// and `hasSuspendState` are read when the menu opens; they are ignored for other items.
std::vector<MenuItemSpec> itemActionMenu(const DiskAnalyzerItem& item, MachineState state,
                                         bool hasSuspendState);

// The record "Take Snapshot" offers: a new id, "Snapshot <item name>", dated `now`.
Snapshot takeSnapshotRecord(const DiskAnalyzerItem& item,
                            std::chrono::system_clock::time_point now);

// Rename is enabled while the name, trimmed (common::trimmedWhiteSpace), is not empty.
bool canRename(const std::string& text);

// "Disk Space Analyzer — Total: 12.3 GB" (decimal GB, one decimal).
std::string windowTitleWithTotal(double totalBytes);

}  // namespace brennix
