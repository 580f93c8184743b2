#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "model/NetworkBlockDevice.h"
#include "model/SerialPort.h"

namespace brennix {

class RouteTable;

// Rows 62 and 109 and the advanced-create operation slot.
void registerVMCreateRoutes(RouteTable& table);

// The devices of an advanced creation from their fields. A port from "mode" ("Console" or
// "File", else none), "theme" and "file".
std::optional<SerialPort> serialPortFromFields(std::size_t position,
                                               const std::map<std::string, std::string>& fields);
NetworkBlockDevice networkBlockDeviceFromFields(std::size_t position,
                                                const std::map<std::string, std::string>& fields);

}  // namespace brennix
