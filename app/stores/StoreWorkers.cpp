/*
 * Moves store work between a pool of two worker threads and the main thread. runUnderLease sends
 * work to the pool and posts its outcome back to the main queue; runOnMainThread lets a worker
 * borrow the main thread and wait for the result.
 */
#include "stores/StoreWorkers.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <memory>

#include "core/MachineLocks.h"
#include "core/MainQueue.h"

namespace brennix {

boost::asio::thread_pool& storeWorkers() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

void stopStoreWorkers() {
    // stop() comes first so that queued work is abandoned; join() alone would run the whole queue
    // before returning.
    storeWorkers().stop();
    storeWorkers().join();
}

void runOnMainThread(const std::function<void()>& work) {
    MainQueue& queue = MainQueue::shared();
    if (queue.isMainThread()) {
        work();
        return;
    }
    // Held by the posted work alone: dropped unrun, it breaks the promise and the wait ends.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The reference to work holds because the caller stays in get() until this function has run or
    // been dropped.
    queue.post([&work, done = std::move(done)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            // Handed to the waiting worker, which would otherwise wait forever.
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

void runUnderLease(MachineLease lease, std::function<Outcome()> work,
                   std::function<void(const Outcome&)> finish) {
    boost::asio::post(storeWorkers(), [lease, work = std::move(work),
                                       finish = std::move(finish)]() mutable {
        Outcome result;
        try {
            const MachineLocks::Scope scope(lease);
            result = work();
        } catch (const std::exception& error) {
            result = Outcome::failure(error.what());
        } catch (...) {
            result = Outcome::failure("The operation failed");
        }
        // The lease moves on into this function, so the machine is not released between work and
        // finish.
        MainQueue::shared().post([lease = std::move(lease), finish = std::move(finish), result] {
            const MachineLocks::Scope scope(lease);
            if (finish) finish(result);
        });
    });
}

}  // namespace brennix
