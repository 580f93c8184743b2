#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/WebSocketChannel.h"

namespace brennix {

class ServerContext;

// Takes the machines' web tokens back together with the access that handed them out. Every
// socket of a machine's page is tracked from its upgrade with the web token it presented and
// the dashboard session whose cookie came with the upgrade (the session the page was opened
// through). A renewed token closes every socket opened with it with 1008, and so does the end
// of the socket's session.
//
// Each server context holds one. Tracking runs on the connections' event loops, renewals on
// the main thread.
class WebTokenGuard {
public:
    // WebSocket close code of a policy violation: the credential no longer holds.
    static constexpr std::uint16_t kCloseRevoked = 1008;

    WebTokenGuard() = default;
    WebTokenGuard(const WebTokenGuard&) = delete;
    WebTokenGuard& operator=(const WebTokenGuard&) = delete;

    // An accepted socket of `machineName`. One whose token was renewed meanwhile (between the
    // upgrade's check and now) closes at once.
    void track(const std::string& machineName, const std::string& token,
               const std::optional<std::string>& sessionId, const WebSocketChannelRef& channel);
    // Main thread: the dashboard session `sessionId` was handed the web token of `machineName`.
    void noteTokenHandedOut(const std::string& sessionId, const std::string& machineName);

    // Main thread: an access token was revoked or deactivated, or the master token changed:
    // every running machine gets a new web token.
    void renewAll(ServerContext& context);
    // Main thread: the dashboard session ended: the machines whose web token it was handed get
    // new ones, and the sockets opened through it close.
    void endSession(ServerContext& context, const std::string& sessionId);

    // Whether `token` was a web token that a renewal took back (rather than one never handed out
    // or ended with its machine's run). Any thread.
    bool wasTakenBack(std::string_view token) const;

private:
    struct Socket {
        std::string machineName;
        std::string token;
        std::optional<std::string> sessionId;
        std::weak_ptr<WebSocketChannel> channel;
    };

    // Renews the machine's token and answers the old one (none when it does not run).
    static std::optional<std::string> renew(ServerContext& context, const std::string& name);
    // `endedTokens` join the ended set; every socket opened with an ended token or through
    // `endedSession` is closed and forgotten.
    void closeWhere(const std::vector<std::string>& endedTokens,
                    const std::optional<std::string>& endedSession);

    mutable std::mutex mutex_;
    std::vector<Socket> sockets_;
    // Tokens renewed away, so that a socket accepted just before the renewal still closes.
    std::set<std::string> endedTokens_;
    std::map<std::string, std::set<std::string>> handedOut_;
};

}  // namespace brennix
