/*
 * Keeps posted work as entries stamped with a due time on a virtual clock and a sequence number.
 * Draining takes one entry at a time under the mutex and runs it after the unlock, so work may
 * post more.
 */
#include "support/ManualMainQueue.h"

#include <algorithm>

namespace brennix::test {

ManualMainQueue::ManualMainQueue() : mainThread_(std::this_thread::get_id()) {}

void ManualMainQueue::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (holding_ && std::this_thread::get_id() != mainThread_) {
        held_.push_back(std::move(work));
        return;
    }
    entries_.push_back({now_, nextSequence_++, std::move(work)});
}

void ManualMainQueue::holdOtherThreads() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void ManualMainQueue::releaseOtherThreads() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Numbered at release, so held work follows entries already due now.
    for (auto& work : held_) entries_.push_back({now_, nextSequence_++, std::move(work)});
    held_.clear();
}

void ManualMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero.
    entries_.push_back({now_ + std::max(delay, std::chrono::milliseconds(0)), nextSequence_++,
                        std::move(work)});
}

bool ManualMainQueue::isMainThread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == mainThread_;
}

bool ManualMainQueue::takeNext(std::chrono::milliseconds limit, Entry& next) {
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    // The list is unsorted; of two entries due at 5 ms, sequence 1 goes before sequence 3.
    auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    });
    if (earliest == entries_.end() || earliest->due > limit) return false;
    next = std::move(*earliest);
    entries_.erase(earliest);
    now_ = std::max(now_, next.due);
    return true;
}

void ManualMainQueue::runPending() {
    Entry next;
    while (takeNext(now(), next)) next.work();
}

void ManualMainQueue::advance(std::chrono::milliseconds duration) {
    // Fixed before any work runs: from 0, advance(100) runs work due at 30, and what that posts
    // with a delay of 50 is due at 80 and runs too.
    const auto target = now() + duration;
    Entry next;
    while (takeNext(target, next)) next.work();
    std::lock_guard lock(mutex_);
    // Work may have advanced the clock beyond the target itself, and it must not go back.
    now_ = std::max(now_, target);
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::chrono::milliseconds ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

}  // namespace brennix::test
