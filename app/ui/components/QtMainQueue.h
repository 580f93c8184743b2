#pragma once

#include <QObject>
#include <deque>
#include <mutex>

#include "core/MainQueue.h"

namespace brennix {

// The core's main queue over Qt's event loop: work posted from any thread runs on the thread
// that owns the application object, in posting order.
//
// Posted work waits in a queue of its own, drained by one queued call: a burst of posts (a busy
// server hands every request over) costs one event and one wake-up of the event loop rather
// than one each. A drain runs at most the work that was waiting when it began; work posted
// meanwhile has queued the next drain behind the events that came in between, so other events
// are never held back by a steady stream of work.
class QtMainQueue : public QObject, public MainQueue {
    Q_OBJECT
public:
    // Lives on the application's thread; create it after the application object.
    QtMainQueue();

    void post(std::function<void()> work) override;
    // Hops to the main thread first, then starts a single-shot timer there.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool isMainThread() const override;

    // Once the event loop has ended: the work still waiting is dropped unrun (a worker waiting
    // for its work is told so, see runOnMainThread), and so is work posted from here on.
    void close();

private:
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> waiting_;
    bool drainQueued_ = false;
    bool closed_ = false;
    // The work the drains took, in order (touched on the main thread only).
    std::deque<std::function<void()>> running_;
};

}  // namespace brennix
