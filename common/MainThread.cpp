/*
 * Keeps the id of one designated thread in an atomic, which other threads can compare with their
 * own, and words the refusal of a large read.
 */
#include "common/MainThread.h"

#include <atomic>
#include <thread>

namespace brennix::common {

namespace {

// A default id belongs to no running thread, so onMainThread is false until designateMainThread
// has run.
std::atomic<std::thread::id> designated{};

}  // namespace

void designateMainThread() { designated.store(std::this_thread::get_id()); }

bool onMainThread() {
    const std::thread::id main = designated.load();
    return main != std::thread::id() && main == std::this_thread::get_id();
}

}  // namespace brennix::common

namespace brennix::common {

std::string tooLargeForMainThread(std::size_t size) {
    return "too large to read while the windows and requests wait (" + std::to_string(size) +
           " bytes; at most " + std::to_string(kMainThreadReadLimit) + ")";
}

}  // namespace brennix::common
