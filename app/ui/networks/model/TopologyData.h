#pragma once

#include <QColor>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "core/NetworkSources.h"
#include "model/NetworkType.h"
#include "model/OperatingSystem.h"
#include "model/OperatingSystemDistro.h"
#include "model/PortForwardingRule.h"
#include "platform/image/RasterImage.h"

namespace brennix {

class BrennixManager;
class NetworkStore;

// One network of the topology diagram: the built-in NAT network, a custom host network or a
// host bridge.
struct TopologyNetworkInfo {
    common::UUID id;
    std::string name;
    std::string subnet;  // a bridge's identifier for a bridge
    bool isDefaultNAT = false;
    bool isBridged = false;
    std::optional<NetworkType> networkType;  // custom networks only
    // Position among every source (NAT 0, custom networks from 1, then the bridges); picks the
    // colour, so a network keeps it when others leave the drawing.
    std::int64_t colorIndex = 0;
    std::optional<std::string> mask;                // none when stored empty
    std::optional<std::int64_t> mtu;                // none when 1500
    std::optional<std::string> externalInterface;   // display form; none when stored empty
    bool ipv6Enabled = false;
    std::optional<std::string> ipv6Prefix;  // only with IPv6 on and a stored prefix

    // The symbol drawn on the network's card.
    std::string iconName() const;

    bool operator==(const TopologyNetworkInfo&) const = default;
};

// One adapter of a machine attached to a drawn network.
struct TopologyConnection {
    common::UUID id;
    common::UUID networkId;
    std::string adapterName;
    std::string ipAddress;  // or "DHCP"
    std::vector<PortForwardingRule> portForwardingRules;

    bool operator==(const TopologyConnection&) const = default;
};

struct TopologyVMInfo {
    common::UUID id;  // new on every build, not the configuration's id
    std::string name;
    OperatingSystem os = OperatingSystem::linux;
    bool isRunning = false;
    std::vector<TopologyConnection> connections;  // adapter order; unknown sources left out
    std::optional<RasterImage> customIcon;
    std::string defaultIconName;  // a machine-icons asset name
    // Why the machine's configuration gave no value: it is drawn without adapters.
    std::optional<common::ReadFailure> configUnreadable;

    bool operator==(const TopologyVMInfo&) const = default;
};

// Where the builder reads the networks, the host's bridges and its ARP table.
struct TopologySources {
    NetworkStore* store = nullptr;  // null: NetworkStore::shared()
    std::filesystem::path sysfsRoot = kSysfsNetworkRoot;
    std::filesystem::path arpTable = "/proc/net/arp";
};

// A snapshot of the host's networks and the machines attached to them. Nothing of it is kept in
// the stores it was read from.
struct TopologyData {
    std::vector<TopologyNetworkInfo> networks;  // ascending colorIndex
    std::vector<TopologyVMInfo> vms;            // library order

    bool empty() const { return networks.empty() && vms.empty(); }

    // Reads every source once, on the main thread; writes nothing. A machine whose
    // configuration cannot be read is listed without adapters, with why; adapters on sources
    // the host no longer has are left
    // out of their machine (the custom networks' too while they do not read: the view says
    // why). Unused built-in NAT and custom networks are not listed; every host bridge is.
    static TopologyData build(BrennixManager& library, const TopologySources& sources = {});
};

// The network colours: blue, purple, green, orange, pink, cyan, indigo, mint.
const std::array<QColor, 8>& networkColors();
// The colour of a network with this colour index (modulo 8).
QColor networkColor(std::int64_t colorIndex);

// How a host interface is named in the diagram: none for an empty identifier, "id (name)" when
// the interface has a display name other than its identifier, else the identifier.
std::optional<std::string> bridgedInterfaceDisplayName(
    const std::string& identifier, const std::vector<BridgedInterface>& interfaces);

// The machine-icons asset standing for a guest system.
std::string topologyDefaultIconName(OperatingSystem os, OperatingSystemDistro distro);

}  // namespace brennix
