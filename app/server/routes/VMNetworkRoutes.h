#pragma once

namespace brennix {

class RouteTable;

// Rows 80-86: network adapters and port forwarding of a machine, or of a template when the
// "template" item is present.
void registerVMNetworkRoutes(RouteTable& table);

}  // namespace brennix
