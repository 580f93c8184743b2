/*
 * Sends mouse and key events to the shortcut recorder and checks what it records, shows and
 * stores. A click starts recording and an accepted combination ends it, reported as a key code and
 * a modifier mask that are not Qt's own values. The later tests set the recorder against others
 * that want the same key press: the switcher's menu action, an event filter on the application and
 * an application-wide shortcut. The recorder must win while it records and give way once it is
 * idle.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>

#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/KeyRecorder.h"
#include "ui/components/view/MenuBinder.h"

namespace brennix::test {
namespace {

class KeyRecorderTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void TearDown() override {
        // The second test creates its window with new and never deletes it, so this call is what
        // frees it.
        deleteUiTopLevelWindows();
        CoreTestEnvironment::TearDown();
    }
};

TEST_F(KeyRecorderTest, RecordsOnlyShortcutsWithACommandModifier) {
    KeyRecorderButton button;
    std::vector<std::pair<std::int64_t, std::uint64_t>> recorded;
    button.onChanged = [&recorded](std::int64_t code, std::uint64_t modifiers) {
        recorded.emplace_back(code, modifiers);
    };
    // A new button shows the default shortcut before anything has been set.
    EXPECT_EQ(button.text(), QString("Ctrl+Alt+V"));
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_TRUE(button.isRecording());
    EXPECT_EQ(button.text(), QString::fromUtf8("Press shortcut\u2026"));

    // A letter alone, Shift with a letter and a modifier key alone leave it recording.
    QTest::keyClick(&button, Qt::Key_K);
    QTest::keyClick(&button, Qt::Key_K, Qt::ShiftModifier);
    QTest::keyClick(&button, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(button.isRecording());
    EXPECT_TRUE(recorded.empty());

    QTest::keyClick(&button, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(button.isRecording());
    ASSERT_EQ(recorded.size(), 1u);
    // The mask joins one bit for each modifier: 0x40000 for Ctrl and 0x80000 for Alt give 0xC0000.
    EXPECT_EQ(recorded[0], (std::pair<std::int64_t, std::uint64_t>{40, 0xC0000}));
    EXPECT_EQ(button.text(), QString("Ctrl+Alt+K"));

    // Escape cancels, with or without modifiers; a second click cancels too.
    QTest::mouseClick(&button, Qt::LeftButton);
    // Meta with a key would otherwise count as a valid shortcut, so Escape has to be tested before
    // the modifiers are.
    QTest::keyClick(&button, Qt::Key_Escape, Qt::MetaModifier);
    EXPECT_FALSE(button.isRecording());
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_FALSE(button.isRecording());
    // Still one entry: neither way of cancelling reports a change, and the text goes back to the
    // last recorded shortcut.
    EXPECT_EQ(recorded.size(), 1u);
    EXPECT_EQ(button.text(), QString("Ctrl+Alt+K"));

    // A function key, by Qt's name.
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::keyClick(&button, Qt::Key_F5, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(button.text(), QString("Meta+Shift+F5"));
    // Meta and Shift together give 0x100000 and 0x20000 joined. Shift is kept in the mask although
    // it does not suffice by itself.
    EXPECT_EQ(recorded.back(), (std::pair<std::int64_t, std::uint64_t>{96, 0x120000}));

    // A stored negative modifier value shows as the default.
    button.setShortcut(9, -1);
    // The negative value is replaced by the default mask, Ctrl and Alt, and not converted to a
    // huge unsigned number.
    EXPECT_EQ(button.modifiers(), 0xC0000u);
    EXPECT_EQ(KeyRecorderButton::keyName(51), "Backspace");
    EXPECT_EQ(KeyRecorderButton::keyName(22), "6");
    // A code without a Qt key shows the code after Qt's modifier names.
    EXPECT_EQ(KeyRecorderButton::shortcutDisplayString(24, 0x40000), "Ctrl+Key24");
}

TEST_F(KeyRecorderTest, RecordingTakesTheSwitcherShortcutAwayAndStoresTheNewOne) {
    auto* window = new QMainWindow();
    // The menus are attached first, since the switcher action looked up next belongs to them.
    TopMenuManager::shared().attach(*window, {});
    QAction* switcher = switcherMenuAction();
    ASSERT_NE(switcher, nullptr);
    EXPECT_EQ(switcher->shortcut(), QKeySequence("Ctrl+Alt+V"));

    SettingsKeys settings(UserDefaultManager::shared());
    auto* recorder = new KeyRecorderView(settings, window);
    window->setCentralWidget(recorder);
    window->show();
    QTest::mouseClick(recorder, Qt::LeftButton);
    // While the recorder listens, the action has no shortcut. Otherwise pressing the current
    // combination would run the action instead of being recorded.
    EXPECT_TRUE(switcher->shortcut().isEmpty());
    QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    // Recording stores both values at once, and the action takes its new shortcut from them
    // without any further call from the test.
    EXPECT_EQ(settings.value(SettingsKeys::vmSwitcherKeyCode), 40);
    EXPECT_EQ(settings.value(SettingsKeys::vmSwitcherModifiers), 0xC0000);
    EXPECT_EQ(switcher->shortcut(), QKeySequence("Ctrl+Alt+K"));

    // Cancelling gives back the stored shortcut; a change made elsewhere shows once idle.
    QTest::mouseClick(recorder, Qt::LeftButton);
    QTest::keyClick(recorder, Qt::Key_Escape);
    EXPECT_EQ(switcher->shortcut(), QKeySequence("Ctrl+Alt+K"));
    // Only the key code changes. The stored mask is still Ctrl and Alt, so the recorder shows
    // Ctrl+Alt+V.
    settings.set(SettingsKeys::vmSwitcherKeyCode, 9);
    EXPECT_EQ(recorder->text(), QString("Ctrl+Alt+V"));
}

TEST_F(KeyRecorderTest, TheSwitcherHotkeyDoesNotTakeAShortcutBeingRecorded) {
    std::vector<std::int64_t> handled;
    SwitcherHotkeyFilter filter([&handled](const KeyEvent& event) {
        handled.push_back(event.keyCode);
        // The handler claims every press it is given, so one that got through during recording
        // would be taken from the button and show up in handled.
        return true;
    });
    // A filter on the application sees events before the widget they are meant for, so the button
    // cannot stop it; the filter itself has to stand back.
    qApp->installEventFilter(&filter);
    QWidget window;
    auto* button = new KeyRecorderButton(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    // Activation takes effect only after events are processed, and without an active window the
    // focus check below would fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), button);
    QTest::keyClick(button, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(button->keyCode(), 9);
    // Once idle, the hotkey hears key presses again.
    QTest::keyClick(button, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
    // The same press now reaches the handler exactly once, which also proves that the filter was
    // working during the recording.
    EXPECT_EQ(handled, std::vector<std::int64_t>{9});
    qApp->removeEventFilter(&filter);
}

// A shortcut that an action of the application holds (Ctrl+Q quits, from any window) is recorded
// while the recorder waits for one, and the action does not run; once recording ends, the
// shortcut is the action's again.
TEST_F(KeyRecorderTest, AnApplicationShortcutIsRecordedNotRun) {
    QMainWindow window;
    QAction* quit = window.menuBar()->addMenu("File")->addAction("Quit Brennix");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    // With this context the shortcut fires from any window of the application, so keyboard focus
    // on the button alone does not hold it off.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    int quits = 0;
    QObject::connect(quit, &QAction::triggered, [&quits] { ++quits; });
    auto* button = new KeyRecorderButton(&window);
    window.setCentralWidget(button);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(button->isRecording());
    // Qt normally tries a key press against shortcuts before the focused widget receives it, so
    // the recorder has to claim the press ahead of the action.
    QTest::keyClick(button, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 0) << "Ctrl+Q quit while the recorder waited for a shortcut";
    EXPECT_FALSE(button->isRecording());
    EXPECT_EQ(button->text(), QString("Ctrl+Q"));

    // The same press again, now with the recorder idle. Without this check, a shortcut that never
    // worked at all would also pass the test above.
    QTest::keyClick(button, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1) << "Ctrl+Q did not quit once the recording had ended";
}

}  // namespace
}  // namespace brennix::test
