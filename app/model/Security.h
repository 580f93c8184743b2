#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "model/ConfigText.h"

namespace brennix {

// The lock password and permissions of a machine.
struct Security {
    // Base64 of the SHA-256 digest of the lock password's UTF-8 bytes; the machine is locked
    // while this is present and not empty.
    std::optional<ConfigText> passwordHashed;
    bool clipboard = true;
    bool screenshot = true;
    bool screenRecord = true;
    bool stats = true;  // "Dashboard Logs"

    static Security initDefault() { return Security{}; }

    bool operator==(const Security&) const = default;
};

// "passwordHashed" is left out when absent.
void to_json(nlohmann::json& json, const Security& security);

// Every key may be missing: no password, every permission granted.
void from_json(const nlohmann::json& json, Security& security);

}  // namespace brennix
