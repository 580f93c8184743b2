#include "stores/StoreWorkers.h"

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
        work();
        done.set_value();
    });
    finished.wait();
}

}  // namespace brennix
