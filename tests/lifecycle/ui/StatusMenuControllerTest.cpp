/*
 * Exercises the tray item and its menu through a StatusMenuController that gets two callbacks: one
 * to run on quit and one that says whether a tray exists. Both are supplied by the tests, so
 * neither a real desktop tray nor a real quit is involved. Menu entries are either found by title
 * and triggered, or run directly with perform(). Effects on settings and on the main window are
 * checked after mainQueue has run its pending work.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <string>
#include <vector>

#include "../LifecycleTestFixture.h"
#include "OffscreenWidgets.h"
#include "core/UserDefaultManager.h"
#include "lifecycle/BrennixApplication.h"
#include "ui/tray/view/StatusMenuController.h"

namespace brennix::test {
namespace {

// Passed as the tray question, so that the item is installed whatever the platform under the test
// offers.
bool trayAvailable() { return true; }

class StatusMenuControllerTest : public LifecycleTest {
protected:
    static void SetUpTestSuite() { makeOffscreenApplication(); }

    void TearDown() override {
        // The window icon belongs to the whole application and one test sets it, so it is cleared
        // here to keep it out of the next tests.
        QApplication::setWindowIcon(QIcon());
        deleteTopLevelWindows();
        LifecycleTest::TearDown();
    }

    // The tray menu's entry of that title, or nullptr.
    static QAction* entry(const StatusMenuController& tray, const QString& title) {
        if (tray.trayIcon() == nullptr || tray.trayIcon()->contextMenu() == nullptr) {
            return nullptr;
        }
        // Only the menu's own actions are searched and the text must match exactly, so an entry
        // inside a submenu would not be found.
        for (QAction* action : tray.trayIcon()->contextMenu()->actions()) {
            if (action->text() == title) return action;
        }
        return nullptr;
    }
};

TEST_F(StatusMenuControllerTest, TheItemIsInstalledOnceAndOnlyWithATray) {
    struct Case {
        const char* name;
        bool available;
    };
    for (const Case& c : {Case{"tray", true}, Case{"no tray", false}}) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        const auto askTray = [&] {
            ++asked;
            return c.available;
        };
        StatusMenuController tray([] {}, askTray);
        tray.installStatusItem();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(tray.isInstalled(), c.available);
        // Without a tray this is null from the start, so the last check of the loop holds for both
        // cases.
        QPointer<QSystemTrayIcon> first = tray.trayIcon();

        tray.installStatusItem();
        EXPECT_EQ(tray.isInstalled(), c.available);
        if (c.available) {
            // The first item stays; none is made in its place.
            ASSERT_FALSE(first.isNull());
            EXPECT_EQ(tray.trayIcon(), first.data());
        }

        tray.removeStatusItem();
        EXPECT_FALSE(tray.isInstalled());
        // No events are processed in between, so the icon must be deleted during removal itself
        // and not by deleteLater().
        EXPECT_TRUE(first.isNull());
    }
}

TEST_F(StatusMenuControllerTest, TheItemShowsTheApplicationIconAndTheRunningCount) {
    QApplication::setWindowIcon(BrennixApplication::applicationIcon());
    StatusMenuController tray([] {}, trayAvailable);
    // Set before the item exists: the count has to be kept and used for the tooltip at
    // installation. The later change to 0 tests the other path, updating an installed item, and
    // drops the brackets altogether.
    tray.setRunningCount(2);
    tray.installStatusItem();
    ASSERT_TRUE(tray.isInstalled());
    const auto sizes = tray.trayIcon()->icon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(32, 32))) << sizes.size();
    EXPECT_TRUE(sizes.contains(QSize(64, 64))) << sizes.size();
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Brennix (2)");
    tray.setRunningCount(0);
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Brennix");
}

TEST_F(StatusMenuControllerTest, TheServerModeEntryTogglesTheSetting) {
    auto& settings = UserDefaultManager::shared();
    ASSERT_TRUE(settings.setServerMode(false).success);
    StatusMenuController tray([] {}, trayAvailable);
    tray.installStatusItem();
    // The setting starts as false. The first round finds the entry unchecked and turns it on, and
    // the second finds it checked and turns it off again.
    for (bool expected : {true, false}) {
        SCOPED_TRACE(expected);
        QAction* serverMode = entry(tray, "Server Mode");
        ASSERT_NE(serverMode, nullptr);
        EXPECT_EQ(serverMode->isChecked(), !expected);
        serverMode->trigger();
        mainQueue.runPending();
        EXPECT_EQ(settings.serverMode(), expected);
        // The menu is made anew after the action, its check mark following the setting.
        serverMode = entry(tray, "Server Mode");
        ASSERT_NE(serverMode, nullptr);
        EXPECT_EQ(serverMode->isChecked(), expected);
    }
}

TEST_F(StatusMenuControllerTest, WindowEntriesActOnTheRegisteredMainWindowOnly) {
    // The calls the main window must record for the action; an empty list means that the action
    // does nothing there.
    struct Case {
        StatusMenuAction action;
        std::vector<std::string> calls;
    };
    using enum StatusMenuAction;
    const std::vector<Case> cases = {
        {quickCreate, {"openQuickCreate"}},
        {newVM, {"openConfiguration -"}},
        {openTemplates, {"openTemplates"}},
        {openDashboard, {"openDashboard"}},
        {openSettings, {"openSettings"}},
        // The machine entries need a machine window, which the tray does not offer.
        {startVM, {}},
        {stopVM, {}},
        {createSnapshot, {}},
        {configureVM, {}},
    };
    int quits = 0;
    StatusMenuController tray([&] { ++quits; }, trayAvailable);

    // No main window: nothing runs and nothing opens.
    const auto windowsBefore = QApplication::topLevelWidgets().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.action));
        tray.perform(c.action);
        mainQueue.runPending();
        // Also lets Qt deliver its own posted events, so that a window opened with a delay would
        // still be counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
    }

    auto& main = registerMainWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.action));
        // The recorder keeps its calls until told otherwise, so each case starts from an empty
        // list.
        main.calls.clear();
        tray.perform(c.action);
        mainQueue.runPending();
        EXPECT_EQ(main.calls, c.calls);
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(StatusMenuControllerTest, QuitAsksTheHookAndDoesNotEndTheApplication) {
    int asked = 0;
    StatusMenuController tray([&] { ++asked; }, trayAvailable);
    tray.installStatusItem();
    // A QPointer, so that the timer below finds null instead of a dangling pointer if the menu and
    // its actions have been replaced by then.
    QPointer<QAction> quit = entry(tray, "Quit Brennix");
    ASSERT_FALSE(quit.isNull());

    // A quit sent to the application is counted and kept from ending the event loop.
    struct QuitCounter : QObject {
        int seen = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() != QEvent::Quit) return false;
            ++seen;
            return true;
        }
    } counter;
    qApp->installEventFilter(&counter);
    // Chosen while the application's event loop runs, which is what a direct quit would end.
    QTimer::singleShot(0, qApp, [&] {
        if (quit) quit->trigger();
        // Queued only after the entry was triggered, which gives events posted by it a chance to
        // arrive first. The code 42 tells this exit from a plain quit, which would end the loop
        // with 0.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(42); });
    });
    EXPECT_EQ(QApplication::exec(), 42);
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(counter.seen, 0);
}

}  // namespace
}  // namespace brennix::test
