#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // The names of the listed machines, callable on any thread: a scoped token's request with a
    // body has the machine it names found among them on its head. Empty: none is listed.
    std::function<std::vector<std::string>()> listedMachines = {};
};

// The services over the access clock, the dashboard sessions and the listed machines; the
// clock and the sessions must outlive the server.
AuthenticationServices makeAuthenticationServices(
    const AccessClock& clock, SessionManager& sessions,
    std::function<std::vector<std::string>()> listedMachines);

// Fills the authentication slot of the server's hooks.
void installAuthentication(ServerHooks& hooks, AuthenticationServices services);

}  // namespace brennix
