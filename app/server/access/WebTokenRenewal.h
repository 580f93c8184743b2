#pragma once

#include <boost/signals2/connection.hpp>
#include <memory>

#include "server/access/SessionManager.h"
#include "server/http/ServerContext.h"

namespace brennix {

// Main thread: ties the context's web token guard to what takes access back, for as long as
// the connection is held: the guard asks `sessions` whether a session is live, and looks at
// every access again on each "accessRevoked" event of the event bus, on each session that
// ends, and every second for what changes without telling (a group file edited by hand).
[[nodiscard]] boost::signals2::scoped_connection guardWebTokens(
    SessionManager& sessions, std::shared_ptr<ServerContext> context);

}  // namespace brennix
