#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>

namespace brennix {

// The stores' own small pool of worker threads, for the copies that the automatic snapshots
// start from the main thread. Made on first use; lives as long as the process.
boost::asio::thread_pool& storeWorkers();

// Runs `work` on the main thread and returns when it has run: at once when called there,
// otherwise posted on the MainQueue while the calling worker waits. What `work` throws is
// thrown again on the calling thread. Never call it from a thread the main thread is waiting
// for.
void runOnMainThread(const std::function<void()>& work);

}  // namespace brennix
