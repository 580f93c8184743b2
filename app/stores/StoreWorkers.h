#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "common/Outcome.h"

namespace brennix {

class MachineLease;

// The stores' own small pool of worker threads, for the copies that the automatic snapshots
// start from the main thread. Made on first use; lives as long as the process.
boost::asio::thread_pool& storeWorkers();

// Runs `work` on the main thread and returns when it has run: at once when called there,
// otherwise posted on the MainQueue while the calling worker waits. What `work` throws is
// thrown again on the calling thread. Never call it from a thread the main thread is waiting
// for.
void runOnMainThread(const std::function<void()>& work);

// Runs `work` on the stores' workers, then `finish` with its answer on the main queue, both
// working under `lease` (MachineLocks::Scope); the lease goes with the last of them, so the
// machine stays busy until `finish` has returned. What `work` throws becomes a failed answer
// with its text.
void runUnderLease(MachineLease lease, std::function<Outcome()> work,
                   std::function<void(const Outcome&)> finish);

}  // namespace brennix
