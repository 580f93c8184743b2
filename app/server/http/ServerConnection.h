#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/HTTPMessage.h"

namespace brennix {

// The connection a request arrived on, as intake and the writers see it. Every method may be
// called from any thread; `execute` and `send` hand their work to the connection's event loop.
class ServerConnection {
public:
    virtual ~ServerConnection() = default;

    // The remote peer's IPv4 address text; "127.0.0.1" when the peer has no IP address.
    virtual std::string clientAddress() const = 0;

    // Runs `work` later on the connection's event loop (also when called from it). Work for a
    // connection that has closed is dropped.
    virtual void execute(std::function<void()> work) = 0;

    // Sends the one response of this connection: compression as the request's
    // "Accept-Encoding" allows, framing, then the orderly close. Only the first response
    // counts; later ones, and responses for a closed connection, are dropped.
    virtual void send(HTTPResponse response) = 0;

    // Intake, on the connection's loop, once the request's credential is decided: the
    // connection holds its place out of that credential's share until its answer is out (the
    // master token's: no scoped token; else the scoped token's identifier), or out of the share
    // of the requests to `route`, one of the routes that answer without a credential (pages,
    // the sign-in, input events, ...). False when that share is taken: the connection has
    // answered so, and the request goes no further.
    virtual bool chargeCredential(std::optional<std::string_view> /*scopedTokenId*/) {
        return true;
    }
    virtual bool chargeOpenRoute(std::string_view /*route*/) { return true; }
};

using ConnectionRef = std::shared_ptr<ServerConnection>;

}  // namespace brennix
