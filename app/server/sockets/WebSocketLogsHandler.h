#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"
#include "server/http/WebSocketChannel.h"
#include "server/routes/LogSources.h"
#include "server/sockets/SendQueueGate.h"

namespace brennix {

// The log stream socket: every log record written after the connection opened, of one
// machine or (with an empty name) of all, one text message per record in the log file's line
// format. The server decides `admission` before it upgrades the connection; the handler decides
// it again once upgraded (the library may have changed in between), and a socket refused then
// is answered the refusal as a JSON text, then closed with 1008, or with 1011 when what could
// not be read (the machine list, the log) is the reason. A client that lets more than the send
// gate's high mark of records queue up
// unread is closed with 1008 as well. Once admitted, the stream lasts as long as its token opens
// it: `context`'s web token guard closes it with 1008 when the token is taken back.
class WebSocketLogsHandler : public std::enable_shared_from_this<WebSocketLogsHandler> {
public:
    WebSocketLogsHandler(std::string vmName, std::string token, WebSocketChannelRef channel,
                         std::shared_ptr<ServerContext> context);

    // Finds the source (on the main thread), checks the scope and subscribes, or refuses; any
    // thread.
    void start();

    // The refusal text for a scoped token's machine list; none when the list admits `vmName`.
    static std::optional<std::string> scopeRefusal(const std::vector<std::string>& vmNames,
                                                   const std::string& vmName);

    // The source a log socket of `token` (a live credential) on `vmName` follows, among the
    // `listed` machines, or why it may not: 403 with scopeRefusal's text for a scoped token's
    // name outside its list (held against the source found, and before it is said whether the
    // name exists or whether anything could be read); 500 with why for a machine list that did
    // not read (a named socket) or a log that does not open (logReadFailureMessage); 404 with
    // the logs route's error for a name that is no source. Main thread (a name that is not
    // listed is looked for in the log).
    static std::variant<LogSource, ServerHooks::SocketRefusal> admission(
        const common::StoredRead<std::vector<std::string>>& listed, const std::string& vmName,
        const std::string& token);

private:
    // On the connection's executor: follows the source found, or refuses.
    void admit(const std::variant<LogSource, ServerHooks::SocketRefusal>& found);
    // Answers {"result":"error","message":…} and closes with 1008 for a refusal, 1011 for what
    // could not be read (status 500).
    void refuse(const ServerHooks::SocketRefusal& refusal);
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
