#pragma once

#include <nlohmann/json_fwd.hpp>

#include "model/ConfigText.h"

namespace brennix {

// Automatic set-up of the guest's first user account at first boot.
struct Provisioning {
    bool enabled = false;
    ConfigText fullName;
    ConfigText username;
    // Encrypted credential text (a JSON object with "iv" and "data"), or empty; never the
    // password in clear.
    ConfigText encryptedPassword;
    bool logsInAutomatically = true;
    bool enablesRemoteLogin = true;

    static Provisioning initDefault() { return Provisioning{}; }

    bool operator==(const Provisioning&) const = default;
};

void to_json(nlohmann::json& json, const Provisioning& provisioning);

// Every key may be missing and falls back to the new value.
void from_json(const nlohmann::json& json, Provisioning& provisioning);

}  // namespace brennix
