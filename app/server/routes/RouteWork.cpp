#include "server/routes/RouteWork.h"

#include <atomic>
#include <optional>
#include <string>

#include "core/MainQueue.h"
#include "server/http/JSONEnvelope.h"

namespace brennix {

struct RouteWork::State {
    int outstanding = 0;
    std::optional<std::string> failure;
    std::optional<RouteReply> reply;
    std::function<void(const RouteReply&)> write;
    bool written = false;

    void end(const Outcome& outcome) {
        --outstanding;
        if (!outcome.success && !failure) failure = outcome.message;
        writeWhenEnded();
    }
    void writeWhenEnded() {
        if (written || !reply || outstanding > 0) return;
        writeNow();
    }
    void writeNow() {
        if (written || !reply) return;
        written = true;
        const RouteReply answer =
            failure ? RouteReply::json(resultMessageJSON("error", *failure), reply->status)
                    : *reply;
        if (write) write(answer);
    }
};

namespace {

// The RouteWork open on the main thread, innermost first.
RouteWork*& current() {
    static RouteWork* open = nullptr;
    return open;
}

}  // namespace

RouteWork::RouteWork() : state_(std::make_shared<State>()), outer_(current()) { current() = this; }

RouteWork::~RouteWork() { current() = outer_; }

namespace {

// One joined task. A completion dropped without a call (the task was refused before it began,
// and the route answers the refusal) ends it too, on the main queue, wherever the last copy of
// the completion goes.
struct Ticket {
    std::shared_ptr<RouteWork::State> state;
    std::atomic<bool> called{false};

    ~Ticket() {
        if (called) return;
        MainQueue::shared().post([state = state] { state->end(Outcome::ok()); });
    }
};

}  // namespace

std::function<void(const Outcome&)> RouteWork::join(std::function<void(const Outcome&)> tail) {
    RouteWork* open = current();
    if (!open) return tail;
    ++open->state_->outstanding;
    auto ticket = std::make_shared<Ticket>();
    ticket->state = open->state_;
    return [ticket, tail = std::move(tail)](const Outcome& outcome) {
        if (ticket->called.exchange(true)) return;
        if (tail) tail(outcome);
        ticket->state->end(outcome);
    };
}

bool RouteWork::pending() const { return state_->outstanding > 0; }

void RouteWork::answer(RouteReply reply, std::function<void(const RouteReply&)> write,
                       std::chrono::milliseconds limit) {
    state_->reply = std::move(reply);
    state_->write = std::move(write);
    if (state_->outstanding == 0) {
        state_->writeWhenEnded();
        return;
    }
    MainQueue::shared().postAfter(limit, [state = state_] { state->writeNow(); });
}

}  // namespace brennix
