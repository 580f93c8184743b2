#pragma once

#include <memory>

#include "server/http/HTTPMessage.h"
#include "server/http/ServerConnection.h"
#include "server/routes/RouteRequest.h"

namespace brennix {

class RequestHandler;
class RouteTable;
class USBPassthroughAccess;

// Rows 91-93: USB passthrough through `usb` (none: passthrough is not available).
void registerVMUSBRoutes(RouteTable& table, std::shared_ptr<USBPassthroughAccess> usb = nullptr);

// Where an attach or detach writes its reply later.
struct PendingReply {
    ConnectionRef connection;
    HTTPRequestHead head;
    // Expired once the connection has gone; then nothing is written.
    std::weak_ptr<RequestHandler> handler;
};
// Attach and detach write their replies themselves: refusals at once, the outcome from the
// run-time manager's completion, and a failure when none came within 30 seconds. Main thread.
void handleVMUSBAttach(USBPassthroughAccess& usb, const OptionalText& name,
                       const OptionalText& index, const PendingReply& reply);
void handleVMUSBDetach(USBPassthroughAccess& usb, const OptionalText& name,
                       const OptionalText& index, const PendingReply& reply);

}  // namespace brennix
