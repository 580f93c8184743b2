#pragma once

namespace brennix {

class RouteTable;

// Rows 74-79: disks of a machine, or of a template when the "template" item is present.
void registerVMDiskRoutes(RouteTable& table);

}  // namespace brennix
