#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brennix {

// One worker thread running jobs in the order they were queued. A job's exception is caught
// and written to standard error; it never crosses the thread. Destruction finishes the queued
// jobs and joins the worker.
class SerialQueue {
public:
    explicit SerialQueue(std::string label = {});
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> job);
    // Runs the job on the worker and waits for it; on the worker itself it runs inline.
    void sync(const std::function<void()>& job);
    // Waits until every job queued so far has run.
    void drain();

    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }
    const std::string& label() const { return label_; }

private:
    void run();
    void runJob(const std::function<void()>& job);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace brennix
