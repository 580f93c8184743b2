#pragma once

#include <nlohmann/json.hpp>

#include "model/Disk.h"
#include "model/NetworkBlockDevice.h"
#include "model/VirtualMachineConfig.h"

namespace brennix {

class RouteTable;

// Row 73 ("/vm/full-config") and the patch operation slot.
void registerVMConfigRoutes(RouteTable& table);

// The element renderers of the flat configuration, shared with the device lists.
nlohmann::ordered_json diskDictionary(const Disk& disk);
nlohmann::ordered_json networkBlockDeviceDictionary(const NetworkBlockDevice& device);
// The whole configuration as one flat dictionary in its fixed member order, as
// "/vm/full-config" answers it.
nlohmann::ordered_json fullConfigDictionary(const VirtualMachineConfig& c);

}  // namespace brennix
