#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "server/http/ServerHooks.h"
#include "server/http/WebSocketChannel.h"
#include "server/sockets/SSHConnectionWorker.h"

namespace brennix {

struct SSHSocketOptions {
    // Bounds every blocking step of a connection (connect, key exchange, authentication, …).
    std::chrono::seconds timeout{10};
    // Where the guests' host keys are pinned; default SSHHostKeyStore::defaultPath().
    std::filesystem::path hostKeyStore;
};

// The SSH terminal socket of one browser: waits for the "auth" message, works out the
// credential (typed, sent encrypted, or the machine's stored one, decrypted here) and the host
// port of the forward to the asked guest port, then hands the connection to an
// SSHConnectionWorker. Keystrokes (binary frames) and {"type":"resize"} go to the worker. Runs
// on the channel's executor and never waits on SSH.
class WebSocketSSHHandler : public std::enable_shared_from_this<WebSocketSSHHandler> {
public:
    WebSocketSSHHandler(ServerHooks::SSHSocket socket, WebSocketChannelRef channel,
                        SSHSocketOptions options);

    // Tells a client without a forward to SSH at once why (the socket's forward problem),
    // then reads; any thread.
    void start();

private:
    void readNext();
    void received(WebSocketChannel::Message message);
    void handleControlMessage(const std::string& text);
    void handleAuth(const nlohmann::json& message);
    void sendError(const std::string& message);
    void closeSSH();

    const ServerHooks::SSHSocket socket_;
    const WebSocketChannelRef channel_;
    const SSHSocketOptions options_;
    // Executor only.
    bool authReceived_ = false;
    bool closed_ = false;
    std::shared_ptr<SSHConnectionWorker> worker_;
};

// Fills the SSH socket slot.
void installSSHSocket(ServerHooks& hooks, SSHSocketOptions options = {});

}  // namespace brennix
