/*
 * Runs a small guest and checks that its editor is read-only while the machine runs and becomes
 * editable when it stops, without being reopened. The guest is started and stopped through the
 * runtime's actions, and the test waits on conditions, since both take time. The window stays open
 * across the stop, so it must notice the change of state itself.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>

#include "library/BrennixManager.h"
#include "library/MachineActions.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"

namespace brennix::test {
namespace {

constexpr const char* kGuest = "editor-guest";

// The editor of the headless test guest while the application's run-time runs it on TCG.
class ConfigEditorGuestTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kGuest, true)) {
            // Skipping here also skips the test body, but TearDown still runs; `guests` and `ui`
            // are null then, and resetting them does nothing.
            GTEST_SKIP() << "the test guest is not built";
        }
        guests = std::make_unique<TestGuestRuntime>(*library, bundles.path(), mainQueue,
                                                    std::vector<std::string>{kGuest});
        ui = std::make_unique<TestUiContext>(*library, router);
        registerConfigEditorWindows(router, ui->context, ConfigEditorEnvironment::system());
    }

    void TearDown() override {
        // The runtime is ended before the windows and the library, which it was given by
        // reference, are taken down.
        guests.reset();
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    WindowRouter router;
    std::unique_ptr<TestGuestRuntime> guests;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(ConfigEditorGuestTest, TheEditorOfARunningMachineIsReadOnlyUntilItStops) {
    guests->actions().startVM(MachineTarget::resolvedNow(kGuest), false, OperationSource::ui);
    ASSERT_TRUE(guests->runUntil([&] { return library->machineState(kGuest) == MachineState::running; }))
        << "the guest never ran";

    auto* window = dynamic_cast<ConfigEditorWindow*>(
        router.open(ConfigEditorWindow::kMachineWindowId, kGuest));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isReadOnly());
    EXPECT_FALSE(window->detailArea()->isEnabled());
    EXPECT_FALSE(window->saveButton()->isEnabled());
    // Only editing is locked: the page list stays usable so that the pages of a running machine
    // can still be looked through.
    EXPECT_TRUE(window->pageList()->isEnabled());

    guests->actions().stopVM(MachineTarget::resolvedNow(kGuest), false, OperationSource::ui);
    ASSERT_TRUE(guests->runUntil([&] { return library->machineState(kGuest) == MachineState::stopped; }))
        << "the guest never stopped";
    // The library reports the stop before the window need have handled it, so the window gets a
    // wait of its own.
    ASSERT_TRUE(guests->runUntil([&] { return window->detailArea()->isEnabled(); }))
        << "the open editor did not follow the stop";
    EXPECT_FALSE(window->isReadOnly());
    EXPECT_TRUE(window->detailArea()->isEnabled());
}

}  // namespace
}  // namespace brennix::test
