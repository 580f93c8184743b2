#pragma once

#include <chrono>
#include <functional>

namespace brennix {

// The core's way onto the main thread. The application installs one over its event loop;
// tests install a queue they drain themselves. Work may be posted from any thread and runs
// later on the main thread, immediate work in posting order.
class MainQueue {
public:
    virtual ~MainQueue() = default;

    virtual void post(std::function<void()> work) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual bool isMainThread() const = 0;

    // Installs the process's queue (nullptr uninstalls); the caller keeps it alive.
    static void install(MainQueue* queue);
    static bool isInstalled();
    // The installed queue. Once one has been uninstalled (the application is closing), a queue
    // that drops whatever is posted to it, whose main thread is the one that uninstalled it:
    // work that ends after the main loop (a copy finishing during the stop) has nowhere to
    // run. Stops the process when none was ever installed.
    static MainQueue& shared();
};

}  // namespace brennix
