#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "server/http/ServerContext.h"
#include "server/http/WebSocketChannel.h"
#include "server/sockets/SendQueueGate.h"

namespace brennix {

// The log stream socket: every log record written after the connection opened, of one
// machine or (with an empty name) of all, one text message per record in the log file's line
// format. A scoped token is refused for machines outside its list and for the stream of all
// machines, with a JSON text and close code 1008. A client that lets more than the send gate's
// high mark of records queue up unread is closed with 1008 as well. Once admitted, the stream
// lasts as long as its token opens it: `context`'s web token guard closes it with 1008 when
// the token is taken back.
class WebSocketLogsHandler : public std::enable_shared_from_this<WebSocketLogsHandler> {
public:
    WebSocketLogsHandler(std::string vmName, std::string token, WebSocketChannelRef channel,
                         std::shared_ptr<ServerContext> context);

    // Checks the scope and subscribes, or refuses; any thread.
    void start();

    // The refusal text for a scoped token's machine list; none when the list admits `vmName`.
    static std::optional<std::string> scopeRefusal(const std::vector<std::string>& vmNames,
                                                   const std::string& vmName);

private:
    void readNext();
    void unsubscribeFromLog();

    const std::string vmName_;
    const std::string token_;
    const std::string subscriberId_;
    const WebSocketChannelRef channel_;
    const std::shared_ptr<ServerContext> context_;
    SendQueueGate sendGate_;
    std::atomic<bool> subscribed_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace brennix
