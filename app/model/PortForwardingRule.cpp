/*
 * Converts a port forwarding rule to and from a JSON object.
 */
#include "model/PortForwardingRule.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const PortForwardingRule& rule) {
    json = nlohmann::json::object();
    json["id"] = rule.id.toString();
    json["name"] = rule.name;
    json["hostPort"] = rule.hostPort;
    json["guestPort"] = rule.guestPort;
    json["protocol"] = rule.protocol;
}

void from_json(const nlohmann::json& json, PortForwardingRule& rule) {
    const JSONObjectReader reader(json);
    PortForwardingRule result;
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.value<ConfigText>("name", "");
    // The fallbacks repeat the member initializers in the header, so change both together. An
    // empty object gives a forward from host port 8080 to guest port 80 over TCP.
    result.hostPort = reader.value<std::int64_t>("hostPort", 8080);
    result.guestPort = reader.value<std::int64_t>("guestPort", 80);
    result.protocol = reader.value("protocol", PortForwardingProtocol::tcp);
    rule = std::move(result);
}

}  // namespace brennix
