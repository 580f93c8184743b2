/*
 * Converts the first-account settings to and from a JSON object. Missing keys fall back to the
 * same values a new Provisioning has.
 */
#include "model/Provisioning.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Provisioning& provisioning) {
    json = nlohmann::json::object();
    json["enabled"] = provisioning.enabled;
    json["fullName"] = provisioning.fullName;
    json["username"] = provisioning.username;
    // Written as it is held: no encryption happens here, so the caller must have stored the
    // encrypted text already.
    json["encryptedPassword"] = provisioning.encryptedPassword;
    json["logsInAutomatically"] = provisioning.logsInAutomatically;
    json["enablesRemoteLogin"] = provisioning.enablesRemoteLogin;
}

void from_json(const nlohmann::json& json, Provisioning& provisioning) {
    const JSONObjectReader reader(json);
    Provisioning result;
    result.enabled = reader.value("enabled", false);
    result.fullName = reader.value<ConfigText>("fullName", "");
    result.username = reader.value<ConfigText>("username", "");
    result.encryptedPassword = reader.value<ConfigText>("encryptedPassword", "");
    // Defaults to true although "enabled" defaults to false; the two are read independently.
    result.logsInAutomatically = reader.value("logsInAutomatically", true);
    result.enablesRemoteLogin = reader.value("enablesRemoteLogin", true);
    provisioning = std::move(result);
}

}  // namespace brennix
