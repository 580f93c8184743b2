#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <functional>

#include "library/BrennixManager.h"
#include "runtime/VirtualMachineManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/MemoryBalloonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/MainWindow.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 120s;

// The main window over the fixture with the test guest added twice, with a window and
// headless, run by the application's own run-time on TCG.
class MainWindowGuestTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kWindowed, false) ||
            !UiLibraryFixture::addTestGuest(bundles.path(), kHeadless, true)) {
            GTEST_SKIP() << "the test guest is not built";
        }
        guests = std::make_unique<TestGuestRuntime>(
            *library, bundles.path(), mainQueue, std::vector<std::string>{kWindowed, kHeadless});
        ui = std::make_unique<TestUiContext>(*library, router);
        window = openMainWindow(router, *ui);
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override {
        guests.reset();
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    MachineRow* row(const std::string& name) const {
        return qobject_cast<MachineRow*>(window->itemView().rowWidget(name));
    }

    // Runs the main queue and the window's events until `done` or the limit.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
        return guests->runUntil(done, limit);
    }

    // Starts the machine with its row's play button, waits for the row to show it running
    // with its stop button, then stops it with that button.
    void startAndStopFromTheRow(const std::string& name, bool balloon) {
        ASSERT_NE(row(name), nullptr);
        auto* play = qobject_cast<IconButtonView*>(row(name)->controlWidget(RowControl::start));
        ASSERT_NE(play, nullptr);
        play->click();
        ASSERT_TRUE(runUntil([&] { return row(name)->state().running; }, kRunLimit))
            << "the row never showed " << name << " running";
        EXPECT_EQ(window->selectedName(), QString::fromStdString(name));
        // The row follows the run-time: QEMU runs the machine.
        const auto manager =
            std::dynamic_pointer_cast<VirtualMachineManager>(library->virtualMachine(name));
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->state(), MachineState::running);
        ASSERT_NE(row(name)->controlWidget(RowControl::stop), nullptr);
        EXPECT_EQ(row(name)->controlWidget(RowControl::start), nullptr);

        if (balloon) {
            ASSERT_TRUE(window->showBalloonPopover(name));
            ASSERT_NE(window->machinePopover(), nullptr);
            EXPECT_EQ(window->machinePopover()->anchor(), row(name));
            EXPECT_NE(window->machinePopover()->findChild<MemoryBalloonView*>(), nullptr);
            window->machinePopover()->close();
        }

        qobject_cast<IconButtonView*>(row(name)->controlWidget(RowControl::stop))->click();
        ASSERT_TRUE(runUntil(
            [&] {
                return !row(name)->state().running && row(name)->controlWidget(RowControl::start);
            },
            kRunLimit))
            << "the row never showed " << name << " stopped";
        EXPECT_NE(manager->state(), MachineState::running);
    }

    static constexpr const char* kWindowed = "test-guest";
    static constexpr const char* kHeadless = "test-guest-headless";

    WindowRouter router;
    std::unique_ptr<TestGuestRuntime> guests;
    std::unique_ptr<TestUiContext> ui;
    MainWindow* window = nullptr;
};

TEST_F(MainWindowGuestTest, AWindowedGuestStartsAndStopsFromItsRow) {
    startAndStopFromTheRow(kWindowed, true);
}

TEST_F(MainWindowGuestTest, AHeadlessGuestStartsAndStopsFromItsRow) {
    startAndStopFromTheRow(kHeadless, false);
}

}  // namespace
}  // namespace brennix::test
