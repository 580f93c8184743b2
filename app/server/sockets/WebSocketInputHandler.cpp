/*
 * Carries browser input from the connection's executor to the main thread. Each message read is
 * either answered as a ping or added to a pending list under a mutex, and one posted task hands
 * the whole list to the machine. A read error or unread pongs end the handler, which stops the
 * pings and drops what is pending.
 */
#include "server/sockets/WebSocketInputHandler.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/UTF8.h"
#include "core/MainQueue.h"

namespace brennix {

namespace {

bool containsQuotedWord(std::string_view text, std::string_view word) {
    // With the quotes included, a longer word such as "mousemoved" does not match.
    const std::string quoted = "\"" + std::string(word) + "\"";
    return text.find(quoted) != std::string_view::npos;
}

}  // namespace

// The pong gate's two marks are equal because its first refusal closes the connection, so a lower
// reopening mark would serve nothing.
WebSocketInputHandler::WebSocketInputHandler(MachineRun run, WebSocketChannelRef channel,
                                             std::shared_ptr<ServerContext> context,
                                             std::chrono::milliseconds pingInterval)
    : run_(std::move(run)),
      channel_(std::move(channel)),
      context_(std::move(context)),
      pingInterval_(pingInterval),
      pingTimer_(channel_->executor()),
      pongGate_(channel_, kMaxQueuedPongBytes, kMaxQueuedPongBytes) {}

void WebSocketInputHandler::start() {
    // Posted because the timer and `ended_` are used on the executor only.
    boost::asio::post(channel_->executor(), [self = shared_from_this()] {
        self->schedulePing();
        self->readNext();
    });
}

bool WebSocketInputHandler::isMotionEvent(std::string_view payload) {
    if (payload.empty()) return false;
    const auto first = static_cast<unsigned char>(payload.front());
    if (first == 1 || first == 2) return true;
    if (first != '{' || !common::isValidUTF8(payload)) return false;
    return containsQuotedWord(payload, "mousemove") || containsQuotedWord(payload, "mousedragged");
}

// For move A, move B, key, move C the result is move B, key, move C: the key ends the first run,
// so C does not replace B.
std::vector<std::string> WebSocketInputHandler::coalesceMouseMoves(
    std::vector<std::string> payloads) {
    if (payloads.size() <= 1) return payloads;
    std::vector<std::string> kept;
    kept.reserve(payloads.size());
    bool lastIsMotion = false;
    for (auto& payload : payloads) {
        const bool motion = isMotionEvent(payload);
        if (motion && lastIsMotion) {
            kept.back() = std::move(payload);
        } else {
            kept.push_back(std::move(payload));
        }
        lastIsMotion = motion;
    }
    return kept;
}

std::optional<std::string> WebSocketInputHandler::pongFor(std::string_view payload) {
    if (payload.empty() || payload.front() != '{') return std::nullopt;
    // With exceptions off, malformed text gives a discarded value instead of throwing, and is then
    // treated as input.
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) return std::nullopt;
    const auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string() || type->get<std::string>() != "ping") {
        return std::nullopt;
    }
    nlohmann::ordered_json pong;
    pong["type"] = "pong";
    const auto t = parsed.find("t");
    // The client's `t` goes back unchanged, whatever its JSON type: {"type":"ping","t":5} gives
    // {"type":"pong","t":5}, and a ping without `t` gets 0.
    pong["t"] = t == parsed.end() ? nlohmann::json(0) : *t;
    try {
        return pong.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void WebSocketInputHandler::readNext() {
    // The pending read holds the handler alive; the chain of reads ends with the first error.
    channel_->read([self = shared_from_this()](std::error_code error,
                                               WebSocketChannel::Message message) {
        if (error) {
            self->stopPingAndClear();
            return;
        }
        self->received(std::move(message));
        self->readNext();
    });
}

void WebSocketInputHandler::received(WebSocketChannel::Message message) {
    if (ended_) return;
    if (auto pong = pongFor(message.data)) {
        // A client that sends pings but does not read the pongs is closed, not buffered.
        if (!pongGate_.admits()) {
            channel_->close(kClosePolicyViolation, "Pongs are not being read");
            stopPingAndClear();
            return;
        }
        channel_->write(std::move(*pong), false);
        return;
    }
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        pendingEvents_.push_back(std::move(message.data));
        // Five events that arrive before the main thread runs cost one post, since the flag stays
        // set until the list is taken.
        if (!flushScheduled_) {
            flushScheduled_ = true;
            post = true;
        }
    }
    if (post) {
        MainQueue::shared().post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->injectPending();
        });
    }
}

void WebSocketInputHandler::injectPending() {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        // The list is taken and the flag cleared under one lock, so an event arriving later
        // schedules its own flush. Injection then runs without the lock and does not hold up the
        // reading.
        batch.swap(pendingEvents_);
        flushScheduled_ = false;
    }
    batch = coalesceMouseMoves(std::move(batch));
    if (batch.empty() || !context_->hasMainWindow()) return;
    const auto machine = context_->liveRun(run_);
    if (!machine) return;
    for (const auto& payload : batch) {
        // The first event the machine does not take drops the rest of the batch.
        if (!machine->injectInput(payload)) return;
    }
}

void WebSocketInputHandler::schedulePing() {
    pingTimer_.expires_after(pingInterval_);
    // A weak pointer keeps the repeating timer from holding the handler alive.
    pingTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        const auto self = weak.lock();
        // A wait that had already expired when it was cancelled arrives without an error, so
        // `ended_` is checked too.
        if (error || !self || self->ended_) return;
        self->channel_->ping();
        self->schedulePing();
    });
}

void WebSocketInputHandler::stopPingAndClear() {
    // Closing over unread pongs gets here first and the read's error may follow; the flag lets the
    // callback run once.
    if (ended_) return;
    ended_ = true;
    pingTimer_.cancel();
    {
        std::lock_guard lock(mutex_);
        pendingEvents_.clear();
    }
    if (endedCallback_) endedCallback_();
}

}  // namespace brennix
