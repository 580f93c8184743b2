#include "ui/components/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace brennix {

QtMainQueue::QtMainQueue() {
    if (auto* app = QCoreApplication::instance()) moveToThread(app->thread());
}

void QtMainQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        waiting_.push_back(std::move(work));
        if (drainQueued_) return;
        drainQueued_ = true;
    }
    QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
}

void QtMainQueue::drain() {
    // What is waiting is taken in one go, so that the threads posting meet the lock once per
    // drain rather than once per item; work posted from here on queues the next drain. Items
    // leave the running list before they run: a drain run inside a nested event loop (a modal
    // dialog shown by one of them) takes the items behind it first, then what it took itself,
    // in order, and nothing runs twice.
    {
        std::lock_guard lock(mutex_);
        drainQueued_ = false;
        if (running_.empty()) {
            running_.swap(waiting_);
        } else {
            for (auto& work : waiting_) running_.push_back(std::move(work));
            waiting_.clear();
        }
    }
    while (!running_.empty()) {
        std::function<void()> work = std::move(running_.front());
        running_.pop_front();
        work();
    }
}

void QtMainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(waiting_);
    }
    // Outside the lock: what the work holds goes with it, and may post.
    dropped.clear();
    running_.clear();
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    post([this, delay, work = std::move(work)]() mutable {
        QTimer::singleShot(delay, this, [work = std::move(work)] { work(); });
    });
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == thread(); }

}  // namespace brennix
