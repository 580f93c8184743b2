/*
 * Gathers what the network diagram shows: the networks an adapter can be attached to and the
 * machines with their connections. build() first fills a table keyed by the text an adapter stores
 * as its type, then resolves each machine's adapters through it and records the network ids in
 * use. That record finally decides which networks are kept. The result is a snapshot, and
 * CanvasLayout computes positions from it.
 */
#include "ui/networks/model/TopologyData.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/ARPTable.h"
#include "core/AddressUtilities.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "stores/NetworkStore.h"
#include "ui/components/model/TopologyPalette.h"

namespace brennix {

namespace {

// The table key for the built-in network, matched against adapter types; the name on the card is
// set separately.
constexpr std::string_view kDefaultNATSource = "Default (NAT)";

// The machine's address on one adapter: the ARP table's while it runs, else the reserved host
// number on its custom network, else "DHCP".
std::string topologyAddress(const Network& adapter, bool running,
                            const std::map<std::string, std::string>& arp,
                            const std::vector<NetworkConfig>& customNetworks) {
    if (running) {
        std::string key;
        // The lookup needs the address in the same spelling as the table's keys. One that does not
        // normalize is only lower-cased and tried as it is.
        if (const auto normal = normalizeMACAddress(adapter.macAddress)) {
            key = *normal;
        } else {
            key = adapter.macAddress;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        // A running machine without an entry falls through to its reserved number or "DHCP".
        if (const auto found = arp.find(key); found != arp.end()) return found->second;
    }
    // Numbers outside 2 to 254, such as 0, 1 or 255, count as no reservation and give "DHCP".
    if (adapter.ipSuffix >= 2 && adapter.ipSuffix <= 254) {
        const auto network =
            std::find_if(customNetworks.begin(), customNetworks.end(),
                         [&](const NetworkConfig& n) { return n.name == adapter.type; });
        if (network != customNetworks.end()) {
            return ipAddressInSubnet(network->subnet, adapter.ipSuffix);
        }
    }
    return "DHCP";
}

}  // namespace

// The flags are tested before the type because build() sets no networkType on the default NAT or
// on bridges.
std::string TopologyNetworkInfo::iconName() const {
    if (isDefaultNAT) return "network";
    if (isBridged) return "cable.connector.horizontal";
    if (networkType == NetworkType::shared) return "globe.americas.fill";
    return "lock.shield.fill";
}

const std::array<QColor, 8>& networkColors() { return topologyPalette(); }

QColor networkColor(std::int64_t colorIndex) { return topologyColor(colorIndex); }

// "eth0" with the display name "Ethernet" becomes "eth0 (Ethernet)". An unknown interface, or one
// whose display name is empty or the same, gives plain "eth0"; an empty identifier gives none.
std::optional<std::string> bridgedInterfaceDisplayName(
    const std::string& identifier, const std::vector<BridgedInterface>& interfaces) {
    if (identifier.empty()) return std::nullopt;
    for (const auto& interface : interfaces) {
        if (interface.identifier != identifier) continue;
        if (!interface.displayName.empty() && interface.displayName != identifier) {
            return identifier + " (" + interface.displayName + ")";
        }
        break;
    }
    return identifier;
}

std::string topologyDefaultIconName(OperatingSystem os, OperatingSystemDistro distro) {
    if (os == OperatingSystem::macOS) return "mac";
    return std::string(linuxIconName(distro));
}

TopologyData TopologyData::build(BrennixManager& library, const TopologySources& sources) {
    NetworkStore& store = sources.store != nullptr ? *sources.store : NetworkStore::shared();
    const auto read = store.networks();
    // Without the custom networks, their machines' attachments are not drawn as something
    // else: the view says why instead.
    static const std::vector<NetworkConfig> none;
    // A reference into `read` or to the static empty list, so both have to last as long as
    // `custom` is used.
    const std::vector<NetworkConfig>& custom = read ? *read : none;
    const std::vector<BridgedInterface> bridges = bridgedInterfaces(sources.sysfsRoot);

    // 1. Every source an adapter can name, a later entry replacing an earlier one of its name.
    std::map<std::string, TopologyNetworkInfo> table;
    {
        TopologyNetworkInfo nat;
        // Made anew on each build, as are the ids of bridges, machines and connections; only
        // custom networks keep a stable id from one snapshot to the next.
        nat.id = common::UUID::random();
        nat.name = "Default NAT";
        nat.subnet = "192.168.64.x";
        nat.isDefaultNAT = true;
        nat.colorIndex = 0;
        table[std::string(kDefaultNATSource)] = std::move(nat);
    }
    for (std::size_t i = 0; i < custom.size(); ++i) {
        const NetworkConfig& config = custom[i];
        TopologyNetworkInfo info;
        info.id = config.id;
        info.name = config.name;
        info.subnet = config.subnet;
        info.networkType = config.type;
        info.colorIndex = static_cast<std::int64_t>(i) + 1;
        if (!config.mask.empty()) info.mask = config.mask;
        // Set only when it differs from 1500, the value newSharedNetwork() gives.
        if (config.mtu != 1500) info.mtu = config.mtu;
        info.externalInterface = bridgedInterfaceDisplayName(config.externalInterface, bridges);
        info.ipv6Enabled = config.ipv6Enabled;
        if (config.ipv6Enabled && !config.ipv6Prefix.empty()) info.ipv6Prefix = config.ipv6Prefix;
        table[config.name] = std::move(info);
    }
    // Colour indices run on without gaps: 0 for the default NAT, then the custom networks, then
    // the bridges. With three custom networks these take 1 to 3 and the first bridge gets 4.
    const auto firstBridge = static_cast<std::int64_t>(custom.size()) + 1;
    for (std::size_t j = 0; j < bridges.size(); ++j) {
        TopologyNetworkInfo info;
        info.id = common::UUID::random();
        info.name = bridges[j].displayName.empty() ? bridges[j].identifier : bridges[j].displayName;
        info.subnet = bridges[j].identifier;
        info.isBridged = true;
        info.colorIndex = firstBridge + static_cast<std::int64_t>(j);
        // An adapter bridged to it stores the interface's name.
        table[bridges[j].identifier] = std::move(info);
    }

    // 2.-3. The machines, with one ARP read for all.
    const auto arp = readARPTable(sources.arpTable);
    const auto folder = library.appURL();
    TopologyData data;
    std::set<common::UUID> used;
    for (const auto& name : library.items()) {
        const auto config = library.configRead(name, true);
        TopologyVMInfo vm;
        vm.id = common::UUID::random();
        vm.name = name;
        vm.isRunning = library.machineState(name) == MachineState::running;
        if (folder) vm.customIcon = library.bundleIcon(bundlePath(*folder, name));
        if (!config) {
            // Drawn without adapters, saying why.
            vm.configUnreadable = config.failure();
            vm.defaultIconName = library.osIconName(name);
            data.vms.push_back(std::move(vm));
            // The code below dereferences the configuration, so an unreadable one has to leave the
            // loop here.
            continue;
        }
        vm.os = config->general.os;
        for (const auto& adapter : config->networks) {
            const auto source = table.find(adapter.type);
            // An adapter naming no known source is dropped, but its machine is still drawn. If no
            // connection remains, CanvasLayout places it below the bands.
            if (source == table.end()) continue;
            TopologyConnection connection;
            connection.id = common::UUID::random();
            connection.networkId = source->second.id;
            connection.adapterName = adapter.name;
            connection.ipAddress = topologyAddress(adapter, vm.isRunning, arp, custom);
            connection.portForwardingRules = adapter.portForwardingRules;
            used.insert(connection.networkId);
            vm.connections.push_back(std::move(connection));
        }
        vm.defaultIconName = topologyDefaultIconName(config->general.os, config->general.distro);
        data.vms.push_back(std::move(vm));
    }

    // 4.-5. The networks in use, and every bridge.
    for (auto& [key, info] : table) {
        // Bridges appear even when unused, the others only with a connection. Since used networks
        // are kept, the network of each connection made above is drawn, which CanvasLayout needs
        // to place the machine. The entries are moved out, so the table is spent after this loop.
        if (info.isBridged || used.contains(info.id)) data.networks.push_back(std::move(info));
    }
    // The map yields entries by name; sorting by colour index puts the default NAT first, then the
    // custom networks in stored order, then the bridges. CanvasLayout stacks its bands in this
    // order.
    std::sort(data.networks.begin(), data.networks.end(),
              [](const auto& a, const auto& b) { return a.colorIndex < b.colorIndex; });
    return data;
}

}  // namespace brennix
