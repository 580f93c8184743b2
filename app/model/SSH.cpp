/*
 * Converts the SSH login settings to and from a JSON object, passing the credential texts through
 * without encrypting or decrypting them.
 */
#include "model/SSH.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const SSH& ssh) {
    json = nlohmann::json::object();
    json["username"] = ssh.username;
    json["port"] = ssh.port;
    json["authType"] = ssh.authType;
    // Both credentials are written whichever authType is chosen, so switching the type does not
    // drop the other one.
    json["encryptedPassword"] = ssh.encryptedPassword;
    json["encryptedPrivateKey"] = ssh.encryptedPrivateKey;
}

void from_json(const nlohmann::json& json, SSH& ssh) {
    const JSONObjectReader reader(json);
    SSH result;
    result.username = reader.value<ConfigText>("username", "");
    result.port = reader.value<std::int64_t>("port", 22);
    result.authType = reader.value("authType", SSHAuthType::password);
    result.encryptedPassword = reader.value<ConfigText>("encryptedPassword", "");
    result.encryptedPrivateKey = reader.value<ConfigText>("encryptedPrivateKey", "");
    ssh = std::move(result);
}

}  // namespace brennix
