#pragma once

#include "server/http/ServerHooks.h"

namespace brennix {

class AccessClock;
class SessionManager;

// Fills the three dashboard session slots of "/auth/session": login (POST), status (GET) and
// logout (DELETE). Each entry runs on the connection's event loop and only queues its work on
// the main queue, where the session store, the token store and the settings are read and
// changed. `sessions` and `clock` must outlive the server.
void installSessionRoutes(ServerHooks& hooks, SessionManager& sessions, const AccessClock& clock);

}  // namespace brennix
