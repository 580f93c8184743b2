/*
 * Creates the disk of a new machine and converts disks to and from JSON. Path and bookmark are
 * handled independently, so a disk holding just one of them keeps it through a save and load, and
 * isExternal then judges the pair.
 */
#include "model/Disk.h"

#include "common/Base64.h"
#include "model/JSONObjectReader.h"

namespace brennix {

Disk Disk::initDefault() {
    Disk disk;
    disk.id = common::UUID::random();
    disk.name = "Disk 1";
    disk.size = 40;
    // Set explicitly because the member's own default is fixed.
    disk.type = DiskType::dynamic;
    return disk;
}

void to_json(nlohmann::json& json, const Disk& disk) {
    json = nlohmann::json::object();
    json["id"] = disk.id.toString();
    json["name"] = disk.name;
    json["size"] = disk.size;
    json["interface"] = disk.interface;
    json["type"] = disk.type;
    if (disk.path) {
        json["path"] = *disk.path;
    }
    if (disk.bookmark) {
        // JSON has no byte type, so the bookmark is stored as Base64 text.
        json["bookmark"] = common::encodeBase64(*disk.bookmark);
    }
    json["cacheMode"] = disk.cacheMode;
    json["syncMode"] = disk.syncMode;
    json["readOnly"] = disk.readOnly;
}

void from_json(const nlohmann::json& json, Disk& disk) {
    const JSONObjectReader reader(json);
    Disk result;
    // The id names the image inside the bundle, so a generated one points to a new file name.
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.required<ConfigText>("name");
    result.size = reader.required<std::int64_t>("size");
    result.interface = reader.value("interface", DiskInterface::virtio);
    // Differs from initDefault: an absent type means a fully allocated image.
    result.type = reader.value("type", DiskType::fixed);
    result.path = reader.optional<ConfigText>("path");
    result.bookmark = reader.optionalBytes("bookmark");
    result.cacheMode = reader.value("cacheMode", CacheMode::auto_);
    result.syncMode = reader.value("syncMode", SyncMode::full);
    result.readOnly = reader.value("readOnly", false);
    disk = std::move(result);
}

}  // namespace brennix
