#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/Outcome.h"
#include "server/routes/RouteTable.h"

namespace brennix {

// The work a route begins and leaves running (a copy on the stores' workers, a restore): the
// route's answer waits for it, so that no answer says success for work that then fails.
//
// While a route runs, the dispatcher holds a RouteWork open on the main thread. Every task the
// route begins joins it through join() (runRouteTask and runMachineTask do; a route that hands
// a completion to other background work wraps it). Once the route has returned, answer()
// writes the route's own answer when all that work has ended with success, and the first
// failure's text as the error answer otherwise. Work that outlasts `limit` is answered with
// the route's own answer (its "under way" text), and its outcome goes to the machine's log.
// Main thread.
class RouteWork {
public:
    // How long an answer waits for the work: below the server's limit on a reply, and within
    // zelk's wait for an answer.
    static constexpr std::chrono::seconds kAnswerLimit{240};

    RouteWork();
    ~RouteWork();
    RouteWork(const RouteWork&) = delete;
    RouteWork& operator=(const RouteWork&) = delete;

    // `tail`, joined to the RouteWork open on this thread (when one is): the answer waits until
    // it has run and takes its outcome. Call the result exactly once.
    static std::function<void(const Outcome&)> join(std::function<void(const Outcome&)> tail);

    // Whether the route began work that has not ended yet.
    bool pending() const;
    // Hands `reply` to `write` once the joined work has ended (at once when there is none),
    // replaced by the failure's error answer when the work failed, or after `limit` as it is.
    void answer(RouteReply reply, std::function<void(const RouteReply&)> write,
                std::chrono::milliseconds limit = kAnswerLimit);

    struct State;

private:
    std::shared_ptr<State> state_;
    RouteWork* outer_;
};

}  // namespace brennix
