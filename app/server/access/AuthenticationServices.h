#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/ServerHooks.h"

namespace brennix {

class AccessClock;
class SessionManager;

// What authentication needs besides the request: the clock that decides expiry, and the
// dashboard sessions, asked for the token secret of the session a "Cookie" header names.
struct AuthenticationServices {
    std::function<std::chrono::system_clock::time_point()> now;
    // The secret of the valid session the header's "bx_session" cookie names, else none. Empty:
    // no sessions.
    std::function<std::optional<std::string>(std::string_view cookieHeader)> sessionSecret;
};

// The services over the access clock and the dashboard sessions; both must outlive the
// server.
AuthenticationServices makeAuthenticationServices(const AccessClock& clock,
                                                  SessionManager& sessions);

// Fills the authentication slot of the server's hooks.
void installAuthentication(ServerHooks& hooks, AuthenticationServices services);

}  // namespace brennix
