/*
 * Drives the ways a machine's run is interrupted or ends: stop, pause, suspend, a shutdown
 * request, the guest's own stop and an emulator error, then the clean-up after a background stop.
 * The machine is mostly forced into a state instead of being started, the action is called, and
 * drain runs the queued work. Results are read from the shared event list, the alerts, the log and
 * the library's view of the machine. The last group checks when a manager leaves the library and
 * what has to happen before that.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/BundleLayout.h"

namespace brennix::test {
namespace {

using Alert = RecordingAlertPresenter::Alert;
using Op = FakeMachineOperation;

// One row describes an action in full, so the success test and the failure test can share a table
// and cannot drift apart in their texts.
struct StopCase {
    const char* name;
    Op operation;
    // The last argument is quiet: it silences the alert for a failure, while the log line is
    // written either way.
    std::function<void(VirtualMachineManager&, VirtualMachineManager::Hook, bool)> call;
    const char* successText;
    // Only the start of the message; the emulator's own error text follows it, as in "Failed to
    // stop VM: refused".
    const char* failureText;
    // Empty when the action sends no webhook, which is the case for suspend.
    std::optional<std::string> webhook;
};

// The lambdas give three member functions one common shape. The hook is moved through, so each
// call hands its completion over once.
const StopCase kStopCases[] = {
    {"stop", Op::stop,
     [](VirtualMachineManager& manager, VirtualMachineManager::Hook done, bool quiet) {
         manager.stop(std::move(done), quiet);
     },
     "Virtual Machine stopped successfully", "Failed to stop VM: ", "vm.stopped"},
    {"pause", Op::pause,
     [](VirtualMachineManager& manager, VirtualMachineManager::Hook done, bool quiet) {
         manager.pause(std::move(done), quiet);
     },
     "Virtual Machine paused successfully", "Failed to pause VM: ", "vm.paused"},
    {"suspend", Op::saveState,
     [](VirtualMachineManager& manager, VirtualMachineManager::Hook done, bool quiet) {
         manager.suspend(std::move(done), quiet);
     },
     "Virtual Machine suspended successfully", "Failed to suspend VM: ", std::nullopt},
};

// The three actions share one way of telling success, and afterStop runs for a pause and a suspend
// too, not just for a stop. The caller's completion comes last, so code waiting for it can rely on
// afterStop having run.
TEST_F(ManagerTest, StopPauseAndSuspendTellTheirSuccessAndRunAfterStop) {
    for (const StopCase& testCase : kStopCases) {
        SCOPED_TRACE(testCase.name);
        auto manager = makeManager();
        machine->forceState(MachineState::running);
        manager->afterStop = recorder("afterStop");
        const auto logBefore = logRecords().size();

        testCase.call(*manager, recorder("completion"), false);
        drain();

        EXPECT_EQ(machine->operations(), std::vector<Op>{testCase.operation});
        EventLog expected{std::string("notify alpha: ") + testCase.successText};
        // Stop and pause give five events; suspend gives four, going straight from the
        // notification to refreshRunningState.
        if (testCase.webhook) {
            expected.push_back("webhook " + *testCase.webhook + " alpha " + kWebhook);
        }
        expected.insert(expected.end(), {"refreshRunningState", "afterStop", "completion"});
        EXPECT_EQ(events, expected);
        EXPECT_EQ(logRecordsAfter(logBefore),
                  (std::vector<LogRecord>{{kName, LogType::info, testCase.successText}}));
    }
}

// A suspended machine counts as stopped; what marks it as suspended is the saved state file in its
// bundle. The next start must find that file, restore from it and delete it.
TEST_F(ManagerTest, SuspendSavesIntoTheBundleAndTheNextStartRestores) {
    auto manager = makeManager();
    machine->forceState(MachineState::running);
    ASSERT_TRUE(manager->checkCanSuspend(false));

    manager->suspend({}, false);
    drain();
    EXPECT_EQ(machine->calls().at(0).path, savedStatePath());
    EXPECT_TRUE(std::filesystem::exists(savedStatePath()));
    EXPECT_EQ(manager->state(), MachineState::stopped);
    EXPECT_TRUE(library->hasSuspendState(kName));

    events.clear();
    manager->start({}, OperationSource::ui);
    drain();
    // Calls add up on one fake machine, so finding both operations here also shows that the second
    // start used the same machine object as the suspend.
    EXPECT_EQ(machine->operations(), (std::vector<Op>{Op::saveState, Op::restore}));
    EXPECT_FALSE(std::filesystem::exists(savedStatePath()));
    EXPECT_EQ(events.front(), "notify alpha: Virtual Machine resumed successfully");
}

// A bundle copied by hand keeps the original's name in its configuration: its manager still
// saves into its own bundle, never into the original's.
TEST_F(ManagerTest, ASuspendGoesIntoTheBundleTheManagerWasMadeFor) {
    // Writes the original's configuration first, so that a real "alpha" exists whose bundle could
    // wrongly receive the saved state.
    ASSERT_TRUE(library->saveConfig(config));
    const std::filesystem::path copy = bundles() / "alpha copy.zelk";
    std::filesystem::create_directories(copy);
    // Built directly instead of through makeManager, which always uses the fixture's own name. The
    // manager is called "alpha copy" while the config it gets still says "alpha", and the first of
    // the two must decide the path.
    auto manager = VirtualMachineManager::create("alpha copy", spec, *library, config, services());
    ASSERT_NE(machine, nullptr);
    machine->forceState(MachineState::running);

    manager->suspend({}, false);
    drain();
    EXPECT_TRUE(std::filesystem::exists(suspendStatePath(copy)));
    EXPECT_FALSE(std::filesystem::exists(savedStatePath()));
    EXPECT_TRUE(library->hasSuspendState("alpha copy"));
    EXPECT_FALSE(library->hasSuspendState(kName));
    // The test made this manager itself and not through the library's builder, so it also ends it
    // itself.
    manager->tearDown();
}

// A failed action must leave things as they were: the machine still runs, no saved state file is
// left behind, and neither afterStop nor the completion is called. Quiet takes away the alert but
// not the log line.
TEST_F(ManagerTest, StopPauseAndSuspendFailuresAreToldByTheErrorRule) {
    for (const StopCase& testCase : kStopCases) {
        for (const bool quiet : {true, false}) {
            SCOPED_TRACE(std::string(testCase.name) + (quiet ? " quiet" : ""));
            auto manager = makeManager();
            machine->forceState(MachineState::running);
            machine->script(testCase.operation, FakeMachineOutcome::failure("refused"));
            manager->afterStop = recorder("afterStop");
            const auto alertsBefore = alerts.alerts().size();
            const auto logBefore = logRecords().size();

            testCase.call(*manager, recorder("completion"), quiet);
            drain();

            const std::string message = std::string(testCase.failureText) + "refused";
            std::vector<Alert> expectedAlerts;
            if (!quiet) expectedAlerts.push_back({"Error", message, true});
            EXPECT_EQ(alerts.alertsSince(alertsBefore), expectedAlerts);
            EXPECT_EQ(logRecordsAfter(logBefore),
                      (std::vector<LogRecord>{{kName, LogType::error, message}}));
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(manager->state(), MachineState::running);
            EXPECT_FALSE(std::filesystem::exists(savedStatePath()));
        }
    }
}

// Asking the guest to shut down is not a stop. A request that goes through leaves no log line and
// no event, and the two failures leave one error line each.
TEST_F(ManagerTest, GuestShutdownRequestsTellOnlyTheirFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> prepare;
        std::vector<LogRecord> lines;
    };
    const Case cases[] = {
        {"asked", [](FakeMachine&) {}, {}},
        {"cannot be asked",
         [](FakeMachine& machine) { machine.overrideCanRequestStop(false); },
         {{kName, LogType::error, "Cannot request shutting down virtual machine"}}},
        {"asking failed",
         [](FakeMachine& machine) {
             machine.script(Op::requestStop, FakeMachineOutcome::failure("no ACPI"));
         },
         {{kName, LogType::error, "Error Shutting Down virtual machine: no ACPI"}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto manager = makeManager();
        machine->forceState(MachineState::running);
        testCase.prepare(*machine);
        const auto logBefore = logRecords().size();

        manager->requestGuestShutdown(true);
        drain();

        EXPECT_EQ(logRecordsAfter(logBefore), testCase.lines);
        EXPECT_EQ(manager->state(), MachineState::running);
        EXPECT_TRUE(events.empty());
    }
}

// A stop that comes from inside the guest is told like a requested one, but there is no completion
// to call. shouldSnapshot must already be true when afterStop runs, because the clean-up started
// from that hook reads it to decide on the shutdown snapshot.
TEST_F(ManagerTest, TheGuestsOwnStopIsAShutdown) {
    auto manager = makeManager();
    machine->forceState(MachineState::running);
    // Captures the local pointer by reference: a copy stored in the manager's own hook would make
    // the manager keep itself alive.
    manager->afterStop = [this, &manager] {
        events.push_back(std::string("afterStop shouldSnapshot=") +
                         (manager->shouldSnapshot ? "true" : "false"));
    };
    const auto logBefore = logRecords().size();

    machine->triggerGuestDidStop();
    drain();

    EXPECT_EQ(events, (EventLog{
                          "notify alpha: Virtual Machine stopped successfully",
                          std::string("webhook vm.stopped alpha ") + kWebhook,
                          "refreshRunningState",
                          "afterStop shouldSnapshot=true",
                      }));
    EXPECT_EQ(
        logRecordsAfter(logBefore),
        (std::vector<LogRecord>{{kName, LogType::info, "Virtual Machine stopped successfully"}}));
}

// An emulator that dies is reported by the rule for the source of its start: both sources get a
// log line, only ui gets an alert. It does not count as a normal stop, so there is no
// notification, webhook or afterStop, and the manager stays in the library.
TEST_F(ManagerTest, AStopWithAnErrorIsOnlyToldWithTheSourceOfTheStart) {
    for (const auto source : {OperationSource::remote, OperationSource::ui}) {
        SCOPED_TRACE(source == OperationSource::remote ? "remote" : "ui");
        auto manager = makeManager();
        manager->afterStop = recorder("afterStop");
        // The start is held because a finished one sets the source back to ui, and the remote
        // round would then be no different from the ui round.
        machine->script(Op::start, FakeMachineOutcome::held());
        manager->start({}, source);
        drain();
        const auto alertsBefore = alerts.alerts().size();
        const auto logBefore = logRecords().size();

        machine->triggerDidStopWithError("QEMU was killed");
        drain();

        const std::string message = "Virtual machine did stop with error: QEMU was killed";
        std::vector<Alert> expectedAlerts;
        if (source == OperationSource::ui) expectedAlerts.push_back({"Error", message, true});
        EXPECT_EQ(alerts.alertsSince(alertsBefore), expectedAlerts);
        EXPECT_EQ(logRecordsAfter(logBefore),
                  (std::vector<LogRecord>{{kName, LogType::error, message}}));
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(library->virtualMachine(kName), manager);
        // The emulator's end also ends its start, which lets the machine go for the next round.
        EXPECT_TRUE(machine->release(Op::start, "QEMU was killed"));
        drain();
    }
}

// --- After a background stop.

class BackgroundStopTest : public ManagerTest {
protected:
    // Pipes for a console port and a file port, each over a socket pair.
    void addSerialPorts() {
        // The console port gets index 0 and the file port index 1; the event names below rely on
        // this order.
        SerialPort console;
        console.mode = SerialMode::console;
        SerialPort file;
        file.mode = SerialMode::file;
        file.file = "serial.log";
        config.serialPorts = {console, file};
    }

    // Gives one pipe object per configured port. The first end of each socket pair goes to the
    // pipe object, the second stays with the fixture, which closes it in TearDown. Each port
    // records its closing and its dismissal under its index.
    std::vector<std::shared_ptr<TerminalPipes>> makePipes() {
        std::vector<std::shared_ptr<TerminalPipes>> pipes;
        for (std::size_t i = 0; i < config.serialPorts.size(); ++i) {
            int ends[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            guestEnds.push_back(ends[1]);
            auto port = std::make_shared<TerminalPipes>(config.serialPorts[i], ends[0]);
            // Set on both ports although only a console is expected to be dismissed, so a wrong
            // call for the file port would show up as "dismiss console 1".
            port->setDismiss(recorder("dismiss console " + std::to_string(i)));
            // The callback receives a bool that the test does not need, so a small lambda drops it
            // before calling the recorder.
            port->addShutdownCallback(
                [close = recorder("close port " + std::to_string(i))](bool) { close(); });
            pipes.push_back(std::move(port));
        }
        return pipes;
    }

    void TearDown() override {
        for (const int end : guestEnds) ::close(end);
        ManagerTest::TearDown();
    }

    std::vector<int> guestEnds;
};

// A machine that is paused or has a saved state can still be continued, so finishing a background
// stop must keep its manager, its refresh hook and its snapshot flag. All that follows is a
// request to refresh the details, five seconds later.
TEST_F(BackgroundStopTest, APausedOrSuspendedMachineKeepsItsManager) {
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused" : "saved state");
        std::filesystem::remove(savedStatePath());
        auto manager = makeManager();
        if (paused) {
            machine->forceState(MachineState::paused);
        } else {
            std::ofstream(savedStatePath()) << "state";
        }
        manager->refresh = recorder("refresh");
        manager->shouldSnapshot = true;

        manager->finishBackgroundStop();
        // Stops one millisecond short: nothing may happen at 4999 ms, and the next step to 5000 ms
        // must bring the event.
        mainQueue.advance(std::chrono::milliseconds(4999));
        EXPECT_TRUE(events.empty());
        mainQueue.advance(std::chrono::milliseconds(1));
        EXPECT_EQ(events, EventLog{"event refreshExtraDetails"});
        EXPECT_EQ(library->virtualMachine(kName), manager);
        EXPECT_TRUE(manager->refresh);
        EXPECT_TRUE(manager->shouldSnapshot);
    }
}

// Follows a full shutdown in order: the stop is told, the statistics are recorded, the ports
// close, then the snapshot begins. Removal from the library waits for the end of the snapshot.
TEST_F(BackgroundStopTest, AShutdownRecordsLocksSnapshotsThenTearsDown) {
    addSerialPorts();
    config.security.passwordHashed = ConfigText("c2VjcmV0");
    config.security.stats = true;
    config.autoSnapshots.enable = true;
    config.autoSnapshots.type = AutoSnapshotType::onShutdown;
    auto manager = makeManager();
    manager->setTerminalPipes(makePipes());
    // Unlocked by hand, so that the lock seen at the end can only come from the shutdown.
    library->setLocked(kName, false);
    // The run is recorded as beginning at kEpoch and the clock then moves 90 seconds, which gives
    // both numbers in "recordStop 90 uptime 90": the date counted from kEpoch and the length of
    // the run.
    stores->vmStartTime = kEpoch;
    mainQueue.advance(std::chrono::seconds(90));
    events.clear();
    // Holds the manager weakly, since a strong pointer inside its own hook would be a cycle and
    // the manager could not be freed.
    manager->afterStop = [weak = std::weak_ptr<VirtualMachineManager>(manager)] {
        if (const auto strong = weak.lock()) strong->finishBackgroundStop();
    };
    manager->refresh = recorder("refresh");

    machine->triggerGuestDidStop();
    drain();

    EXPECT_EQ(events, (EventLog{
                          "notify alpha: Virtual Machine stopped successfully",
                          std::string("webhook vm.stopped alpha ") + kWebhook,
                          "refreshRunningState",
                          "recordStop 90 uptime 90",
                          "close port 0",
                          "dismiss console 0",
                          "close port 1",
                          "snapshot On Shutdown alpha",
                      }));
    EXPECT_TRUE(library->isLocked(kName));
    // The flag is cleared as soon as the snapshot has been asked for, so it does not carry over to
    // a later stop.
    EXPECT_FALSE(manager->shouldSnapshot);
    EXPECT_EQ(library->virtualMachine(kName), manager) << "removed only after the snapshot";
    // The snapshot copies the disks: the machine does not start meanwhile.
    EXPECT_FALSE(manager->checkCanStart(true));

    events.clear();
    stores->finishShutdownSnapshot();
    // The library has let go, but the test's own pointer keeps the object alive, so the cleared
    // hooks and the empty source can still be read.
    EXPECT_EQ(library->virtualMachine(kName), nullptr);
    EXPECT_FALSE(manager->refresh);
    EXPECT_FALSE(manager->afterStop);
    EXPECT_EQ(manager->delegateSource(), std::nullopt);
}

TEST_F(BackgroundStopTest, AStopThatIsNoShutdownTearsDownAtOnce) {
    config.security.passwordHashed = ConfigText("c2VjcmV0");
    config.autoSnapshots.enable = true;
    config.autoSnapshots.type = AutoSnapshotType::onShutdown;
    auto manager = makeManager();
    library->setLocked(kName, false);
    // This flag makes the difference. Password and shutdown snapshot are set up as for a real
    // shutdown, yet with the flag false the machine stays unlocked and no snapshot is taken.
    manager->shouldSnapshot = false;

    manager->finishBackgroundStop();

    EXPECT_EQ(stores->pendingShutdownCount(), 0u);
    EXPECT_FALSE(library->isLocked(kName));
    // No drain comes before this check, so the removal has to happen inside finishBackgroundStop.
    EXPECT_EQ(library->virtualMachine(kName), nullptr);
    EXPECT_TRUE(events.empty()) << "no statistics without a recorded start";
}

}  // namespace
}  // namespace brennix::test
