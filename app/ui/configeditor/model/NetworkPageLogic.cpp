/*
 * Keeps a network's source, static address suffix and port forwarding rules consistent as the page
 * edits them. The type string is matched against the custom networks by name, and the match
 * decides which rows appear and which settings survive a change of source. The editing functions
 * change the passed Network in place, and an ipSuffix of -1 stands for no static address.
 */
#include "ui/configeditor/model/NetworkPageLogic.h"

#include <algorithm>
#include <sstream>

#include "common/Counted.h"
#include "common/Random.h"

namespace brennix {

std::optional<NetworkConfig> customNetworkFor(const std::string& type,
                                              const std::vector<NetworkConfig>& networks) {
    const auto found = std::find_if(networks.begin(), networks.end(),
                                    [&type](const NetworkConfig& n) { return n.name == type; });
    if (found == networks.end()) return std::nullopt;
    return *found;
}

std::string customNetworkSubnetPrefix(const std::optional<NetworkConfig>& network) {
    if (!network) return {};
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(network->subnet);
    while (std::getline(in, part, '.')) parts.push_back(part);
    // getline drops an empty part after a trailing dot; splitting keeps it.
    if (!network->subnet.empty() && network->subnet.back() == '.') parts.emplace_back();
    if (parts.size() <= 2) return {};
    return parts[0] + "." + parts[1] + "." + parts[2];
}

NetworkPageRows networkPageRows(const Network& network,
                                const std::vector<NetworkConfig>& networks, bool customNetworks) {
    NetworkPageRows rows;
    const auto custom =
        customNetworks ? customNetworkFor(network.type, networks) : std::optional<NetworkConfig>();
    if (custom) {
        rows.staticIP = true;
        // Forwarding needs both a suffix within the static range and a shared network; a custom
        // network of another type still gets the static IP row.
        rows.portForwarding = network.ipSuffix >= kStaticSuffixMinimum &&
                              network.ipSuffix <= kStaticSuffixMaximum &&
                              custom->type == NetworkType::shared;
    }
    const std::size_t count = network.portForwardingRules.size();
    // Rules that exist while their row is hidden are reported, so they don't stay unnoticed in the
    // configuration.
    if (count > 0 && !rows.portForwarding) {
        const std::string reason =
            portForwardingProblem(network, custom.has_value())
                .value_or("the network \"" + network.type.str() + "\" is host-only");
        rows.unboundRules = common::counted(count, "port forwarding rule") +
                            (count == 1 ? " is" : " are") + " not set up: " + reason + ".";
    }
    return rows;
}

void applySourceChange(Network& network, const std::vector<NetworkConfig>& networks) {
    const auto custom = customNetworkFor(network.type, networks);
    // A shared custom network keeps everything, another custom network loses the rules but keeps
    // the suffix, and any other source loses both.
    if (custom && custom->type == NetworkType::shared) return;
    network.portForwardingRules.clear();
    if (!custom) network.ipSuffix = -1;
}

std::int64_t randomStaticSuffix() {
    // The + 1 counts both ends of the range: 2 to 5 would be 4 values, drawn as offsets 0 to 3.
    return kStaticSuffixMinimum + static_cast<std::int64_t>(common::randomBelow(
                                      kStaticSuffixMaximum - kStaticSuffixMinimum + 1));
}

void setStaticIPEnabled(Network& network, bool enabled,
                        const std::function<std::int64_t()>& draw) {
    if (enabled) {
        // A value from the caller's draw is stored without a range check.
        network.ipSuffix = draw ? draw() : randomStaticSuffix();
        return;
    }
    network.ipSuffix = -1;
    network.portForwardingRules.clear();
}

PortForwardingRule newPortForwardingRule() {
    PortForwardingRule rule;
    // Removal goes by id, so a fresh one keeps rules with identical ports apart.
    rule.id = common::UUID::random();
    rule.name = std::string();
    rule.hostPort = 8080;
    rule.guestPort = 80;
    rule.protocol = PortForwardingProtocol::tcp;
    return rule;
}

void removePortForwardingRule(Network& network, const common::UUID& id) {
    std::erase_if(network.portForwardingRules,
                  [&id](const PortForwardingRule& rule) { return rule.id == id; });
}

int portForwardingTableHeight(std::size_t rules) {
    // Capping the count keeps the product small enough for the cast. One rule gives 78, three give
    // 170, and six give 308, cut to 270.
    const std::size_t raw = 46 * std::min<std::size_t>(rules, 1000) + 32;
    return static_cast<int>(std::clamp<std::size_t>(raw, 78, 270));
}

}  // namespace brennix
