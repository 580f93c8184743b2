#pragma once

#include <map>
#include <optional>
#include <vector>

#include "common/UUID.h"
#include "core/DiskUsage.h"
#include "model/Snapshot.h"

namespace brennix {

// The label between a timeline row and the one above it: the seconds from the older snapshot
// to the newer one and whether each of the two is automatic.
struct TimelineGap {
    double seconds = 0;
    bool prevIsAuto = false;
    bool nextIsAuto = false;
    bool operator==(const TimelineGap&) const = default;
};

// What one row of the timeline draws.
struct TimelineRowFields {
    Snapshot snapshot;
    std::optional<DiskUsageResult> diskUsage;
    double maxDiskBytes = 1;
    bool appeared = true;
    bool isLeft = true;
    bool isFirst = false;
    bool isLast = false;
    bool isSelected = false;
    bool prevIsAuto = false;
    bool nextIsAuto = false;
    // None for the first row.
    std::optional<TimelineGap> gapAbove;
};

using TimelineDiskUsages = std::map<common::UUID, DiskUsageResult>;

// Oldest first; snapshots of the same date keep the store's order.
std::vector<Snapshot> sortedTimelineSnapshots(std::vector<Snapshot> snapshots);

// The scale of every disk bar: the largest measured size, at least 1.
double timelineMaxDiskBytes(const TimelineDiskUsages& usages);

// The rows of a sorted list: cards alternate from the left, each row knows its neighbours'
// kinds, and every row but the first has a gap label above it. A position past `appeared`
// counts as appeared.
std::vector<TimelineRowFields> timelineRows(const std::vector<Snapshot>& sorted,
                                            const TimelineDiskUsages& usages,
                                            const std::vector<bool>& appeared,
                                            const std::optional<common::UUID>& selected);

// The part of the bar scale a row's disk fills; none without a measurement or a scale.
std::optional<double> timelineUsageRatio(const std::optional<DiskUsageResult>& usage,
                                         double maxDiskBytes);

// When the row at `position` starts to appear after the window is shown: 60 ms a step,
// capped at 20 steps.
int timelineAppearDelayMs(std::size_t position);

}  // namespace brennix
