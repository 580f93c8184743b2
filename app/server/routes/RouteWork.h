#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/Outcome.h"
#include "core/Secrets.h"
#include "server/routes/RouteTable.h"

namespace brennix {

// The work a route begins and leaves running (a copy on the stores' workers, a restore, a
// start): the route's answer waits for it, so that no answer says success for work that then
// fails.
//
// While a route runs, the dispatcher holds a RouteWork open on the main thread. Every task the
// route begins joins it through join() (runRouteTask and runMachineTask do; a route that hands
// a completion to other background work wraps it). Once the route has returned, answer()
// writes the route's own answer when all that work has ended with success, and the first
// failure's text as the error answer otherwise. A completion dropped without a call leaves the
// work's end untold: a success answer then becomes an error that says so.
//
// Work that outlasts the answer limit is never answered as success: the answer then says that
// the work goes on ("result" "pending", status 202), under an identifier ("work") and the
// route that answers its end ("status", kStatusRoute?id=<work>). That route answers the
// outcome the first answer would have carried once the work has ended, and "pending" again
// when it has not within the limit. Main thread.
class RouteWork {
public:
    // How long an answer waits for the work: below the server's limit on a reply, and within
    // zelk's wait for an answer.
    static constexpr std::chrono::seconds kAnswerLimit{240};
    // How many ended works of each credential the status route still answers for: the
    // newest ones.
    static constexpr std::size_t kEndedWorksKept = 256;
    // The route that answers the end of work that outlasted its first answer.
    static constexpr std::string_view kStatusRoute = "/work/status";
    // The environment variable by which a test shortens the limit (milliseconds); a run of the
    // application that does not set it waits kAnswerLimit.
    static constexpr const char* kTestLimitVariable = "BRENNIX_TEST_ANSWER_LIMIT_MS";

    // The limit in force: kAnswerLimit unless kTestLimitVariable holds a positive number.
    static std::chrono::milliseconds answerLimit();

    // `owner`: the digest of the credential the request came with; only it (or the master
    // token) learns the end of the work through the status route.
    explicit RouteWork(std::optional<SecretDigest> owner = std::nullopt);
    ~RouteWork();
    RouteWork(const RouteWork&) = delete;
    RouteWork& operator=(const RouteWork&) = delete;

    // `tail`, joined to the RouteWork open on this thread (when one is): the answer waits until
    // it has run and takes its outcome. Call the result exactly once.
    static std::function<void(const Outcome&)> join(std::function<void(const Outcome&)> tail);
    // The same for a tail whose own answer is how the work ended: for work whose last write
    // (a list naming what the work made) is the tail's, on the main thread. The answer waits
    // for that write and takes the tail's outcome.
    static std::function<void(const Outcome&)> joinEndedBy(
        std::function<Outcome(const Outcome&)> tail);
    // The answer of the RouteWork open on this thread, once its work has ended, is `compose`'s
    // instead of the route's own: for a route whose answer is made of its work's outcomes. The
    // route's own answer still gives the words of a "pending" answer.
    static void answerWhenEnded(std::function<RouteReply()> compose);

    // Whether the route began work that has not ended yet.
    bool pending() const;
    // Hands `reply` to `write` once the joined work has ended (at once when there is none),
    // replaced by the failure's error answer when the work failed, or after `limit` the
    // "pending" answer.
    void answer(RouteReply reply, std::function<void(const RouteReply&)> write,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);

    struct State;

private:
    friend void registerWorkStatusRoute(RouteTable& table);

    std::shared_ptr<State> state_;
    RouteWork* outer_;
};

// Fills kStatusRoute: "?id=<work>" answers the end of the work a "pending" answer named, to
// the credential that began it or the master token; "Unknown work" (404) otherwise.
void registerWorkStatusRoute(RouteTable& table);

}  // namespace brennix
