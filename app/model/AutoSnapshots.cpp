/*
 * Stores the snapshot policy as a JSON object and reads it back leniently, filling gaps with the
 * same values a new policy starts with.
 */
#include "model/AutoSnapshots.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const AutoSnapshots& autoSnapshots) {
    json = nlohmann::json::object();
    json["enable"] = autoSnapshots.enable;
    json["type"] = autoSnapshots.type;
    json["maxSnapshots"] = autoSnapshots.maxSnapshots;
    json["prefix"] = autoSnapshots.prefix;
}

void from_json(const nlohmann::json& json, AutoSnapshots& autoSnapshots) {
    const JSONObjectReader reader(json);
    AutoSnapshots result;
    // These fallbacks repeat the member initialisers in the header, so a changed default has to be
    // changed in both places.
    result.enable = reader.value("enable", false);
    result.type = reader.value("type", AutoSnapshotType::daily);
    result.maxSnapshots = reader.value<std::int64_t>("maxSnapshots", 5);
    result.prefix = reader.value<ConfigText>("prefix", "Auto");
    autoSnapshots = std::move(result);
}

}  // namespace brennix
