/*
 * Turns a machine configuration, a snapshot or a template into a flat JSON record of texts. The
 * snapshot and template builders write their own fields first, then ask their store for the
 * configuration and pass it, with a bundle folder and the host networks, to addConfigurationInfo.
 * Both overloads of that end in one shared template, which calls the text helpers for the
 * schedule, the networks and the port forwarding. A configuration that does not read leaves an
 * error text in place of its keys, so the record itself is still returned.
 */
#include "server/routes/InfoRecords.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/ISODate.h"
#include "core/AddressUtilities.h"
#include "core/BundleLayout.h"
#include "core/DiskUsage.h"
#include "model/EnumText.h"
#include "server/routes/RouteReplies.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"

namespace brennix {

namespace {

// Index 0 is Monday, so day n of a schedule, counted from 1, stands at n - 1.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};

std::string yesNo(bool value) { return value ? "Yes" : "No"; }

// A rule named web from 8080 to 80 reads "web 8080→80/TCP"; without a name the text starts at the
// host port, with no leading space. Any protocol other than udp is shown as TCP.
std::string ruleText(const PortForwardingRule& rule) {
    std::string text;
    if (!rule.name.str().empty()) text += rule.name.str() + " ";
    text += std::to_string(rule.hostPort) + "\u2192" + std::to_string(rule.guestPort) + "/";
    text += rule.protocol == PortForwardingProtocol::udp ? "UDP" : "TCP";
    return text;
}

// Keeps the items' order. An empty piece is dropped together with its separator, so pieces "a", ""
// and "b" give "a; b", and "None" covers both an empty list and a list whose pieces are all empty.
template <class Items, class Render>
std::string joinedOrNone(const Items& items, Render render) {
    std::string joined;
    for (const auto& item : items) {
        const std::string piece = render(item);
        if (piece.empty()) continue;
        if (!joined.empty()) joined += "; ";
        joined += piece;
    }
    return joined.empty() ? "None" : joined;
}

}  // namespace

std::string scheduleText(const Schedule& schedule) {
    if (!schedule.enabled) return "Disabled";
    // Sorts a copy, since the schedule is const and its days may be stored in any order.
    auto days = schedule.days;
    std::sort(days.begin(), days.end());
    std::string names;
    for (const std::int64_t day : days) {
        // Keeps a number outside 1-7 from indexing past the seven names. Days 5, 9 and 1 read
        // "Mon, Fri".
        if (day < 1 || day > 7) continue;
        if (!names.empty()) names += ", ";
        names += kWeekdayNames[static_cast<std::size_t>(day - 1)];
    }
    std::string text = names.empty() ? std::string("\u2014") : names;
    text += "  " + schedule.startTime.str();
    // The arrow needs a time on both sides: 08:00 and 18:00 give "08:00 → 18:00", while a single
    // time stands alone after the two spaces.
    if (!schedule.startTime.str().empty() && !schedule.shutdownTime.str().empty()) {
        text += " \u2192 ";
    }
    text += schedule.shutdownTime.str();
    return text;
}

std::string networkSummary(const Network& adapter, const std::vector<NetworkConfig>& networks) {
    std::string text = adapter.name.str() + " (" + adapter.type.str() + ")";
    // machineroutes::adapterAddress accepts the same range, so both must change together to keep
    // showing the same addresses.
    if (adapter.ipSuffix < 2 || adapter.ipSuffix > 254) return text;
    // The adapter's type doubles as the name of its host network. A type without such a network is
    // caught by the check below, before the iterator is dereferenced.
    const auto network =
        std::find_if(networks.begin(), networks.end(),
                     [&](const NetworkConfig& item) { return item.name == adapter.type.str(); });
    if (network == networks.end()) return text;
    return text + " - " + ipAddressInSubnet(network->subnet, adapter.ipSuffix);
}

std::string networksText(const std::vector<Network>& adapters,
                         const std::vector<NetworkConfig>& networks) {
    // networkSummary is never empty, as it always writes the parentheses, so no adapter is dropped
    // here.
    return joinedOrNone(adapters,
                        [&](const Network& adapter) { return networkSummary(adapter, networks); });
}

std::string portForwardingText(const std::vector<Network>& adapters) {
    return joinedOrNone(adapters, [](const Network& adapter) {
        // The empty text makes joinedOrNone drop the adapter, which would otherwise leave a bare
        // "<name>: ".
        if (adapter.portForwardingRules.empty()) return std::string();
        std::string entry = adapter.name.str() + ": ";
        for (std::size_t i = 0; i < adapter.portForwardingRules.size(); ++i) {
            if (i > 0) entry += ", ";
            entry += ruleText(adapter.portForwardingRules[i]);
        }
        return entry;
    });
}

std::string decimalGigabytesInBytes(std::int64_t gigabytes) {
    // Keeps a negative count from becoming a huge one in the unsigned cast, and gives zero its
    // digit, since the loop below writes none for it.
    if (gigabytes <= 0) return "0";
    // 128 bits hold any 64-bit count of gigabytes times 10^9.
    unsigned __int128 bytes = static_cast<unsigned __int128>(gigabytes) * 1000000000u;
    // std::to_string has no 128-bit overload, so the digits are taken from the lowest up and then
    // reversed. For 2 gigabytes the loop pushes nine zeros and then "2", and the reversal makes it
    // "2000000000".
    std::string digits;
    while (bytes > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(bytes % 10)));
        bytes /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

namespace {

// One body for both JSON types. nlohmann::json sorts its keys by itself, while ordered_json keeps
// the order of insertion, so moving a line here changes the layout of a template's record.
template <class Json>
void addConfigurationKeys(Json& record, const VirtualMachineConfig& config,
                          const std::filesystem::path& bundle,
                          const std::vector<NetworkConfig>& networks, DiskBytes diskBytes) {
    record["distro"] = std::string(toText(config.general.distro));
    record["cpu"] = std::to_string(config.cpuMemory.cpuCount);
    record["memory"] = std::to_string(config.cpuMemory.memorySize) + " MB";
    record["disks"] = disksSummary(config.disks, bundle);
    // The measuring sits inside the branch, so leaving out the counts also skips that work.
    if (diskBytes == DiskBytes::included) {
        const DiskUsageResult usage = computeDiskUsage(config.disks, bundle);
        record["diskUsedBytes"] = std::to_string(static_cast<std::int64_t>(usage.allocatedBytes));
        record["diskConfiguredBytes"] = decimalGigabytesInBytes(usage.configuredGB);
    }
    // A failed count stores its reason and the remaining keys still follow, so here the error key
    // can stand beside a full configuration. A count of zero adds no key.
    if (const auto checkpointBytes = checkpointsAllocatedBytes(bundle); !checkpointBytes) {
        // The record stays listed, with why its checkpoints could not be counted.
        record[kConfigErrorKey] = checkpointBytes.message();
    } else if (*checkpointBytes > 0) {
        record["checkpointBytes"] = std::to_string(static_cast<std::int64_t>(*checkpointBytes));
    }
    record["networks"] = networksText(config.networks, networks);
    record["portForwarding"] = portForwardingText(config.networks);
    record["headless"] = yesNo(config.general.headless);
    record["displayActive"] = yesNo(config.displayActive);
    record["autoStart"] = yesNo(config.startupShutdown.autoStart);
    record["schedule"] = scheduleText(config.schedule);
}

}  // namespace

void addConfigurationInfo(nlohmann::json& record, const VirtualMachineConfig& config,
                          const std::filesystem::path& bundle,
                          const std::vector<NetworkConfig>& networks, DiskBytes diskBytes) {
    addConfigurationKeys(record, config, bundle, networks, diskBytes);
}

void addConfigurationInfo(nlohmann::ordered_json& record, const VirtualMachineConfig& config,
                          const std::filesystem::path& bundle,
                          const std::vector<NetworkConfig>& networks, DiskBytes diskBytes) {
    addConfigurationKeys(record, config, bundle, networks, diskBytes);
}

nlohmann::json snapshotInfoDictionary(const Snapshot& snapshot, const std::string& vmName,
                                      SnapshotManager& store,
                                      const std::vector<NetworkConfig>& networks) {
    nlohmann::json record = nlohmann::json::object();
    record["name"] = snapshot.name;
    record["vm"] = vmName;
    record["notes"] = snapshot.notes;
    record["createdAt"] = snapshot.date.isoText();
    record["auto"] = yesNo(snapshot.auto_);
    const auto config = store.snapshotConfig(snapshot.name);
    if (!config) {
        // The record stays listed, with why its configuration could not be shown.
        record[kConfigErrorKey] = config.message();
        return record;
    }
    // Without a snapshot folder there is no bundle path to measure, so the record goes back with
    // neither configuration keys nor an error text.
    if (!store.snapshotDirectory()) return record;
    // The bundle folder is named from the snapshot's id, whereas the configuration above was
    // looked up by name.
    const auto bundle = *store.snapshotDirectory() / bundleFolderName(snapshot.id.toString());
    addConfigurationInfo(record, *config, bundle, networks);
    return record;
}

nlohmann::ordered_json templateInfoDictionary(const Template& record, TemplateManager& store,
                                              const std::vector<NetworkConfig>& networks,
                                              bool withMarks) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["name"] = record.name;
    info["source"] = record.source;
    info["os"] = record.os == OperatingSystem::linux ? "Linux" : "macOS";
    info["notes"] = record.notes;
    if (withMarks) {
        info["favorite"] = yesNo(record.favorite);
        info["tagColor"] = record.tagColor.value_or("None");
    }
    info["createdAt"] = record.date.isoText();
    const auto config = store.templateConfig(record.name);
    if (!config) {
        // The record stays listed, with why its configuration could not be shown.
        info[kConfigErrorKey] = config.message();
        return info;
    }
    // The result has two levels: the outer one, checked above, says whether the read succeeded,
    // the inner one whether there is a configuration at all. An absent configuration is no error
    // and only leaves its keys out; both levels must hold a value before **config is used.
    if (!*config || !store.templateDirectory()) return info;
    const auto bundle = *store.templateDirectory() / bundleFolderName(record.id.toString());
    addConfigurationInfo(info, **config, bundle, networks, DiskBytes::omitted);
    return info;
}

}  // namespace brennix
