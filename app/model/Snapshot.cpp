/*
 * Turns snapshot records into JSON and back, one at a time or as the text of a whole list. All
 * reading ends in decodeSnapshot, which is handed the instant to use for a missing date and so
 * never asks the clock itself. Dates pass through StoredDate, so a date that was read is written
 * back in its stored form.
 */
#include "model/Snapshot.h"

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Snapshot& snapshot) {
    json = nlohmann::json::object();
    json["id"] = snapshot.id.toString();
    json["name"] = snapshot.name;
    json["notes"] = snapshot.notes;
    json["date"] = snapshot.date.stored();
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
    snapshot = decodeSnapshot(json, std::chrono::system_clock::now());
}

Snapshot decodeSnapshot(const nlohmann::json& json,
                        std::chrono::system_clock::time_point timeOfReading) {
    const JSONObjectReader reader(json);
    Snapshot result;
    // Without a stored id, two readings of the same text give two different ids, so the records
    // compare unequal.
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.value<std::string>("name", {});
    result.notes = reader.value<std::string>("notes", {});
    const nlohmann::json* date = reader.find("date");
    // A null date counts as missing here and takes the time of reading; any other value goes to
    // StoredDate, readable or not.
    result.date = date != nullptr ? StoredDate::fromStored(*date) : StoredDate(timeOfReading);
    result.favorite = reader.value("favorite", false);
    result.tagColor = reader.optional<std::string>("tagColor");
    result.auto_ = reader.value("auto", false);
    result.group = reader.optional<std::string>("group");
    return result;
}

std::vector<Snapshot> snapshotsFromJSONText(std::string_view text) {
    // The clock is read once, so all records without a date share one instant.
    return snapshotsFromJSONText(text, std::chrono::system_clock::now());
}

std::vector<Snapshot> snapshotsFromJSONText(std::string_view text,
                                            std::chrono::system_clock::time_point timeOfReading) {
    return decodeJSONArray(parseJSONDocument(text), [timeOfReading](const nlohmann::json& json) {
        return decodeSnapshot(json, timeOfReading);
    });
}

std::string snapshotsToJSONText(const std::vector<Snapshot>& snapshots) {
    return JSON::makeEncoder().encode(nlohmann::json(snapshots));
}

}  // namespace brennix
