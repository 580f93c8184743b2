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
        waiting_.push_back(std::move(work));
        if (drainQueued_) return;
        drainQueued_ = true;
    }
    QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
}

void QtMainQueue::drain() {
    // Work posted from here on queues the next drain. Items are taken one at a time, so that a
    // drain run inside a nested event loop (a modal dialog shown by one of them) takes the
    // following ones in order and nothing runs twice.
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        drainQueued_ = false;
        count = waiting_.size();
    }
    for (; count > 0; --count) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) return;
            work = std::move(waiting_.front());
            waiting_.pop_front();
        }
        work();
    }
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    post([this, delay, work = std::move(work)]() mutable {
        QTimer::singleShot(delay, this, [work = std::move(work)] { work(); });
    });
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == thread(); }

}  // namespace brennix
