#pragma once

#include <chrono>
#include <memory>

#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"
#include "server/sockets/WebSocketScreenHandler.h"

namespace brennix {

struct LiveSocketOptions {
    // How often an input socket pings its client.
    std::chrono::milliseconds inputPingInterval = std::chrono::seconds(20);
    ScreenSocketOptions screen;
};

// Fills the input, screen, console and log socket slots. The machines are reached through `context`
// on the main thread.
void installLiveSockets(ServerHooks& hooks, std::shared_ptr<ServerContext> context,
                        LiveSocketOptions options = {});

}  // namespace brennix
