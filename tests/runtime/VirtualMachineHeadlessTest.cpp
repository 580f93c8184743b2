/*
 * Tests the headless runner of one virtual machine on a fake machine: start, stop, pause and
 * suspend, the battery rule, the serial log files, and which object keeps which alive. A test
 * changes `config` first, then calls makeRunner(), which saves it, lets the library build a
 * manager on the fake and gives that to the runner; most tests go on with startRunning().
 * Callbacks and timers run on the fixture's main queue, so they happen when a test calls drain()
 * or advances the time. Notifications and other effects go into the shared `events` log, which
 * tests clear and compare. The pipes and serial files work on threads of their own, so those
 * results are polled for.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/BundleLayout.h"
#include "core/SerialQueue.h"
#include "core/UserDefaultManager.h"
#include "runtime/VirtualMachineHeadless.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Alert = RecordingAlertPresenter::Alert;
using Op = FakeMachineOperation;

// A file that cannot be opened reads as an empty string, because an iterator over a failed stream
// equals the end iterator at once. waitForFile() relies on this while the log does not exist yet.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The runner of "alpha" over the manager fixture: the library builds managers on the fixture's
// FakeMachine, the runner's doubles write into the same event log, and its serial files are
// written on a queue of the test's own.
class HeadlessTest : public ManagerTest {
protected:
    // A battery at 50 with a limit of 20 leaves the rule armed but idle until a test lowers
    // `battery`. Tests that loop over cases call TearDown() and SetUp() themselves, so these
    // values are put back for each case.
    void SetUp() override {
        ManagerTest::SetUp();
        battery = 50;
        config.startupShutdown.autoPauseBatteryEnabled = true;
        config.startupShutdown.autoPauseBatteryLevel = 20;
        config.startupShutdown.autoPauseBatteryAction = SleepBehavior::pause;
    }

    // The manager is torn down first, then the runner is dropped, then the guest's socket ends are
    // closed, and the serial queue is drained before the base fixture goes, so that no file write
    // is still waiting then. A test may have let go of the runner or the manager already, which is
    // why both are checked for null.
    void TearDown() override {
        // Breaks the runner's hold on its manager and the manager's hooks on the runner.
        if (const auto manager = weakManager.lock()) manager->tearDown();
        if (runner) runner->setVirtualMachineManager(nullptr);
        runner.reset();
        for (const int descriptor : guestEnds) ::close(descriptor);
        // TearDown() runs several times in the tests that loop over cases. If the list kept its
        // numbers, the next pass would close them again, when they may belong to another open
        // file.
        guestEnds.clear();
        serialQueue->drain();
        ManagerTest::TearDown();
    }

    // The lambdas look up `battery` and the queue's time when they are called, so a test can
    // change either after the runner exists. They hold the fixture by `this`, so the runner must
    // be gone before the fixture is.
    VirtualMachineHeadless::Services runnerServices() {
        VirtualMachineHeadless::Services runnerServices;
        runnerServices.batteryLevel = [this] { return battery; };
        runnerServices.notify = [this](const std::string& title, const std::string& body) {
            events.push_back("notify " + title + ": " + body);
        };
        runnerServices.postEvent = services().postEvent;
        // Time is the queue's own time on top of a fixed start, so the same advance that fires
        // timers also moves the clock, and uptimes come out exact.
        runnerServices.clock = [this] { return kEpoch + mainQueue.now(); };
        runnerServices.stores = stores;
        runnerServices.serialLogQueue = serialQueue;
        return runnerServices;
    }

    // Saves the configuration, has the library build on the fixture and creates the runner
    // with its manager (pipes per `withPipes`), as the main window does before it starts; with
    // `launchedFrom`, launches it as a start from there does (made and started at once).
    void makeRunner(bool builds = true,
                    std::optional<OperationSource> launchedFrom = std::nullopt) {
        // The library works from what is saved here, so a test sets up `config` before it calls
        // makeRunner(). A failed ASSERT in this helper returns from the helper only; the test's
        // next lines still run.
        ASSERT_TRUE(library->saveConfig(config));
        library->loadItems();
        library->setMachineBuilder(
            [this, builds](BrennixManager& owner, const std::string& name,
                           const VirtualMachineConfig& loaded,
                           OperationSource) -> std::shared_ptr<MachineHandle> {
                // Without a manager the runner is still created, which is the state that the test
                // of ignored requests needs.
                if (!builds) return nullptr;
                auto made = VirtualMachineManager::create(name, spec, owner, loaded, services());
                made->setTerminalPipes(makePipes(loaded));
                // The hook runs before the manager gets to the runner, so a test can put the fake
                // machine into a state that the start inside launch() already meets.
                if (onManagerMade) onManagerMade();
                return made;
            });
        if (launchedFrom) {
            runner = VirtualMachineHeadless::launch(*library, kName, *launchedFrom,
                                                    runnerServices());
            // launch() has made the manager itself, so the weak pointer is read back from the
            // runner. The other branch takes it from prepareManager(), before the pointer is moved
            // into the runner.
            weakManager = runner->virtualMachineManager();
        } else {
            runner = VirtualMachineHeadless::create(*library, kName, runnerServices());
            auto manager = runner->prepareManager(OperationSource::ui);
            weakManager = manager;
            runner->setVirtualMachineManager(std::move(manager));
        }
        // What the creation posted is run and then dropped from the log, so `events` begins with
        // the test's own actions. With `launchedFrom` the start has run here too and its events go
        // as well, but alerts are kept elsewhere and stay readable.
        drain();
        events.clear();
    }

    // One pipes per configured port; the guest's ends stay with the test.
    std::vector<std::shared_ptr<TerminalPipes>> makePipes(const VirtualMachineConfig& loaded) {
        std::vector<std::shared_ptr<TerminalPipes>> pipes;
        for (const SerialPort& port : loaded.serialPorts) {
            int ends[2];
            // A connected socket pair plays the serial line: the pipes get ends[0], and what the
            // test writes to ends[1] arrives there as the guest's output. TearDown() closes the
            // ends[1] side only.
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            pipes.push_back(std::make_shared<TerminalPipes>(port, ends[0]));
            guestEnds.push_back(ends[1]);
        }
        return pipes;
    }

    // Asks the runner each time, so after a refresh this gives the replacement and not the manager
    // that makeRunner() installed. It needs a `runner` that the test has not moved away or reset.
    std::shared_ptr<VirtualMachineManager> manager() const {
        return runner->virtualMachineManager();
    }

    // Starts through the runner and lets the start complete.
    void startRunning() {
        runner->start(OperationSource::ui);
        drain();
        ASSERT_EQ(machine->state(), MachineState::running);
        // The start's own events are dropped, so that a test compares only what follows.
        events.clear();
    }

    // One tick of the battery rule, then whatever it set going.
    void tick() {
        // The advance lets the timer fire; the action it begins ends through further callbacks,
        // which drain() runs before the test looks at the result.
        mainQueue.advance(VirtualMachineHeadless::kAutoPauseInterval);
        drain();
    }

    // Picks out the battery rule's notices, whose titles begin with "VM ". The manager's own
    // notices carry the machine's name as their title, as in "notify alpha: Virtual Machine
    // suspended successfully", and are left out.
    EventLog notifications() const {
        EventLog found;
        std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                     [](const std::string& event) { return event.starts_with("notify VM "); });
        return found;
    }

    // Runs the main queue first, so that an alert still waiting there is counted too. Tests take
    // the size of this list before a step and compare only what was added after it.
    std::vector<Alert> shownAlerts() {
        mainQueue.runPending();
        return alerts.alerts();
    }

    // The guest writes `text` on port `index`; answers once the pipes have read it.
    bool guestWrites(std::size_t index, const std::string& text) {
        // A write that takes only part of the text counts as a failure, since the rest would never
        // arrive and the search below would wait for the full limit.
        if (::write(guestEnds.at(index), text.data(), text.size()) !=
            static_cast<ssize_t>(text.size())) {
            return false;
        }
        const auto pipes = manager()->terminalPipes().at(index);
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        // Waiting for the text here fixes the order of events: once this returns, the pipes hold
        // the output, and the test's next step comes after it. The search covers the whole
        // history, so a test must write a different text each time, or an earlier copy would end
        // the wait at once.
        while (pipes->outputHistory().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The file once it holds `expected` (or what it holds at the limit).
    std::string waitForFile(const std::filesystem::path& path, const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        std::string text;
        while (true) {
            // Text goes from the socket to the pipes' reading thread and from there to the serial
            // queue. A single drain() may come before the write was queued, so draining and
            // reading are repeated until the content is equal.
            serialQueue->drain();
            text = readFile(path);
            if (text == expected || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return text;
    }

    // The pipes read and the serial files are written on threads of their own, which a busy
    // host may leave waiting for a while.
    static constexpr auto kWaitLimit = 30s;

    // Runs when the library has made a manager (its `machine` set), before anything else.
    std::function<void()> onManagerMade;
    // An empty value stands for a host without a battery.
    std::optional<int> battery = 50;
    // Shared with the runner through its services, which lets the tests wait for file writes by
    // draining the same queue.
    std::shared_ptr<SerialQueue> serialQueue = std::make_shared<SerialQueue>("test serial logs");
    std::shared_ptr<VirtualMachineHeadless> runner;
    // Weak on purpose: a strong reference here would keep the manager alive, and the checks that
    // it has expired could not succeed.
    std::weak_ptr<VirtualMachineManager> weakManager;
    std::vector<int> guestEnds;
};

// --- Without a manager.

TEST_F(HeadlessTest, WithoutAManagerEveryRequestIsIgnoredSilently) {
    makeRunner(false);
    EXPECT_EQ(runner->virtualMachineManager(), nullptr);
    EXPECT_EQ(library->virtualMachine(kName), nullptr);
    // Counted after the creation, so that anything logged while no manager could be built does not
    // count against the requests below.
    const auto logBefore = logRecords().size();

    runner->start(OperationSource::ui);
    runner->stop(false);
    runner->pause(false);
    runner->suspend(false);
    runner->applyAutoPauseAction(SleepBehavior::stop, VirtualMachineHeadless::kBatteryReason);
    // Even a direct request for the timer must leave none behind when there is no manager to act
    // on.
    runner->startAutoPauseTimer();
    mainQueue.advance(30s);
    drain();

    EXPECT_FALSE(runner->hasAutoPauseTimer());
    EXPECT_EQ(events, EventLog{});
    EXPECT_EQ(shownAlerts(), std::vector<Alert>{});
    EXPECT_EQ(logRecordsAfter(logBefore), std::vector<LogRecord>{});
}

// --- Start.

TEST_F(HeadlessTest, PrepareManagerInstallsTheHooksAndRegistersTheManager) {
    makeRunner();
    const auto made = manager();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(library->virtualMachine(kName), made);
    // The way back from the manager to its runner is a weak pointer. It is the hooks checked next
    // that keep the runner alive, which the tests on stopping and letting go depend on.
    EXPECT_EQ(made->virtualMachineHeadless.lock(), runner);
    EXPECT_TRUE(made->refresh && made->afterStart && made->afterStop);
}

TEST_F(HeadlessTest, StartRunsTheMachineThenTheAfterStartWork) {
    // With the battery rule off, no timer is expected after the start, and the delayed details
    // refresh is the one event that the time steps below should bring.
    config.startupShutdown.autoPauseBatteryEnabled = false;
    config.serialPorts = {SerialPort{}};
    config.serialPorts[0].mode = SerialMode::file;
    config.serialPorts[0].file = "serial.log";
    makeRunner();
    // Written before the start and so before the runner listens: the text waits in the pipes'
    // history and has to be handed over when the runner subscribes.
    ASSERT_TRUE(guestWrites(0, "boot\n"));

    runner->start(OperationSource::ui);
    drain();

    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(UserDefaultManager::shared().recentVirtualMachines().front(), kName);
    // What the guest wrote before the subscription.
    EXPECT_EQ(waitForFile(bundle() / "serial.log", "boot\n"), "boot\n");
    EXPECT_FALSE(runner->hasAutoPauseTimer());
    // The details refresh comes 15 s later.
    events.clear();
    // Both sides of the delay are checked: nothing at 14 s, and one event when the next second
    // makes it 15 s.
    mainQueue.advance(14s);
    EXPECT_EQ(events, EventLog{});
    mainQueue.advance(1s);
    EXPECT_EQ(events, EventLog{"event refreshExtraDetails"});
}

// Two sources and two ways of starting give four rounds. The refusal is the same in each, but only
// the rounds with the `ui` source may show an alert.
TEST_F(HeadlessTest, ARefusedStartIsToldOnlyForTheUserInterface) {
    struct Case {
        OperationSource source;
        std::vector<Alert> alerts;
    };
    const Case cases[] = {
        {OperationSource::ui,
         {{"Error", "The virtual machine is not ready to start.", true}}},
        {OperationSource::remote, {}},
    };
    // Started through a runner made before, as the windows do, and launched (made and started
    // in one), as a start over the server does: the alert lands on the screen's presenter.
    for (const Case& testCase : cases) {
        for (const bool launched : {false, true}) {
            SCOPED_TRACE(std::string(testCase.source == OperationSource::ui ? "ui" : "remote") +
                         (launched ? ", launched" : ", started"));
            // The machine runs already: its start is refused.
            onManagerMade = [this] { machine->forceState(MachineState::running); };
            const auto alertsBefore = shownAlerts().size();
            if (launched) {
                makeRunner(true, testCase.source);
            } else {
                makeRunner();
                runner->start(testCase.source);
                drain();
            }

            EXPECT_EQ(machine->operations(), std::vector<Op>{});
            mainQueue.runPending();
            EXPECT_EQ(alerts.alertsSince(alertsBefore), testCase.alerts);
            // All rounds share one test body, so the fixture is torn down and set up by hand
            // between them. After the last round SetUp() leaves a fresh fixture for the TearDown()
            // that the test framework calls itself.
            TearDown();
            SetUp();
        }
    }
}

// --- Stop.

TEST_F(HeadlessTest, AStopThroughTheRunnerTearsTheManagerDownAndReleasesTheRunner) {
    makeRunner();
    startRunning();
    ASSERT_TRUE(runner->hasAutoPauseTimer());
    // With the start time put at the clock's beginning and three seconds added, the stop has to be
    // recorded as "recordStop 3 uptime 3".
    stores->vmStartTime = kEpoch;
    mainQueue.advance(3s);
    // The manager is expected to be gone at the end. This reference keeps its machine, so that the
    // recorded operations can still be read.
    const std::shared_ptr<Machine> heldMachine = manager()->virtualMachine();
    // Only the manager's hooks keep the runner from here on.
    const std::weak_ptr<VirtualMachineHeadless> weakRunner = runner;
    auto held = std::move(runner);
    held->stop(false);
    // The last outside reference goes before drain() lets the stop complete. If the hooks did not
    // hold the runner, nobody would be left to do the work after the stop.
    held.reset();
    drain();

    EXPECT_EQ(machine->operations(), (std::vector<Op>{Op::start, Op::stop}));  // kept alive above
    EXPECT_NE(std::find(events.begin(), events.end(), "recordStop 3 uptime 3"), events.end());
    EXPECT_EQ(library->virtualMachine(kName), nullptr);
    EXPECT_TRUE(weakRunner.expired());
    EXPECT_TRUE(weakManager.expired());
}

// Two settings add work to the stop: the password means the machine must be locked again, and the
// snapshot on shutdown holds the manager back until that snapshot is done.
TEST_F(HeadlessTest, AProtectedMachineIsLockedAndSnapshottedBeforeItsManagerGoes) {
    config.security.passwordHashed = ConfigText("hash");
    config.autoSnapshots.enable = true;
    config.autoSnapshots.type = AutoSnapshotType::onShutdown;
    makeRunner();
    // Unlocked first, so that the lock found after the stop must come from the stop itself.
    library->setLocked(kName, false);
    startRunning();

    runner->stop(false);
    drain();

    EXPECT_TRUE(library->isLocked(kName));
    EXPECT_NE(std::find(events.begin(), events.end(), "snapshot On Shutdown alpha"), events.end());
    // The snapshot is still pending here, so the manager has to stay registered with its hooks in
    // place. Finishing the snapshot is what takes it out of the library and clears the hooks.
    ASSERT_EQ(stores->pendingShutdownCount(), 1u);
    EXPECT_EQ(library->virtualMachine(kName), manager());
    EXPECT_TRUE(manager()->afterStop);

    stores->finishShutdownSnapshot();
    EXPECT_EQ(library->virtualMachine(kName), nullptr);
    EXPECT_FALSE(manager()->afterStop);
}

TEST_F(HeadlessTest, AGuestShutdownEndsTheRunLikeAStop) {
    makeRunner();
    startRunning();

    // Nothing is asked of the runner here: the fake reports that the guest went down by itself,
    // and that report must be enough to unregister the manager and end the timer.
    machine->triggerGuestDidStop();
    drain();

    EXPECT_EQ(library->virtualMachine(kName), nullptr);
    EXPECT_FALSE(runner->hasAutoPauseTimer());
}

// --- Pause and suspend.

TEST_F(HeadlessTest, APauseKeepsTheSerialFileWrittenOnceAndTheManager) {
    config.startupShutdown.autoPauseBatteryEnabled = false;
    // The first port writes to a file. The second keeps its default mode, and its dismiss callback
    // counts how often its window would be closed, which a pause must not do.
    config.serialPorts = {SerialPort{}, SerialPort{}};
    config.serialPorts[0].mode = SerialMode::file;
    config.serialPorts[0].file = "serial.log";
    makeRunner();
    int dismissed = 0;
    manager()->terminalPipes()[1]->setDismiss([&] { ++dismissed; });
    // The guest writes a different word in each phase: before the start, while running, while
    // paused and after the resume. The file must end up with the four in that order, each of them
    // once.
    ASSERT_TRUE(guestWrites(0, "boot\n"));
    startRunning();
    const auto log = bundle() / "serial.log";
    ASSERT_TRUE(guestWrites(0, "login\n"));
    EXPECT_EQ(waitForFile(log, "boot\nlogin\n"), "boot\nlogin\n");

    // No queue time passes between this line and the pause, so the uptime recorded for it is 0.
    stores->vmStartTime = kEpoch;
    runner->pause(false);
    drain();

    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_NE(std::find(events.begin(), events.end(), "recordStop 0 uptime 0"), events.end());
    EXPECT_EQ(dismissed, 0);  // the console port's window stays, with its history
    EXPECT_EQ(library->virtualMachine(kName), manager());
    EXPECT_TRUE(manager()->afterStart && manager()->afterStop);

    // Output while paused reaches the file once, and the resume writes nothing twice.
    ASSERT_TRUE(guestWrites(0, "paused\n"));
    runner->start(OperationSource::ui);
    drain();
    // Starting a paused machine turns into a resume, not a second start.
    EXPECT_EQ(machine->operations(), (std::vector<Op>{Op::start, Op::pause, Op::resume}));
    ASSERT_TRUE(guestWrites(0, "resumed\n"));
    EXPECT_EQ(waitForFile(log, "boot\nlogin\npaused\nresumed\n"), "boot\nlogin\npaused\nresumed\n");
}

TEST_F(HeadlessTest, SuspendSavesTheMachineThroughTheManager) {
    makeRunner();
    startRunning();
    ASSERT_TRUE(runner->hasAutoPauseTimer());

    // Quiet holds back the alert of a refused suspend; the notice of a successful one is still
    // expected below.
    runner->suspend(true);
    drain();

    EXPECT_FALSE(runner->hasAutoPauseTimer());
    ASSERT_EQ(machine->calls().size(), 2u);
    EXPECT_EQ(machine->calls()[1].operation, Op::saveState);
    EXPECT_EQ(machine->calls()[1].path, savedStatePath());
    EXPECT_EQ(manager()->state(), MachineState::stopped);
    EXPECT_EQ(events, (EventLog{"notify alpha: Virtual Machine suspended successfully",
                                "refreshRunningState"}));
    // Unlike a stop, a suspend leaves the manager registered and attached to the runner, so the
    // next start goes through the same manager and finds the saved state.
    EXPECT_EQ(library->virtualMachine(kName), manager());

    // The next start restores the saved state.
    runner->start(OperationSource::ui);
    drain();
    EXPECT_EQ(machine->calls().back().operation, Op::restore);
    EXPECT_EQ(manager()->state(), MachineState::running);
    EXPECT_TRUE(runner->hasAutoPauseTimer());
}

TEST_F(HeadlessTest, RefusedPauseAndSuspendTellTheirOwnTextsUnlessQuiet) {
    struct Case {
        const char* name;
        // A pointer to the member function lets the same steps run for pause and for suspend.
        void (VirtualMachineHeadless::*request)(bool);
        bool quiet;
        std::vector<Alert> alerts;
    };
    const Case cases[] = {
        {"pause",
         &VirtualMachineHeadless::pause,
         false,
         {{"Error", "The virtual machine is not allowed to be paused.", true}}},
        {"pause quiet", &VirtualMachineHeadless::pause, true, {}},
        {"suspend",
         &VirtualMachineHeadless::suspend,
         false,
         {{"Error", "The virtual machine is not allowed to be suspended.", true}}},
        {"suspend quiet", &VirtualMachineHeadless::suspend, true, {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        makeRunner();
        startRunning();
        // This one switch refuses both requests, as a suspend depends on the machine being able to
        // pause.
        machine->overrideCanPause(false);
        const auto alertsBefore = shownAlerts().size();

        ((*runner).*testCase.request)(testCase.quiet);
        drain();

        EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
        // A refused request must not end the battery rule: the machine runs on and still needs
        // watching.
        EXPECT_TRUE(runner->hasAutoPauseTimer());
        mainQueue.runPending();
        EXPECT_EQ(alerts.alertsSince(alertsBefore), testCase.alerts);
        TearDown();
        SetUp();
    }
}

// --- Battery rule.

TEST_F(HeadlessTest, TheBatteryRuleActsAtOrBelowTheThresholdOnly) {
    struct Case {
        std::optional<int> level;
        bool acts;
    };
    // With the limit at 20, a level of 21 is still above it, 20 lies on it and already acts, and 5
    // is below. A host without a battery gives no level, and the rule does nothing.
    const Case cases[] = {{21, false}, {20, true}, {5, true}, {std::nullopt, false}};
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.level ? std::to_string(*testCase.level) : "no battery");
        makeRunner();
        startRunning();
        battery = testCase.level;

        tick();

        EXPECT_EQ(machine->state(), testCase.acts ? MachineState::paused : MachineState::running);
        // The timer goes exactly in the cases where the rule acted, and stays to check again in
        // the others.
        EXPECT_EQ(runner->hasAutoPauseTimer(), !testCase.acts);
        TearDown();
        SetUp();
    }
}

TEST_F(HeadlessTest, TheBatteryRuleNotifiesWhatItDid) {
    struct Case {
        SleepBehavior action;
        Op operation;
        const char* notification;
    };
    // Each behaviour ends in a different machine operation. Shutdown asks the guest through
    // requestStop, while stop ends the machine itself, and the notice words the two differently.
    const Case cases[] = {
        {SleepBehavior::pause, Op::pause,
         "notify VM Paused: The headless VM 'alpha' was paused because the host battery level "
         "fell below 20%."},
        {SleepBehavior::suspend, Op::saveState,
         "notify VM Suspended: The headless VM 'alpha' was suspended because the host battery "
         "level fell below 20%."},
        {SleepBehavior::shutdown, Op::requestStop,
         "notify VM Shut Down: The headless VM 'alpha' was shut down because the host battery "
         "level fell below 20%."},
        {SleepBehavior::stop, Op::stop,
         "notify VM Stopped: The headless VM 'alpha' was stopped because the host battery level "
         "fell below 20%."},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(toText(testCase.action));
        config.startupShutdown.autoPauseBatteryAction = testCase.action;
        makeRunner();
        startRunning();
        // The level equals the limit here, yet the notice says "fell below 20%": the text is the
        // same for each level at which the rule acts.
        battery = 20;

        tick();

        EXPECT_EQ(machine->operations(), (std::vector<Op>{Op::start, testCase.operation}));
        EXPECT_EQ(notifications(), EventLog{testCase.notification});
        EXPECT_FALSE(runner->hasAutoPauseTimer());
        // Once per start: later ticks do nothing more.
        events.clear();
        // The battery is still at 20, so these ticks would act a second time if a timer had been
        // left running.
        tick();
        tick();
        EXPECT_EQ(notifications(), EventLog{});
        EXPECT_EQ(machine->operations().size(), 2u);
        TearDown();
        SetUp();
    }
}

TEST_F(HeadlessTest, DoNothingKeepsTheTimerWithoutANotification) {
    // The rule finds 10, below the limit of 20, on both ticks, but with nothing to do it neither
    // notifies nor counts as done, so the timer stays.
    config.startupShutdown.autoPauseBatteryAction = SleepBehavior::doNothing;
    makeRunner();
    startRunning();
    battery = 10;

    tick();
    tick();

    EXPECT_TRUE(runner->hasAutoPauseTimer());
    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(events, EventLog{});
}

TEST_F(HeadlessTest, ARefusedBatteryShutdownStillNotifies) {
    config.startupShutdown.autoPauseBatteryAction = SleepBehavior::shutdown;
    makeRunner();
    startRunning();
    machine->overrideCanRequestStop(false);
    battery = 20;

    tick();

    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(shownAlerts(),
              (std::vector<Alert>{
                  {"Error", "The virtual machine is not allowed to shutdown.", true}}));
    // The refusal shows its own alert, and the rule still counts as having acted: there is one
    // notification and no timer left to try again.
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_FALSE(runner->hasAutoPauseTimer());
}

TEST_F(HeadlessTest, NoTimerRunsWhileTheBatteryRuleIsOff) {
    config.startupShutdown.autoPauseBatteryEnabled = false;
    // This is a separate setting from the battery switch, turned on to show that it does not start
    // this timer.
    config.startupShutdown.autoPauseEnabled = true;
    makeRunner();
    startRunning();
    battery = 1;

    tick();

    EXPECT_FALSE(runner->hasAutoPauseTimer());
    EXPECT_EQ(machine->state(), MachineState::running);
}

TEST_F(HeadlessTest, TheRuleIsArmedAgainByTheNextStart) {
    makeRunner();
    startRunning();
    battery = 20;
    tick();
    ASSERT_EQ(machine->state(), MachineState::paused);

    // Raised above the limit before the start, so that the second pause can only come from the
    // second drop to 20. One notice for each drop makes two at the end.
    battery = 50;
    runner->start(OperationSource::ui);
    drain();
    EXPECT_TRUE(runner->hasAutoPauseTimer());
    battery = 20;
    tick();
    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_EQ(notifications().size(), 2u);
}

// --- Serial files.

TEST_F(HeadlessTest, AnInvalidSerialFileNameGivesThatPortNoFile) {
    // A path that leads out of the bundle, an empty name, and names the machine needs for itself:
    // its configuration, its saved state, and the kernel that is set in the loop below.
    const char* const names[] = {"../x.log", "", "config.json", "vm-state.suspend", "vmlinuz"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        config.startupShutdown.autoPauseBatteryEnabled = false;
        config.linuxBootImage.kernel.path = "vmlinuz";
        config.serialPorts = {SerialPort{}, SerialPort{}};
        config.serialPorts[0].mode = SerialMode::file;
        config.serialPorts[0].file = name;
        config.serialPorts[1].mode = SerialMode::file;
        config.serialPorts[1].file = "good.log";
        makeRunner();
        const auto logBefore = logRecords().size();
        ASSERT_TRUE(guestWrites(0, "zero\n"));
        ASSERT_TRUE(guestWrites(1, "one\n"));

        startRunning();
        serialQueue->drain();

        // The bad name costs one error record and that port's file. The start still succeeds, and
        // the second port writes its log as usual.
        EXPECT_EQ(logRecordsAfter(logBefore),
                  (std::vector<LogRecord>{
                      {kName, LogType::info, "Virtual Machine started successfully"},
                      {kName, LogType::error, std::string("Invalid serial log file name: ") + name},
                  }));
        EXPECT_EQ(waitForFile(bundle() / "good.log", "one\n"), "one\n");
        // None of the refused names may leave a trace. "../x.log" would have landed beside the
        // bundle, and the others inside it. The configuration file exists in any case, so its
        // content is searched for the guest's text instead.
        EXPECT_FALSE(std::filesystem::exists(bundles() / "x.log"));
        EXPECT_FALSE(std::filesystem::exists(savedStatePath()));
        EXPECT_FALSE(std::filesystem::exists(bundle() / "vmlinuz"));
        EXPECT_EQ(readFile(configFilePath(bundle())).find("zero"), std::string::npos);
        TearDown();
        SetUp();
    }
}

// --- Refresh.

// A start that failed, and a suspend, leave the runner's manager registered for the next
// start; the machine reads stopped, so a rename or a delete is allowed. Either lets go of the
// manager, and the runner that holds it (and is held by its hooks) goes with it, instead of
// the two keeping each other, their machine and its queue for as long as the application runs.
TEST_F(HeadlessTest, AManagerTheLibraryLetsGoOfTakesItsRunnerAlong) {
    // Two ways for a run to end and two ways to let the manager go are combined into four rounds,
    // each on a fresh fixture.
    const std::vector<std::pair<std::string, std::function<void()>>> ends{
        {"a failed start",
         [this] {
             // The scripted failure makes the fake refuse this start, so the machine goes back to
             // stopped while its manager stays registered.
             machine->script(FakeMachineOperation::start, FakeMachineOutcome::failure("no disk"));
             runner->start(OperationSource::remote);
             drain();
         }},
        {"a suspend",
         [this] {
             startRunning();
             runner->suspend(true);
             drain();
         }},
    };
    const std::vector<std::pair<std::string, std::function<Outcome()>>> letGos{
        {"rename", [this] { return library->renameVirtualMachine(kName, "renamed"); }},
        {"delete",
         [this] { return library->deleteVirtualMachine(MachineTarget::resolvedNow(kName)); }},
    };
    for (const auto& [ending, endRun] : ends) {
        for (const auto& [label, letGo] : letGos) {
            SCOPED_TRACE(ending + ", then a " + label);
            makeRunner();
            endRun();
            ASSERT_EQ(library->virtualMachine(kName), manager());
            ASSERT_EQ(machine->state(), MachineState::stopped);
            // As after a launch: nothing but the manager's hooks keeps the runner.
            const std::weak_ptr<VirtualMachineHeadless> weakRunner = runner;
            runner.reset();
            // Shows that the runner is still alive at this point. Without it, a runner that had
            // died too early would pass the check after the rename or delete.
            ASSERT_FALSE(weakRunner.expired());

            ASSERT_TRUE(letGo().success);
            drain();

            EXPECT_EQ(library->virtualMachine(kName), nullptr);
            EXPECT_TRUE(weakRunner.expired());
            EXPECT_TRUE(weakManager.expired());
            TearDown();
            SetUp();
        }
    }
}

TEST_F(HeadlessTest, RefreshReplacesTheManagerWithANewOne) {
    makeRunner();
    const auto previous = manager();

    // The hook belongs to the manager that it replaces. `previous` holds that manager, so it
    // outlives its own replacement while the hook runs.
    previous->refresh();
    drain();

    const auto current = manager();
    ASSERT_NE(current, nullptr);
    EXPECT_NE(current, previous);
    EXPECT_EQ(library->virtualMachine(kName), current);
    EXPECT_EQ(current->virtualMachineHeadless.lock(), runner);
    // TearDown() works through weakManager, so it is pointed at the replacement. The test still
    // holds the earlier manager and tears that one down by hand.
    weakManager = current;
    previous->tearDown();
}

}  // namespace
}  // namespace brennix::test
