#include "server/access/WebTokenGuard.h"

#include "core/EventBus.h"
#include "core/MainQueue.h"
#include "core/Secrets.h"
#include "server/access/WebTokenRenewal.h"

namespace brennix {

void WebTokenGuard::track(const std::string& machineName, const std::string& token,
                          const std::optional<std::string>& sessionId,
                          const WebSocketChannelRef& channel) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sockets_, [](const Socket& socket) { return socket.channel.expired(); });
        if (!endedTokens_.contains(token)) {
            sockets_.push_back({machineName, token, sessionId, channel});
            return;
        }
    }
    channel->close(kCloseRevoked);
}

void WebTokenGuard::noteTokenHandedOut(const std::string& sessionId,
                                       const std::string& machineName) {
    std::lock_guard lock(mutex_);
    handedOut_[sessionId].insert(machineName);
}

std::optional<std::string> WebTokenGuard::renew(ServerContext& context, const std::string& name) {
    const auto machine = context.runningMachine(name);
    if (!machine) return std::nullopt;
    context.renewWebSessionToken(name);
    return machine->webSessionToken;
}

void WebTokenGuard::renewAll(ServerContext& context) {
    std::vector<std::string> ended;
    for (const auto& name : context.items()) {
        if (auto old = renew(context, name)) ended.push_back(std::move(*old));
    }
    closeWhere(ended, std::nullopt);
}

void WebTokenGuard::endSession(ServerContext& context, const std::string& sessionId) {
    std::set<std::string> machines;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = handedOut_.find(sessionId); found != handedOut_.end()) {
            machines = std::move(found->second);
            handedOut_.erase(found);
        }
    }
    std::vector<std::string> ended;
    for (const auto& name : machines) {
        if (auto old = renew(context, name)) ended.push_back(std::move(*old));
    }
    closeWhere(ended, sessionId);
}

bool WebTokenGuard::wasTakenBack(std::string_view token) const {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& ended : endedTokens_) found = secretEquals(token, ended) || found;
    return found;
}

void WebTokenGuard::closeWhere(const std::vector<std::string>& endedTokens,
                               const std::optional<std::string>& endedSession) {
    std::vector<WebSocketChannelRef> closing;
    {
        std::lock_guard lock(mutex_);
        endedTokens_.insert(endedTokens.begin(), endedTokens.end());
        std::erase_if(sockets_, [&](const Socket& socket) {
            const bool ends = endedTokens_.contains(socket.token) ||
                              (endedSession && socket.sessionId &&
                               secretEquals(*socket.sessionId, *endedSession));
            if (!ends) return false;
            if (auto channel = socket.channel.lock()) closing.push_back(std::move(channel));
            return true;
        });
    }
    for (const auto& channel : closing) channel->close(kCloseRevoked);
}

boost::signals2::scoped_connection guardWebTokens(SessionManager& sessions,
                                                  std::shared_ptr<ServerContext> context) {
    sessions.setEndObserver([context](const std::string& id) {
        MainQueue::shared().post(
            [context, id] { context->webTokenGuard.endSession(*context, id); });
    });
    // The bus calls at once with its latest event, which is no news to this subscriber.
    auto subscribed = std::make_shared<bool>(false);
    auto connection =
        EventBus::shared().subscribe([context, subscribed](const std::optional<AppEvent>& event) {
            if (*subscribed && event && event->kind == AppEventKind::accessRevoked) {
                context->webTokenGuard.renewAll(*context);
            }
        });
    *subscribed = true;
    return connection;
}

}  // namespace brennix
