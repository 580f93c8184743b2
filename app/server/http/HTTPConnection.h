#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/http/HTTPServer.h"
#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"
#include "server/http/ServerLimits.h"

namespace brennix {

// What every connection of a server shares; it outlives the server object while connections
// still hold it.
struct ServerCore {
    std::shared_ptr<const ServerHooks> hooks;
    std::shared_ptr<ServerContext> context;
    ServerLimits limits;

    mutable std::mutex clockMutex;
    HTTPServer::Clock clock;

    std::chrono::system_clock::time_point now() const;
    bool hasSocketSlot(HTTPServer::SocketKind kind) const;
};

// Something open on an event loop that the server closes when it stops.
class LoopResident {
public:
    virtual ~LoopResident() = default;
    // On the loop: closes the socket at once.
    virtual void closeNow() = 0;
};

// One event loop of the server's group, with what is open on it (touched on its thread only).
struct EventLoop {
    boost::asio::io_context context{1};
    std::unordered_map<LoopResident*, std::weak_ptr<LoopResident>> residents;
};

// Serves one accepted socket on `loop`: [TLS handshake], head, WebSocket gate or intake, the
// answer and the close. `peer`: the client's address as accepting reported it (else asked of
// the socket).
void startConnection(const std::shared_ptr<EventLoop>& loop, boost::asio::ip::tcp::socket socket,
                     const std::shared_ptr<boost::asio::ssl::context>& tls,
                     const std::shared_ptr<const ServerCore>& core,
                     const std::optional<boost::asio::ip::tcp::endpoint>& peer = std::nullopt);

// After an accepted WebSocket handshake, on the loop: hands the channel to the kind's socket
// slot (console and SSH after a fresh check on the main thread; the channel is closed with
// code 1011 when the machine has gone meanwhile).
void installWebSocket(const std::shared_ptr<const ServerCore>& core,
                      const HTTPServer::SocketTarget& target, const std::string& clientAddress,
                      const WebSocketChannelRef& channel);

}  // namespace brennix
