#pragma once

#include <memory>

namespace brennix {

class RouteTable;
class ServerContext;
struct ServerHooks;

// Fills the dispatcher slot of the server's hooks with `table` over `context`: on the main
// thread, the matching route runs with the remote-request flag set and its reply is written.
void installRouteDispatcher(ServerHooks& hooks, std::shared_ptr<const RouteTable> table,
                            std::shared_ptr<ServerContext> context);

// Row 117, "/settings/servermode": reports or sets the server mode.
void registerServerModeRoute(RouteTable& table);

}  // namespace brennix
