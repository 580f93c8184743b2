/*
 * Builds the label and value rows that summarise a virtual machine. quickInfoRows takes the
 * settings from the configuration and what was measured or looked up from the facts, and leaves
 * the longer values to the disk, network and schedule functions. Several disks or adapters share
 * one row as lines of one text. An empty disk or adapter list is shown as a dash, while some other
 * rows are left out when they have nothing to say.
 */
#include "ui/quickviews/model/QuickInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/Counted.h"
#include "core/AddressUtilities.h"
#include "model/EnumText.h"
#include "ui/components/model/DateText.h"

namespace brennix {

namespace {

// Counts a GB as 1,000,000,000 bytes and keeps one decimal: 12,345,678,900 bytes give "12.3".
std::string decimalGB(double bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1'000'000'000.0);
    return text;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string lowerCased(std::string text) {
    // The cast matters: passing a negative char to tolower is undefined behaviour.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// With a known used size, a 64 GB disk reads "12.3 / 64 GB"; an external disk, or one without an
// entry in `diskSizes`, shows just "64 GB". With no disks the dash is returned before the
// checkpoints are looked at.
std::string quickDisksText(const std::vector<Disk>& disks,
                           const std::map<common::UUID, std::int64_t>& diskSizes,
                           double checkpointTotal) {
    if (disks.empty()) return "—";
    std::vector<std::string> lines;
    for (const Disk& disk : disks) {
        std::string size = std::to_string(disk.size) + " GB";
        if (!disk.isExternal()) {
            if (const auto used = diskSizes.find(disk.id); used != diskSizes.end()) {
                size = decimalGB(double(used->second)) + " / " + size;
            }
        }
        lines.push_back(disk.name.str() + " (" + size + ", " +
                        (disk.interface == DiskInterface::nvme ? "NVME" : "VirtIo") + ", " +
                        (disk.type == DiskType::dynamic ? "Dynamic" : "Fixed") + ")");
    }
    if (checkpointTotal > 0) lines.push_back("Checkpoints (" + decimalGB(checkpointTotal) + " GB)");
    return joinedLines(lines);
}

std::string quickNetworksText(const std::vector<Network>& adapters,
                              const std::map<std::string, std::string>& arp,
                              const common::StoredRead<std::vector<NetworkConfig>>& read) {
    if (adapters.empty()) return "—";
    static const std::vector<NetworkConfig> none;
    // If the networks could not be read, the search below runs over an empty list, so addresses
    // found in `arp` still appear.
    const std::vector<NetworkConfig>& networks = read ? *read : none;
    std::vector<std::string> lines;
    for (const Network& adapter : adapters) {
        std::string address;
        // An address seen in `arp` wins over the reserved one. Its keys must be in lower case,
        // since just the adapter's side is converted here.
        if (const auto found = arp.find(lowerCased(adapter.macAddress)); found != arp.end()) {
            // A suffix outside 2 to 254, or a type that names no known network, leaves the address
            // out and shows the adapter with its type alone.
            address = " / " + found->second;
        } else if (adapter.ipSuffix >= 2 && adapter.ipSuffix <= 254) {
            const auto network = std::find_if(networks.begin(), networks.end(),
                                              [&](const auto& n) { return n.name == adapter.type; });
            if (network != networks.end()) {
                address = " / " + ipAddressInSubnet(network->subnet, adapter.ipSuffix);
            }
        }
        lines.push_back(adapter.name.str() + " (" + adapter.type.str() + address + ")");
    }
    // Reserved addresses are not guessed without the networks: the reason is shown instead.
    if (!read) lines.push_back(read.message());
    return joinedLines(lines);
}

std::string quickScheduleText(const Schedule& schedule) {
    // Sorted in a copy, as the schedule is const and its days may be stored in any order.
    auto days = schedule.days;
    std::sort(days.begin(), days.end());
    std::string dayText;
    for (const auto& day : DateText::weekdays(days)) {
        if (!dayText.empty()) dayText += ' ';
        dayText += day;
    }
    const std::string& start = schedule.startTime;
    const std::string& stop = schedule.shutdownTime;
    std::string times;
    // A start of 08:00 and a stop of 18:00 give "08:00 → 18:00", and a stop alone gives "→ 18:00";
    // the arrow in front tells it from a start alone.
    if (!start.empty() && !stop.empty()) {
        times = start + " → " + stop;
    } else if (!start.empty()) {
        times = start;
    } else if (!stop.empty()) {
        times = "→ " + stop;
    }
    return dayText.empty() ? times : dayText + "  " + times;
}

std::string formatDuration(double seconds) {
    // Hours must fit in whole seconds of 64 bits; anything else is no duration a clock gives.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return "—";
    // The cast drops the fraction, so 59.9 becomes 59. It is defined only for values that fit,
    // which the test above ensures.
    return Durations::compact(std::int64_t(seconds));
}

// Either sign is enough: uptime can be there without any recorded run, a case for which
// statFigures shows a dash as the average.
bool hasActivity(const Stats& stats) {
    return stats.totalUptimeSeconds > 0 || !stats.sessionHistory.empty();
}

std::vector<QuickInfoRow> quickInfoRows(const VirtualMachineConfig& config,
                                        const QuickInfoFacts& facts) {
    using Kind = QuickInfoRow::Kind;
    std::vector<QuickInfoRow> rows;
    auto add = [&rows](std::string label, std::string value, Kind kind = Kind::text) {
        rows.push_back({std::move(label), std::move(value), kind, {}});
    };
    const auto& general = config.general;
    add("OS", general.os == OperatingSystem::linux ? "Linux" : "macOS");
    add("Distro", general.distro == OperatingSystemDistro::unknown
                      ? "—"
                      : std::string(toText(general.distro)));
    add("CPU", common::counted(config.cpuMemory.cpuCount, "core"));
    add("Memory", std::to_string(config.cpuMemory.memorySize) + " MB");
    add("Disks", quickDisksText(config.disks, facts.diskSizes, facts.checkpointTotal));
    add("Networks", quickNetworksText(config.networks, facts.arp, facts.networks));
    if (!config.sharedFolders.empty()) {
        // Built by hand because `add` leaves the folder list empty; the paths go into that list
        // and the value stays blank.
        QuickInfoRow shared{"Shared", "", Kind::shared, {}};
        for (const auto& folder : config.sharedFolders) shared.shared.push_back(folder.path);
        rows.push_back(std::move(shared));
    }
    add("Headless", general.headless ? "Yes" : "No");
    add("Auto Start", config.startupShutdown.autoStart ? "Yes" : "No");
    // The test is for whether the count is known, so a known count of 0 still gets its row.
    if (facts.snapshotCount) add("Snapshots", std::to_string(*facts.snapshotCount));
    if (facts.templateCount) add("Templates", std::to_string(*facts.templateCount));
    if (config.schedule.enabled) add("Schedule", quickScheduleText(config.schedule));
    // Editable notes get a row even when empty, so there is a place to write them; otherwise blank
    // notes are left out.
    if (facts.notesEditable || !general.descr.empty()) {
        add("Notes", general.descr, Kind::notes);
    }
    // This row is just a marker that carries no figures, and it is added last so that the
    // statistics follow the other rows.
    if (facts.stats && hasActivity(*facts.stats)) add("", "", Kind::statistics);
    return rows;
}

}  // namespace brennix
