#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <fstream>

#include "../LifecycleTestFixture.h"
#include "OffscreenWidgets.h"
#include "core/GlobalHotkeyManager.h"
#include "core/MainWindowHook.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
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

    void TearDown() override {
        deleteTopLevelWindows();
        LifecycleTest::TearDown();
    }

    // Runs `inspect` on the file panel once it is open, then accepts it with `choice` (none:
    // cancels it).
    void answerPanel(std::function<void(QFileDialog&)> inspect, std::optional<fs::path> choice) {
        QTimer::singleShot(0, [this, inspect = std::move(inspect), choice] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(panel, nullptr);
            panelSeen = true;
            inspect(*panel);
            if (choice) {
                panel->selectFile(QString::fromStdString(choice->string()));
                static_cast<QDialog*>(panel)->accept();
            } else {
                panel->reject();
            }
        });
    }

    bool panelSeen = false;
};

TEST_F(PresentersTest, ServerModeHidesAndShowsTheRegisteredMainWindow) {
    QtMainWindowHook hook;
    MainWindowHook::install(&hook);
    WindowRouter router;
    router.setFactory(std::string(kMainWindowId), [&](const auto&) -> QWidget* {
        return new MainWindow(makeLibrary(), router);
    });
    auto* main = router.open(std::string(kMainWindowId));
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(main->isVisible());

    ASSERT_TRUE(UserDefaultManager::shared().setServerMode(true).success);
    mainQueue.runPending();
    EXPECT_FALSE(main->isVisible());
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
    SwitcherHotkeyFilter filter;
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
    struct Case {
        std::string name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Alt+V", Qt::Key_V, Qt::ControlModifier | Qt::AltModifier, true},
        {"Ctrl+V", Qt::Key_V, Qt::ControlModifier, false},
        {"Alt+V", Qt::Key_V, Qt::AltModifier, false},
        {"Ctrl+Alt+Shift+V", Qt::Key_V, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier,
         false},
        {"Ctrl+Alt+B", Qt::Key_B, Qt::ControlModifier | Qt::AltModifier, false},
        {"Ctrl+Alt+F1", Qt::Key_F1, Qt::ControlModifier | Qt::AltModifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int shownBefore = switcher.showCount() + switcher.hideCount();
        const int reachedBefore = counter.reached;
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
        QApplication::sendEvent(&target, &press);
        mainQueue.runPending();
        EXPECT_EQ(counter.reached - reachedBefore, c.taken ? 0 : 1);
        EXPECT_EQ(switcher.showCount() + switcher.hideCount() - shownBefore, c.taken ? 1 : 0);
    }

    // Meta is the stored Command bit: Meta+A for the key code 0 with that bit.
    UserDefaultManager::shared().set("vmSwitcherKeyCode", std::int64_t{0});
    UserDefaultManager::shared().set("vmSwitcherModifiers", std::int64_t(kModifierCommand));
    const int reachedBefore = counter.reached;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::MetaModifier);
    QApplication::sendEvent(&target, &press);
    EXPECT_EQ(counter.reached, reachedBefore);
    qApp->removeEventFilter(&filter);
}

TEST_F(PresentersTest, TheModalPanelsOpenWithTheirSettings) {
    const fs::path existing = home() / "picture.raw";
    std::ofstream(existing) << "x";
    const fs::path saved = home() / "shot.png";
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

        panelSeen = false;
        answerPanel([](QFileDialog&) {}, std::nullopt);
        EXPECT_EQ(c.run(), std::nullopt);
        EXPECT_TRUE(panelSeen);
    }
}

TEST_F(PresentersTest, TheMovieSavePanelAnswersLaterAndOnce) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        std::vector<std::optional<fs::path>> answers;
        beginSavePanel("Recording.mov",
                       [&](std::optional<fs::path> file) { answers.push_back(std::move(file)); });
        // It does not block: the panel is open and nothing was answered yet.
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(answers.empty());
        EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(panel->nameFilters(), QStringList{"QuickTime Movie (*.mov)"});
        EXPECT_EQ(panel->defaultSuffix(), "mov");
        EXPECT_TRUE(panel->selectedFiles().front().endsWith("/Recording.mov"));

        QPointer<QFileDialog> watched(panel);
        if (accept) {
            panel->selectFile(QString::fromStdString((home() / "take.mov").string()));
            static_cast<QDialog*>(panel)->accept();
        } else {
            panel->reject();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(watched.isNull());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.front(),
                  accept ? std::optional<fs::path>(home() / "take.mov") : std::nullopt);
    }
}

}  // namespace
}  // namespace brennix::test
