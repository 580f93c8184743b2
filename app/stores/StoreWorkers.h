#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "common/Outcome.h"

namespace brennix {

class MachineLease;

// The stores' own small pool of worker threads, for the copies that the automatic snapshots
// start from the main thread. Made on first use; lives as long as the process.
boost::asio::thread_pool& storeWorkers();

// At the application's end, once the main queue is gone: work not yet begun is dropped, and
// the work under way (a copy) is waited for. What it posts to the main queue is dropped; a
// copy it placed carries its record (see sweepLeftovers).
void stopStoreWorkers();

// Runs `work` on the main thread and returns when it has run: at once when called there,
// otherwise posted on the MainQueue while the calling worker waits. What `work` throws is
// thrown again on the calling thread; work that the queue drops unrun (it is gone) throws
// std::future_error. Never call it from a thread the main thread is waiting for.
void runOnMainThread(const std::function<void()>& work);

// Runs `work` on the stores' workers, then `finish` with its answer on the main queue, both
// working under `lease` (MachineLocks::Scope); the lease goes with the last of them, so the
// machine stays busy until `finish` has returned. What `work` throws becomes a failed answer
// with its text.
void runUnderLease(MachineLease lease, std::function<Outcome()> work,
                   std::function<void(const Outcome&)> finish);

}  // namespace brennix
