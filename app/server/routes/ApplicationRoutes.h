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

// What the application's routes work with besides the main window's library; each must outlive
// the table.
struct ApplicationRouteServices {
    const AccessClock& clock;
    TOTPManager& totp;
    // Loses the dashboard sessions of a credential whose second factor is switched off.
    SessionManager* sessions = nullptr;
    // The USB passthrough the USB routes reach; none refuses them.
    std::shared_ptr<USBPassthroughAccess> usb;
    DownloadManager& downloads;
    // The nonces of unlock challenges; a random UUID when empty.
    std::function<std::string()> nonceSource;
};

// Fills `table` with every REST route the application serves: the one table the running
// program and its tests build.
void registerApplicationRoutes(RouteTable& table, const ApplicationRouteServices& services);

}  // namespace brennix
