#include "ui/components/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace brennix {

QtMainQueue::QtMainQueue() {
    if (auto* app = QCoreApplication::instance()) moveToThread(app->thread());
}

void QtMainQueue::post(std::function<void()> work) {
    QMetaObject::invokeMethod(
        this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    post([this, delay, work = std::move(work)]() mutable {
        QTimer::singleShot(delay, this, [work = std::move(work)] { work(); });
    });
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == thread(); }

}  // namespace brennix
