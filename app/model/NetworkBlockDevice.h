#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "common/UUID.h"
#include "model/ConfigText.h"
#include "model/DiskInterface.h"
#include "model/SyncMode.h"

namespace brennix {

// A disk served by a network block device server.
struct NetworkBlockDevice {
    common::UUID id;
    ConfigText name;
    ConfigText url;  // of the server
    bool readOnly = false;
    SyncMode syncMode = SyncMode::full;
    std::int64_t timeout = 5;  // connection time-out in seconds
    DiskInterface interface = DiskInterface::virtio;

    bool operator==(const NetworkBlockDevice&) const = default;
};

void to_json(nlohmann::json& json, const NetworkBlockDevice& device);

// "name" is required; otherwise a fresh id, an empty url, read-write, Full, 5 s, VirtIo.
void from_json(const nlohmann::json& json, NetworkBlockDevice& device);

}  // namespace brennix
