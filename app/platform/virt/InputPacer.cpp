/*
 * Queues input events as steps to be sent one at a time, and tells when each pushed batch is done.
 * A step gathers pointer positions and closes with at most one change, a key or button event. Most
 * events join the end of the queue, but the release of an ordinary key moves up behind its press.
 * The caller checks accepts, pushes, takes a step, sends it and hands it to finish, which returns
 * the completions now due.
 */
#include "platform/virt/InputPacer.h"

#include <algorithm>
#include <utility>

namespace brennix {

namespace {

bool hasKey(const InputPacer::Step& step, const std::string& name) {
    return std::any_of(step.events.begin(), step.events.end(), [&](const InputEvent& event) {
        return event.kind == InputEvent::Kind::key && event.name == name;
    });
}

}  // namespace

bool InputPacer::accepts(std::size_t count) const {
    // The first test keeps the subtraction from wrapping below zero. With a capacity of 100 and 30
    // new events, up to 70 may be waiting. push itself does not check.
    return count <= capacity_ && waitingEvents_ <= capacity_ - count;
}

void InputPacer::push(std::vector<InputEvent> events, Completion completion) {
    const std::uint64_t id = nextBatch_++;
    batches_[id].completion = std::move(completion);
    for (auto& event : events) {
        add(std::move(event), id);
    }
}

void InputPacer::add(InputEvent event, std::uint64_t batch) {
    // A modifier's release keeps its place, since moving it forward would change the meaning of
    // keys waiting before it.
    if (event.kind == InputEvent::Kind::key && !event.down &&
        !InputEvent::isModifierKey(event.name)) {
        addRelease(std::move(event), batch);
        return;
    }
    // The last step stays open for positions until it has its change.
    if (steps_.empty() || steps_.back().changes) {
        steps_.emplace_back();
    }
    Step& step = steps_.back();
    bool replaced = false;
    if (event.kind == InputEvent::Kind::absolute) {
        for (auto& earlier : step.events) {
            if (earlier.kind == InputEvent::Kind::absolute && earlier.axis == event.axis) {
                // Only the newest position on an axis matters: x = 100 followed by x = 200 leaves
                // one event with 200, and the waiting count stays the same.
                earlier.value = event.value;
                replaced = true;
                break;
            }
        }
    } else {
        step.changes = true;
    }
    if (!replaced) {
        step.events.push_back(std::move(event));
        ++waitingEvents_;
    }
    // Even a batch whose position was merged away is tied to the step, so that it finishes with
    // it. Each step counts once per batch.
    if (step.batches.empty() || step.batches.back() != batch) {
        step.batches.push_back(batch);
        ++batches_[batch].unfinishedSteps;
    }
}

void InputPacer::addRelease(InputEvent event, std::uint64_t batch) {
    // Right behind the last waiting event of the same key, or first of all when none waits:
    // its press has gone already.
    auto place = steps_.begin();
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        if (hasKey(*step, event.name)) {
            // base() points just behind the step found. With "a" and "b" pressed and waiting, the
            // release of "a" lands between them.
            place = step.base();
            break;
        }
    }
    // Positions still waiting for their change take the release as that change.
    if (place == steps_.end() || place->changes) {
        place = steps_.emplace(place);
    }
    place->wait = std::max(place->wait, event.heldFor);
    place->events.push_back(std::move(event));
    place->changes = true;
    ++waitingEvents_;
    if (std::find(place->batches.begin(), place->batches.end(), batch) == place->batches.end()) {
        place->batches.push_back(batch);
        ++batches_[batch].unfinishedSteps;
    }
}

InputPacer::Step InputPacer::take() {
    // The queue must not be empty. The batches stay open until finish gets this step.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    waitingEvents_ -= step.events.size();
    return step;
}

std::vector<InputPacer::Finished> InputPacer::finish(const Step& step, const Outcome& outcome) {
    std::vector<Finished> finished;
    for (const auto id : step.batches) {
        const auto found = batches_.find(id);
        // The batch is gone when abandon ran while the step was being sent.
        if (found == batches_.end()) continue;
        Batch& batch = found->second;
        // The first failure is kept, and the batch reports it after its last step.
        if (!outcome.success && !batch.failure) batch.failure = outcome.message;
        if (--batch.unfinishedSteps > 0) continue;
        finished.push_back({std::move(batch.completion),
                            batch.failure ? Outcome::failure(*batch.failure) : Outcome::ok()});
        batches_.erase(found);
    }
    return finished;
}

std::vector<InputPacer::Completion> InputPacer::abandon() {
    std::vector<Completion> completions;
    for (auto& [id, batch] : batches_) {
        completions.push_back(std::move(batch.completion));
    }
    batches_.clear();
    steps_.clear();
    waitingEvents_ = 0;
    return completions;
}

}  // namespace brennix
