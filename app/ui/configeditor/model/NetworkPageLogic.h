#pragma once

// The network adapter page's rules, free of widgets: which custom network an adapter uses,
// what a change of its source does to its static address and forwarding rules, the static
// address toggle and the height of the rule table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"

#ifndef Q_MOC_RUN
#include "model/Network.h"
#include "model/NetworkConfig.h"
#endif

namespace brennix {

// The range of a static address's last octet.
inline constexpr std::int64_t kStaticSuffixMinimum = 2;
inline constexpr std::int64_t kStaticSuffixMaximum = 254;

// The custom network an adapter of source `type` is attached to: the first of `networks` named
// exactly `type`, enabled or not. None for the NAT network, a bridge or an unknown name.
std::optional<NetworkConfig> customNetworkFor(const std::string& type,
                                              const std::vector<NetworkConfig>& networks);

// The first three dot-separated parts of the custom network's subnet joined by "." ("" when
// the subnet has fewer than three parts or there is no custom network). The page shows it
// followed by "." before the suffix field.
std::string customNetworkSubnetPrefix(const std::optional<NetworkConfig>& network);

// What the page shows for an adapter. `customNetworks`: the host has custom networks.
struct NetworkPageRows {
    // The static address toggle and, while on, the subnet prefix and suffix.
    bool staticIP = false;
    // The port forwarding header and rule table.
    bool portForwarding = false;
    // For an adapter whose rules cannot be bound (the table then hidden): how many are not
    // set up and why.
    std::optional<std::string> unboundRules;
};
NetworkPageRows networkPageRows(const Network& network,
                                const std::vector<NetworkConfig>& networks, bool customNetworks);

// After the adapter's source changed to `network.type`: a shared custom network keeps
// everything; a host-only one drops the rules and keeps the suffix; anything else drops the
// rules and the static address.
void applySourceChange(Network& network, const std::vector<NetworkConfig>& networks);

// Turning the static address on draws a suffix with `draw` (uniform over 2…254 by default);
// turning it off clears the suffix and drops the rules.
void setStaticIPEnabled(Network& network, bool enabled,
                        const std::function<std::int64_t()>& draw = {});
// A uniformly random suffix from the system's secure generator.
std::int64_t randomStaticSuffix();

// A new rule: a fresh id, no name, host port 8080, guest port 80, TCP.
PortForwardingRule newPortForwardingRule();
// Removes every rule with this id, keeping the others in order.
void removePortForwardingRule(Network& network, const common::UUID& id);

// The rule table's height in points for `rules` rows: 46 per row plus 32, within 78…270.
int portForwardingTableHeight(std::size_t rules);

}  // namespace brennix
