/*
 * Checks that the tray menu acts on the machine window in front. A fake window is set as the
 * active view of the shared TopMenuManager; currentState() reads its name and running state,
 * statusMenuEntries() turns that into the offered entries, and perform() has to lead back to the
 * matching call on the window.
 */
#include <gtest/gtest.h>

#include <QMainWindow>

#include "support/CoreTestEnvironment.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/model/ActiveMachineView.h"
#include "ui/tray/view/StatusMenuController.h"

namespace brennix::test {
namespace {

// A machine window in front, recording what the tray asks of it.
class TestMachineWindow : public QMainWindow, public ActiveMachineView {
public:
    std::string machineName() const override { return "alpha"; }
    void startVM() override { calls.push_back("start"); }
    void restartVM() override { calls.push_back("restart"); }
    void shutdownVM() override { calls.push_back("shutdown"); }
    void stopVM() override { calls.push_back("stop"); }
    void pauseVM() override { calls.push_back("pause"); }
    void takeSnapshot() override { calls.push_back("takeSnapshot"); }
    void openSnapshots() override { calls.push_back("openSnapshots"); }
    void openConfiguration() override { calls.push_back("openConfiguration"); }
    MachineMenuState menuState() const override {
        MachineMenuState state;
        state.name = "alpha";
        // Read anew on every call, so changing the flag is enough to change what the tray offers
        // next.
        state.machineState = running ? kMachineRunning : kMachineStopped;
        return state;
    }

    bool running = false;
    std::vector<std::string> calls;
};

class TrayTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void TearDown() override {
        // The shared manager outlives the test, while the window it points to was on the test's
        // stack and is already gone.
        TopMenuManager::shared().activeView = nullptr;
        CoreTestEnvironment::TearDown();
    }
};

TEST_F(TrayTest, TheMachineEntriesReachTheMachineWindowInFront) {
    StatusMenuController tray([] {}, [] { return false; });
    // With no active view set there is no machine to report.
    EXPECT_FALSE(StatusMenuController::currentState().activeMachine);

    TestMachineWindow window;
    TopMenuManager::shared().activeView = &window;
    struct Case {
        bool running;
        std::vector<StatusMenuAction> actions;
        std::vector<std::string> calls;
    };
    using A = StatusMenuAction;
    const std::vector<Case> cases = {
        {true,
         {A::restartVM, A::shutdownVM, A::stopVM, A::pauseVM},
         {"restart", "shutdown", "stop", "pause"}},
        {false,
         {A::startVM, A::createSnapshot, A::openSnapshots, A::configureVM},
         {"start", "takeSnapshot", "openSnapshots", "openConfiguration"}},
    };
    for (const auto& c : cases) {
        window.running = c.running;
        // Starts each case with an empty record, as the same window serves both.
        window.calls.clear();
        const auto state = StatusMenuController::currentState();
        ASSERT_TRUE(state.activeMachine);
        EXPECT_EQ(*state.activeMachine, (StatusMenuMachine{"alpha", c.running}));
        std::vector<A> offered;
        for (const auto& entry : statusMenuEntries(state)) {
            // Keeps the machine entries and drops the rest. This relies on the enum declaring all
            // machine actions in one block from startVM to configureVM.
            if (entry.action >= A::startVM && entry.action <= A::configureVM) {
                offered.push_back(entry.action);
            }
        }
        EXPECT_EQ(offered, c.actions);
        // Performs exactly what was offered, in menu order, so the recorded calls check both the
        // order and the target of each entry.
        for (auto action : offered) tray.perform(action);
        EXPECT_EQ(window.calls, c.calls);
    }
}

}  // namespace
}  // namespace brennix::test
