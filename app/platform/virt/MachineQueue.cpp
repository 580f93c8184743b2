/*
 * Runs queued jobs on one thread that drains an Asio context. A job goes from async through
 * runJob, which catches and reports its exceptions; sync is async plus a wait for the job's end.
 * The context, the thread and the label sit in a State that the thread co-owns, so the queue
 * object can be destroyed from inside a job without taking the running context away.
 */
#include "platform/virt/MachineQueue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brennix {

// Shared by the queue object and its thread, so that the thread may outlive the object when the
// object is destroyed by one of its own jobs.
struct MachineQueue::State {
    explicit State(std::string name) : label(std::move(name)) {}

    std::string label;
    boost::asio::io_context context;
    // Keeps run() from returning while no job waits, so that the thread's loop ends through
    // stop().
    boost::asio::executor_work_guard<Executor> work{context.get_executor()};
    std::thread thread;

    const char* name() const { return label.empty() ? "MachineQueue" : label.c_str(); }

    void report(const char* what) const {
        if (what) {
            std::fprintf(stderr, "%s: a queued job failed: %s\n", name(), what);
        } else {
            std::fprintf(stderr, "%s: a queued job failed\n", name());
        }
    }

    void runJob(const std::function<void()>& job) const {
        try {
            job();
        } catch (const std::exception& error) {
            report(error.what());
        } catch (...) {
            report(nullptr);
        }
    }

    // The thread's body: handlers of asynchronous operations may throw too; the context goes
    // on with the next one.
    void run() {
        for (;;) {
            try {
                context.run();
                // Reached after stop(). After an exception the loop calls run() again instead,
                // which Asio allows without a restart.
                return;
            } catch (const std::exception& error) {
                report(error.what());
            } catch (...) {
                report(nullptr);
            }
        }
    }
};

MachineQueue::MachineQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
    state_->thread = std::thread([state = state_] { state->run(); });
}

MachineQueue::MachineQueue(std::string label, WithoutThread)
    : state_(std::make_shared<State>(std::move(label))) {}

MachineQueue::~MachineQueue() {
    if (!state_->thread.joinable()) {
        return;
    }
    // The jobs queued so far run first; then the context stops.
    boost::asio::post(state_->context, [state = state_.get()] { state->context.stop(); });
    // A thread cannot join itself. Detached, it finishes the current job, runs the others up to
    // the stop and then releases its share of the State.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void MachineQueue::async(std::function<void()> job) {
    // The pointer is raw because a job owning the State, left unrun in the State's own context,
    // would keep that State alive for good.
    boost::asio::post(state_->context,
                      [state = state_.get(), job = std::move(job)] { state->runJob(job); });
}

void MachineQueue::sync(const std::function<void()>& job) {
    if (isCurrent()) {
        throw std::logic_error(std::string(state_->name()) +
                               ": sync called on the queue's own thread");
    }
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    async([&] {
        state_->runJob(job);
        // Signalled under the lock, so the waiting thread cannot return and destroy `signal`
        // before notify_one is done with it.
        std::lock_guard lock(mutex);
        done = true;
        signal.notify_one();
    });
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return done; });
}

bool MachineQueue::isCurrent() const {
    return state_->context.get_executor().running_in_this_thread();
}

MachineQueue::Executor MachineQueue::executor() const { return state_->context.get_executor(); }

boost::asio::io_context& MachineQueue::context() { return state_->context; }

const std::string& MachineQueue::label() const { return state_->label; }

}  // namespace brennix
