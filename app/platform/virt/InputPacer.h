#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "platform/virt/InputEvent.h"

namespace brennix {

// The order and the pace in which keyboard and pointer events reach a guest.
//
// An emulated USB keyboard or tablet hands the guest one change per poll of the guest (every
// 8 ms for a high-speed device) and keeps at most 16 changes waiting: events sent faster than
// the guest reads them are dropped, and a lost release makes the guest repeat its key. A guest
// on a loaded host reads far more slowly than it polls (its reads were seen 100 ms and more
// apart), so the batches are queued and sent in steps: a step is the pointer positions before
// one key or button change, and that change; the next step goes once the monitor has answered
// the last one and, after a change, one step interval later. A position still waiting replaces
// an older one on the same axis (positions are absolute), so a pointer moved while keys wait
// adds nothing.
//
// Events keep their order, with one exception that keeps a key from being held longer than
// it was: the release of a key other than a modifier waits only for the waiting events of its
// own key. It goes right behind the last of them, or first of all when none waits (its press
// has gone already). Releases of modifiers, whose hold changes what the keys and buttons
// between mean, and of buttons keep their place.
//
// Plain bookkeeping: the machine sends the steps and tells the pacer their answers.
class InputPacer {
public:
    using Completion = std::function<void(const Outcome& outcome)>;

    // The device's 16 waiting changes then last 240 ms, about the delay after which a guest
    // repeats a key it saw pressed (250 ms is usual): a guest that reads nothing for that long
    // repeats keys whatever is sent. 66 changes a second is still well above a fast typist's
    // pace (some 12 keys a second, each pressed and released).
    static constexpr std::chrono::milliseconds kStepInterval{15};
    // About a minute of typing: more is refused rather than kept.
    static constexpr std::size_t kCapacity = 4096;

    struct Step {
        std::vector<InputEvent> events;
        // Carries a key or button change: the next step waits the step interval.
        bool changes = false;
        // The least time this step waits after the change before it: a release keeps the hold
        // the person gave its press.
        std::chrono::milliseconds wait{0};
        // The batches with events in this step.
        std::vector<std::uint64_t> batches;
    };

    struct Finished {
        Completion completion;
        Outcome outcome;
    };

    explicit InputPacer(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Whether a batch of `count` events fits behind the events waiting now.
    bool accepts(std::size_t count) const;
    // Queues a batch (not empty, and accepted); `completion` runs once all of its steps have
    // their answers.
    void push(std::vector<InputEvent> events, Completion completion);

    bool hasStep() const { return !steps_.empty(); }
    // The least time the next step waits after the last change; zero when none waits.
    std::chrono::milliseconds nextWait() const {
        return steps_.empty() ? std::chrono::milliseconds{0} : steps_.front().wait;
    }
    std::size_t waitingEvents() const { return waitingEvents_; }
    // Takes the next step off the queue (there is one).
    Step take();
    // The answer to `step`: the batches it completes, each with the first failure among its
    // steps, or success.
    std::vector<Finished> finish(const Step& step, const Outcome& outcome);
    // Forgets every step, waiting or sent: the completions of the unfinished batches.
    std::vector<Completion> abandon();

private:
    struct Batch {
        Completion completion;
        std::size_t unfinishedSteps = 0;
        std::optional<std::string> failure;
    };

    void add(InputEvent event, std::uint64_t batch);
    void addRelease(InputEvent event, std::uint64_t batch);

    std::size_t capacity_;
    std::deque<Step> steps_;
    std::size_t waitingEvents_ = 0;
    std::map<std::uint64_t, Batch> batches_;
    std::uint64_t nextBatch_ = 1;
};

}  // namespace brennix
