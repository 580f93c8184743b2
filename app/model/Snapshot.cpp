#include "model/Snapshot.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Snapshot& snapshot) {
    json = nlohmann::json::object();
    json["id"] = snapshot.id.toString();
    json["name"] = snapshot.name;
    json["notes"] = snapshot.notes;
    json["date"] = encodeDate(snapshot.date);
    json["favorite"] = snapshot.favorite;
    if (snapshot.tagColor) {
        json["tagColor"] = *snapshot.tagColor;
    }
    json["auto"] = snapshot.auto_;
    if (snapshot.group) {
        json["group"] = *snapshot.group;
    }
}

void from_json(const nlohmann::json& json, Snapshot& snapshot) {
    const JSONObjectReader reader(json);
    Snapshot result;
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.value<std::string>("name", {});
    result.notes = reader.value<std::string>("notes", {});
    result.date = reader.valueOrElse<LenientDate>("date", LenientDate::now).value;
    result.favorite = reader.value("favorite", false);
    result.tagColor = reader.optional<std::string>("tagColor");
    result.auto_ = reader.value("auto", false);
    result.group = reader.optional<std::string>("group");
    snapshot = std::move(result);
}

std::vector<Snapshot> snapshotsFromJSONText(std::string_view text) {
    const nlohmann::json json = parseJSONDocument(text);
    std::vector<Snapshot> snapshots;
    decodeJSON(json, snapshots);
    return snapshots;
}

std::string snapshotsToJSONText(const std::vector<Snapshot>& snapshots) {
    return JSON::makeEncoder().encode(nlohmann::json(snapshots));
}

}  // namespace brennix
