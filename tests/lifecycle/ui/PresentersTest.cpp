/*
 * Checks how the Qt side presents what the core asks for: the main window following server mode,
 * the switcher hotkey being taken from key presses, and the file panels. Key events are sent
 * straight to a plain widget and pass through the installed filter on the way. The modal panels
 * block their caller, so a queued timer answers them from inside their own event loop. Where a
 * result travels through mainQueue, the test runs the pending work before it looks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../LifecycleTestFixture.h"
#include "OffscreenWidgets.h"
#include "core/GlobalHotkeyManager.h"
#include "core/MainWindowHook.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "support/ui/TestUiContext.h"
#include "ui/components/FilePanels.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/main/view/MainWindow.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class PresentersTest : public LifecycleTest {
protected:
    static void SetUpTestSuite() { makeOffscreenApplication(); }

    // The windows are deleted first, while everything the base fixture set up for them still
    // exists.
    void TearDown() override {
        deleteTopLevelWindows();
        LifecycleTest::TearDown();
    }

    // Runs `inspect` on the file panel once it is open, then accepts it with `choice` (none:
    // cancels it).
    void answerPanel(std::function<void(QFileDialog&)> inspect, std::optional<fs::path> choice) {
        // The timer has to be queued before the panel is opened, because the opening call blocks.
        // It then fires in the panel's own event loop, when answerPanel has long returned, so
        // `inspect` and `choice` are held by the lambda itself.
        QTimer::singleShot(0, [this, inspect = std::move(inspect), choice] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // A failed ASSERT only leaves this lambda. panelSeen then stays false, and the
            // caller's check on it fails as well.
            ASSERT_NE(panel, nullptr);
            panelSeen = true;
            inspect(*panel);
            if (choice) {
                panel->selectFile(QString::fromStdString(choice->string()));
                // QFileDialog declares accept() as protected while QDialog has it public, hence
                // the cast. The call is virtual and still runs the file dialog's own version.
                static_cast<QDialog*>(panel)->accept();
            } else {
                panel->reject();
            }
        });
    }

    // Set from the timer. Callers reset it before each panel, so that an answer returned without
    // any panel opening is noticed.
    bool panelSeen = false;
};

TEST_F(PresentersTest, ServerModeHidesAndShowsTheRegisteredMainWindow) {
    QtMainWindowHook hook;
    // The hook is installed by address and lives on this test's stack, so the fixture's own hook
    // is put back at the end, before this one goes out of scope.
    MainWindowHook::install(&hook);
    WindowRouter router;
    TestUiContext ui(makeLibrary(), router);
    // The context needs the router to be built and the factory needs the context, so the factory
    // can only be set after both exist.
    router.setFactory(std::string(kMainWindowId),
                      [&](const auto&) -> QWidget* { return new MainWindow(ui.context); });
    auto* main = router.open(std::string(kMainWindowId));
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(main->isVisible());

    ASSERT_TRUE(UserDefaultManager::shared().setServerMode(true).success);
    mainQueue.runPending();
    EXPECT_FALSE(main->isVisible());
    // Hiding does not unregister the window: DockMenu still returns the same object, and the next
    // step shows that very window again.
    EXPECT_EQ(dynamic_cast<QWidget*>(DockMenu::shared().mainView()), main);

    ASSERT_TRUE(UserDefaultManager::shared().setServerMode(false).success);
    mainQueue.runPending();
    EXPECT_TRUE(main->isVisible());

    // Without a main window nothing happens.
    delete main;
    hook.serverModeChanged(false);
    mainQueue.runPending();
    MainWindowHook::install(&(CoreTestEnvironment::mainWindow));
}

TEST_F(PresentersTest, TheSwitcherHotkeyIsTakenFromKeyPresses) {
    // Records the form each key press reaches the hotkey in ("9 0xc0000": key code and
    // modifier flags), then lets the hotkey decide.
    const auto describe = [](const KeyEvent& event) {
        std::ostringstream text;
        text << event.keyCode << " 0x" << std::hex << event.modifierFlags;
        return text.str();
    };
    std::vector<std::string> handled;
    // Wraps the real decision: the press is noted down first, then the shared manager says whether
    // it is the hotkey. A true result means the press is taken and goes no further.
    SwitcherHotkeyFilter filter([&](const KeyEvent& event) {
        handled.push_back(describe(event));
        return GlobalHotkeyManager::shared().handleKeyEvent(event);
    });
    // Qt runs filters on the application before those on the receiving object. A press taken here
    // therefore never gets to `counter`, which is installed on the target itself.
    qApp->installEventFilter(&filter);
    // Counts the key presses that reach the window, i.e. that the hotkey did not take.
    struct Counter : QObject {
        int reached = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress) ++reached;
            return false;
        }
    } counter;
    QWidget target;
    target.installEventFilter(&counter);
    target.show();
    // X11's lock mask in the native modifiers: Caps Lock is on.
    constexpr quint32 kCapsLock = 0x2;
    struct Case {
        std::string name;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 nativeModifiers;
        // The form handed to the hotkey; none for a key without a key code.
        std::optional<KeyEvent> handled;
        bool taken;
    };
    const auto ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
    // Control gives 0x40000 and Alt 0x80000, together 0xC0000. Shift adds 0x20000 (0xE0000) and
    // Caps Lock 0x10000 (0xD0000). The flags must match exactly, so V with either of these added
    // passes through to the window.
    const std::vector<Case> cases = {
        {"Ctrl+Alt+V", Qt::Key_V, ctrlAlt, 0, KeyEvent{9, 0xC0000}, true},
        {"Ctrl+V", Qt::Key_V, Qt::ControlModifier, 0, KeyEvent{9, 0x40000}, false},
        {"Alt+V", Qt::Key_V, Qt::AltModifier, 0, KeyEvent{9, 0x80000}, false},
        {"Meta+V", Qt::Key_V, Qt::MetaModifier, 0, KeyEvent{9, 0x100000}, false},
        {"Ctrl+Alt+Shift+V", Qt::Key_V, ctrlAlt | Qt::ShiftModifier, 0, KeyEvent{9, 0xE0000},
         false},
        {"Ctrl+Alt+V with Caps Lock", Qt::Key_V, ctrlAlt, kCapsLock, KeyEvent{9, 0xD0000}, false},
        {"Ctrl+Alt+B", Qt::Key_B, ctrlAlt, 0, KeyEvent{11, 0xC0000}, false},
        {"Ctrl+Alt+A", Qt::Key_A, ctrlAlt, 0, KeyEvent{0, 0xC0000}, false},
        {"Ctrl+Alt+1", Qt::Key_1, ctrlAlt, 0, KeyEvent{18, 0xC0000}, false},
        // Function keys have codes (the key recorder can store one) but are not the hotkey.
        {"Ctrl+Alt+F1", Qt::Key_F1, ctrlAlt, 0, KeyEvent{122, 0xC0000}, false},
        {"Ctrl+Alt+Shift (a modifier key alone)", Qt::Key_Shift, ctrlAlt, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handled.clear();
        // Shows and hides are added up, so that a taken press counts as one whichever of the two
        // it causes. The counts run on through the cases, which is why differences are compared.
        const int shownBefore = switcher.showCount() + switcher.hideCount();
        const int reachedBefore = counter.reached;
        // The long constructor is used for its last argument: Qt::KeyboardModifiers has no flag
        // for Caps Lock, so that state can only arrive in the native modifiers.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, 0, 0, c.nativeModifiers);
        QApplication::sendEvent(&target, &press);
        mainQueue.runPending();
        // A key without a key code must not be offered to the hotkey at all, so its expected list
        // is empty rather than holding an entry that was declined.
        EXPECT_EQ(handled, c.handled ? std::vector<std::string>{describe(*c.handled)}
                                     : std::vector<std::string>{});
        EXPECT_EQ(counter.reached - reachedBefore, c.taken ? 0 : 1);
        EXPECT_EQ(switcher.showCount() + switcher.hideCount() - shownBefore, c.taken ? 1 : 0);
    }

    // Meta is the stored Command bit: Meta+A for the key code 0 with that bit.
    UserDefaultManager::shared().set("vmSwitcherKeyCode", std::int64_t{0});
    // The filter installed above stays in place. The next press being taken shows that a changed
    // setting applies without building the filter again.
    UserDefaultManager::shared().set("vmSwitcherModifiers", std::int64_t(kModifierCommand));
    const int reachedBefore = counter.reached;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::MetaModifier);
    QApplication::sendEvent(&target, &press);
    EXPECT_EQ(counter.reached, reachedBefore);
    qApp->removeEventFilter(&filter);
}

TEST_F(PresentersTest, TheSwitcherHotkeyFilterAsksTheSharedHotkeyByDefault) {
    // No callback is passed, so there is no record of the press. The switcher being shown once is
    // the sign that the shared manager handled it.
    SwitcherHotkeyFilter filter;
    qApp->installEventFilter(&filter);
    QWidget target;
    target.show();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
    QApplication::sendEvent(&target, &press);
    mainQueue.runPending();
    EXPECT_EQ(switcher.showCount(), 1);
    qApp->removeEventFilter(&filter);
}

TEST_F(PresentersTest, TheModalPanelsOpenWithTheirSettings) {
    const fs::path existing = home() / "picture.raw";
    // The file panel is in ExistingFile mode and accepts only a file that is there, so it is
    // created before the panel opens.
    std::ofstream(existing) << "x";
    // Not created on purpose: a save panel takes a new name, while an existing file would make Qt
    // ask about overwriting it.
    const fs::path saved = home() / "shot.png";
    // `run` opens the panel and blocks until it is answered; `inspect` checks the settings in the
    // meantime; `choice` is both what gets selected and what `run` must return.
    struct Case {
        std::string name;
        std::function<std::optional<fs::path>()> run;
        std::function<void(QFileDialog&)> inspect;
        fs::path choice;
    };
    const std::vector<Case> cases = {
        {"folder", [] { return chooseDirectoryPanel(); },
         [](QFileDialog& panel) {
             EXPECT_EQ(panel.acceptMode(), QFileDialog::AcceptOpen);
             EXPECT_EQ(panel.fileMode(), QFileDialog::Directory);
             EXPECT_TRUE(panel.testOption(QFileDialog::ShowDirsOnly));
         },
         home()},
        {"file", [] { return chooseFilePanel(); },
         [](QFileDialog& panel) {
             EXPECT_EQ(panel.acceptMode(), QFileDialog::AcceptOpen);
             EXPECT_EQ(panel.fileMode(), QFileDialog::ExistingFile);
             EXPECT_EQ(panel.nameFilters(), QStringList{"All Files (*)"});
         },
         existing},
        {"PNG", [] { return choosePNGSavePanel("Screenshot 1.png"); },
         [](QFileDialog& panel) {
             EXPECT_EQ(panel.acceptMode(), QFileDialog::AcceptSave);
             EXPECT_EQ(panel.nameFilters(), QStringList{"PNG Image (*.png)"});
             EXPECT_EQ(panel.defaultSuffix(), "png");
             ASSERT_FALSE(panel.selectedFiles().isEmpty());
             EXPECT_TRUE(panel.selectedFiles().front().endsWith("/Screenshot 1.png"));
             EXPECT_FALSE(panel.testOption(QFileDialog::ReadOnly));
         },
         saved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panelSeen = false;
        answerPanel(c.inspect, c.choice);
        EXPECT_EQ(c.run(), c.choice);
        EXPECT_TRUE(panelSeen);

        // The same panel again, now cancelled: the result must be no path, not the one chosen a
        // moment ago.
        panelSeen = false;
        answerPanel([](QFileDialog&) {}, std::nullopt);
        EXPECT_EQ(c.run(), std::nullopt);
        EXPECT_TRUE(panelSeen);
    }
}

TEST_F(PresentersTest, TheMovieSavePanelAnswersLaterAndOnce) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        // A list rather than a single value, so that a second answer would show, and so that a
        // cancelled panel (one empty entry) differs from one not answered yet (no entry).
        std::vector<std::optional<fs::path>> answers;
        beginSavePanel("Recording.mov",
                       [&](std::optional<fs::path> file) { answers.push_back(std::move(file)); });
        // It does not block: the panel is open and nothing was answered yet.
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(answers.empty());
        EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(panel->nameFilters(), QStringList{"MOV movie (*.mov)"});
        EXPECT_EQ(panel->defaultSuffix(), "mov");
        EXPECT_TRUE(panel->selectedFiles().front().endsWith("/Recording.mov"));

        QPointer<QFileDialog> watched(panel);
        if (accept) {
            panel->selectFile(QString::fromStdString((home() / "take.mov").string()));
            static_cast<QDialog*>(panel)->accept();
        } else {
            panel->reject();
        }
        // deleteLater() takes effect only when its event is delivered, and no event loop runs
        // here. Delivering those events by hand lets `watched` turn null if the panel cleans up
        // after itself.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(watched.isNull());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.front(),
                  accept ? std::optional<fs::path>(home() / "take.mov") : std::nullopt);
    }
}

}  // namespace
}  // namespace brennix::test
