#include "stores/StoreWorkers.h"

#include <exception>
#include <future>

#include "core/MainQueue.h"

namespace brennix {

boost::asio::thread_pool& storeWorkers() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

void runOnMainThread(const std::function<void()>& work) {
    MainQueue& queue = MainQueue::shared();
    if (queue.isMainThread()) {
        work();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    queue.post([&work, &done] {
        try {
            work();
            done.set_value();
        } catch (...) {
            // Handed to the waiting worker, which would otherwise wait forever.
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace brennix
