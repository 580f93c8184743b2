#pragma once

namespace brennix {

class RouteTable;

// Rows 15, 103-107: list, all, info, stats and logs. The lists show what the request's token
// may see.
void registerVMInfoRoutes(RouteTable& table);

}  // namespace brennix
