#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelk {

// One named connection of ~/.zelkrc; every key optional.
struct ProfileConfig {
    std::optional<std::string> server;
    std::optional<int> port;
    std::optional<std::string> token;
    std::optional<bool> secure;
    std::optional<bool> trustCertificate;

    bool operator==(const ProfileConfig&) const = default;
};

// The whole of ~/.zelkrc: {"profiles": {name: profile}}. Keys that are not listed are ignored;
// a listed key with a value of another JSON type makes the whole file unreadable.
struct ZelkConfig {
    std::map<std::string, ProfileConfig> profiles;

    bool operator==(const ZelkConfig&) const = default;
};

// A missing "profiles" object or a listed key of the wrong type.
struct ZelkConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The readers throw ZelkConfigError.
void from_json(const nlohmann::json& json, ProfileConfig& profile);
void to_json(nlohmann::json& json, const ProfileConfig& profile);
void from_json(const nlohmann::json& json, ZelkConfig& config);
void to_json(nlohmann::json& json, const ZelkConfig& config);

}  // namespace zelk
