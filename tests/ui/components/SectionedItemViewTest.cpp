#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <map>
#include <string>
#include <vector>

#include "support/ui/UiTestApplication.h"
#include "ui/components/view/SectionedItemView.h"

namespace brennix::test {
namespace {

// A row as a list window makes one: a label with the entry's state and a button.
struct TestRow : QWidget {
    explicit TestRow(const std::string& key) {
        auto* layout = new QHBoxLayout(this);
        label = new QLabel(QString::fromStdString(key), this);
        button = new QPushButton("Go", this);
        layout->addWidget(label, 1);
        layout->addWidget(button);
    }
    QLabel* label;
    QPushButton* button;
};

class SectionedItemViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        view = std::make_unique<SectionedItemView>(
            [this](const std::string& key) {
                ++made;
                auto* row = new TestRow(key);
                QObject::connect(row->button, &QPushButton::clicked,
                                 [this, key] { events.push_back("button " + key); });
                return row;
            },
            [this](QWidget& row, const std::string& key) {
                ++updated;
                static_cast<TestRow&>(row).label->setText(QString::fromStdString(key + "*"));
            });
        QObject::connect(view.get(), &SectionedItemView::clicked,
                         [this](const QString& key, Qt::KeyboardModifiers modifiers) {
                             events.push_back("clicked " + key.toStdString() +
                                              (modifiers & Qt::ShiftModifier ? " shift" : ""));
                         });
        QObject::connect(view.get(), &SectionedItemView::doubleClicked, [this](const QString& key) {
            events.push_back("double " + key.toStdString());
        });
        view->resize(700, 400);
    }

    TestRow* row(const std::string& key) { return static_cast<TestRow*>(view->rowWidget(key)); }

    // Delivers a mouse event as the application does (it travels up to the parents that
    // ignore it).
    void send(QWidget* receiver, QEvent::Type type, Qt::KeyboardModifiers modifiers = {}) {
        const QPoint at = receiver->rect().center();
        const Qt::MouseButtons buttons =
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, receiver->mapToGlobal(at), Qt::LeftButton, buttons, modifiers);
        event.setTimestamp(clock += 40);
        QApplication::sendEvent(receiver, &event);
    }
    // What was reported once the queued signals ran.
    std::vector<std::string> reported() {
        QCoreApplication::processEvents();
        auto result = events;
        events.clear();
        return result;
    }

    std::unique_ptr<SectionedItemView> view;
    std::vector<std::string> events;
    int made = 0;
    int updated = 0;
    quint64 clock = 5'000'000;
};

TEST_F(SectionedItemViewTest, UpdatesKeepEachKeysRowWidget) {
    std::vector<ListSection> sections = {{"Lab", "Lab", {}}, {"", "Default", {}}};
    for (int i = 0; i < 200; ++i) {
        sections[i % 2].keys.push_back("vm" + std::to_string(i));
    }
    view->setSections(sections);
    ASSERT_EQ(made, 200);
    EXPECT_EQ(updated, 0);
    std::map<std::string, QWidget*> before;
    for (const auto& key : view->keys()) before[key] = view->rowWidget(key);
    ASSERT_EQ(before.size(), 200u);

    // The same keys again, now in one section: every row is updated, none made again.
    ListSection all{"", "Default", {}};
    for (const auto& section : sections) {
        all.keys.insert(all.keys.end(), section.keys.begin(), section.keys.end());
    }
    view->setSections({all});
    EXPECT_EQ(made, 200);
    EXPECT_EQ(updated, 200);
    for (const auto& [key, widget] : before) EXPECT_EQ(view->rowWidget(key), widget) << key;
    EXPECT_EQ(row("vm7")->label->text(), "vm7*");
    EXPECT_EQ(view->keys(), all.keys);

    // A key that goes loses its row; a new key gets one.
    QPointer<QWidget> gone = view->rowWidget("vm0");
    all.keys.erase(all.keys.begin());
    all.keys.push_back("new");
    view->setSections({all});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(view->rowWidget("vm0"), nullptr);
    EXPECT_NE(view->rowWidget("new"), nullptr);
    EXPECT_EQ(made, 201);
    EXPECT_EQ(view->rowWidget("vm1"), before["vm1"]);
}

