/*
 * Converts between the JSON of the configuration file and the ZelkConfig types, through the
 * from_json and to_json functions that nlohmann::json finds by argument type. Reading is strict
 * about types: an absent or null profile key leaves its field unset, and another type throws
 * ZelkConfigError. Writing builds a new object from the set fields, so null and unknown keys do
 * not survive a read followed by a write.
 */
#include "cli/models/ZelkConfig.h"

#include <limits>

namespace zelk {

namespace {

using nlohmann::json;

// Being noreturn lets optionalPort end with this call instead of a return value.
[[noreturn]] void wrongType(const std::string& key) {
    throw ZelkConfigError("\"" + key + "\" has the wrong type");
}

std::optional<std::string> optionalText(const json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) wrongType(key);
    return found->get<std::string>();
}

// No conversion is attempted: 1 or "true" in place of true throws.
std::optional<bool> optionalFlag(const json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_boolean()) wrongType(key);
    return found->get<bool>();
}

// Checks only that the number fits an int, not that it is a usable port: 70000 passes, while
// 3000000000 and 8080.0 throw.
std::optional<int> optionalPort(const json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
            return static_cast<int>(value);
        }
    } else if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return static_cast<int>(value);
        }
    }
    wrongType(key);
}

}  // namespace

void from_json(const json& object, ProfileConfig& profile) {
    if (!object.is_object()) wrongType("profile");
    profile.server = optionalText(object, "server");
    profile.port = optionalPort(object, "port");
    profile.token = optionalText(object, "token");
    profile.secure = optionalFlag(object, "secure");
    profile.trustCertificate = optionalFlag(object, "trustCertificate");
}

void to_json(json& object, const ProfileConfig& profile) {
    object = json::object();
    if (profile.server) object["server"] = *profile.server;
    if (profile.port) object["port"] = *profile.port;
    if (profile.token) object["token"] = *profile.token;
    if (profile.secure) object["secure"] = *profile.secure;
    if (profile.trustCertificate) object["trustCertificate"] = *profile.trustCertificate;
}

void from_json(const json& object, ZelkConfig& config) {
    if (!object.is_object()) wrongType("configuration");
    const auto found = object.find("profiles");
    // "profiles" is mandatory, and a null there counts as the wrong type, unlike null in a
    // profile's own keys.
    if (found == object.end()) throw ZelkConfigError("\"profiles\" is missing");
    if (!found->is_object()) wrongType("profiles");
    // Old profiles are dropped so that the result mirrors the file instead of merging with it. A
    // bad profile throws midway, leaving those read before it in config.
    config.profiles.clear();
    for (const auto& [name, value] : found->items())
        config.profiles[name] = value.get<ProfileConfig>();
}

void to_json(json& object, const ZelkConfig& config) {
    // Starts with an empty "profiles" object so that a configuration without profiles still writes
    // the key from_json insists on.
    object = json{{"profiles", json::object()}};
    for (const auto& [name, profile] : config.profiles) object["profiles"][name] = profile;
}

}  // namespace zelk
