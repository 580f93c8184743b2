/*
 * Converts a shared host folder to and from a JSON object, with the bookmark bytes as Base64 text.
 */
#include "model/SharedFolder.h"

#include "common/Base64.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const SharedFolder& folder) {
    json = nlohmann::json::object();
    json["id"] = folder.id.toString();
    json["name"] = folder.name;
    json["path"] = folder.path;
    // Without a bookmark the key is omitted, not written as null.
    if (folder.bookmark) {
        json["bookmark"] = common::encodeBase64(*folder.bookmark);
    }
    json["sharedFolderName"] = folder.sharedFolderName;
    json["readOnly"] = folder.readOnly;
}

void from_json(const nlohmann::json& json, SharedFolder& folder) {
    const JSONObjectReader reader(json);
    SharedFolder result;
    // There is no random fallback, so an object without an "id" is rejected and no new identity is
    // made up for it.
    result.id = reader.required<common::UUID>("id");
    result.name = reader.required<ConfigText>("name");
    result.path = reader.required<ConfigText>("path");
    result.bookmark = reader.optionalBytes("bookmark");
    result.sharedFolderName = reader.required<ConfigText>("sharedFolderName");
    result.readOnly = reader.required<bool>("readOnly");
    folder = std::move(result);
}

}  // namespace brennix
