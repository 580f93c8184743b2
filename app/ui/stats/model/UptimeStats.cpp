/*
 * Computes the figures of the all-machines dashboard: uptime per machine, the two descending
 * orders, the snapshot total and the text form of a duration. The functions keep no state and
 * leave their inputs unchanged, so they can be called in any order.
 */
#include "ui/stats/model/UptimeStats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "ui/components/model/DateText.h"

namespace brennix {

double recordedUptime(const Stats& stats) {
    double total = 0.0;
    for (const Session& session : stats.sessionHistory) {
        // Fractions of a second are kept in the sum and dropped only by formatUptime(). A session
        // that ends before it starts lowers the total.
        total += std::chrono::duration<double>(session.end - session.start).count();
    }
    return total;
}

std::vector<VMUptimeStat> vmUptimeStats(const std::vector<MachineStats>& machines) {
    std::vector<VMUptimeStat> result;
    result.reserve(machines.size());
    for (const MachineStats& machine : machines) {
        result.push_back({machine.name, recordedUptime(machine.stats)});
    }
    std::stable_sort(
        result.begin(), result.end(),
        [](const VMUptimeStat& a, const VMUptimeStat& b) { return a.totalUptime > b.totalUptime; });
    return result;
}

std::vector<SnapshotCount> snapshotCountDescending(std::vector<SnapshotCount> counts) {
    std::stable_sort(
        counts.begin(), counts.end(),
        [](const SnapshotCount& a, const SnapshotCount& b) { return a.count > b.count; });
    return counts;
}

std::size_t totalSnapshotCount(const std::vector<SnapshotCount>& counts) {
    std::size_t total = 0;
    for (const SnapshotCount& entry : counts) total += entry.count;
    return total;
}

std::string formatUptime(double seconds) {
    // Converting a NaN or an infinity to an integer is undefined, so those show as zero time. A
    // finite 3725.9 is cut to 3725 and shows as "1h 2m".
    if (!std::isfinite(seconds)) return Durations::hoursMinutes(0);
    return Durations::hoursMinutes(static_cast<std::int64_t>(std::trunc(seconds)));
}

}  // namespace brennix
