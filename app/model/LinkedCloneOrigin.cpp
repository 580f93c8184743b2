/*
 * Converts a clone's origin between text and record, using the shared parser and encoder.
 * Identifiers are written as text and checked as UUIDs on reading. The record is filled locally
 * and assigned last, so an error leaves the caller's origin unchanged.
 */
#include "model/LinkedCloneOrigin.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

LinkedCloneOrigin LinkedCloneOrigin::fromJSONText(std::string_view text) {
    return decodeJSONDocument<LinkedCloneOrigin>(text);
}

std::string LinkedCloneOrigin::toJSONText() const {
    return JSON::makeEncoder().encode(nlohmann::json(*this));
}

void to_json(nlohmann::json& json, const LinkedCloneOrigin& origin) {
    json = nlohmann::json::object();
    json["parentId"] = origin.parentId.toString();
    json["parentName"] = origin.parentName;
    json["forkCheckpointId"] = origin.forkCheckpointId.toString();
    json["createdDate"] = origin.createdDate.stored();
    // An empty list is written as [] and is not the same as an absent one, which stands for every
    // disk; merging the two would change which images the clone inherits.
    if (origin.diskIds) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& id : *origin.diskIds) {
            list.push_back(id.toString());
        }
        json["diskIds"] = std::move(list);
    }
}

void from_json(const nlohmann::json& json, LinkedCloneOrigin& origin) {
    const JSONObjectReader reader(json);
    LinkedCloneOrigin result;
    result.parentId = reader.required<common::UUID>("parentId");
    result.parentName = reader.required<std::string>("parentName");
    result.forkCheckpointId = reader.required<common::UUID>("forkCheckpointId");
    result.createdDate = reader.required<StoredDate>("createdDate");
    // Missing or null stays absent and [] becomes an empty list, but one invalid id fails the
    // whole read.
    result.diskIds = reader.optional<std::vector<common::UUID>>("diskIds");
    origin = std::move(result);
}

}  // namespace brennix
