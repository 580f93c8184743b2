/*
 * Tells single from double clicks on a widget by watching the whole application's events, and runs
 * the matching action later from the main queue. The application filter passes presses to
 * `classify`, which drops repeated deliveries and clicks outside the widget, lets `ClickRun` judge
 * the rest and queues the result. A second, small filter on the widget itself notices when it is
 * moved into a window while the application filter is off.
 */
#include "ui/components/DoubleClickHandler.h"

#include <QApplication>
#include <QMouseEvent>
#include <algorithm>

#include "core/MainQueue.h"

namespace brennix {

// Only the latest event is remembered, which is enough because one event's deliveries to a widget
// and its parents follow each other directly.
bool ClickRun::firstSighting(const QMouseEvent& event) {
    const SeenEvent seen{event.type(), event.timestamp(), event.globalPosition()};
    if (lastSeen_ == seen) return false;
    lastSeen_ = seen;
    return true;
}

// Each further click moves the run's time on. With an interval of 400 ms: a press at 1000 is
// single, the double click at 1200 is double, presses at 1500 and 1850 are none, being 300 and 350
// after the one before, and a press at 2300 is single again.
ClickRun::Click ClickRun::classify(const QMouseEvent& event) {
    if (event.button() != Qt::LeftButton) return Click::none;
    // A negative interval would turn into a huge unsigned number and make every later press part
    // of the run.
    const auto interval = quint64(std::max(0, QApplication::doubleClickInterval()));
    const bool sameRun = multiClickTime_ && event.timestamp() >= *multiClickTime_ &&
                         event.timestamp() - *multiClickTime_ < interval;
    if (sameRun) {
        // A third (or later) click of a run.
        multiClickTime_ = event.timestamp();
        return Click::none;
    }
    if (event.type() == QEvent::MouseButtonDblClick) {
        multiClickTime_ = event.timestamp();
        return Click::doubleClick;
    }
    multiClickTime_.reset();
    return Click::single;
}

void ClickRun::reset() {
    lastSeen_.reset();
    multiClickTime_.reset();
}

DoubleClickHandler::DoubleClickHandler(QWidget* content, Action handler, Action singleClickHandler)
    : QObject(content),
      content_(content),
      handler_(std::move(handler)),
      singleClickHandler_(std::move(singleClickHandler)),
      watcher_(*this) {
    // Stays installed whether or not the monitor runs, since it is what starts the monitor once
    // the widget gets a window. Qt drops the filter when the watcher is destroyed.
    if (content != nullptr) content->installEventFilter(&watcher_);
    startMonitoring();
}

DoubleClickHandler::~DoubleClickHandler() { stopMonitoring(); }

void DoubleClickHandler::setActions(Action handler, Action singleClickHandler) {
    handler_ = std::move(handler);
    singleClickHandler_ = std::move(singleClickHandler);
}

QWidget* DoubleClickHandler::hostingWindow() const {
    if (content_.isNull()) return nullptr;
    QWidget* window = content_->window();
    return window != content_.data() ? window : nullptr;
}

void DoubleClickHandler::startMonitoring() {
    if (monitoring_) return;
    QWidget* window = hostingWindow();
    if (window == nullptr || QCoreApplication::instance() == nullptr) return;
    window_ = window;
    // A run begun in the former window must not swallow the first click in this one.
    clicks_.reset();
    QCoreApplication::instance()->installEventFilter(this);
    monitoring_ = true;
}

void DoubleClickHandler::stopMonitoring() {
    if (!monitoring_) return;
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
    monitoring_ = false;
    window_.clear();
}

void DoubleClickHandler::windowMayHaveChanged() {
    QWidget* window = hostingWindow();
    if (monitoring_ && window_.data() == window) return;
    // Stopping comes first because `startMonitoring` does nothing while a monitor is installed.
    stopMonitoring();
    if (window != nullptr) startMonitoring();
}

bool DoubleClickHandler::ParentWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ParentChange) owner_.windowMayHaveChanged();
    return QObject::eventFilter(watched, event);
}

bool DoubleClickHandler::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ParentChange:
            // The widget's window changes with any of its ancestors.
            if (watched->isWidgetType()) windowMayHaveChanged();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Mouse events reach the window object first and then its widgets: the widgets'
            // deliveries are the ones that tell a double click from its second press.
            if (watched->isWidgetType()) {
                classify(static_cast<QWidget*>(watched), *static_cast<QMouseEvent*>(event));
            }
            break;
        default:
            break;
    }
    return false;
}

void DoubleClickHandler::classify(QWidget* receiver, QMouseEvent& event) {
    if (content_.isNull() || window_.isNull()) return;
    if (event.button() != Qt::LeftButton) return;

    // Recorded before the position is tested, so a click that fails the tests is not tried again
    // when it reaches the receiver's parents.
    if (!clicks_.firstSighting(event)) return;

    // `mapTo` below needs the window to be an ancestor of the receiver. Clicks that leave here or
    // at the next tests never reach `ClickRun::classify`, so they neither extend nor end a run.
    if (receiver->window() != window_.data()) return;
    const QPointF inWindow = receiver->mapTo(window_.data(), event.position());
    const QPoint inContent = content_->mapFrom(window_.data(), inWindow).toPoint();
    if (!content_->rect().contains(inContent)) return;
    if (!content_->isVisible() || !content_->visibleRegion().contains(inContent)) return;

    switch (clicks_.classify(event)) {
        case ClickRun::Click::single:
            schedule(false);
            break;
        case ClickRun::Click::doubleClick:
            schedule(true);
            break;
        case ClickRun::Click::none:
            break;
    }
}

// Nothing waits to see whether a second click follows, so a full double click queues the
// single-click action first and the double-click action after it. The handler may be gone by the
// time the queue gets there, hence the guarded pointer.
void DoubleClickHandler::schedule(bool doubleClick) {
    MainQueue::shared().post([self = QPointer<DoubleClickHandler>(this), doubleClick] {
        if (self.isNull()) return;
        const Action& action = doubleClick ? self->handler_ : self->singleClickHandler_;
        if (action) action();
    });
}

}  // namespace brennix
