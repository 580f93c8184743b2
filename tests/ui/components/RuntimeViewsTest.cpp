/*
 * Checks the memory balloon popover and the tray's tooltip. The figures behind the balloon bar are
 * tested as plain values, with no window or manager. The view tests build a manager over the fake
 * machine, force or start it running, press the view's buttons and then look at the calls the
 * machine recorded and the manager's target. Work started by a button or by the manager finishes
 * only once drain() has run, so each check of a result comes after it.
 */
#include <gtest/gtest.h>

#include <QPushButton>

#include "../../runtime/ManagerTestFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/MemoryBalloonView.h"
#include "ui/components/view/Popover.h"
#include "ui/tray/view/StatusMenuController.h"

namespace brennix::test {
namespace {

TEST(BalloonFiguresTest, FiguresOfTheBar) {
    const auto fresh = BalloonFigures::opening(4096, std::nullopt);
    // With no earlier target the selection starts at the maximum, so nothing is reclaimed and that
    // text stays empty.
    EXPECT_EQ(fresh.selected, 4096);
    EXPECT_EQ(fresh.guestShare(), 1.0);
    EXPECT_EQ(fresh.reclaimedText(), "");
    EXPECT_EQ(fresh.guestText(), "4096 MB \u2192 guest");
    EXPECT_EQ(fresh.maximumText(), "Max: 4096 MB");

    // 1024 of 4096 MB gives a share of 0.25, and 4096 - 1024 leaves 3072 MB reclaimed.
    const BalloonFigures quarter{4096, 1024};
    EXPECT_EQ(quarter.guestShare(), 0.25);
    EXPECT_EQ(quarter.reclaimed(), 3072);
    EXPECT_EQ(quarter.reclaimedText(), "3072 MB reclaimed");
    EXPECT_EQ(BalloonFigures::opening(4096, 2048).selected, 2048);

    // A maximum of 0 would make the share 0 / 0; it must read as a full bar instead.
    EXPECT_EQ((BalloonFigures{0, 0}).guestShare(), 1.0);
    // Below 256 MB the slider's range is empty: disabled at M, and Apply gives M.
    const BalloonFigures small{200, 200};
    EXPECT_FALSE(small.sliderEnabled());
    EXPECT_EQ((BalloonFigures{200, 0}).applied(), 200);
    EXPECT_TRUE((BalloonFigures{1000, 512}).sliderEnabled());
}

// Views over a run-time manager of a FakeMachine, as the runtime tests build it.
class RuntimeViewsTest : public ManagerTest {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void SetUp() override {
        ManagerTest::SetUp();
        spec.memoryBalloon = true;
        config.cpuMemory.memorySize = 4096;
    }
    void TearDown() override {
        // The windows go first, while the objects ManagerTest set up still exist.
        deleteUiTopLevelWindows();
        ManagerTest::TearDown();
    }
};

TEST_F(RuntimeViewsTest, ApplySetsTheTargetAndClosesThePopover) {
    auto manager = makeManager();
    machine->forceState(MachineState::running);
    QWidget anchor;
    anchor.show();
    auto* popover = new Popover(&anchor);
    auto* view = new MemoryBalloonView(manager, popover);
    EXPECT_EQ(view->figures().selected, 4096);
    popover->showAt();
    view->slider()->setValue(4);  // 4 x 256 MB
    EXPECT_EQ(view->figures().selected, 1024);
    // Moving the slider changes the figures alone; the machine hears nothing until Apply.
    EXPECT_TRUE(machine->calls().empty());
    view->applyButton()->click();
    drain();
    EXPECT_FALSE(popover->isVisible());
    ASSERT_EQ(machine->calls().size(), 1u);
    // The view counts in MB and the machine in bytes: 1024 x 1024 x 1024 = 1,073,741,824.
    EXPECT_EQ(machine->calls()[0].bytes, 1'073'741'824);
    EXPECT_EQ(manager->balloonTargetMB(), 1024);

    // The next popover opens at the last target.
    MemoryBalloonView again(manager);
    EXPECT_EQ(again.figures().selected, 1024);
}

TEST_F(RuntimeViewsTest, ResetAppliesTheConfiguredMemoryAndAGoneManagerDoesNothing) {
    config.cpuMemory.memorySize = 1000;
    auto manager = makeManager();
    machine->forceState(MachineState::running);
    MemoryBalloonView view(manager);
    view.slider()->setValue(1);
    view.resetButton()->click();
    drain();
    // 1000 is no multiple of the slider's 256 MB step, so this shows that Reset applies the
    // configured size itself and not the nearest step.
    EXPECT_EQ(manager->balloonTargetMB(), 1000);

    auto gone = std::make_unique<MemoryBalloonView>(manager);
    // Counted before the removal, so neither the removal nor the later click on Apply may add a
    // call.
    const auto callsBefore = machine->calls().size();
    library->removeVirtualMachine(kName);
    manager.reset();
    drain();
    gone->applyButton()->click();
    drain();
    EXPECT_EQ(machine->calls().size(), callsBefore);
}

// The tray's tooltip follows the running count of the library, which the runtime announces.
TEST_F(RuntimeViewsTest, TheTrayTooltipCountsAMachineStartedThroughTheRuntime) {
    StatusMenuController tray([] {}, [] { return false; });
    // The hook is in place before the machine starts, or the change from 0 to 1 would be missed.
    library->hooks().setRunningCountChanged([&tray](int count) { tray.setRunningCount(count); });
    auto manager = makeManager();
    EXPECT_EQ(tray.toolTip(), "Brennix");
    manager->start({}, OperationSource::ui);
    drain();
    EXPECT_EQ(tray.toolTip(), "Brennix (1)");
    manager->stop({}, true);
    drain();
    EXPECT_EQ(tray.toolTip(), "Brennix");
}

}  // namespace
}  // namespace brennix::test
