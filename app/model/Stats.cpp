#include "model/Stats.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Session& session) {
    json = nlohmann::json::object();
    json["start"] = encodeDate(session.start);
    json["end"] = encodeDate(session.end);
}

void from_json(const nlohmann::json& json, Session& session) {
    const JSONObjectReader reader(json);
    Session result;
    result.start = reader.required<LenientDate>("start").value;
    result.end = reader.required<LenientDate>("end").value;
    session = result;
}

Stats Stats::fresh(std::chrono::system_clock::time_point now) {
    Stats stats;
    stats.lastStartedAt = now;
    stats.lastStoppedAt = now;
    return stats;
}

Stats Stats::fromJSONText(std::string_view text) { return decodeJSONDocument<Stats>(text); }

std::string Stats::toJSONText() const { return JSON::makeEncoder().encode(nlohmann::json(*this)); }

void to_json(nlohmann::json& json, const Stats& stats) {
    json = nlohmann::json::object();
    json["totalUptimeSeconds"] = stats.totalUptimeSeconds;
    json["lastStartedAt"] = encodeDate(stats.lastStartedAt);
    json["lastStoppedAt"] = encodeDate(stats.lastStoppedAt);
    json["sessionHistory"] = stats.sessionHistory;
}

void from_json(const nlohmann::json& json, Stats& stats) {
    const JSONObjectReader reader(json);
    Stats result;
    result.totalUptimeSeconds = reader.required<double>("totalUptimeSeconds");
    result.lastStartedAt = reader.required<LenientDate>("lastStartedAt").value;
    result.lastStoppedAt = reader.required<LenientDate>("lastStoppedAt").value;
    result.sessionHistory = reader.required<std::vector<Session>>("sessionHistory");
    stats = std::move(result);
}

}  // namespace brennix
