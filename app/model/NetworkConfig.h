#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/NetworkType.h"

namespace brennix {

// One custom host network of "networks.json". A machine's adapter joins it when the adapter's
// `type` holds its `name`.
struct NetworkConfig {
    common::UUID id;
    bool enable = true;  // a disabled network is never built
    std::string name;
    NetworkType type = NetworkType::shared;
    std::string subnet;  // dotted IPv4 network address, "10.0.1.0"
    std::string mask = "255.255.255.0";
    std::int64_t mtu = 1500;
    bool ipv6Enabled = false;
    std::string ipv6Prefix;         // IPv6 address text of the prefix; empty for none
    std::string externalInterface;  // empty: the host's routing decides

    bool operator==(const NetworkConfig&) const = default;
};

// Every key, in field order; the optional texts as empty strings.
void to_json(nlohmann::ordered_json& json, const NetworkConfig& network);

// "name", "type" and "subnet" are required; a missing id is fresh, the other keys fall back to
// enabled, "255.255.255.0", 1500, IPv6 off and empty texts. A value of the wrong type, or a
// type that is neither "Shared" nor "Host", throws DecodingError.
void from_json(const nlohmann::json& json, NetworkConfig& network);

// The text of "networks.json": a compact JSON array in list order, "[]" when empty. Reading
// throws DecodingError for text that is not JSON, is not an array, or holds a bad definition.
std::vector<NetworkConfig> networksFromJSONText(std::string_view text);
std::string networksToJSONText(const std::vector<NetworkConfig>& networks);

}  // namespace brennix
