/*
 * Runs an Asio loop on a thread the queue owns, and hands out one lazily made shared instance
 * under a mutex.
 */
#include "server/sockets/ScreenTimerQueue.h"

#include <mutex>

namespace brennix {

namespace {

std::mutex sharedMutex;
std::shared_ptr<ScreenTimerQueue> sharedQueue;

}  // namespace

// The work guard keeps `run` from returning while nothing is queued.
ScreenTimerQueue::ScreenTimerQueue()
    : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

ScreenTimerQueue::~ScreenTimerQueue() { stop(); }

boost::asio::any_io_executor ScreenTimerQueue::executor() { return context_.get_executor(); }

void ScreenTimerQueue::stop() {
    work_.reset();
    context_.stop();
    // A thread cannot join itself, so a stop from the loop's own thread skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<ScreenTimerQueue> ScreenTimerQueue::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedQueue) sharedQueue = std::make_shared<ScreenTimerQueue>();
    return sharedQueue;
}

void ScreenTimerQueue::stopShared() {
    std::shared_ptr<ScreenTimerQueue> queue;
    {
        std::lock_guard lock(sharedMutex);
        queue = sharedQueue;
    }
    // Joined outside the lock, so a handler still running can call `shared`.
    if (queue) queue->stop();
}

}  // namespace brennix
