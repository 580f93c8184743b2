/*
 * Converts one sealed disk layer to and from JSON, keeping an absent parent distinct from a
 * present one by omitting its key.
 */
#include "model/CheckpointDiskLayer.h"

#include <utility>

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const CheckpointDiskLayer& layer) {
    json = nlohmann::json::object();
    json["diskId"] = layer.diskId.toString();
    json["overlayFilename"] = layer.overlayFilename;
    if (layer.parentLayerUUID) {
        json["parentLayerUUID"] = layer.parentLayerUUID->toString();
    }
}

void from_json(const nlohmann::json& json, CheckpointDiskLayer& layer) {
    const JSONObjectReader reader(json);
    CheckpointDiskLayer result;
    // A random id matches no existing disk, so a layer that lacks this key still decodes but is
    // tied to none.
    result.diskId = reader.valueOrElse<common::UUID>("diskId", common::UUID::random);
    result.overlayFilename = reader.value<std::string>("overlayFilename", {});
    result.parentLayerUUID = reader.optional<common::UUID>("parentLayerUUID");
    layer = std::move(result);
}

}  // namespace brennix
