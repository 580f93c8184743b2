/*
 * Turns a list of snapshots into plain row data for a timeline, without touching a widget. The
 * list has to be sorted first, because the row builder takes neighbours and gaps from adjacent
 * positions. The functions work from their arguments alone and share no state.
 */
#include "ui/snapshots/model/TimelineModel.h"

#include <algorithm>
#include <chrono>

namespace brennix {

std::vector<Snapshot> sortedTimelineSnapshots(std::vector<Snapshot> snapshots) {
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const Snapshot& a, const Snapshot& b) {
                         // A date that is not readable comes first, as older than any.
                         return a.date.instant() < b.date.instant();
                     });
    return snapshots;
}

double timelineMaxDiskBytes(const TimelineDiskUsages& usages) {
    // Starting at 1 keeps the scale positive when nothing is measured or when the sizes are all 0,
    // so it can be used as a divisor.
    double largest = 1;
    for (const auto& [id, usage] : usages) largest = std::max(largest, usage.allocatedBytes);
    return largest;
}

std::vector<TimelineRowFields> timelineRows(const std::vector<Snapshot>& sorted,
                                            const TimelineDiskUsages& usages,
                                            const std::vector<bool>& appeared,
                                            const std::optional<common::UUID>& selected) {
    const double scale = timelineMaxDiskBytes(usages);
    std::vector<TimelineRowFields> rows;
    rows.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        TimelineRowFields row;
        row.snapshot = sorted[i];
        if (const auto found = usages.find(sorted[i].id); found != usages.end()) {
            row.diskUsage = found->second;
        }
        row.maxDiskBytes = scale;
        row.appeared = i < appeared.size() ? appeared[i] : true;
        row.isLeft = i % 2 == 0;
        row.isFirst = i == 0;
        row.isLast = i + 1 == sorted.size();
        row.isSelected = selected && *selected == sorted[i].id;
        row.prevIsAuto = i > 0 && sorted[i - 1].auto_;
        row.nextIsAuto = i + 1 < sorted.size() && sorted[i + 1].auto_;
        const auto date = sorted[i].date.instant();
        const auto before = i > 0 ? sorted[i - 1].date.instant() : std::nullopt;
        // No gap is known beside a date that is not readable.
        if (date && before) {
            // In a list sorted oldest first this is never negative: 10:00 below 09:30 gives 1800
            // seconds.
            const std::chrono::duration<double> interval = *date - *before;
            row.gapAbove = TimelineGap{interval.count(), sorted[i - 1].auto_, sorted[i].auto_};
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<double> timelineUsageRatio(const std::optional<DiskUsageResult>& usage,
                                         double maxDiskBytes) {
    if (!usage || maxDiskBytes <= 0) return std::nullopt;
    // With a scale of 8000 bytes, a snapshot that takes up 2000 fills 0.25 of its bar.
    return usage->allocatedBytes / maxDiskBytes;
}

int timelineAppearDelayMs(std::size_t position) {
    // The cap is applied before the cast, so a huge position cannot overflow the int. Position 5
    // waits 300 ms, and position 20 or 50 waits 1200 ms.
    return static_cast<int>(std::min<std::size_t>(position, 20)) * 60;
}

}  // namespace brennix
