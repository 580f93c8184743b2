/*
 * Converts custom host networks between structs and JSON, singly and as the whole list text.
 * Reading parses the text, then decodes an array whose elements go through from_json; writing runs
 * each network through to_json and dumps the array.
 */
#include "model/NetworkConfig.h"

#include <utility>

#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// text.
void to_json(nlohmann::ordered_json& json, const NetworkConfig& network) {
    json = nlohmann::ordered_json::object();
    json["id"] = network.id.toString();
    json["enable"] = network.enable;
    json["name"] = network.name;
    json["type"] = std::string(toText(network.type));
    json["subnet"] = network.subnet;
    json["mask"] = network.mask;
    json["mtu"] = network.mtu;
    json["ipv6Enabled"] = network.ipv6Enabled;
    json["ipv6Prefix"] = network.ipv6Prefix;
    json["externalInterface"] = network.externalInterface;
}

void from_json(const nlohmann::json& json, NetworkConfig& network) {
    const JSONObjectReader reader(json);
    NetworkConfig result;
    // Two reads of the same text without an "id" give networks with different ids, which therefore
    // compare unequal.
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.enable = reader.value("enable", true);
    result.name = reader.required<std::string>("name");
    result.type = reader.required<NetworkType>("type");
    result.subnet = reader.required<std::string>("subnet");
    result.mask = reader.value<std::string>("mask", "255.255.255.0");
    result.mtu = reader.value<std::int64_t>("mtu", 1500);
    result.ipv6Enabled = reader.value("ipv6Enabled", false);
    result.ipv6Prefix = reader.value<std::string>("ipv6Prefix", {});
    result.externalInterface = reader.value<std::string>("externalInterface", {});
    network = std::move(result);
}

std::vector<NetworkConfig> networksFromJSONText(std::string_view text) {
    const nlohmann::json json = parseJSONDocument(text);
    std::vector<NetworkConfig> networks;
    decodeJSON(json, networks);
    return networks;
}

std::string networksToJSONText(const std::vector<NetworkConfig>& networks) {
    // Starting from an explicit array makes an empty list dump as "[]" and not "null".
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const NetworkConfig& network : networks) {
        // The implicit conversion to JSON calls to_json above.
        list.push_back(network);
    }
    // Indent -1 keeps everything on one line. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brennix
