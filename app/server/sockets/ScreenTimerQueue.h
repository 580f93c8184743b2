#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

namespace brennix {

// The one thread on which every screen socket keeps its state and runs its timers: an Asio
// event loop shared by all screen handlers. The application's queue is made on first use and
// stopped at quit; tests make their own.
class ScreenTimerQueue {
public:
    ScreenTimerQueue();
    ~ScreenTimerQueue();
    ScreenTimerQueue(const ScreenTimerQueue&) = delete;
    ScreenTimerQueue& operator=(const ScreenTimerQueue&) = delete;

    boost::asio::any_io_executor executor();
    // Ends the loop and joins its thread; work still queued is dropped. A second call does
    // nothing.
    void stop();

    static std::shared_ptr<ScreenTimerQueue> shared();
    // Stops the shared queue if it was made.
    static void stopShared();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace brennix
