/*
 * Converts one ledger entry to and from a JSON object. The ledger calls these functions for each
 * element of its array, so an exception thrown here stops the reading of the whole ledger.
 */
#include "model/LinkedCloneRecord.h"

#include <utility>

#include "model/JSON.h"
#include "model/JSONDocument.h"
#include "model/JSONObjectReader.h"

namespace brennix {

namespace {

// Starts from an explicit array so that no ids give [] rather than null, which from_json would
// reject as a missing key.
nlohmann::json uuidList(const std::vector<common::UUID>& ids) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : ids) {
        list.push_back(id.toString());
    }
    return list;
}

}  // namespace

void to_json(nlohmann::json& json, const LinkedCloneRecord& record) {
    json = nlohmann::json::object();
    json["id"] = record.id.toString();
    json["name"] = record.name;
    json["forkCheckpointId"] = record.forkCheckpointId.toString();
    json["diskIds"] = uuidList(record.diskIds);
    json["createdDate"] = record.createdDate.stored();
}

void from_json(const nlohmann::json& json, LinkedCloneRecord& record) {
    const JSONObjectReader reader(json);
    LinkedCloneRecord result;
    result.id = reader.required<common::UUID>("id");
    result.name = reader.required<std::string>("name");
    result.forkCheckpointId = reader.required<common::UUID>("forkCheckpointId");
    // Unlike the list in LinkedCloneOrigin, this one has no absent state: an empty list is
    // accepted, a missing one throws.
    result.diskIds = reader.required<std::vector<common::UUID>>("diskIds");
    result.createdDate = reader.required<StoredDate>("createdDate");
    record = std::move(result);
}

}  // namespace brennix
