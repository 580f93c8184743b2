#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/ConfigText.h"
#include "model/PortForwardingRule.h"

namespace brennix {

// One virtual network adapter.
struct Network {
    common::UUID id;
    ConfigText name;
    // "Default (NAT)" for the built-in NAT network; otherwise a host interface to bridge to or
    // the name of a custom host network.
    ConfigText type;
    ConfigText macAddress;       // six two-digit hexadecimal groups separated by ":"
    std::int64_t ipSuffix = -1;  // host number on a custom host network; -1 for none
    std::vector<PortForwardingRule> portForwardingRules;

    // A new adapter: a fresh id, "Network 1", "Default (NAT)", a random locally administered
    // MAC address, no fixed address, no rules.
    static Network initDefault();

    bool operator==(const Network&) const = default;
};

// The host numbers an adapter may reserve on a custom host network.
inline constexpr std::int64_t kFirstReservedHostNumber = 2;
inline constexpr std::int64_t kLastReservedHostNumber = 254;

// Why the adapter's port forwarding rules cannot be bound on the host, or none when they can:
// forwards reach a guest only through a custom host network (`onCustomNetwork`: the adapter's
// type names one) at the host number the adapter reserves there.
std::optional<std::string> portForwardingProblem(const Network& adapter, bool onCustomNetwork);

void to_json(nlohmann::json& json, const Network& network);

// "name", "type" and "macAddress" are required; a missing id is fresh, a missing "ipSuffix"
// is -1 and missing rules are none.
void from_json(const nlohmann::json& json, Network& network);

}  // namespace brennix
