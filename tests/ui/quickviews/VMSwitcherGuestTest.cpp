/*
 * Runs the switcher panel against real test guests instead of preset states. The fixture adds one
 * guest with a window and one headless guest, loads them into the library and starts them through
 * the guest run-time. The test then checks which of them the panel lists and that Return opens the
 * listed one.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>

#include "library/BrennixManager.h"
#include "library/MachineActions.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWindowed = "Guest With Window";
constexpr const char* kHeadless = "Guest Headless";

// The switcher over the test guest run by the application's run-time: the guest shown in a
// window is listed while it runs, the headless one never.
class VMSwitcherGuestTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        // The last argument makes the guest headless. If either guest cannot be added, the test is
        // skipped; TearDown still runs, and resetting the empty pointer there does nothing.
        if (!UiLibraryFixture::addTestGuest(bundles.path(), kWindowed, false) ||
            !UiLibraryFixture::addTestGuest(bundles.path(), kHeadless, true)) {
            GTEST_SKIP() << "the test guest is not built";
        }
        // Reads the bundles again, because the two guests were added after the base set-up.
        library->loadItems();
        guests = std::make_unique<TestGuestRuntime>(
            *library, bundles.path(), mainQueue, std::vector<std::string>{kWindowed, kHeadless});
    }

    void TearDown() override {
        // The run-time refers to the library and the main queue, so it goes before the base
        // fixture.
        guests.reset();
        deleteUiTopLevelWindows();
        UiLibraryTest::TearDown();
    }

    bool running(const std::string& name) const {
        return library->machineState(name) == MachineState::running;
    }

    std::unique_ptr<TestGuestRuntime> guests;
};

TEST_F(VMSwitcherGuestTest, ListsTheRunningWindowedGuestAndOpensIt) {
    std::vector<std::string> opened;
    VMSwitcherPanel panel(*library, [&](const std::string& name) { opened.push_back(name); });
    panel.show();
    EXPECT_FALSE(panel.isShown());  // nothing runs yet

    guests->actions().startVM(MachineTarget::resolvedNow(kWindowed), false,
                              OperationSource::remote);
    guests->actions().startVM(MachineTarget::resolvedNow(kHeadless), false,
                              OperationSource::remote);
    // Both must be running before the count is checked. Otherwise a single card could simply mean
    // that the headless guest had not started yet.
    ASSERT_TRUE(guests->runUntil([&] { return running(kWindowed) && running(kHeadless); }));

    panel.show();
    ASSERT_TRUE(panel.isShown());
    ASSERT_EQ(panel.window()->itemCount(), 1);
    EXPECT_EQ(panel.window()->cards()[0]->item(),
              (SwitcherItem{kWindowed, "Running", SwitcherStateColor::green}));
    QTest::keyClick(panel.window(), Qt::Key_Return);
    EXPECT_EQ(opened, std::vector<std::string>{kWindowed});
    EXPECT_FALSE(panel.isShown());
}

}  // namespace
}  // namespace brennix::test
