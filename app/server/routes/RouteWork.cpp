#include "server/routes/RouteWork.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "core/MainQueue.h"
#include "server/http/JSONEnvelope.h"

namespace brennix {

namespace {


constexpr std::string_view kUntold =
    "The work this request began ended without saying how it ended; the machine's log may say "
    "more";

std::optional<std::string> messageOf(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto message = parsed.find("message");
    if (message == parsed.end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

bool isSuccess(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto result = parsed.find("result");
    return result != parsed.end() && *result == "success";
}

// The answer of work still under way: its words, its identifier and where its end is answered.
RouteReply pendingAnswer(const std::string& words, const std::string& id) {
    const std::string status = std::string(RouteWork::kStatusRoute) + "?id=" + id;
    nlohmann::ordered_json answer;
    answer["result"] = "pending";
    answer["message"] = words + ": still under way; " + status + " answers how it ends";
    answer["work"] = id;
    answer["status"] = status;
    return RouteReply::json(
        answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 202);
}

}  // namespace

struct RouteWork::State : std::enable_shared_from_this<RouteWork::State> {
    int outstanding = 0;
    std::optional<std::string> failure;
    // A completion was dropped without a call: that work's end was never told.
    bool untold = false;
    std::optional<RouteReply> reply;
    std::function<RouteReply()> compose;
    std::function<void(const RouteReply&)> write;
    bool written = false;
    std::optional<SecretDigest> owner;
    // The identifier the "pending" answer gave, once it was given.
    std::string id;
    // The work whose end this one answers (the status route), named again by its "pending".
    std::string followed;
    // The answer once the work has ended after its "pending" answer.
    std::optional<RouteReply> outcome;
    // Called once `outcome` is known.
    std::vector<std::function<void()>> followers;

    std::string words() const {
        if (reply) {
            if (auto message = messageOf(reply->text)) return *message;
        }
        return "The request's work";
    }
    RouteReply finalAnswer() const {
        if (compose) return compose();
        if (failure) return RouteReply::json(resultMessageJSON("error", *failure), reply->status);
        if (untold && isSuccess(reply->text)) {
            return RouteReply::json(resultMessageJSON("error", kUntold), reply->status);
        }
        return *reply;
    }
    void end(const Outcome& ended) {
        --outstanding;
        if (!ended.success && !failure) failure = ended.message;
        finish();
    }
    void endUntold() {
        --outstanding;
        untold = true;
        finish();
    }
    void finish();
    void expire();
};

namespace {

// The RouteWork open on the main thread, innermost first.
RouteWork*& current() {
    static RouteWork* open = nullptr;
    return open;
}

// The works answered as "pending", by identifier; ended ones are kept a while for the status
// route, the newest RouteWork::kEndedWorksKept of each credential: one credential's works never
// push another's out.
struct WorkRegistry {
    std::map<std::string, std::shared_ptr<RouteWork::State>> works;
    // The ended works of each credential (none: begun without one), oldest first.
    std::map<std::optional<SecretDigest>, std::deque<std::string>> ended;

    std::string add(std::shared_ptr<RouteWork::State> state) {
        std::string id = common::UUID::random().toString();
        works[id] = std::move(state);
        return id;
    }
    void markEnded(const std::string& id, const std::optional<SecretDigest>& owner) {
        auto& owned = ended[owner];
        owned.push_back(id);
        while (owned.size() > RouteWork::kEndedWorksKept) {
            works.erase(owned.front());
            owned.pop_front();
        }
    }
};

WorkRegistry& registry() {
    static WorkRegistry works;
    return works;
}

}  // namespace

void RouteWork::State::finish() {
    if (!reply || outstanding > 0 || outcome) return;
    const RouteReply answer = finalAnswer();
    if (!written) {
        written = true;
        if (write) write(answer);
        return;
    }
    if (id.empty()) return;
    outcome = answer;
    registry().markEnded(id, owner);
    for (const auto& follower : std::exchange(followers, {})) follower();
}

void RouteWork::State::expire() {
    if (written || !reply) return;
    if (outstanding == 0) {
        finish();
        return;
    }
    written = true;
    std::string named = followed;
    if (named.empty()) named = id = registry().add(shared_from_this());
    if (write) write(pendingAnswer(words(), named));
}

std::chrono::milliseconds RouteWork::answerLimit() {
    static const std::chrono::milliseconds limit = [] {
        const char* text = std::getenv(kTestLimitVariable);
        if (!text) return std::chrono::milliseconds(kAnswerLimit);
        const std::string_view value(text);
        long long milliseconds = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), milliseconds);
        if (error != std::errc() || end != value.data() + value.size() || milliseconds <= 0) {
            return std::chrono::milliseconds(kAnswerLimit);
        }
        return std::chrono::milliseconds(milliseconds);
    }();
    return limit;
}

RouteWork::RouteWork(std::optional<SecretDigest> owner)
    : state_(std::make_shared<State>()), outer_(current()) {
    state_->owner = owner;
    current() = this;
}

RouteWork::~RouteWork() { current() = outer_; }

namespace {

// One joined task. A completion dropped without a call (the task was refused before it began,
// and the route answers the refusal) ends it too, on the main queue, wherever the last copy of
// the completion goes; its end is then untold.
struct Ticket {
    std::shared_ptr<RouteWork::State> state;
    std::atomic<bool> called{false};

