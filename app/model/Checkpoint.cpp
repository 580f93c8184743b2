/*
 * Converts checkpoints to and from JSON, singly and as the text of a whole list. The list
 * functions rely on the JSON library's vector conversion, which calls the per-record functions in
 * array order, so the oldest-first order survives both directions. Nested layers are converted the
 * same way by their own functions.
 */
#include "model/Checkpoint.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Checkpoint& checkpoint) {
    json = nlohmann::json::object();
    json["id"] = checkpoint.id.toString();
    json["name"] = checkpoint.name;
    json["notes"] = checkpoint.notes;
    json["date"] = checkpoint.date.stored();
    json["favorite"] = checkpoint.favorite;
    if (checkpoint.tagColor) {
        json["tagColor"] = *checkpoint.tagColor;
    }
    json["layers"] = checkpoint.layers;
}

void from_json(const nlohmann::json& json, Checkpoint& checkpoint) {
    const JSONObjectReader reader(json);
    Checkpoint result;
    // A record without an id gets a new one on each read, so two readings of the same text compare
    // unequal until the id is written back.
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.value<std::string>("name", {});
    result.notes = reader.value<std::string>("notes", {});
    result.date = reader.valueOrElse<StoredDate>(
        "date", [] { return StoredDate(std::chrono::system_clock::now()); });
    result.favorite = reader.value("favorite", false);
    result.tagColor = reader.optional<std::string>("tagColor");
    result.layers = reader.value<std::vector<CheckpointDiskLayer>>("layers", {});
    // Assigned last, so a bad field or layer leaves the caller's checkpoint unchanged.
    checkpoint = std::move(result);
}

std::vector<Checkpoint> checkpointsFromJSONText(std::string_view text) {
    const nlohmann::json json = parseJSONDocument(text);
    std::vector<Checkpoint> checkpoints;
    decodeJSON(json, checkpoints);
    return checkpoints;
}

std::string checkpointsToJSONText(const std::vector<Checkpoint>& checkpoints) {
    return JSON::makeEncoder().encode(nlohmann::json(checkpoints));
}

}  // namespace brennix
