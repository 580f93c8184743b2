#include "server/sockets/WebSocketConsoleHandler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/UTF8.h"
#include "runtime/TerminalQueries.h"

namespace brennix {

namespace {

constexpr std::uint16_t kCloseNormal = 1000;
// The close reason of a console whose machine paused; the page offers to connect again.
constexpr const char* kPausedReason = "paused";

}  // namespace

WebSocketConsoleHandler::WebSocketConsoleHandler(std::shared_ptr<TerminalPipes> pipes,
                                                 std::string subscriberId,
                                                 WebSocketChannelRef channel)
    : pipes_(std::move(pipes)),
      subscriberId_(std::move(subscriberId)),
      channel_(std::move(channel)),
      sendGate_(channel_) {}

void WebSocketConsoleHandler::attach() {
    std::weak_ptr<WebSocketConsoleHandler> weak = weak_from_this();
    pipes_->addShutdownCallback([weak](bool paused) {
        const auto self = weak.lock();
        if (!self || self->ended_) return;
        boost::asio::post(self->channel_->executor(), [weak, paused] {
            const auto handler = weak.lock();
            if (handler && !handler->ended_) {
                handler->channel_->close(kCloseNormal, paused ? kPausedReason : "");
            }
        });
    });
    {
        // The output handler waits for this lock, so the history goes first.
        std::lock_guard lock(sendMutex_);
        std::string history = pipes_->subscribe(subscriberId_, [weak](const std::string& text) {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard sending(self->sendMutex_);
            self->sendConsoleText(text);
        });
        // The page's terminal answers the questions in what it replays as if the guest had just
        // asked them; the guest would read those answers as typed text.
        if (!history.empty()) sendConsoleText(withoutTerminalQueries(history));
    }
    if (const auto* loop = channel_->executor().target<boost::asio::io_context::executor_type>()) {
        reading_ = pipes_->readOn(loop->context());
    }
    readNext();
}

std::string WebSocketConsoleHandler::droppedOutputLine(std::uint64_t bytes) {
    return "\r\n[Brennix: " + std::to_string(bytes) +
           " bytes of console output were dropped because this connection did not keep up]"
           "\r\n";
}

void WebSocketConsoleHandler::sendConsoleText(std::string text) {
    if (ended_) return;
    // A client that does not read gets no more than the gate's high mark queued; what it
    // missed is replaced by one line saying how much, in front of the next output it gets.
    if (!sendGate_.admits()) {
        droppedBytes_ += text.size();
        return;
    }
    if (droppedBytes_ > 0) {
        channel_->write(droppedOutputLine(droppedBytes_), false);
        droppedBytes_ = 0;
    }
    channel_->write(std::move(text), false);
}

void WebSocketConsoleHandler::readNext() {
    channel_->read([self = shared_from_this()](std::error_code error,
                                               WebSocketChannel::Message message) {
        if (error) {
            self->detachFromPipes();
            return;
        }
        if (message.binary) {
            self->pipes_->write(std::move(message.data));
        } else {
            self->pipes_->write(common::repairedUTF8(message.data));
        }
        // The next keys are read once the guest has taken these: a guest that does not read
        // (paused, or not reading its port) holds the client back, and nothing typed is lost.
        self->pipes_->whenInputTaken([self] { self->readNext(); });
    });
}

void WebSocketConsoleHandler::detachFromPipes() {
    if (ended_.exchange(true)) return;
    pipes_->unsubscribe(subscriberId_);
    reading_.reset();
}

}  // namespace brennix
