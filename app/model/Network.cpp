/*
 * Creates network adapters, converts them to and from JSON and tells whether their port forwarding
 * can work. Reading accepts any 64-bit host number; the usable range is applied only in
 * portForwardingProblem, whose caller must find out whether the adapter's type names a custom
 * network.
 */
#include "model/Network.h"

#include "model/JSONObjectReader.h"
#include "model/MACAddress.h"

namespace brennix {

Network Network::initDefault() {
    Network network;
    network.id = common::UUID::random();
    network.name = "Network 1";
    network.type = "Default (NAT)";
    network.macAddress = randomLocalMACAddress();
    return network;
}

std::optional<std::string> portForwardingProblem(const Network& adapter, bool onCustomNetwork) {
    // Tested first because a host number means nothing outside a custom network.
    if (!onCustomNetwork) {
        return "the adapter is not on a custom host network (\"" + adapter.type.str() + "\")";
    }
    // Both ends are allowed: 2 and 254 pass, while 1, 255 and the default -1 give a problem.
    if (adapter.ipSuffix < kFirstReservedHostNumber || adapter.ipSuffix > kLastReservedHostNumber) {
        return "the adapter reserves no host number (2-254) on \"" + adapter.type.str() + "\"";
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, const Network& network) {
    json = nlohmann::json::object();
    json["id"] = network.id.toString();
    json["name"] = network.name;
    json["type"] = network.type;
    json["macAddress"] = network.macAddress;
    json["ipSuffix"] = network.ipSuffix;
    json["portForwardingRules"] = network.portForwardingRules;
}

void from_json(const nlohmann::json& json, Network& network) {
    const JSONObjectReader reader(json);
    Network result;
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.required<ConfigText>("name");
    result.type = reader.required<ConfigText>("type");
    result.macAddress = reader.required<ConfigText>("macAddress");
    // The type is spelled out because a plain -1 would make the template read an int.
    result.ipSuffix = reader.value<std::int64_t>("ipSuffix", -1);
    result.portForwardingRules =
        reader.value<std::vector<PortForwardingRule>>("portForwardingRules", {});
    network = std::move(result);
}

}  // namespace brennix
