#include "core/MainQueue.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brennix {

namespace {

// The queue after the application's has gone: work posted from then on is dropped, and only
// the thread that took the queue away counts as the main thread.
class ClosedQueue final : public MainQueue {
public:
    void post(std::function<void()>) override {}
    void postAfter(std::chrono::milliseconds, std::function<void()>) override {}
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread; }

    std::thread::id mainThread;
};

std::mutex installMutex;
MainQueue* installedQueue = nullptr;
bool wasInstalled = false;
ClosedQueue closedQueue;

}  // namespace

void MainQueue::install(MainQueue* queue) {
    const std::lock_guard lock(installMutex);
    if (queue == nullptr && wasInstalled) closedQueue.mainThread = std::this_thread::get_id();
    installedQueue = queue;
    if (queue != nullptr) wasInstalled = true;
}

bool MainQueue::isInstalled() {
    const std::lock_guard lock(installMutex);
    return installedQueue != nullptr;
}

MainQueue& MainQueue::shared() {
    const std::lock_guard lock(installMutex);
    if (installedQueue != nullptr) return *installedQueue;
    if (wasInstalled) return closedQueue;
    std::fputs("MainQueue used before one was installed\n", stderr);
    std::abort();
}

}  // namespace brennix
