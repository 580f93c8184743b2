#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "model/Snapshot.h"
#include "model/Stats.h"
#include "model/Template.h"
#include "ui/components/model/DateText.h"
#include "ui/stats/model/UptimeStats.h"

namespace brennix {

// "Linux" for a Linux template, "macOS" for any other.
std::string templateOSText(const Template& record);

// The all-machines CSV: a head ("All VMs Stats Export", "Generated: <now>"), then the uptime,
// snapshot and template sections, each after an empty line, every line ended by a line feed.
// Fields of the header and data rows are CSV fields (quoted when they hold a comma, a quote or
// a line break). `uptime` is in the dashboard's order; `snapshots` is sorted here.
std::string buildStatsCSV(const std::vector<VMUptimeStat>& uptime,
                          const std::vector<SnapshotCount>& snapshots,
                          const std::vector<Template>& templates,
                          std::chrono::system_clock::time_point now, const DateStyle& dates);

// One machine's CSV: "VM Stats Export — <name>", "Generated: <now>", then the summary, every
// session (numbered from 1, oldest first), the snapshots and the machine's templates, each
// section after an empty line. Fields of the header and data rows are CSV fields; commas in
// notes become ";" first. `templates` are the machine's own.
std::string makeStatsCSV(const std::string& name, const Stats& stats,
                         const std::vector<Snapshot>& snapshots,
                         const std::vector<Template>& templates,
                         std::chrono::system_clock::time_point now, const DateStyle& dates);

}  // namespace brennix
