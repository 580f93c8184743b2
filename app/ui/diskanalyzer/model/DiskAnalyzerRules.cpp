/*
 * Turns measured entries and run states into the texts, figures, keys and menus that the window
 * shows. The functions keep no state between calls, so a caller has to ask again when an entry or
 * a run state changes. Totals are summed first and then passed to usageFigures like the figures of
 * a single entry, which gives headers and rows the same format and warning limit.
 * checkpointRevealTarget differs from the rest in that it can look into the checkpoints folder.
 */
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"

#include <QString>
#include <algorithm>

#include "common/HostWords.h"
#include "common/UTF8.h"
#include "core/DiskUsage.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "stores/CheckpointManager.h"

namespace brennix {

namespace {

// Compared with a strict "greater than", so exactly 85 % does not warn.
constexpr double kWarningFraction = 0.85;

// "12.3 GB": decimal gigabytes with one decimal.
std::string decimalGBText(double bytes) { return fixedDecimalText(bytes / kBytesPerGB, 1) + " GB"; }

// Adds to the totals it is given instead of starting at zero, which lets allSnapshotTotals run it
// once per group on one sum.
UsageTotals& addItems(UsageTotals& totals, const std::vector<DiskAnalyzerItem>& items) {
    for (const auto& item : items) {
        totals.configuredGB += item.usage.configuredGB;
        totals.allocatedBytes += item.usage.allocatedBytes;
    }
    return totals;
}

}  // namespace

UsageFigures usageFigures(std::int64_t configuredGB, double allocatedBytes) {
    UsageFigures figures;
    // Keeps the division below away from zero. Fraction, bar and warning stay at their defaults,
    // and the text names the allocated size alone.
    if (configuredGB < 1) {
        figures.text = decimalGBText(allocatedBytes);
        return figures;
    }
    // 36e9 bytes of 40 GB give 0.9 and a warning. 44e9 bytes give 1.1: the fraction keeps that
    // value, while the bar stops at 1.
    figures.fraction = allocatedBytes / (static_cast<double>(configuredGB) * kBytesPerGB);
    figures.barValue = std::min(figures.fraction, 1.0);
    figures.warning = figures.fraction > kWarningFraction;
    figures.text = diskUsageLabel(configuredGB, allocatedBytes);
    return figures;
}

UsageTotals usageTotals(const std::vector<DiskAnalyzerItem>& items) {
    UsageTotals totals;
    return addItems(totals, items);
}

UsageTotals allSnapshotTotals(const std::map<std::string, std::vector<DiskAnalyzerItem>>& groups) {
    UsageTotals totals;
    for (const auto& [name, items] : groups) addItems(totals, items);
    return totals;
}

std::vector<std::string> snapshotGroupNames(
    const std::map<std::string, std::vector<DiskAnalyzerItem>>& groups) {
    // The map's byte order of UTF-8 keys is their code-point order.
    std::vector<std::string> names;
    names.reserve(groups.size());
    for (const auto& [name, items] : groups) names.push_back(name);
    return names;
}

// A machine's id is new on every scan, so a key kept from an earlier scan does not match that
// machine's new row.
std::string itemSelectionKey(const DiskAnalyzerItem& item) { return item.idText(); }

// Starting with the item's id keeps rows apart when two items hold a disk with the same id.
std::string diskSelectionKey(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk) {
    return item.idText() + ":" + disk.id.toString();
}

// The "cp" part keeps this key different from a disk key even if a checkpoint and a disk had equal
// ids.
std::string checkpointSelectionKey(const DiskAnalyzerItem& item,
                                   const CheckpointOverlayItem& checkpoint) {
    return item.idText() + ":cp:" + checkpoint.id.toString();
}

StatusBadge statusBadge(bool hasSuspendState, MachineState state) {
    if (hasSuspendState) return {"Suspended", StatusBadge::Tone::suspended};
    switch (state) {
        case MachineState::running:
            return {"Running", StatusBadge::Tone::running};
        case MachineState::paused:
            return {"Paused", StatusBadge::Tone::paused};
        default:
            return {"Stopped", StatusBadge::Tone::stopped};
    }
}

std::string displayIconName(const std::string& icon, bool dark) {
    return dark && icon == "mac" ? std::string("mac-white") : icon;
}

// `canResize` is set by the scan when it finds the disk's own image, so inherited disks are
// already ruled out here.
bool showsResizeButton(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk) {
    return !item.type.isSnapshot() && disk.canResize;
}

bool showsRevealButton(const DiskAnalyzerDisk& disk) {
    return !disk.isInherited && !disk.unreadableCloneRecord;
}

std::string checkpointsHeaderText(double totalBytes) { return decimalGBText(totalBytes); }

std::string checkpointSizeText(const CheckpointOverlayItem& checkpoint) {
    return checkpointsHeaderText(checkpoint.allocatedBytes);
}

std::filesystem::path checkpointRevealTarget(const CheckpointOverlayItem& checkpoint) {
    if (checkpoint.isCurrent) {
        // The folder is read at the time of the call. With no active file, or with several, there
        // is no single file to select and the folder is returned.
        const auto files = activeOverlayFiles(checkpoint.checkpointsDir);
        return files.size() == 1 ? files.front() : checkpoint.checkpointsDir;
    }
    // The count is tested first because front() needs a non-empty list. The name is checked before
    // it is joined, as an absolute path on the right of "/" would replace the folder altogether.
    if (checkpoint.layers.size() == 1 &&
        isValidLayerFileName(checkpoint.layers.front().overlayFilename)) {
        return checkpoint.checkpointsDir / checkpoint.layers.front().overlayFilename;
    }
    return checkpoint.checkpointsDir;
}

std::vector<MenuItemSpec> itemActionMenu(const DiskAnalyzerItem& item, MachineState state,
                                         bool hasSuspendState) {
    using Ids = DiskAnalyzerMenuIds;
    const auto entry = [](const char* id, const char* title, const char* symbol) {
        return MenuItemSpec::item(id, title, "", symbol);
    };
    const auto divider = MenuItemSpec::separatorItem();
    const auto configuration = entry(Ids::configuration, "Configuration", "gearshape");
    const auto reveal = entry(Ids::showInFinder, common::kShowInFolder, "folder");
    switch (item.type.kind) {
        case DiskAnalyzerItemType::Kind::virtualMachine:
            // Only a running machine gets the stop entries. A paused one gets the list below,
            // where the first entry reads "Resume" but keeps the id `start`, so the handler has to
            // tell the two cases apart by the run state.
            if (state == MachineState::running) {
                return {entry(Ids::stop, "Stop", "power"),
                        entry(Ids::shutdown, "Shutdown", "stop.fill"),
                        entry(Ids::pause, "Pause", "pause.fill"),
                        divider,
                        configuration,
                        reveal};
            }
            return {entry(Ids::start,
                          hasSuspendState || state == MachineState::paused ? "Resume" : "Start",
                          "play.fill"),
                    divider,
                    entry(Ids::takeSnapshot, "Take Snapshot", "plus"),
                    entry(Ids::rename, "Rename...", "pencil"),
                    divider,
                    configuration,
                    reveal};
        case DiskAnalyzerItemType::Kind::snapshot:
            return {entry(Ids::restore, "Restore", "arrow.clockwise.circle"), divider,
                    configuration, reveal};
        case DiskAnalyzerItemType::Kind::templateItem:
            return {entry(Ids::createVM, "Create Virtual Machine", "document.badge.plus"), divider,
                    configuration, reveal};
    }
    // Reached only if `kind` holds none of the three values.
    return {};
}

// Builds the record in memory and stores nothing. Fields not set here keep the defaults of
// Snapshot.
Snapshot takeSnapshotRecord(const DiskAnalyzerItem& item,
                            std::chrono::system_clock::time_point now) {
    Snapshot record;
    record.id = common::UUID::random();
    record.name = "Snapshot " + item.name;
    record.date = now;
    return record;
}

bool canRename(const std::string& text) { return !common::trimmedWhiteSpace(text).empty(); }

std::string windowTitleWithTotal(double totalBytes) {
    return "Disk Space Analyzer \u2014 Total: " + decimalGBText(totalBytes);
}

}  // namespace brennix
