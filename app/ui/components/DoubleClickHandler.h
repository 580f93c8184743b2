#pragma once

#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

namespace brennix {

// Tells single clicks from double clicks in the left-button presses a widget tree receives: the
// first press of a run is a single click, the double click a double click, and a press within the
// double-click interval after a double click (a third click) nothing. Events are only read.
class ClickRun {
public:
    enum class Click { none, single, doubleClick };

    // False when `event` was seen before: one mouse event reaches a filter once per widget it
    // travels through. Call it for every press or double click before `classify`.
    bool firstSighting(const QMouseEvent& event);
    // What a fresh left-button press or double click is.
    Click classify(const QMouseEvent& event);
    void reset();

private:
    struct SeenEvent {
        QEvent::Type type;
        quint64 timestamp;
        QPointF globalPosition;
        bool operator==(const SeenEvent&) const = default;
    };

    std::optional<SeenEvent> lastSeen_;
    // When the latest click of a double-click run happened; later presses within the
    // double-click interval belong to the same run.
    std::optional<quint64> multiClickTime_;
};

// Runs one action on a single click and another on a double click anywhere on a widget,
// without taking the clicks from the controls inside it.
//
// While the widget sits in a window, the handler watches the application's left-button presses
// and double clicks (an application event filter, the "monitor"): a press runs the single-click
// action, a double click the double-click action, and a press within the double-click interval
// after a double click (a third click) nothing. Only clicks in the window the widget had when the
// monitor was installed count, and only those inside the widget's visible region. Actions are
// queued on the main queue and read when they run; events are never consumed. The monitor is
// installed when the widget gets a window and removed when it leaves it or goes away. Main
// thread.
class DoubleClickHandler : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    // Attaches to `content`, which owns the handler. `singleClickHandler` may be empty: single
    // clicks then do nothing.
    DoubleClickHandler(QWidget* content, Action handler, Action singleClickHandler = {});
    ~DoubleClickHandler() override;

    // Replaces both actions; a click runs the ones of the latest call.
    void setActions(Action handler, Action singleClickHandler = {});

    // Installs the monitor, bound to the widget's current window; nothing when one is
    // installed or the widget has no window.
    void startMonitoring();
    void stopMonitoring();
    bool isMonitoring() const { return monitoring_; }
    // The window the monitor is bound to; none without a monitor.
    QWidget* monitoredWindow() const { return monitoring_ ? window_.data() : nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The widget's window when it is in one (not a top-level widget itself), else none.
    QWidget* hostingWindow() const;
    // Follows the widget into, out of or between windows.
    void windowMayHaveChanged();
    void classify(QWidget* receiver, QMouseEvent& event);
    void schedule(bool doubleClick);

    // Tells the handler when the widget itself moves (while no monitor sees every event).
    class ParentWatcher : public QObject {
    public:
        explicit ParentWatcher(DoubleClickHandler& owner) : owner_(owner) {}

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        DoubleClickHandler& owner_;
    };

    QPointer<QWidget> content_;
    Action handler_;
    Action singleClickHandler_;
    ParentWatcher watcher_;
    bool monitoring_ = false;
    QPointer<QWidget> window_;
    ClickRun clicks_;
};

}  // namespace brennix
