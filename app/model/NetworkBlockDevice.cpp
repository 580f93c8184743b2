/*
 * Converts a network block device to and from a JSON object. The two directions share the same
 * seven keys, so a key renamed in one must be renamed in the other.
 */
#include "model/NetworkBlockDevice.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const NetworkBlockDevice& device) {
    json = nlohmann::json::object();
    json["id"] = device.id.toString();
    json["name"] = device.name;
    json["url"] = device.url;
    json["readOnly"] = device.readOnly;
    json["syncMode"] = device.syncMode;
    json["timeout"] = device.timeout;
    json["interface"] = device.interface;
}

void from_json(const nlohmann::json& json, NetworkBlockDevice& device) {
    const JSONObjectReader reader(json);
    NetworkBlockDevice result;
    // Passes the generator itself, for use only when "id" is missing.
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.required<ConfigText>("name");
    result.url = reader.value<ConfigText>("url", "");
    result.readOnly = reader.value("readOnly", false);
    result.syncMode = reader.value("syncMode", SyncMode::full);
    result.timeout = reader.value<std::int64_t>("timeout", 5);
    result.interface = reader.value("interface", DiskInterface::virtio);
    // Assigned last, so a read that throws above leaves the caller's device unchanged.
    device = std::move(result);
}

}  // namespace brennix
