#include "server/sockets/WebSocketLogsHandler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/GroupUserDefaultManager.h"
#include "common/UUID.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"
#include "server/routes/LogSources.h"

namespace brennix {

namespace {

// The status of a socket refused because what it follows did not read; once upgraded, it is
// closed with the code of an internal failure.
constexpr unsigned kUnreadStatus = 500;

}  // namespace

WebSocketLogsHandler::WebSocketLogsHandler(std::string vmName, std::string token,
                                           WebSocketChannelRef channel,
                                           std::shared_ptr<ServerContext> context)
    : vmName_(std::move(vmName)),
      token_(std::move(token)),
      subscriberId_("ws-logs-" + common::UUID::random().toString()),
      channel_(std::move(channel)),
      context_(std::move(context)),
      sendGate_(channel_) {}

std::optional<std::string> WebSocketLogsHandler::scopeRefusal(
    const std::vector<std::string>& vmNames, const std::string& vmName) {
    const bool all = std::find(vmNames.begin(), vmNames.end(), "*") != vmNames.end();
    if (!vmName.empty() &&
        (all || std::find(vmNames.begin(), vmNames.end(), vmName) != vmNames.end())) {
        return std::nullopt;
    }
    std::string list;
    if (all) {
        list = "All VMs";
    } else {
        for (const auto& name : vmNames) {
            if (!list.empty()) list += ", ";
            list += name;
        }
    }
    return "This token is scoped to: " + list;
}

std::variant<LogSource, ServerHooks::SocketRefusal> WebSocketLogsHandler::admission(
    const common::StoredRead<std::vector<std::string>>& listed, const std::string& vmName,
    const std::string& token) {
    // What the socket follows is read first: the machine list (for a named socket) and the
    // log. Why either did not read is said once the scope admits the name.
    std::optional<std::string> unread;
    if (!vmName.empty() && !listed) {
        unread = listed.message();
    } else if (const auto failure = LogManager::shared().openFailure()) {
        unread = logReadFailureMessage(*failure);
    }
    auto found = vmName.empty() ? std::variant<LogSource, std::string>(LogSource::everything())
                 : unread       ? std::variant<LogSource, std::string>(*unread)
                                : findLogSource(*listed, vmName);
    const auto* source = std::get_if<LogSource>(&found);
    // A scoped token's list is held against the source found, and a name that is no source
    // against itself: a name outside the list is refused before it is said whether it exists.
    const std::string followed = source ? source->name : vmName;
    if (!secretEquals(token, common::GroupUserDefaultManager::shared().cliToken())) {
        if (auto scoped = UserDefaultManager::shared().scopedTokenForSecret(token)) {
            if (auto refusal = scopeRefusal(scoped->vmNames, followed)) {
                return ServerHooks::SocketRefusal{403, std::move(*refusal)};
            }
        }
    }
    if (unread) return ServerHooks::SocketRefusal{kUnreadStatus, *unread};
    if (!source) return ServerHooks::SocketRefusal{404, std::get<std::string>(found)};
    return *source;
}

void WebSocketLogsHandler::start() {
    // The library is read on the main thread, as the routes read it; the socket goes on on its
    // connection's executor.
    MainQueue::shared().post([self = shared_from_this()] {
        auto found = admission(self->context_ ? self->context_->listing()
                                              : common::StoredRead(std::vector<std::string>()),
                               self->vmName_, self->token_);
        boost::asio::post(self->channel_->executor(),
                          [self, found = std::move(found)] { self->admit(found); });
    });
}

void WebSocketLogsHandler::admit(const std::variant<LogSource, ServerHooks::SocketRefusal>& found) {
    if (const auto* refusal = std::get_if<ServerHooks::SocketRefusal>(&found)) {
        return refuse(*refusal);
    }
    const LogSource& source = std::get<LogSource>(found);
    const std::string& followed = source.name;
    if (context_ && !context_->webTokenGuard.trackCredential(followed, token_, channel_)) {
        ended_ = true;
        return;
    }
    if (context_) lookAgainAtAccess(context_);
    std::weak_ptr<WebSocketLogsHandler> weak = shared_from_this();
    subscribed_ = true;
    LogManager::shared().addSubscriber(
        subscriberId_, followed.empty() ? std::nullopt : std::optional<std::string>(followed),
        [weak, followedSource = source](const LogEntry& entry) {
            const auto handler = weak.lock();
            if (!handler || handler->ended_ || !followedSource.holds(entry)) return;
            // A client that does not read its records is closed; the end of the reading then
            // unsubscribes (not from here, inside the log's own delivery).
            if (!handler->sendGate_.admits()) {
                handler->ended_ = true;
                handler->channel_->close(kClosePolicyViolation, "Log records are not being read");
                return;
            }
            handler->channel_->write(entry.encodeLine(), false);
        });
    readNext();
}

void WebSocketLogsHandler::refuse(const ServerHooks::SocketRefusal& refusal) {
    nlohmann::ordered_json answer;
    answer["result"] = "error";
    answer["message"] = refusal.message;
    ended_ = true;
    channel_->write(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
    channel_->close(refusal.status == kUnreadStatus ? kCloseInternalError : kClosePolicyViolation,
                    refusal.message);
}

void WebSocketLogsHandler::readNext() {
    // Client messages are not answered; the read only waits for the end.
    channel_->read([self = shared_from_this()](std::error_code error, WebSocketChannel::Message) {
        if (error) {
            self->unsubscribeFromLog();
            return;
        }
        self->readNext();
    });
}

void WebSocketLogsHandler::unsubscribeFromLog() {
    if (ended_.exchange(true) && !subscribed_) return;
    if (subscribed_.exchange(false)) LogManager::shared().removeSubscriber(subscriberId_);
}

}  // namespace brennix
