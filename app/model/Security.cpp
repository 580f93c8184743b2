/*
 * Converts the lock password hash and the permissions to and from a JSON object.
 */
#include "model/Security.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Security& security) {
    // Starting from a fresh object drops any "passwordHashed" the target held before, which
    // matters because the key is skipped when absent.
    json = nlohmann::json::object();
    if (security.passwordHashed) {
        // A present but empty hash is still written, unlike an absent one.
        json["passwordHashed"] = *security.passwordHashed;
    }
    json["clipboard"] = security.clipboard;
    json["screenshot"] = security.screenshot;
    json["screenRecord"] = security.screenRecord;
    json["stats"] = security.stats;
}

void from_json(const nlohmann::json& json, Security& security) {
    const JSONObjectReader reader(json);
    Security result;
    result.passwordHashed = reader.optional<ConfigText>("passwordHashed");
    result.clipboard = reader.value("clipboard", true);
    result.screenshot = reader.value("screenshot", true);
    result.screenRecord = reader.value("screenRecord", true);
    result.stats = reader.value("stats", true);
    security = std::move(result);
}

}  // namespace brennix
