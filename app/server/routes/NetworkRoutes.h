#pragma once

#include <string>

#include "model/NetworkConfig.h"

namespace brennix {

class RouteTable;

// Rows 108 and 110-116: the network sources an adapter may name, the host's bridges, and the
// custom host networks (list, describe, add, update, delete).
void registerNetworkRoutes(RouteTable& table);

// "Automatic" for an empty external interface; for a host bridge's identifier its display
// name + " (" + identifier + ")", or the name alone when the two are equal; else the identifier.
std::string externalInterfaceDisplayName(const NetworkConfig& network);

}  // namespace brennix
