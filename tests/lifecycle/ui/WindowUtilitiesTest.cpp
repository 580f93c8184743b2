/*
 * Checks which mouse events make a row widget run its click actions, and which window a widget's
 * callback is handed. The fixture builds real widgets, sends events through
 * QApplication::sendEvent with timestamps from one rising clock, and gives the handler two actions
 * that append to a shared list. The actions run as queued work, so a test makes its gesture first
 * and then calls ran(), which drains mainQueue and empties the list. Some tests move, delete or
 * reconfigure things between those two steps.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OffscreenWidgets.h"
#include "support/CoreTestEnvironment.h"
#include "ui/components/DoubleClickHandler.h"
#include "ui/components/WindowManager.h"

namespace brennix::test {
namespace {

using Type = QEvent::Type;

// gtest builds a new fixture for each test, so clock, list and widgets start over. The raw
// pointers bar, row and button are owned by their Qt parents, not by the fixture.
class WindowUtilitiesTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeOffscreenApplication(); }

    // A window with a bar along its top, a row below it holding a button, and free space; and a
    // second window.
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        window = std::make_unique<QWidget>();
        window->setGeometry(100, 100, 400, 300);
        bar = new QWidget(window.get());
        bar->setGeometry(0, 0, 400, 30);
        row = new QWidget(window.get());
        row->setGeometry(10, 50, 300, 40);
        button = new QPushButton("Go", row);
        button->setGeometry(0, 0, 80, 40);
        QObject::connect(button, &QPushButton::clicked, [this] { ++buttonClicks; });
        other = std::make_unique<QWidget>();
        other->setGeometry(600, 100, 200, 200);
        window->show();
        other->show();
        handler = new DoubleClickHandler(
            row, [this] { actions.push_back("double"); }, [this] { actions.push_back("single"); });
    }

    void TearDown() override {
        // The windows go before the queue is drained, so work left over from a test runs with its
        // widgets already destroyed. The list it could append to is a member and still alive.
        window.reset();
        other.reset();
        mainQueue.runPending();
        CoreTestEnvironment::TearDown();
    }

    // Delivers a mouse event to `receiver` as the application does (it then travels up to the
    // parents that ignore it); `position` is in the receiver's coordinates.
    void send(QWidget* receiver, Type type, QPoint position,
              Qt::MouseButton button = Qt::LeftButton, std::optional<quint64> at = std::nullopt) {
        // Without an explicit time the clock advances by 1000 and the event takes the new value;
        // with one, the clock stays put. From 1,000,000 the first press is stamped 1,001,000 and
        // its release in click() 1,001,050.
        const quint64 timestamp = at ? *at : (clock += 1000);
        // Qt reports the buttons still held after the event, so a release no longer includes the
        // released one.
        const Qt::MouseButtons buttons = type == Type::MouseButtonRelease ? Qt::NoButton : button;
        QMouseEvent event(type, position, receiver->mapToGlobal(position), button, buttons,
                          Qt::NoModifier);
        event.setTimestamp(timestamp);
        QApplication::sendEvent(receiver, &event);
    }
    void click(QWidget* receiver, QPoint position, Qt::MouseButton button = Qt::LeftButton) {
        send(receiver, Type::MouseButtonPress, position, button);
        send(receiver, Type::MouseButtonRelease, position, button, clock + 50);
    }
    // Press, release, double click and release, as the application delivers a double click.
    void doubleClick(QWidget* receiver, QPoint position, Qt::MouseButton button = Qt::LeftButton) {
        click(receiver, position, button);
        // click() leaves the clock at the first press. With that at 1,001,000, the second press
        // comes at 1,001,150 and its release at 1,001,200, where the clock is then set.
        send(receiver, Type::MouseButtonDblClick, position, button, clock + 150);
        send(receiver, Type::MouseButtonRelease, position, button, clock + 200);
        clock += 200;
    }
    // The actions run by the queued work so far.
    std::vector<std::string> ran() {
        mainQueue.runPending();
        auto result = actions;
        actions.clear();
        return result;
    }

    std::unique_ptr<QWidget> window;
    std::unique_ptr<QWidget> other;
    QWidget* bar = nullptr;
    QWidget* row = nullptr;
    QPushButton* button = nullptr;
    DoubleClickHandler* handler = nullptr;
    std::vector<std::string> actions;
    int buttonClicks = 0;
    quint64 clock = 1'000'000;
};

// In window coordinates the row spans x 10 to 309 and y 50 to 89, so the bar and the point (350,
// 250) lie outside it. A double click expects both actions, since its first press already counts
// as a single click and is not held back.
TEST_F(WindowUtilitiesTest, ClicksRunTheirActionsOnlyInsideTheRow) {
    const int interval = QApplication::doubleClickInterval();
    struct Case {
        std::string name;
        std::function<void()> gesture;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"single click",
         [&] {
             click(row, {150, 20});
         },
         {"single"}},
        {"double click",
         [&] {
             doubleClick(row, {150, 20});
         },
         {"single", "double"}},
        {"third click of a triple click",
         [&] {
             doubleClick(row, {150, 20});
             // The clock stands 50 after the second press. With an interval of 400 this press
             // follows that one by 250, still inside the interval, and adds no action.
             send(row, Type::MouseButtonPress, {150, 20}, Qt::LeftButton,
                  clock + quint64(interval) / 2);
         },
         {"single", "double"}},
        {"click after the double-click interval",
         [&] {
             doubleClick(row, {150, 20});
             // With an interval of 400 the gap to the second press is 451. No release is sent, so
             // the press alone is enough for a new single click.
             send(row, Type::MouseButtonPress, {150, 20}, Qt::LeftButton,
                  clock + quint64(interval) + 1);
         },
         {"single", "double", "single"}},
        {"right button",
         [&] {
             doubleClick(row, {150, 20}, Qt::RightButton);
         },
         {}},
        {"middle button",
         [&] {
             doubleClick(row, {150, 20}, Qt::MiddleButton);
         },
         {}},
        {"key press",
         [&] {
             QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
             QApplication::sendEvent(row, &key);
         },
         {}},
        {"control inside the row",
         [&] {
             // The button accepts the press, which therefore never travels up to the row; the
             // click has to be noticed on its way to the child.
             click(button, {10, 10});
         },
         {"single"}},
        {"bar of the same window",
         [&] {
             doubleClick(bar, {50, 10});
         },
         {}},
        {"free space of the same window",
         [&] {
             doubleClick(window.get(), {350, 250});
         },
         {}},
        {"another window",
         [&] {
             doubleClick(other.get(), {20, 60});
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.gesture();
        EXPECT_EQ(ran(), c.expected);
    }
    // The control was operated as well.
    EXPECT_EQ(buttonClicks, 1);
}

TEST_F(WindowUtilitiesTest, EventsAreNeverConsumed) {
    int rowPresses = 0;
    struct Counter : QObject {
        int& count;
        explicit Counter(int& c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::MouseButtonPress) ++count;
            return false;
        }
    } counter(rowPresses);
    // Filters on the application see an event before the receiver's own filters, so one there that
    // swallowed the press would leave this count at 0.
    row->installEventFilter(&counter);
    click(row, {150, 20});
    EXPECT_EQ(rowPresses, 1);
    EXPECT_EQ(ran(), std::vector<std::string>{"single"});
}

TEST_F(WindowUtilitiesTest, EventsDeliveredThroughTheWindowCountOnce) {
    // The platform hands a press to the window object, which passes it on to the widget under
    // the pointer; both deliveries pass the application's filters.
    QWindow* handle = window->windowHandle();
    ASSERT_NE(handle, nullptr);
    const QPointF inWindow(200, 70);  // in the row, beside the button
    for (Type type : {Type::MouseButtonPress, Type::MouseButtonRelease}) {
        QMouseEvent event(type, inWindow, handle->mapToGlobal(inWindow), Qt::LeftButton,
                          type == Type::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        event.setTimestamp(clock += 10);
        QApplication::sendEvent(handle, &event);
    }
    EXPECT_EQ(ran(), std::vector<std::string>{"single"});
}

TEST_F(WindowUtilitiesTest, WithoutSingleClickActionOnlyDoubleClicksAct) {
    // Leaving out the second argument removes the single click action given in SetUp rather than
    // keeping it.
    handler->setActions([this] { actions.push_back("double"); });
    click(row, {150, 20});
    EXPECT_TRUE(ran().empty());
    doubleClick(row, {150, 20});
    EXPECT_EQ(ran(), std::vector<std::string>{"double"});
}

TEST_F(WindowUtilitiesTest, TheActionsOfTheLatestUpdateRun) {
    click(row, {150, 20});
    // The queued click reads the actions when it runs.
    handler->setActions([this] { actions.push_back("double 2"); },
                        [this] { actions.push_back("single 2"); });
    EXPECT_EQ(ran(), std::vector<std::string>{"single 2"});
    doubleClick(row, {150, 20});
    EXPECT_EQ(ran(), (std::vector<std::string>{"single 2", "double 2"}));
}

TEST_F(WindowUtilitiesTest, FollowsTheRowOutOfAndIntoWindows) {
    EXPECT_TRUE(handler->isMonitoring());
    EXPECT_EQ(handler->monitoredWindow(), window.get());

    // Without a parent the row is a window itself, which does not count as being in one, so clicks
    // on it run nothing.
    row->setParent(nullptr);
    EXPECT_FALSE(handler->isMonitoring());
    row->show();
    click(row, {150, 20});
    EXPECT_TRUE(ran().empty());

    row->setParent(other.get());
    row->setGeometry(0, 0, 200, 40);
    // setParent hides the widget, so it has to be shown again after the move.
    row->show();
    EXPECT_TRUE(handler->isMonitoring());
    EXPECT_EQ(handler->monitoredWindow(), other.get());
    click(row, {150, 20});
    EXPECT_EQ(ran(), std::vector<std::string>{"single"});
    doubleClick(window.get(), {200, 70});
    EXPECT_TRUE(ran().empty());

    // Moving a parent moves the row with it.
    auto* holder = new QWidget(window.get());
    holder->setGeometry(0, 100, 400, 100);
    row->setParent(holder);
    row->show();
    holder->show();
    auto* container = new QWidget;
    // Only holder changes its parent; the row's own parent stays the same, so the handler has to
    // follow changes further up.
    holder->setParent(container);
    EXPECT_EQ(handler->monitoredWindow(), container);
    // holder must leave container before that is deleted, because a QWidget deletes its children
    // and the row would go too.
    holder->setParent(window.get());
    EXPECT_EQ(handler->monitoredWindow(), window.get());
    delete container;
}

TEST_F(WindowUtilitiesTest, AHiddenOrDeletedRowRunsNothing) {
    row->hide();
    // The point is inside the row's rectangle, so only its being hidden keeps the action from
    // running.
    click(window.get(), {200, 70});
    EXPECT_TRUE(ran().empty());
    row->show();

    // A click queued before the row went away runs nothing.
    click(row, {150, 20});
    // The button is deleted with its parent. Both pointers dangle from here on, so the last click
    // goes to the window.
    delete row;
    EXPECT_TRUE(ran().empty());
    click(window.get(), {200, 70});
    EXPECT_TRUE(ran().empty());
}

TEST_F(WindowUtilitiesTest, HostingWindowIsHandedOverOnceFromTheQueue) {
    struct Case {
        std::string name;
        std::function<QWidget*()> make;  // the widget the callback is asked for
        std::function<void(QWidget*)> beforeQueue;
        bool called;
    };
    // The window is looked up when the queue runs, not when the callback is registered: the last
    // case starts without one and is still called, while a widget deleted in between is not. A
    // widget that is itself a window gets no call.
    const std::vector<Case> cases = {
        {"in a window", [&] { return new QWidget(window.get()); }, {}, true},
        {"the window itself", [&] { return window.get(); }, {}, false},
        {"not in a window", [] { return new QWidget; }, [](QWidget* w) { delete w; }, false},
        {"gone before the queue ran", [&] { return new QWidget(window.get()); },
         [](QWidget* w) { delete w; }, false},
        {"put into a window before the queue ran", [] { return new QWidget; },
         [&](QWidget* w) { w->setParent(other.get()); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowManager manager;
        QWidget* widget = c.make();
        int calls = 0;
        withHostingWindow(widget, [&](QWidget* hosting) {
            ++calls;
            manager.window = hosting;
        });
        EXPECT_EQ(calls, 0);
        if (c.beforeQueue) c.beforeQueue(widget);
        // The callback refers to calls and manager, so the queue must be drained before this
        // iteration ends.
        mainQueue.runPending();
        EXPECT_EQ(calls, c.called ? 1 : 0);
        if (c.called) {
            EXPECT_TRUE(manager.window->isWindow());
            // Only a case that expects a call still has a live widget for certain.
            EXPECT_EQ(manager.window.data(), widget->window());
        }
        EXPECT_EQ(manager.window.isNull(), !c.called);
    }

    // The holder does not keep its window alive.
    WindowManager manager;
    auto* lone = new QWidget;
    auto* inside = new QWidget(lone);
    withHostingWindow(inside, [&](QWidget* hosting) { manager.window = hosting; });
    mainQueue.runPending();
    EXPECT_EQ(manager.window.data(), lone);
    delete lone;
    EXPECT_TRUE(manager.window.isNull());
}

}  // namespace
}  // namespace brennix::test
