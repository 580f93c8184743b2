/*
 * Finds a widget's top-level window in a later call on the main queue, which gives a widget still
 * being built time to be placed in its window.
 */
#include "ui/components/WindowManager.h"

#include "core/MainQueue.h"

namespace brennix {

void withHostingWindow(QWidget* widget, std::function<void(QWidget* window)> callback) {
    if (widget == nullptr || !callback) return;
    MainQueue::shared().post([guard = QPointer<QWidget>(widget), callback = std::move(callback)] {
        // The widget may have been deleted while the call was queued.
        if (guard.isNull()) return;
        QWidget* window = guard->window();
        // QWidget::window() returns the widget itself when it has no window above it, which does
        // not count as a host.
        if (window != nullptr && window != guard.data()) callback(window);
    });
}

}  // namespace brennix
