#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "model/Disk.h"
#include "model/Network.h"
#include "model/NetworkConfig.h"
#include "model/Schedule.h"
#include "model/Stats.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {

// The texts of the quick-information summary of one configuration.

// One line per disk: "Disk 1 (12.3 / 40 GB, VirtIo, Dynamic)"; the used amount only for an
// image inside the bundle whose allocated size is known. A last line "Checkpoints (0.4 GB)"
// when the checkpoint files take anything. "—" without disks.
std::string quickDisksText(const std::vector<Disk>& disks,
                           const std::map<common::UUID, std::int64_t>& diskSizes,
                           double checkpointTotal);

// One line per adapter: "Ethernet (Default (NAT) / 192.168.64.5)". The address comes from the
// ARP table (MAC address lower-cased), else from the reserved host number 2 to 254 on the
// first custom network named like the adapter's source; else there is none. "—" without
// adapters; when the custom networks did not read, a last line says why.
std::string quickNetworksText(const std::vector<Network>& adapters,
                              const std::map<std::string, std::string>& arp,
                              const common::StoredRead<std::vector<NetworkConfig>>& networks);

// "Mon Wed Fri  08:00 → 18:00": the days in ascending order, two spaces, then the times.
std::string quickScheduleText(const Schedule& schedule);

// "2h 5m", or "45m" under an hour; "—" for a number of seconds no clock gives (not finite,
// or beyond the range of whole seconds).
std::string formatDuration(double seconds);

// Statistics worth showing: some uptime, or at least one recorded run.
bool hasActivity(const Stats& stats);

// One line of the summary. `shared` carries the folder paths of the "Shared" row; the
// statistics block is its own kind with no value.
struct QuickInfoRow {
    enum class Kind { text, shared, notes, statistics };
    std::string label;
    std::string value;
    Kind kind = Kind::text;
    std::vector<std::string> shared;

    bool operator==(const QuickInfoRow&) const = default;
};

// What the summary shows besides the configuration.
struct QuickInfoFacts {
    std::optional<std::int64_t> snapshotCount;
    std::optional<std::int64_t> templateCount;
    std::map<common::UUID, std::int64_t> diskSizes;
    double checkpointTotal = 0;
    std::map<std::string, std::string> arp;
    common::StoredRead<std::vector<NetworkConfig>> networks = std::vector<NetworkConfig>{};
    // The notes can be edited (the showing window saves them).
    bool notesEditable = false;
    // The machine's statistics; none outside a machine's context.
    std::optional<Stats> stats;
};

// The rows of the summary, in order, with the rows each context leaves out left out.
std::vector<QuickInfoRow> quickInfoRows(const VirtualMachineConfig& config,
                                        const QuickInfoFacts& facts);

}  // namespace brennix
