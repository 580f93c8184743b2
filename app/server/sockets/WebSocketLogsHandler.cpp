#include "server/sockets/WebSocketLogsHandler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/GroupUserDefaultManager.h"
#include "common/UUID.h"
#include "core/LogManager.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"

namespace brennix {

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

void WebSocketLogsHandler::start() {
    boost::asio::post(channel_->executor(), [self = shared_from_this()] {
        const bool master =
            secretEquals(self->token_, common::GroupUserDefaultManager::shared().cliToken());
        if (!master) {
            if (auto scoped = UserDefaultManager::shared().scopedTokenForSecret(self->token_)) {
                if (auto refusal = scopeRefusal(scoped->vmNames, self->vmName_)) {
                    nlohmann::ordered_json answer;
                    answer["result"] = "error";
                    answer["message"] = *refusal;
                    self->ended_ = true;
                    self->channel_->write(
                        answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        false);
                    self->channel_->close(kClosePolicyViolation, *refusal);
                    return;
                }
            }
        }
        if (self->context_ && !self->context_->webTokenGuard.trackCredential(
                                  self->vmName_, self->token_, self->channel_)) {
            self->ended_ = true;
            return;
        }
        std::weak_ptr<WebSocketLogsHandler> weak = self;
        self->subscribed_ = true;
        LogManager::shared().addSubscriber(
            self->subscriberId_,
            self->vmName_.empty() ? std::nullopt : std::optional<std::string>(self->vmName_),
            [weak](const LogEntry& entry) {
                const auto handler = weak.lock();
                if (!handler || handler->ended_) return;
                // A client that does not read its records is closed; the end of the reading
                // then unsubscribes (not from here, inside the log's own delivery).
                if (!handler->sendGate_.admits()) {
                    handler->ended_ = true;
                    handler->channel_->close(kClosePolicyViolation,
                                             "Log records are not being read");
                    return;
                }
                handler->channel_->write(entry.encodeLine(), false);
            });
        self->readNext();
    });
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
