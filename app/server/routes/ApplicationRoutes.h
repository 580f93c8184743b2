#pragma once

#include <functional>
#include <memory>
#include <string>

namespace brennix {

class AccessClock;
class DownloadManager;
class RouteTable;
class SessionManager;
class TOTPManager;
class USBPassthroughAccess;

// What the application's REST routes are built with. Each reference must outlive the table.
struct ApplicationRouteServices {
    const AccessClock& clock;
    TOTPManager& totp;
    DownloadManager& downloads;
    // Loses the dashboard sessions of a credential whose second factor is switched off.
    SessionManager* sessions = nullptr;
    // The host's USB devices; none answers that passthrough is not available.
    std::shared_ptr<USBPassthroughAccess> usb;
    // The unlock challenges' nonces; empty makes random ones.
    std::function<std::string()> nonceSource;
};

// Fills the table with every REST route the application serves. The running application and
// the tests that speak for "every route" build their table with this one function.
void registerApplicationRoutes(RouteTable& table, const ApplicationRouteServices& services);

}  // namespace brennix