    ~Ticket() {
        if (called) return;
        MainQueue::shared().post([state = state] { state->endUntold(); });
    }
};

}  // namespace

std::function<void(const Outcome&)> RouteWork::join(std::function<void(const Outcome&)> tail) {
    return joinEndedBy([tail = std::move(tail)](const Outcome& outcome) {
        if (tail) tail(outcome);
        return outcome;
    });
}

std::function<void(const Outcome&)> RouteWork::joinEndedBy(
    std::function<Outcome(const Outcome&)> tail) {
    RouteWork* open = current();
    if (!open) {
        return [tail = std::move(tail)](const Outcome& outcome) {
            // No answer waits for this work: the tail tells its own end as it must.
            if (tail) (void)tail(outcome);
        };
    }
    ++open->state_->outstanding;
    auto ticket = std::make_shared<Ticket>();
    ticket->state = open->state_;
    return [ticket, tail = std::move(tail)](const Outcome& outcome) {
        if (ticket->called.exchange(true)) return;
        const Outcome ended = tail ? tail(outcome) : outcome;
        ticket->state->end(ended);
    };
}

void RouteWork::answerWhenEnded(std::function<RouteReply()> compose) {
    if (RouteWork* open = current()) open->state_->compose = std::move(compose);
}

bool RouteWork::pending() const { return state_->outstanding > 0; }

void RouteWork::answer(RouteReply reply, std::function<void(const RouteReply&)> write,
                       std::optional<std::chrono::milliseconds> limit) {
    state_->reply = std::move(reply);
    state_->write = std::move(write);
    if (state_->outstanding == 0) {
        state_->finish();
        return;
    }
    MainQueue::shared().postAfter(limit.value_or(answerLimit()),
                                  [state = state_] { state->expire(); });
}

void registerWorkStatusRoute(RouteTable& table) {
    table.setRoute(RouteWork::kStatusRoute, [](const RouteRequest& request) {
        const auto id = request.text("id");
        if (!id || id->empty()) {
            return RouteReply::json(resultMessageJSON("error", "Missing work identifier 'id'"),
                                    400);
        }
        // Work begun with another credential is not told apart from work never begun.
        const RouteReply unknown = RouteReply::json(
            resultMessageJSON("error", "Unknown work '" + *id +
                                           "': no work of this server that this credential "
                                           "began has that identifier"),
            404);
        const auto found = registry().works.find(*id);
        if (found == registry().works.end()) return unknown;
        const std::shared_ptr<RouteWork::State> work = found->second;
        if (!request.isMaster &&
            (!work->owner || !request.credential ||
             !secretDigestsEqual(*work->owner, secretDigest(*request.credential)))) {
            return unknown;
        }
        if (work->outcome) return *work->outcome;
        // Answered once the work ends, or "pending" again after the limit.
        RouteWork* open = current();
        if (!open) return pendingAnswer(work->words(), *id);
        open->state_->followed = *id;
        auto ended = RouteWork::join(nullptr);
        work->followers.push_back([ended] { ended(Outcome::ok()); });
        RouteWork::answerWhenEnded([work] { return work->outcome.value_or(RouteReply()); });
        return RouteReply::json(resultMessageJSON("pending", work->words()));
    });
}

}  // namespace brennix
