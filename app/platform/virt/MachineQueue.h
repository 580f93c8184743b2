#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

namespace brennix {

// The queue of one running machine: one thread running its own Asio io_context. Jobs run in
// the order they were queued, one at a time; the machine's sockets, timers and descriptors are
// served by the same context, so everything about one machine happens on this thread.
//
// A job's exception is caught and written to standard error; it never ends the thread.
// Destruction lets the jobs queued so far run, then stops the context; asynchronous operations
// still waiting are abandoned. Destroying the queue on its own thread is allowed: the thread
// then finishes by itself instead of being joined.
class MachineQueue {
public:
    using Executor = boost::asio::io_context::executor_type;

    explicit MachineQueue(std::string label = {});
    virtual ~MachineQueue();
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Queues `job`; callable from any thread, the queue's own included.
    void async(std::function<void()> job);
    // Runs `job` on the queue and waits for it. Refused on the queue's own thread (it would
    // wait for itself): throws std::logic_error.
    virtual void sync(const std::function<void()>& job);

    // Whether the calling thread is running this queue's jobs.
    bool isCurrent() const;

    // For the asynchronous objects (sockets, timers, descriptors) of the machine.
    Executor executor() const;
    boost::asio::io_context& context();

    const std::string& label() const;

protected:
    // A queue without a thread of its own: whoever drains it runs its jobs.
    struct WithoutThread {};
    MachineQueue(std::string label, WithoutThread);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brennix
