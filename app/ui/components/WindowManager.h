#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

namespace brennix {

// The window that hosts a window family's root widget. Each root widget keeps its own holder;
// the reference does not keep the window alive and reads as none once the window is gone.
// Main thread.
class WindowManager {
public:
    QPointer<QWidget> window;
};

// Queues one call on the main queue and then, when `widget` still exists and sits in another,
// top-level window, hands that window to `callback`. A widget that has no such window by then
// gets no call, and nothing is retried.
void withHostingWindow(QWidget* widget, std::function<void(QWidget* window)> callback);

}  // namespace brennix
