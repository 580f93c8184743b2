#pragma once

#include <boost/signals2/connection.hpp>
#include <memory>

#include "server/access/SessionManager.h"
#include "server/http/ServerContext.h"

namespace brennix {

// Main thread: ties the context's web token guard to what takes access back, for as long as
// the connection is held: every "accessRevoked" event of the event bus renews all web tokens,
// and every session of `sessions` that ends ends the pages opened through it.
[[nodiscard]] boost::signals2::scoped_connection guardWebTokens(
    SessionManager& sessions, std::shared_ptr<ServerContext> context);

}  // namespace brennix
