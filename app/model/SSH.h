#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "model/ConfigText.h"
#include "model/SSHAuthType.h"

namespace brennix {

// The login of the SSH terminal to the guest.
struct SSH {
    ConfigText username;
    std::int64_t port = 22;
    SSHAuthType authType = SSHAuthType::password;
    // Encrypted credential texts (JSON objects with "iv" and "data"), or empty; the private
    // key is the full PEM text of an Ed25519 or ECDSA key.
    ConfigText encryptedPassword;
    ConfigText encryptedPrivateKey;

    static SSH initDefault() { return SSH{}; }

    bool operator==(const SSH&) const = default;
};

void to_json(nlohmann::json& json, const SSH& ssh);

// Every key may be missing and falls back to the new value.
void from_json(const nlohmann::json& json, SSH& ssh);

}  // namespace brennix
