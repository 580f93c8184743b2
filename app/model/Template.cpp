/*
 * Converts the records of the template library to and from JSON, singly and as the text of a list.
 * Reading tolerates missing keys but not wrong types, and each record goes through decodeTemplate
 * with the caller's time of reading. One bad record fails the whole list, as no error is caught on
 * the way.
 */
#include "model/Template.h"

#include "model/EnumText.h"
#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const Template& record) {
    json = nlohmann::json::object();
    json["id"] = record.id.toString();
    json["source"] = record.source;
    json["name"] = record.name;
    json["notes"] = record.notes;
    json["date"] = record.date.stored();
    json["os"] = record.os;
    json["favorite"] = record.favorite;
    if (record.tagColor) {
        json["tagColor"] = *record.tagColor;
    }
    if (record.group) {
        json["group"] = *record.group;
    }
}

void from_json(const nlohmann::json& json, Template& record) {
    // Decoding finishes before the assignment, so `record` keeps its old value when it throws.
    record = decodeTemplate(json, std::chrono::system_clock::now());
}

Template decodeTemplate(const nlohmann::json& json,
                        std::chrono::system_clock::time_point timeOfReading) {
    const JSONObjectReader reader(json);
    Template result;
    // The id also names the bundle, so a record read without one gets an id that no existing
    // bundle was named by.
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.source = reader.value<std::string>("source", {});
    result.name = reader.value<std::string>("name", {});
    result.notes = reader.value<std::string>("notes", {});
    const nlohmann::json* date = reader.find("date");
    result.date = date != nullptr ? StoredDate::fromStored(*date) : StoredDate(timeOfReading);
    result.os = reader.value("os", OperatingSystem::linux);
    result.favorite = reader.value("favorite", false);
    result.tagColor = reader.optional<std::string>("tagColor");
    result.group = reader.optional<std::string>("group");
    return result;
}

std::vector<Template> templatesFromJSONText(std::string_view text,
                                            std::chrono::system_clock::time_point timeOfReading) {
    // The time is captured by value and is the same for every record in the list.
    return decodeJSONArray(parseJSONDocument(text), [timeOfReading](const nlohmann::json& json) {
        return decodeTemplate(json, timeOfReading);
    });
}

std::string templatesToJSONText(const std::vector<Template>& templates) {
    // Building the JSON value from the vector calls to_json for each template and keeps the list
    // order; an empty list gives an empty array.
    return JSON::makeEncoder().encode(nlohmann::json(templates));
}

}  // namespace brennix
