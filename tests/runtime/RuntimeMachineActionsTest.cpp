/*
 * Drives RuntimeMachineActions against a library whose managers run on FakeMachines, and checks
 * where each request ends up: a headless runner, the manager itself, a window event or a refusal.
 * An action queues work that drain() then carries out, and several tests act between the two on
 * purpose. Results are read from the shared event log, the fake machine's list of operations, the
 * alerts and the log records. The fixture's machine pointer is set when a manager is built, so a
 * null pointer after a request shows that none was. Tests that loop over cases must clear runners,
 * managers and machine themselves between rounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/MachineLocks.h"
#include "runtime/RuntimeMachineActions.h"
#include "runtime/VirtualMachineHeadless.h"

namespace brennix::test {
namespace {

using Alert = RecordingAlertPresenter::Alert;
using Op = FakeMachineOperation;

// The text ends up in the launch events, so a start from the main window is logged as "launch
// alpha ui".
const char* sourceText(OperationSource source) {
    return source == OperationSource::ui ? "ui" : "remote";
}

// One of the actions that take a running machine somewhere, called for "alpha".
struct ActionCase {
    const char* label;
    std::function<void(RuntimeMachineActions&, OperationSource)> call;
};

const std::vector<ActionCase>& lifecycleActions() {
    // Built once and kept for the whole run, so the references handed out by action() stay valid.
    // Stop and shutdown take an extra flag, passed as true here; the other three have none.
    static const std::vector<ActionCase> cases = {
        {"stop", [](auto& a,
                    auto s) { a.stopVM(MachineTarget::resolvedNow(ManagerTest::kName), true, s); }},
        {"shutdown",
         [](auto& a, auto s) {
             a.shutdownVM(MachineTarget::resolvedNow(ManagerTest::kName), true, s);
         }},
        {"pause",
         [](auto& a, auto s) { a.pauseVM(MachineTarget::resolvedNow(ManagerTest::kName), s); }},
        {"suspend",
         [](auto& a, auto s) { a.suspendVM(MachineTarget::resolvedNow(ManagerTest::kName), s); }},
        {"restart",
         [](auto& a, auto s) { a.restartVM(MachineTarget::resolvedNow(ManagerTest::kName), s); }},
    };
    return cases;
}

const ActionCase& action(const std::string& label) {
    for (const auto& candidate : lifecycleActions()) {
        if (candidate.label == label) return candidate;
    }
    // A misspelled label in a test's table fails that test loudly instead of leaving an action
    // untried.
    throw std::invalid_argument(label);
}

// The actions over the manager fixture: the library builds managers on the fixture's
// FakeMachine, launched runners are real headless runners whose doubles write into the same
// event log, and posted events are recorded as "event <kind> <name>".
class RuntimeMachineActionsTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        RuntimeMachineActions::Services actionServices;
        // Only launching and posting are supplied, with no way to open a window, so starts made
        // through actions go to a headless runner. The launch is logged before the runner exists,
        // which puts it ahead of whatever the start itself writes.
        actionServices.launchHeadless = [this](BrennixManager& owner, const std::string& name,
                                               OperationSource source) {
            events.push_back("launch " + name + " " + sourceText(source));
            runners.push_back(
                VirtualMachineHeadless::launch(owner, name, source, runnerServices()));
        };
        actionServices.postEvent = services().postEvent;
        actions = std::make_unique<RuntimeMachineActions>(*library, actionServices);
    }

    void TearDown() override {
        // Breaks the runners' hold on their managers and the managers' hooks on the runners.
        for (const auto& runner : runners) {
            if (const auto manager = runner->virtualMachineManager()) manager->tearDown();
            runner->setVirtualMachineManager(nullptr);
        }
        runners.clear();
        // Catches a manager that has no runner, such as one from makeManager(). It has to come
        // before the base TearDown, because current() looks it up in the library.
        if (const auto manager = current()) manager->tearDown();
        // The actions were made over *library, so they go before the base fixture takes its state
        // down.
        actions.reset();
        ManagerTest::TearDown();
    }

    VirtualMachineHeadless::Services runnerServices() {
        VirtualMachineHeadless::Services runnerServices;
        runnerServices.batteryLevel = [] { return std::nullopt; };
        // Notifications and the runner's own events are dropped, so the event log holds what the
        // actions launch and post. The stores are the fixture's, which lets a test hold a snapshot
        // open and finish it by hand.
        runnerServices.notify = [](const std::string&, const std::string&) {};
        runnerServices.postEvent = [](AppEvent) {};
        runnerServices.stores = stores;
        return runnerServices;
    }

    // Saves the configuration and has the library build managers on the fixture.
    void saveMachine() {
        // A failed ASSERT leaves only this helper, not the calling test, so the test's own checks
        // have to notice an unsaved machine.
        ASSERT_TRUE(library->saveConfig(config));
        library->loadItems();
        library->setMachineBuilder([this](BrennixManager& owner, const std::string& name,
                                          const VirtualMachineConfig& loaded,
                                          OperationSource) -> std::shared_ptr<MachineHandle> {
            // The configuration comes from what the library loaded, so a test that saves a change
            // sees it in the next manager, while the machine's spec stays the fixture's.
            return VirtualMachineManager::create(name, spec, owner, loaded, services());
        });
    }

    // Actions on a desktop: windows asked for are listed in `opened` and answer `opens`; a
    // headless launch is only logged.
    RuntimeMachineActions::Services windowedServices(std::vector<std::string>& opened,
                                                     bool opens) {
        // The returned services keep a reference to opened, so the vector must outlive the actions
        // made from them.
        RuntimeMachineActions::Services windowed;
        windowed.launchHeadless = [this](BrennixManager&, const std::string& name,
                                         OperationSource source) {
            // No runner is made here, so a launch leaves no manager behind and the machine pointer
            // untouched.
            events.push_back("launch " + name + " " + sourceText(source));
        };
        windowed.openMachineWindow = [&opened, opens](const std::string& name) {
            opened.push_back(name);
            return opens;
        };
        return windowed;
    }

    // Starts "alpha" through the actions in a headless runner and lets it reach running.
    void startHeadless() {
        saveMachine();
        actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
        drain();
        ASSERT_NE(machine, nullptr);
        ASSERT_EQ(machine->state(), MachineState::running);
        // The log starts empty for the caller, but the machine's operations still hold the start.
        // A test that then stops the machine expects start, stop.
        events.clear();
    }

    std::shared_ptr<VirtualMachineManager> current() const {
        // Null when there is no library, no registered manager, or a handle of another type.
        return library ? std::dynamic_pointer_cast<VirtualMachineManager>(
                             library->virtualMachine(kName))
                       : nullptr;
    }

    // The alerts shown since the last call.
    std::vector<Alert> shownAlerts() {
        // Alerts reach the presenter through the main queue, so it runs first. Calling this also
        // carries out any other main queue work that is waiting, which matters to tests that check
        // a state in between.
        mainQueue.runPending();
        auto shown = alerts.alerts();
        // The presenter keeps its whole history, so the part already returned is cut off. With
        // three alerts recorded and two seen, the first two are erased, one is returned and the
        // count moves to three.
        shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(alertsSeen_));
        alertsSeen_ += shown.size();
        return shown;
    }

    std::unique_ptr<RuntimeMachineActions> actions;
    // Keeps launched runners alive after the launch returns; a test that wants to see one released
    // has to clear this first.
    std::vector<std::shared_ptr<VirtualMachineHeadless>> runners;

private:
    std::size_t alertsSeen_ = 0;
};

// --- Start.

TEST_F(RuntimeMachineActionsTest, StartOfALockedMachineIsRefusedWithAnError) {
    config.security.passwordHashed = ConfigText("c2VjcmV0");
    saveMachine();
    // Makes sure that the stored hash really locks the machine, so the refusal below has the
    // tested cause.
    ASSERT_TRUE(library->isLocked(kName));

    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    drain();

    // No launch was logged and no machine was built, so the lock is checked before either step.
    EXPECT_EQ(events, EventLog{});
    EXPECT_EQ(machine, nullptr);
    EXPECT_EQ(
        shownAlerts(),
        (std::vector<Alert>{{"Error", "Virtual Machine is Password Protected", true}}));
}

TEST_F(RuntimeMachineActionsTest, StartOfAStoppedMachineRunsItHeadlessWithTheSource) {
    for (const OperationSource source : {OperationSource::ui, OperationSource::remote}) {
        SCOPED_TRACE(sourceText(source));
        saveMachine();
        events.clear();
        actions->startVM(MachineTarget::resolvedNow(kName), true, source);
        drain();

        ASSERT_NE(machine, nullptr);
        EXPECT_EQ(events.front(), std::string("launch alpha ") + sourceText(source));
        EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
        EXPECT_EQ(machine->state(), MachineState::running);
        // The runner and the library share one manager; two different ones would let an action
        // reach a machine that is not the one running.
        EXPECT_EQ(current(), runners.back()->virtualMachineManager());

        // A stop that ends the run leaves the machine as it was before the start.
        actions->stopVM(MachineTarget::resolvedNow(kName), true, source);
        drain();
        EXPECT_EQ(current(), nullptr);
        // Reset so that the check for a machine in the next round cannot pass on the one from this
        // round.
        machine = nullptr;
    }
}

TEST_F(RuntimeMachineActionsTest, AWindowedMachineStartsByOpeningItsWindowWhenOneCanBeShown) {
    struct Case {
        bool headless;
        bool windowOpens;
        bool launched;
    };
    // A windowed machine whose window opens is not launched. If the window cannot be shown, the
    // start falls back to a headless launch. A headless machine is launched without asking for a
    // window, even though one would have opened.
    const Case cases[] = {
        {false, true, false},
        {false, false, true},
        {true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.headless) + std::to_string(c.windowOpens));
        config.general.headless = c.headless;
        saveMachine();
        library->dropConfig(kName);
        std::vector<std::string> opened;
        RuntimeMachineActions withWindows(*library, windowedServices(opened, c.windowOpens));
        events.clear();
        withWindows.startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
        drain();
        EXPECT_EQ(!events.empty(), c.launched);
        EXPECT_EQ(opened.size(), c.headless ? 0u : 1u);
        // The window's first attach takes the source the start came with.
        EXPECT_EQ(library->takePendingStartSource(kName),
                  c.launched ? std::nullopt : std::optional(OperationSource::remote));
    }
}

// A guest this host cannot run (a macOS guest) is refused with its reason for every source,
// and nothing is launched or opened for it: a request from the network learns it before the
// start (startRefusal) and finds it in the machine's log, a person at this computer in an
// alert; a window that builds the machine itself finds the reason in the machine's log.
TEST_F(RuntimeMachineActionsTest, AGuestThisHostCannotRunIsRefusedWithItsReason) {
    config.general.os = OperatingSystem::macOS;
    saveMachine();
    // Asks for the reason without starting anything. The same text is then looked for in the log
    // and in the alert, so the two cannot drift apart from it.
    const auto refusal = actions->startRefusal(kName);
    ASSERT_TRUE(refusal.has_value()) << "the start of a macOS guest is not refused";
    EXPECT_NE(refusal->find("macOS guest"), std::string::npos) << *refusal;
    // Counts errors that belong to this machine and contain the reason, so the surrounding words
    // may differ. The checks expect exactly one, which also rules out a reason logged twice.
    const auto sayingWhy = [&](const std::vector<LogRecord>& records) {
        return std::count_if(records.begin(), records.end(), [&](const LogRecord& record) {
            return record.source == kName && record.type == LogType::error &&
                   record.message.find(*refusal) != std::string::npos;
        });
    };
    for (const OperationSource source : {OperationSource::ui, OperationSource::remote}) {
        SCOPED_TRACE(sourceText(source));
        std::vector<std::string> opened;
        // The window would open if asked, so an empty opened list shows that the refusal comes
        // before the window is tried.
        RuntimeMachineActions withWindows(*library, windowedServices(opened, true));
        events.clear();
        const auto before = logRecords().size();
        withWindows.startVM(MachineTarget::resolvedNow(kName), true, source);
        drain();
        EXPECT_EQ(events, EventLog{});
        EXPECT_EQ(opened, std::vector<std::string>{});
        EXPECT_EQ(machine, nullptr);
        if (source == OperationSource::remote) {
            EXPECT_EQ(sayingWhy(logRecordsAfter(before)), 1) << "the log does not say why";
        } else {
            EXPECT_EQ(shownAlerts(), (std::vector<Alert>{{"Error", *refusal, true}}));
        }
    }
    const auto before = logRecords().size();
    // Takes the route of a window that builds its machine, past the actions and their check, so
    // the refusal has to come from building the manager as well.
    EXPECT_EQ(library->makeVirtualMachineManager(kName, OperationSource::ui), nullptr);
    EXPECT_EQ(sayingWhy(logRecordsAfter(before)), 1) << "the log does not say why";
}

TEST_F(RuntimeMachineActionsTest, StartWithoutAReadableConfigurationDoesNothing) {
    saveMachine();
    // Two ways to have no configuration: "ghost" has no bundle at all, while "broken" has a bundle
    // folder with nothing in it.
    actions->startVM(MachineTarget::resolvedNow("ghost"), true, OperationSource::remote);
    std::filesystem::create_directories(bundles() / "broken.zelk");
    actions->startVM(MachineTarget::resolvedNow("broken"), true, OperationSource::remote);
    drain();
    EXPECT_EQ(events, EventLog{});
    EXPECT_TRUE(runners.empty());
}

TEST_F(RuntimeMachineActionsTest, StartOfARunningHeadlessMachineDoesNothing) {
    startHeadless();
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    drain();
    EXPECT_EQ(events, EventLog{});
    // The single start is the one from startHeadless(); a repeated start would have added a
    // second.
    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(shownAlerts(), std::vector<Alert>{});
}

TEST_F(RuntimeMachineActionsTest, StartOfARunningMachineBringsUpItsWindowForThePersonHere) {
    struct Case {
        const char* label;
        bool headless;
        OperationSource source;
        bool windowAsked;
    };
    // The window is asked for only when the machine is windowed and the request comes from the
    // person at this computer. A request from the network must not raise a window here, and a
    // machine configured as headless has none to raise.
    const Case cases[] = {
        {"windowed, from the main window", false, OperationSource::ui, true},
        {"windowed, from the network", false, OperationSource::remote, false},
        {"headless by configuration", true, OperationSource::ui, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        config.general.headless = c.headless;
        startHeadless();
        std::vector<std::string> opened;
        RuntimeMachineActions withWindows(*library, windowedServices(opened, true));
        withWindows.startVM(MachineTarget::resolvedNow(kName), true, c.source);
        drain();
        EXPECT_EQ(opened, c.windowAsked ? std::vector<std::string>{kName}
                                        : std::vector<std::string>{});
        EXPECT_EQ(events, EventLog{}) << "nothing is started";
        EXPECT_EQ(library->takePendingStartSource(kName), std::nullopt);
        EXPECT_EQ(machine->state(), MachineState::running);
        // Ends the run without a stop request, so no stop work is queued. The runners and the
        // manager are then removed by hand, because the next startHeadless() needs the name free
        // to launch again.
        machine->forceState(MachineState::stopped);
        for (const auto& runner : runners) {
            if (const auto manager = runner->virtualMachineManager()) manager->tearDown();
            runner->setVirtualMachineManager(nullptr);
        }
        runners.clear();
        if (const auto manager = current()) manager->removeFromLibrary();
        drain();
    }
}

TEST_F(RuntimeMachineActionsTest, SecondStartWhileStartingIsTurnedAwayByTheRuntime) {
    saveMachine();
    const struct {
        OperationSource source;
        std::vector<Alert> alerts;
    } cases[] = {
        {OperationSource::remote, {}},
        {OperationSource::ui,
         {{"Error", "The virtual machine is not ready to start.", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sourceText(c.source));
        // Called for its effect: alerts from earlier steps count as seen, so the check below
        // compares this round's alone.
        shownAlerts();
        actions->startVM(MachineTarget::resolvedNow(kName), true, c.source);
        // The machine is asked to start once the queues run.
        ASSERT_NE(machine, nullptr);
        // The outcome has to be scripted between startVM and drain(): startVM has already built
        // the machine, but the start reaches it only when the queues run. Held, it keeps the
        // machine in starting for the second request.
        machine->script(Op::start, FakeMachineOutcome::held());
        drain();
        ASSERT_EQ(machine->state(), MachineState::starting);
        shownAlerts();

        actions->startVM(MachineTarget::resolvedNow(kName), true, c.source);
        drain();

        // The second request made neither a runner nor another start on the machine; one start is
        // still waiting.
        EXPECT_EQ(runners.size(), 1u);
        EXPECT_EQ(machine->heldCount(Op::start), 1u);
        EXPECT_EQ(shownAlerts(), c.alerts);
        // Letting the held start finish, and then stopping normally, shows that the refused
        // request did no harm to the first one.
        ASSERT_TRUE(machine->release(Op::start));
        drain();
        actions->stopVM(MachineTarget::resolvedNow(kName), true, c.source);
        drain();
        ASSERT_EQ(current(), nullptr);
        for (const auto& runner : runners) runner->setVirtualMachineManager(nullptr);
        runners.clear();
        machine = nullptr;
    }
}

// The one alert a refused start shows when it came from the person at this computer; the same
// refusal for a remote start shows none.
const std::vector<Alert> kNotReadyToStart = {
    {"Error", "The virtual machine is not ready to start.", true}};

// The disks are copied after a shutdown: the machine must not run again until the copy is done
// and the run's manager is gone; the next start then gets a manager of its own.
TEST_F(RuntimeMachineActionsTest, NoStartWhileTheShutdownSnapshotIsTaken) {
    config.autoSnapshots.enable = true;
    config.autoSnapshots.type = AutoSnapshotType::onShutdown;
    startHeadless();
    // Holding this pointer keeps the address in use, so the later comparison with the new manager
    // cannot be confused by memory being reused.
    const auto first = current();
    FakeMachine* const firstMachine = machine;
    actions->stopVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    drain();
    // The machine has stopped, but its run is not over: the snapshot is pending and the manager
    // stays registered, which is the gap the next start falls into.
    ASSERT_EQ(stores->pendingShutdownCount(), 1u);
    shownAlerts();

    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    drain();
    EXPECT_EQ(firstMachine->operations(), (std::vector<Op>{Op::start, Op::stop}));
    EXPECT_EQ(shownAlerts(), kNotReadyToStart);
    EXPECT_EQ(current(), first);

    // Finishing the copy ends the run and takes the manager out of the library. From here on a
    // start is allowed again.
    stores->finishShutdownSnapshot();
    drain();
    EXPECT_EQ(current(), nullptr);
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    drain();
    ASSERT_NE(current(), nullptr);
    EXPECT_NE(current(), first);
    EXPECT_EQ(machine->state(), MachineState::running);
    EXPECT_EQ(firstMachine->operations(), (std::vector<Op>{Op::start, Op::stop}));
}

TEST_F(RuntimeMachineActionsTest, ASecondStartDuringTheStartSnapshotIsTurnedAway) {
    config.autoSnapshots.enable = true;
    config.autoSnapshots.type = AutoSnapshotType::onStart;
    saveMachine();
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    drain();
    // The start is waiting for its snapshot and the machine has not been asked to start yet, so
    // its operations are still empty. A check of those alone would miss that a start is under way.
    ASSERT_EQ(stores->pendingStartCount(), 1u);
    shownAlerts();
    // What a request is answered before anything is queued.
    EXPECT_EQ(actions->startRefusal(kName), "The virtual machine is not ready to start.");

    const auto before = logRecords().size();
    // Both requests are queued before anything runs. They leave one alert, from the first, and one
    // log record, from the second, while the pending snapshot count stays at one.
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
    drain();
    EXPECT_EQ(stores->pendingStartCount(), 1u);
    EXPECT_EQ(shownAlerts(), kNotReadyToStart);
    // The remote one is quiet on the screen, but never unsaid: the machine's log tells it.
    EXPECT_EQ(logRecordsAfter(before),
              (std::vector<LogRecord>{{kName, LogType::error,
                                       "Failed to start VM: The virtual machine is not ready to "
                                       "start."}}));
    EXPECT_TRUE(machine->operations().empty());

    stores->finishStartSnapshot();
    drain();
    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(machine->state(), MachineState::running);
}

// A start while another operation has the machine busy is refused at once and says why, also
// for a request from the network; the start then keeps the machine busy until it runs.
TEST_F(RuntimeMachineActionsTest, AStartOnABusyMachineIsRefusedAndSaysWhy) {
    saveMachine();
    {
        // Held to the end of the block, so every start inside it meets a busy machine and the one
        // after it does not.
        const MachineLease restore = MachineLocks::acquire(kName, MachineLocks::kRestoringSnapshot);
        EXPECT_EQ(actions->startRefusal(kName), "VM 'alpha' is busy: restoring snapshot");
        const auto before = logRecords().size();
        actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
        drain();
        // No machine was built either, so the refusal comes before the manager is made and not
        // from it.
        EXPECT_EQ(machine, nullptr);
        EXPECT_EQ(std::count(events.begin(), events.end(), "launch alpha remote"), 0);
        const auto written = logRecordsAfter(before);
        EXPECT_NE(
            std::find(written.begin(), written.end(),
                      LogRecord{kName, LogType::error,
                                "Failed to start VM: VM 'alpha' is busy: restoring snapshot"}),
            written.end());
    }
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
    // Checked before drain(): the start takes the machine at the call itself, so another operation
    // is turned away while the start is still queued.
    EXPECT_EQ(MachineLocks::busyOperation(kName), "starting");
    EXPECT_EQ(MachineLocks::acquire(kName, MachineLocks::kRestoringSnapshot).refusal(),
              "VM 'alpha' is busy: starting");
    drain();
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->state(), MachineState::running);
    // The hold ends when the machine runs. If it stayed, later starts and snapshots would be
    // refused as busy.
    EXPECT_EQ(MachineLocks::busyOperation(kName), std::nullopt);
    EXPECT_EQ(actions->startRefusal(kName), std::nullopt);
}

// A run that ended without its manager being taken down (its start failed, QEMU ended with an
// error, a host power stop that was no shutdown) is not resumed on that manager: the next start
// builds one from the configuration saved since. A suspended machine keeps its manager, whose
// machine description matches the saved memory.
TEST_F(RuntimeMachineActionsTest, TheRunAfterAFailedOrCrashedOneGetsANewManager) {
    const struct {
        const char* name;
        std::function<void()> endRun;
        // Whether the next start must get a different manager. The operations that follow are
        // those of the machine then in use: a new one lists only its own start, a kept one lists
        // the whole history.
        bool replaced;
        std::vector<Op> nextOperations;
    } cases[] = {
        {"failed start",
         [this] {
             saveMachine();
             actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
             // Scripted before drain(), because the queued start would otherwise succeed.
             machine->script(Op::start, FakeMachineOutcome::failure("no firmware"));
             drain();
         },
         true,
         {Op::start}},
        {"crash",
         [this] {
             startHeadless();
             machine->triggerDidStopWithError("QEMU exited with status 1");
             drain();
         },
         true,
         {Op::start}},
        {"stop that was no shutdown",
         [this] {
             startHeadless();
             // Stops through the manager and not through the actions, which leaves the manager
             // registered after the machine has stopped.
             current()->stop({}, true);
             drain();
         },
         true,
         {Op::start}},
        {"suspended",
         [this] {
             startHeadless();
             actions->suspendVM(MachineTarget::resolvedNow(kName), OperationSource::ui);
             drain();
             // With a saved state on disk the next start restores it, so the same machine goes
             // through start, saveState and restore.
             std::ofstream(savedStatePath()) << "memory";
         },
         false,
         {Op::start, Op::saveState, Op::restore}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.endRun();
        const auto ended = current();
        ASSERT_NE(ended, nullptr);
        ASSERT_NE(library->machineState(kName), MachineState::running);
        // The weak pointer lets the test drop its own hold on the runner. If it has expired after
        // the next start, nothing else kept the old runner alive.
        const std::weak_ptr<VirtualMachineHeadless> endedRunner = runners.back();
        runners.clear();
        // Changed from 1024 while the ended manager is still registered. A replaced manager must
        // show 2048, which proves that it was built from the configuration on disk and not copied
        // from the old one.
        config.cpuMemory.memorySize = 2048;
        ASSERT_TRUE(library->saveConfig(config));
        events.clear();

        actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
        drain();

        const auto next = current();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next != ended, c.replaced);
        EXPECT_EQ(machine->operations(), c.nextOperations);
        EXPECT_EQ(machine->state(), MachineState::running);
        if (c.replaced) {
            EXPECT_EQ(events.front(), "launch alpha ui");
            EXPECT_EQ(next->config().cpuMemory.memorySize, 2048);
            // The old manager has been taken down, not merely replaced in the library, so it no
            // longer reports to anyone.
            EXPECT_FALSE(ended->delegateSource());
            EXPECT_TRUE(endedRunner.expired());
        }

        actions->stopVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
        drain();
        ASSERT_EQ(current(), nullptr);
        // A saved state left behind would turn the next start of this machine into a restore.
        std::filesystem::remove(savedStatePath());
        for (const auto& runner : runners) runner->setVirtualMachineManager(nullptr);
        runners.clear();
        config.cpuMemory.memorySize = 1024;
        machine = nullptr;
    }
}

// Requests that arrive back to back, before the machine's queue or the main queue have caught
// up: a second start finds the first one under way, and a start right after a stop waits
// until the stop's after-stop work has run.
TEST_F(RuntimeMachineActionsTest, BackToBackRequestsDoNotTearDownAMachineOnItsWay) {
    startHeadless();
    machine->triggerDidStopWithError("QEMU exited with status 1");
    drain();
    // The crashed run's manager is still registered, but the test no longer holds its runner, so
    // the next start finds a finished run to replace.
    runners.clear();
    events.clear();
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
    // Made before any queue has run, when the first start has a new manager but no running
    // machine. If that were taken for an ended run, the manager would be torn down and a second
    // launch logged.
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
    drain();
    EXPECT_EQ(std::count(events.begin(), events.end(), "launch alpha remote"), 1);
    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(machine->state(), MachineState::running);

    // The machine has stopped, but the main thread has not yet done the stop's after-stop work.
    const auto running = current();
    FakeMachine* const stopped = machine;
    shownAlerts();
    actions->stopVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    // Only the machine's queue runs, so the machine is stopped while the work for the main queue
    // is still waiting. drain() would close this gap.
    machineQueue->runPending();
    ASSERT_EQ(stopped->state(), MachineState::stopped);
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    // shownAlerts() runs the main queue and so ends the gap; the start has to be requested before
    // it.
    EXPECT_EQ(shownAlerts(), kNotReadyToStart);
    drain();
    EXPECT_EQ(stopped->operations(), (std::vector<Op>{Op::start, Op::stop}));
    EXPECT_EQ(current(), nullptr);
    // The stop finished its own work although a start came in between, and its manager was taken
    // down.
    EXPECT_FALSE(running->delegateSource());

    // The guest powers off: QEMU has ended, the main thread has not heard of it yet.
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    drain();
    FakeMachine* const poweredOff = machine;
    ASSERT_EQ(poweredOff->state(), MachineState::running);
    shownAlerts();
    // The same gap reached from inside the guest: nobody asked for a stop, so the operations below
    // hold the start alone.
    poweredOff->triggerGuestDidStop();
    machineQueue->runPending();
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::ui);
    EXPECT_EQ(shownAlerts(), kNotReadyToStart);
    drain();
    EXPECT_EQ(poweredOff->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(current(), nullptr);

    // After a crash the host's wake starts the machine again on its manager; a start request
    // before the machine's queue has taken that start up leaves it alone.
    startHeadless();
    machine->triggerDidStopWithError("QEMU exited with status 1");
    drain();
    const auto crashed = current();
    // Started on the manager itself, past the actions, and not yet taken up by the machine's
    // queue. The request after it must not treat the crashed manager as an ended run.
    crashed->start({}, OperationSource::ui);
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
    drain();
    EXPECT_EQ(current(), crashed);
    // Both starts are on one machine: the first run and the restart after the crash. A replaced
    // manager would have given a new machine with a single start.
    EXPECT_EQ(machine->operations(), (std::vector<Op>{Op::start, Op::start}));
    EXPECT_EQ(machine->state(), MachineState::running);
}

// --- The actions on a running headless machine go through its runner.

TEST_F(RuntimeMachineActionsTest, ActionsOnAHeadlessMachineGoThroughItsRunner) {
    // A stop ends the run and unregisters the manager, while a suspended machine is stopped but
    // stays registered for its resume. A shutdown only asks the guest, so the machine is still
    // running right after it. A restart adds stop and start on the same machine and manager.
    const struct {
        const char* action;
        std::vector<Op> operations;
        MachineState state;
        bool stillRegistered;
    } cases[] = {
        {"stop", {Op::start, Op::stop}, MachineState::stopped, false},
        {"pause", {Op::start, Op::pause}, MachineState::paused, true},
        {"suspend", {Op::start, Op::saveState}, MachineState::stopped, true},
        {"shutdown", {Op::start, Op::requestStop}, MachineState::running, true},
        {"restart", {Op::start, Op::stop, Op::start}, MachineState::running, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // The suspend round leaves a saved state, and with it the shutdown round would begin with
        // a restore instead of a plain start.
        std::filesystem::remove(savedStatePath());
        startHeadless();
        // Kept apart from machine, so the checks stay on the machine that was started even if an
        // action built another.
        FakeMachine* started = machine;
        const auto manager = current();

        action(c.action).call(*actions, OperationSource::remote);
        drain();

        EXPECT_EQ(started->operations(), c.operations);
        EXPECT_EQ(started->state(), c.state);
        EXPECT_EQ(current() != nullptr, c.stillRegistered);
        EXPECT_EQ(std::filesystem::exists(savedStatePath()), std::string(c.action) == "suspend");
        // A stop through the runner leaves this off, whereas the same stop on a background manager
        // sets it.
        EXPECT_FALSE(manager->shouldSnapshot);
        EXPECT_EQ(shownAlerts(), std::vector<Alert>{});

        // A guest asked to shut down powers off: the run ends.
        if (std::string(c.action) == "shutdown") {
            started->triggerGuestDidStop();
            drain();
            EXPECT_EQ(current(), nullptr);
        }
        // Paused, suspended and restarted machines are still registered here. Without taking them
        // out, the next startHeadless() would act on the old manager instead of launching a fresh
        // one.
        if (const auto left = current()) left->tearDown();
        library->removeVirtualMachine(kName);
        for (const auto& runner : runners) runner->setVirtualMachineManager(nullptr);
        runners.clear();
        machine = nullptr;
    }
}

TEST_F(RuntimeMachineActionsTest, RefusalsFollowTheSource) {
    const struct {
        OperationSource source;
        std::vector<Alert> alerts;
    } cases[] = {
        {OperationSource::remote, {}},
        {OperationSource::ui,
         {{"Error", "The virtual machine is not allowed to be paused.", true}}},
    };
    startHeadless();
    // The machine keeps running after a refused pause, so both sources can be tried on the same
    // one.
    machine->overrideCanPause(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(sourceText(c.source));
        shownAlerts();
        actions->pauseVM(MachineTarget::resolvedNow(kName), c.source);
        drain();
        EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
        EXPECT_EQ(shownAlerts(), c.alerts);
    }
}

// --- Without a runner.

TEST_F(RuntimeMachineActionsTest, WithoutAManagerTheActionsDoNothing) {
    saveMachine();
    for (const auto& c : lifecycleActions()) {
        SCOPED_TRACE(c.label);
        // Called as the person at this computer, the source that gets alerts for refusals, so the
        // empty alert list shows that a missing manager is not treated as an error.
        c.call(*actions, OperationSource::ui);
    }
    drain();
    EXPECT_EQ(events, EventLog{});
    EXPECT_EQ(machine, nullptr);
    EXPECT_EQ(shownAlerts(), std::vector<Alert>{});
}

TEST_F(RuntimeMachineActionsTest, AManagerWithoutRunnerOrBackgroundIsLeftToItsWindow) {
    // With neither a runner nor the background flag, the action does not touch the manager. It
    // posts an event with the machine's name and leaves the work to whoever shows its window.
    const struct {
        const char* action;
        const char* event;
    } cases[] = {
        {"stop", "event vmStop alpha"},       {"shutdown", "event vmShutdown alpha"},
        {"pause", "event vmPause alpha"},     {"suspend", "event vmSuspend alpha"},
        {"restart", "event vmRestart alpha"},
    };
    const auto manager = makeManager();
    // Forcing the state records no operation, so the empty list at the end proves that none of the
    // actions reached the machine.
    machine->forceState(MachineState::running);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        events.clear();
        action(c.action).call(*actions, OperationSource::remote);
        drain();
        EXPECT_EQ(events, EventLog{c.event});
    }
    // A start needs a stopped machine, so it is tried separately, and it too becomes an event
    // instead of a launch.
    machine->forceState(MachineState::stopped);
    events.clear();
    actions->startVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
    drain();
    EXPECT_EQ(events, EventLog{"event vmStart alpha"});
    EXPECT_TRUE(machine->operations().empty());
}

TEST_F(RuntimeMachineActionsTest, AManagerInTheBackgroundIsDrivenDirectly) {
    // The after-stop hook runs once for stop, pause and suspend. A shutdown leaves the guest
    // running, so the hook is not due yet. Only stop, called with its flag as true, leaves
    // shouldSnapshot set.
    const struct {
        const char* action;
        std::vector<Op> operations;
        MachineState state;
        bool shouldSnapshot;
        long afterStopCalls;
    } cases[] = {
        {"stop", {Op::stop}, MachineState::stopped, true, 1},
        {"shutdown", {Op::requestStop}, MachineState::running, false, 0},
        {"pause", {Op::pause}, MachineState::paused, false, 1},
        {"suspend", {Op::saveState}, MachineState::stopped, false, 1},
        // The restart's stop runs without the hook, which is back afterwards.
        {"restart", {Op::stop, Op::start}, MachineState::running, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        std::filesystem::remove(savedStatePath());
        const auto manager = makeManager();
        // This flag is what separates the case from the previous test: the actions now call the
        // manager instead of posting an event.
        manager->background = true;
        manager->afterStop = recorder("afterStop");
        // The machine is put into running without a start, so a stop is expected to leave {stop}
        // alone in the operations.
        machine->forceState(MachineState::running);

        action(c.action).call(*actions, OperationSource::remote);
        drain();

        EXPECT_EQ(machine->operations(), c.operations);
        EXPECT_EQ(machine->state(), c.state);
        EXPECT_EQ(manager->shouldSnapshot, c.shouldSnapshot);
        EXPECT_EQ(std::count(events.begin(), events.end(), "afterStop"), c.afterStopCalls);
        // The hook must still be set after each action, including the restart that puts it aside
        // for its stop.
        EXPECT_TRUE(manager->afterStop);
        manager->tearDown();
        events.clear();
    }
}

// A restart whose stop fails leaves the machine running with its after-stop hook, which a later
// stop still runs; one whose second start is refused leaves it stopped and runs the hook then.
TEST_F(RuntimeMachineActionsTest, ARestartInTheBackgroundKeepsTheAfterStopHook) {
    // If the stop fails, the machine never stopped, so the hook stays unused at zero calls. If the
    // stop works but the second start is refused, the machine is really stopped and the hook runs
    // once.
    const struct {
        const char* name;
        bool stopFails;
        bool startRefused;
        MachineState state;
        long afterStopCalls;
    } cases[] = {
        {"stop fails", true, false, MachineState::running, 0},
        {"second start refused", false, true, MachineState::stopped, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manager = makeManager();
        manager->background = true;
        manager->afterStop = recorder("afterStop");
        machine->forceState(MachineState::running);
        if (c.stopFails) {
            machine->script(FakeMachineOperation::stop, FakeMachineOutcome::failure("stuck"));
        }
        // Set while the machine is running, so it does not affect the stop and takes effect at the
        // restart's second half.
        if (c.startRefused) machine->overrideCanStart(false);

        actions->restartVM(MachineTarget::resolvedNow(kName), OperationSource::remote);
        drain();

        EXPECT_EQ(machine->state(), c.state);
        EXPECT_EQ(std::count(events.begin(), events.end(), "afterStop"), c.afterStopCalls);
        ASSERT_TRUE(manager->afterStop);
        if (c.stopFails) {
            // The hook is in place for the next stop.
            machine->script(FakeMachineOperation::stop, FakeMachineOutcome::success());
            actions->stopVM(MachineTarget::resolvedNow(kName), true, OperationSource::remote);
            drain();
            // The log was not cleared since the failed restart, so the count of one is this stop's
            // call added to zero from before.
            EXPECT_EQ(std::count(events.begin(), events.end(), "afterStop"), 1);
        }
        machine->overrideCanStart(std::nullopt);
        manager->tearDown();
        events.clear();
    }
}

// --- Delete.

TEST_F(RuntimeMachineActionsTest, DeleteAnswersTheLibrarysOutcome) {
    saveMachine();
    // No manager exists at this point; deleting needs only the saved bundle.
    const Outcome deleted = actions->deleteVM(MachineTarget::resolvedNow(kName));
    EXPECT_TRUE(deleted.success) << deleted.message;
    EXPECT_FALSE(std::filesystem::exists(bundle()));
    EXPECT_EQ(events, EventLog{"event scheduleChanged"});

    // A name that cannot be a bundle's is refused, and the refusal is passed on unchanged.
    events.clear();
    const Outcome refused = actions->deleteVM(MachineTarget::resolvedNow("a/b"));
    EXPECT_FALSE(refused.success);
    // The library can be asked again directly for comparison, because a refused delete changes
    // nothing. Comparing whole outcomes covers the message too.
    EXPECT_EQ(refused, library->deleteVirtualMachine(MachineTarget::resolvedNow("a/b")));
    EXPECT_EQ(events, EventLog{});
}

}  // namespace
}  // namespace brennix::test
