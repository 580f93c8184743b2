/*
 * Converts a weekly start and shutdown schedule to and from a JSON object.
 */
#include "model/Schedule.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Schedule& schedule) {
    json = nlohmann::json::object();
    json["enabled"] = schedule.enabled;
    json["days"] = schedule.days;
    json["startTime"] = schedule.startTime;
    json["shutdownTime"] = schedule.shutdownTime;
}

void from_json(const nlohmann::json& json, Schedule& schedule) {
    const JSONObjectReader reader(json);
    Schedule result;
    result.enabled = reader.value("enabled", false);
    // The type is spelled out because it cannot be deduced from the braces, which stand for an
    // empty list.
    result.days = reader.value<std::vector<std::int64_t>>("days", {});
    result.startTime = reader.value<ConfigText>("startTime", "");
    result.shutdownTime = reader.value<ConfigText>("shutdownTime", "");
    // Replaces the whole schedule, so days held before are not merged in.
    schedule = std::move(result);
}

}  // namespace brennix
