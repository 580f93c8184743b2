#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/HTTPMessage.h"
#include "server/http/ServerConnection.h"
#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"

namespace brennix {

// Fills the dashboard's configuration endpoints ("/api/console-config", "/api/screen-config",
// "/api/ssh-config")
// and the screen registration, input, screenshot and serial-log endpoints. They run on the
// main thread and reach the machines through `context`.
void installDashboardEndpoints(ServerHooks& hooks, std::shared_ptr<ServerContext> context);

// --- Configuration endpoints (DashboardConfigRoutes.cpp).
void handleConsoleConfig(ServerContext& context, const std::string& name, const std::string& token,
                         std::int64_t port, const ConnectionRef& connection,
                         const HTTPRequestHead& head);
void handleScreenConfig(ServerContext& context, const std::string& name, const std::string& token,
                        const ConnectionRef& connection, const HTTPRequestHead& head);
// "/api/ssh-config": the socket path, where the guest's SSH server is reached and the SSH
// settings; stored credentials are only said to exist, never sent.
void handleSSHConfig(ServerContext& context, const std::string& name, const std::string& token,
                     const ConnectionRef& connection, const HTTPRequestHead& head);
// The machine name for a WebSocket path: RFC 3986 query characters stay, "?" and everything
// else is percent-encoded per UTF-8 byte.
std::string encodedSocketName(std::string_view name);
// Why a page's web token does not get in, when the page can be told: "accessEnded" for a token
// whose access was taken back (a page reloaded with it says that its access ended rather than
// that the machine stopped), "noSuchMachine" for a machine that does not exist, told only to a
// caller whose live web token (or a live web token of its dashboard session) comes from an access
// that may see a machine of that name. Every refusal of a page's web token answers it as
// "reason".
std::optional<std::string> webTokenRefusalReason(ServerContext& context, const std::string& name,
                                                 std::string_view token,
                                                 const HTTPRequestHead& head);
// The live machine when `name` has a run-time manager whose web token is `token`.
std::shared_ptr<ServerContext::LiveMachine> liveMachineForWebToken(ServerContext& context,
                                                                   const std::string& name,
                                                                   std::string_view token);

// --- Screen, input, screenshot and serial-log endpoints (ScreenEndpointRoutes.cpp).
void handleScreenRegistration(ServerContext& context, const std::string& name,
                              const std::string& token, const ConnectionRef& connection,
                              const HTTPRequestHead& head);
void handleInputEvents(ServerContext& context, const std::string& name, const std::string& token,
                       const std::vector<nlohmann::json>& events, const ConnectionRef& connection,
                       const HTTPRequestHead& head);
void handleScreenshot(ServerContext& context, const std::string& name,
                      const std::optional<std::string>& token, bool headerHasMasterToken,
                      const std::string& uri, const ConnectionRef& connection,
                      const HTTPRequestHead& head);
void handleSerialDownload(ServerContext& context, const std::string& name, std::int64_t index,
                          const ConnectionRef& connection, const HTTPRequestHead& head);
// The JPEG quality of a screenshot request: "quality" read whole as a decimal number and
// clamped into 0.1 … 1.0; 1.0 when absent or unreadable.
double screenshotQuality(std::string_view uri);
// "\"h<n>\"" with n the signed 64-bit FNV-1a hash of the bytes.
std::string screenshotEntityTag(const std::vector<std::uint8_t>& bytes);

}  // namespace brennix