TEST_F(SectionedItemViewTest, AClickOnAButtonInARowRunsTheButtonAndReportsTheRow) {
    view->setSections({{"", "Default", {"alpha", "beta"}}});
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));

    QTest::mouseClick(row("beta")->button, Qt::LeftButton);
    EXPECT_EQ(reported(), (std::vector<std::string>{"button beta", "clicked beta"}));

    // A plain part of the row reports the click with its modifiers.
    QTest::mouseClick(row("alpha")->label, Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(reported(), (std::vector<std::string>{"clicked alpha shift"}));

    // A context menu no control in the row takes is the row's.
    QSignalSpy menu(view.get(), &SectionedItemView::contextMenuRequested);
    QWidget* label = row("alpha")->label;
    QContextMenuEvent request(QContextMenuEvent::Mouse, label->rect().center(),
                              label->mapToGlobal(label->rect().center()));
    QApplication::sendEvent(label, &request);
    ASSERT_TRUE(menu.wait(1000));
    EXPECT_EQ(menu.at(0).at(0).toString(), "alpha");
    EXPECT_EQ(menu.at(0).at(1).toPoint(), label->mapToGlobal(label->rect().center()));
}

TEST_F(SectionedItemViewTest, ClicksFollowTheSingleDoubleThirdRule) {
    view->setSections({{"", "Default", {"alpha", "beta"}}});
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    QWidget* label = row("alpha")->label;

    // Press, release, double click, release: the run as the application delivers it.
    send(label, QEvent::MouseButtonPress);
    send(label, QEvent::MouseButtonRelease);
    send(label, QEvent::MouseButtonDblClick);
    send(label, QEvent::MouseButtonRelease);
    EXPECT_EQ(reported(), (std::vector<std::string>{"clicked alpha", "double alpha"}));

    // A third press inside the double-click interval belongs to the same run.
    send(label, QEvent::MouseButtonPress);
    send(label, QEvent::MouseButtonRelease);
    EXPECT_TRUE(reported().empty());

    // After the interval a press is a new single click; a double click on a button reaches the
    // button and the row alike.
    clock += quint64(QApplication::doubleClickInterval()) + 1;
    send(label, QEvent::MouseButtonPress);
    send(label, QEvent::MouseButtonRelease);
    EXPECT_EQ(reported(), (std::vector<std::string>{"clicked alpha"}));
    clock += quint64(QApplication::doubleClickInterval()) + 1;
    QWidget* button = row("beta")->button;
    send(button, QEvent::MouseButtonPress);
    send(button, QEvent::MouseButtonRelease);
    send(button, QEvent::MouseButtonDblClick);
    send(button, QEvent::MouseButtonRelease);
    // The button acts on each of its clicks at once; the row's reports are queued.
    EXPECT_EQ(reported(), (std::vector<std::string>{"button beta", "button beta", "clicked beta",
                                                    "double beta"}));
}

TEST_F(SectionedItemViewTest, EmptyStateGridColumnsAndKeyboard) {
    EXPECT_TRUE(view->isShowingEmptyState());
    view->setSections({{"", "Default", {"a", "b", "c", "d"}}});
    EXPECT_FALSE(view->isShowingEmptyState());
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));

    // Cards of at least 200 px in a 700-px view: three a line; narrower, fewer.
    view->setPresentation(ViewType::grid, 200);
    EXPECT_EQ(view->columnCount(), 3);
    view->resize(300, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->columnCount(), 1);
    view->setPresentation(ViewType::list);
    EXPECT_EQ(view->columnCount(), 1);

    QSignalSpy moved(view.get(), &SectionedItemView::currentMoved);
    view->setSelection(std::string("b"), {"b"});
    view->setFocus();
    QTest::keyClick(view.get(), Qt::Key_Down, Qt::ShiftModifier);
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.at(0).at(0).toString(), "c");
    EXPECT_EQ(moved.at(0).at(1).value<Qt::KeyboardModifiers>(), Qt::ShiftModifier);
    EXPECT_EQ(view->current(), "c");
    QTest::keyClick(view.get(), Qt::Key_Down);
    QTest::keyClick(view.get(), Qt::Key_Down);  // already on the last entry
    QTest::keyClick(view.get(), Qt::Key_Up);
    ASSERT_EQ(moved.count(), 3);
    EXPECT_EQ(moved.at(1).at(0).toString(), "d");
    EXPECT_EQ(moved.at(2).at(0).toString(), "c");

    view->setSections({});
    EXPECT_TRUE(view->isShowingEmptyState());
    EXPECT_EQ(view->current(), std::nullopt);
}

}  // namespace
}  // namespace brennix::test
