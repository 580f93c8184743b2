#pragma once

namespace brennix {

class RouteTable;

// Rows 87-90, 94-101: optical drives, serial ports and network block devices of a machine, or
// of a template when the "template" item is present.
void registerVMDeviceRoutes(RouteTable& table);

}  // namespace brennix
