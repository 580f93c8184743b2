/*
 * Creates file references and converts them to and from JSON. The optional bookmark bytes travel
 * as Base64 text, and absent optional members are omitted when written.
 */
#include "model/Path.h"

#include "common/Base64.h"
#include "model/JSONObjectReader.h"

namespace brennix {

// Leaves the path empty, the bookmark absent and dfuRestore false, as the struct's defaults give
// them.
Path Path::initDefault(ConfigText name, std::optional<CDInterface> interface) {
    Path path;
    path.id = common::UUID::random();
    path.name = std::move(name);
    path.interface = interface;
    return path;
}

void to_json(nlohmann::json& json, const Path& path) {
    json = nlohmann::json::object();
    json["id"] = path.id.toString();
    json["name"] = path.name;
    json["path"] = path.path;
    if (path.bookmark) {
        json["bookmark"] = common::encodeBase64(*path.bookmark);
    }
    if (path.interface) {
        json["interface"] = *path.interface;
    }
    json["dfuRestore"] = path.dfuRestore;
}

void from_json(const nlohmann::json& json, Path& path) {
    const JSONObjectReader reader(json);
    Path result;
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.required<ConfigText>("name");
    result.path = reader.required<ConfigText>("path");
    result.bookmark = reader.optionalBytes("bookmark");
    // A reference written without a bus comes back with usb, so a round trip does not restore an
    // absent interface.
    result.interface = reader.value("interface", CDInterface::usb);
    result.dfuRestore = reader.value("dfuRestore", false);
    path = std::move(result);
}

}  // namespace brennix
