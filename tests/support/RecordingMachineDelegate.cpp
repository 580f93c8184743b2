/*
 * Stores each call as text under a mutex and wakes waiters.
 */
#include "support/RecordingMachineDelegate.h"

#include <utility>

namespace brennix::test {

void RecordingMachineDelegate::guestDidStop() { record("guestDidStop"); }

void RecordingMachineDelegate::didStopWithError(const std::string& text) {
    record("didStopWithError " + text);
}

std::vector<std::string> RecordingMachineDelegate::waitFor(std::size_t count,
                                                           std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Calls that came before the wait count too. At the limit the result simply holds fewer than
    // `count` entries.
    changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    return calls_;
}

void RecordingMachineDelegate::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
}

}  // namespace brennix::test
