/*
 * Drives a machine manager's start against a fake emulator and checks which operation the emulator
 * gets and who is told about it. Most tests build the manager with the fixture's makeManager, call
 * start or startWithAutoSnapshot, then call drain, which runs the work those calls queued. Hooks,
 * notifications, webhooks, statistics and snapshots write into one shared event list, so comparing
 * that list checks their order as well as their presence. Alerts and log lines are kept elsewhere
 * and are compared from a count taken before the action. What a test checks before drain has
 * therefore happened inside the call itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/BundleLayout.h"
#include "core/RemoteRequest.h"
#include "platform/fs/CopyManifest.h"

namespace brennix::test {
namespace {

using Alert = RecordingAlertPresenter::Alert;
using Op = FakeMachineOperation;

// The source given to start is only borrowed: it reads remote while the start is pending and goes
// back to ui once the start has succeeded. The event list fixes the order as notification,
// webhook, library refresh, statistics, then the afterStart hook and last the caller's completion.
TEST_F(ManagerTest, StartTellsEveryoneInOrderAndHandsTheSourceBack) {
    auto manager = makeManager();
    manager->afterStart = recorder("afterStart");
    // The log file may already hold lines from building the manager, so the count is taken now and
    // only later lines are compared.
    const auto logBefore = logRecords().size();

    manager->start(recorder("completion"), OperationSource::remote);
    // Checked before drain on purpose: start must set the source inside the call, because a
    // failure found later is reported according to it.
    EXPECT_EQ(manager->delegateSource(), OperationSource::remote);
    drain();

    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    EXPECT_EQ(manager->state(), MachineState::running);
    EXPECT_EQ(events, (EventLog{
                          "notify alpha: Virtual Machine started successfully",
                          std::string("webhook vm.started alpha ") + kWebhook,
                          "refreshRunningState",
                          "recordStart",
                          "afterStart",
                          "completion",
                      }));
    EXPECT_EQ(manager->delegateSource(), OperationSource::ui);
    EXPECT_EQ(
        logRecordsAfter(logBefore),
        (std::vector<LogRecord>{{kName, LogType::info, "Virtual Machine started successfully"}}));
}

TEST_F(ManagerTest, AMachineMadeFromACopyKeepsNoListOfItsFilesOnceItRuns) {
    // A machine made from a copy (a clone, a snapshot, a template, an import) still holds the
    // list of files the copy was made with; its run changes its disks, so that list would tell
    // a later judge of the bundle (an import of it) that the machine is not whole.
    writeCopyManifest(bundle());
    ASSERT_TRUE(std::filesystem::exists(copyManifestPath(bundle())));
    auto manager = makeManager();
    manager->start(recorder("completion"), OperationSource::ui);
    drain();
    EXPECT_EQ(manager->state(), MachineState::running);
    // symlink_status looks at the path itself and does not follow a link, so even a dangling link
    // left in the manifest's place would fail the test.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(copyManifestPath(bundle()))));
}

// Being paused outranks the snapshot setting. Although a snapshot on start is switched on, neither
// snapshot hook is called and the emulator gets a resume. The notification says resumed, but the
// webhook is still vm.started and the statistics still count a start.
TEST_F(ManagerTest, StartResumesAPausedMachineWithoutASnapshot) {
    config.autoSnapshots.enable = true;
    config.autoSnapshots.type = AutoSnapshotType::onStart;
    auto manager = makeManager();
    // The state is forced after the manager is built, so the choice between resume and start has
    // to be made when the start is asked for, not at construction.
    machine->forceState(MachineState::paused);

    manager->startWithAutoSnapshot(recorder("willStart"), recorder("snapshotWillBegin"),
                                   recorder("snapshotDidEnd"), OperationSource::ui);
    drain();

    EXPECT_EQ(machine->operations(), std::vector<Op>{Op::resume});
    EXPECT_EQ(events, (EventLog{
                          "willStart",
                          "notify alpha: Virtual Machine resumed successfully",
                          std::string("webhook vm.started alpha ") + kWebhook,
                          "refreshRunningState",
                          "recordStart",
                      }));
}

// The saved state file alone turns a start into a restore. A successful restore deletes it, so the
// following start boots normally instead of going back to an old state.
TEST_F(ManagerTest, StartRestoresASavedStateAndConsumesIt) {
    auto manager = makeManager();
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before start looks for it.
    std::ofstream(savedStatePath()) << "saved state";

    manager->start(recorder("completion"), OperationSource::ui);
    drain();

    const auto calls = machine->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, Op::restore);
    EXPECT_EQ(calls[0].path, savedStatePath());
    EXPECT_FALSE(std::filesystem::exists(savedStatePath()));
    EXPECT_EQ(manager->state(), MachineState::running);
    EXPECT_EQ(events.front(), "notify alpha: Virtual Machine resumed successfully");
    EXPECT_EQ(events[1], std::string("webhook vm.started alpha ") + kWebhook);
    EXPECT_EQ(events.back(), "completion");
}

// The saved state may be deleted only after the restore has succeeded; dropping it earlier would
// lose the guest's memory on a failure like this one. The error carries the same "Failed to start
// VM: " prefix as a plain start, and the remote source keeps it in the log without an alert.
TEST_F(ManagerTest, AFailedRestoreKeepsTheSavedStateAndTheMachineStopped) {
    auto manager = makeManager();
    std::ofstream(savedStatePath()) << "saved state";
    machine->script(Op::restore,
                    FakeMachineOutcome::failure("load of migration failed: Invalid argument"));
    const auto logBefore = logRecords().size();

    manager->start(recorder("completion"), OperationSource::remote);
    drain();

    EXPECT_TRUE(std::filesystem::exists(savedStatePath()));
    EXPECT_EQ(manager->state(), MachineState::stopped);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(logRecordsAfter(logBefore),
              (std::vector<LogRecord>{
                  {kName, LogType::error,
                   "Failed to start VM: load of migration failed: Invalid argument"}}));
}

// One failure is told in three ways. A remote start logs under the machine's name, a ui start that
// fails while a route is being served logs under "Server", and a plain ui start logs under the
// machine's name and also shows an alert.
TEST_F(ManagerTest, AFailedStartIsToldByTheErrorRule) {
    struct Case {
        const char* name;
        OperationSource source;
        // True when a RemoteRequestScope is alive while the failure is delivered.
        bool duringRoute;
        std::vector<Alert> alerts;
        std::vector<LogRecord> lines;
    };
    const std::string message = "Failed to start VM: no accelerator";
    const Case cases[] = {
        {"remote", OperationSource::remote, false, {}, {{kName, LogType::error, message}}},
        {"ui during a route", OperationSource::ui, true, {}, {{"Server", LogType::error, message}}},
        {"ui",
         OperationSource::ui,
         false,
         {{"Error", message, true}},
         {{kName, LogType::error, message}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto manager = makeManager();
        manager->afterStart = recorder("afterStart");
        machine->script(Op::start, FakeMachineOutcome::failure("no accelerator"));
        const auto alertsBefore = alerts.alerts().size();
        const auto logBefore = logRecords().size();

        manager->start(recorder("completion"), testCase.source);
        {
            // The scope opens after start was called and closes before the checks, so what counts
            // is whether a route is being served when the failure is reported, not when the start
            // was asked for. The optional lets the same block run with or without a scope.
            std::optional<RemoteRequestScope> route;
            if (testCase.duringRoute) route.emplace();
            drain();
        }

        EXPECT_EQ(alerts.alertsSince(alertsBefore), testCase.alerts);
        EXPECT_EQ(logRecordsAfter(logBefore), testCase.lines);
        EXPECT_TRUE(events.empty()) << "no hook, statistics or completion after a failure";
        // A failed start leaves the source as the caller gave it, unlike a successful one, which
        // sets it back to ui. Only the remote case can tell the two apart.
        EXPECT_EQ(manager->delegateSource(), testCase.source);
    }
}

TEST_F(ManagerTest, AStartForAManagerThatIsGoneDoesNothing) {
    auto manager = makeManager();
    FakeMachine* made = machine;
    (void)made;
    // This only queues work. The library and the test both drop their references before drain, so
    // the queued steps run with no owner left and must neither revive the manager nor call its
    // completion.
    manager->start(recorder("completion"), OperationSource::ui);
    library->removeVirtualMachine(kName);
    manager.reset();
    drain();
    EXPECT_TRUE(events.empty());
}

// --- Automatic snapshots before a start.

TEST_F(ManagerTest, StartsAtOnceWhenNoSnapshotIsDue) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // Each entry changes one thing in a setup that would otherwise take a snapshot: a saved state
    // to restore, snapshots switched off, or a type that belongs to the shutdown.
    const Case cases[] = {
        {"saved state", [this] { std::ofstream(savedStatePath()) << "state"; }},
        {"off", [this] { config.autoSnapshots.enable = false; }},
        {"on shutdown", [this] { config.autoSnapshots.type = AutoSnapshotType::onShutdown; }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The config and the bundle folder live on between rounds, so the due-snapshot setup is
        // restored first and prepare then changes one part of it.
        config.autoSnapshots.enable = true;
        config.autoSnapshots.type = AutoSnapshotType::onStart;
        std::filesystem::remove(savedStatePath());
        testCase.prepare();
        auto manager = makeManager();

        manager->startWithAutoSnapshot(recorder("willStart"), recorder("snapshotWillBegin"),
                                       recorder("snapshotDidEnd"), OperationSource::ui);
        // Checked before drain: with no snapshot to wait for, willStart runs inside the call and
        // nothing is parked in the stores.
        EXPECT_EQ(stores->pendingStartCount(), 0u);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "willStart");
        drain();
        // Only the number is compared, because the saved state round sends a restore and the other
        // two send a start.
        EXPECT_EQ(machine->operations().size(), 1u);
        EXPECT_EQ(std::count(events.begin(), events.end(), "snapshotWillBegin"), 0);
    }
}

// The start is split in two around the snapshot. Until the stores report its end the emulator gets
// nothing, however often the queues run; after that come snapshotDidEnd, willStart and the real
// start. The remote source has to survive the wait.
TEST_F(ManagerTest, StartsOnlyAfterTheDueSnapshotWasAttempted) {
    for (const auto type : {AutoSnapshotType::onStart, AutoSnapshotType::weekly}) {
        SCOPED_TRACE(toText(type));
        config.autoSnapshots.enable = true;
        config.autoSnapshots.type = type;
        auto manager = makeManager();

        manager->startWithAutoSnapshot(recorder("willStart"), recorder("snapshotWillBegin"),
                                       recorder("snapshotDidEnd"), OperationSource::remote);
        drain();
        EXPECT_EQ(events, (EventLog{"snapshotWillBegin",
                                    "snapshot " + std::string(toText(type)) + " alpha"}));
        EXPECT_TRUE(machine->operations().empty());

        // Emptied so that the next comparison shows only what the end of the snapshot sets off.
        events.clear();
        stores->finishStartSnapshot();
        EXPECT_EQ(events, (EventLog{"snapshotDidEnd", "willStart"}));
        EXPECT_EQ(manager->delegateSource(), OperationSource::remote);
        drain();
        EXPECT_EQ(machine->operations(), std::vector<Op>{Op::start});
    }
}

// A system stop that comes while a start has not reached its emulator yet (the start snapshot
// is still being taken, or the emulator still waits for the host's probe) cancels that start:
// the machine never runs, and whoever waits for the start is told why.
class SystemStopTest : public ManagerTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks what the start is waiting for: true parks it behind the start snapshot,
// false behind an emulator start that the fake holds back. Both must end with the same failure
// text and a stopped machine.
TEST_P(SystemStopTest, CancelsAStartStillUnderWay) {
    const bool behindSnapshot = GetParam();
    config.autoSnapshots.enable = behindSnapshot;
    config.autoSnapshots.type = AutoSnapshotType::onStart;
    auto manager = makeManager();
    // A held outcome leaves the start unanswered until release is called, which gives the test a
    // moment to cancel in between.
    if (!behindSnapshot) machine->script(Op::start, FakeMachineOutcome::held());
    manager->startWithAutoSnapshot({}, {}, {}, OperationSource::remote);
    drain();
    std::vector<Outcome> outcomes;
    // True means a start is still under way and the callback was taken, so the single outcome
    // expected below can only come from this start.
    ASSERT_TRUE(manager->whenStartEnds([&](const Outcome& o) { outcomes.push_back(o); }));

    library->cancelStartsForSystemStop();
    // The cancelled start is still waiting, so the test now lets its obstacle go. Without the
    // cancellation this step would let the machine run.
    if (behindSnapshot) {
        stores->finishStartSnapshot();
    } else {
        ASSERT_TRUE(machine->release(Op::start));
    }
    drain();
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::failure(
                            "Failed to start VM: The start was cancelled: Brennix is stopping "
                            "with the system.")});
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_FALSE(library->hasRunningVirtualMachine());
}

INSTANTIATE_TEST_SUITE_P(Starts, SystemStopTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("BehindTheStartSnapshot") : std::string("BehindTheHostProbe");
});

// The forwards the start hook set up stay known while the emulator runs (a pause keeps them)
// and are forgotten by every way a run ends.
TEST_F(ManagerTest, ActiveForwardsHoldWhatTheEmulatorAcceptedUntilTheRunEnds) {
    const HostForward ssh{PortForwardingProtocol::tcp, "127.0.0.1", 40022, "10.0.1.20", 22};
    const HostForward web{PortForwardingProtocol::tcp, "127.0.0.1", 40080, "10.0.1.20", 80};
    struct EndCase {
        const char* name;
        std::function<void(VirtualMachineManager&, FakeMachine&)> end;
        // Whether the accepted forward must still be listed after the end action; only the pause
        // expects it.
        bool keeps;
    };
    const EndCase cases[] = {
        {"pause", [](VirtualMachineManager& m, FakeMachine&) { m.pause({}, false); }, true},
        {"stop", [](VirtualMachineManager& m, FakeMachine&) { m.stop({}, false); }, false},
        {"suspend", [](VirtualMachineManager& m, FakeMachine&) { m.suspend({}, false); }, false},
        {"guest stop", [](VirtualMachineManager&, FakeMachine& f) { f.triggerGuestDidStop(); },
         false},
    };
    for (const EndCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto active = std::make_shared<ActiveHostForwards>();
        // The fixture applies this function last when it builds the services, so it has to be set
        // before makeManager. It refers to the round's own variable and is emptied at the end of
        // the round for that reason.
        adjustServices = [&](VirtualMachineManager::Services& services) {
            services.activeForwards = active;
            services.startHook =
                hostForwardsStartHook(std::vector<AdapterForwards>{{"net0", {ssh, web}}}, active);
        };
        auto manager = makeManager();
        // The replies are used in the order of the rules: the empty text accepts ssh, the error
        // text refuses web. Both commands report success as such, so only the text tells them
        // apart and just ssh may be listed as active.
        machine->queueCommandReply("human-monitor-command", {true, "", {}});
        machine->queueCommandReply("human-monitor-command",
                                   {true, "Could not set up host forwarding rule\r\n", {}});
        manager->start({}, OperationSource::ui);
        drain();
        ASSERT_EQ(manager->state(), MachineState::running);
        EXPECT_EQ(manager->activeHostForwards(), std::vector<HostForward>{ssh});

        testCase.end(*manager, *machine);
        drain();
        EXPECT_EQ(manager->activeHostForwards(),
                  testCase.keeps ? std::vector<HostForward>{ssh} : std::vector<HostForward>{});
        adjustServices = {};
    }
}

}  // namespace
}  // namespace brennix::test
