#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/Stats.h"

namespace brennix {

// One machine's bar and row on the all-machines dashboard.
struct VMUptimeStat {
    std::string name;
    // Seconds of the recorded sessions.
    double totalUptime = 0;

    bool operator==(const VMUptimeStat&) const = default;
};

// A machine's statistics as the dashboard reads them.
struct MachineStats {
    std::string name;
    Stats stats;
};

// A machine's number of snapshots.
struct SnapshotCount {
    std::string name;
    std::size_t count = 0;

    bool operator==(const SnapshotCount&) const = default;
};

// The sum of the recorded sessions' durations in seconds, in stored order; the stored total
// is not read, so a running session and trimmed history do not count.
double recordedUptime(const Stats& stats);

// One entry per machine, largest uptime first; equal totals keep the given order.
std::vector<VMUptimeStat> vmUptimeStats(const std::vector<MachineStats>& machines);

// The machines by snapshot count, largest first; equal counts keep the given order.
std::vector<SnapshotCount> snapshotCountDescending(std::vector<SnapshotCount> counts);

std::size_t totalSnapshotCount(const std::vector<SnapshotCount>& counts);

// Seconds as hours and minutes, both truncated toward zero: "25h 1m", "-1h -5m".
std::string formatUptime(double seconds);

}  // namespace brennix
