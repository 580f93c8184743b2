/*
 * Tests how a manager reacts when the host sleeps, wakes or powers off, and how it sets the memory
 * balloon. The fixture builds a running manager at one of three places, the tests call a power
 * handler or fire a host event, and the recorded events are compared with the machine's operations
 * appended. Through a runner or a window the manager mostly hands the work on, while in the
 * background it drives the machine itself. Sleep and wake are tied together by `resumeOnWake`,
 * which sleep sets and wake uses up. Further tests check when the host may stop waiting for the
 * machine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"

namespace brennix::test {
namespace {

using Op = FakeMachineOperation;

// Where the machine runs: through a headless runner, in the background, or in its window.
enum class Place { runner, background, window };

// The switch has no default, so a compiler can warn when a new place lacks a name. The empty
// string after it serves only a value outside the enumeration.
const char* placeName(Place place) {
    switch (place) {
        case Place::runner:
            return "runner";
        case Place::background:
            return "background";
        case Place::window:
            return "window";
    }
    return "";
}

class HostPowerTest : public ManagerTest {
protected:
    // A running manager at `place`.
    std::shared_ptr<VirtualMachineManager> runningManager(Place place) {
        // The running state is forced instead of reached by a start, so no start events or machine
        // calls come before what a test wants to see.
        auto manager = makeManager();
        machine->forceState(MachineState::running);
        runner = std::make_shared<FakeRunner>(events);
        runner->manager = manager;
        // A window has no mark of its own: it is what remains when neither a headless runner nor
        // the background flag is set. The fake runner is created for every place but attached only
        // here.
        if (place == Place::runner) manager->virtualMachineHeadless = runner;
        if (place == Place::background) manager->background = true;
        return manager;
    }

    // What happened: the events and the machine's operations.
    std::vector<std::string> outcome() {
        // Queued work must be finished before anything is collected. The result lists all events
        // first and the machine's operations after them, so "machine pause" standing last in an
        // expected list does not say that it happened last.
        drain();
        std::vector<std::string> seen = events;
        for (const auto operation : machine->operations()) {
            // Indexed by the operation's numeric value, so the order of the names must follow the
            // order of the enumeration.
            static const char* const kNames[] = {"start",       "resume",  "pause",     "stop",
                                                 "requestStop", "command", "saveState", "restore",
                                                 "balloon",     "input"};
            seen.push_back(std::string("machine ") + kNames[static_cast<int>(operation)]);
        }
        return seen;
    }

    std::shared_ptr<FakeRunner> runner;
};

// In the table a runner is handed pause, suspend and stop, but a shutdown goes to the machine as
// `requestStop`. In the background the manager calls the machine itself and sends the
// notifications, and for a window it only posts an event. `resumeOnWake` is expected for pause and
// suspend alone: after a shutdown or a stop the wake must not bring the machine back.
TEST_F(HostPowerTest, SleepFollowsTheSleepBehaviourWhereTheMachineRuns) {
    struct Case {
        Place place;
        SleepBehavior behavior;
        std::vector<std::string> outcome;
        bool resumeOnWake;
    };
    const Case cases[] = {
        {Place::runner, SleepBehavior::pause, {"runner pause quiet=0"}, true},
        {Place::runner, SleepBehavior::suspend, {"runner suspend quiet=0"}, true},
        {Place::runner, SleepBehavior::shutdown, {"machine requestStop"}, false},
        {Place::runner, SleepBehavior::stop, {"runner stop quiet=0"}, false},
        {Place::runner, SleepBehavior::doNothing, {}, false},
        {Place::background,
         SleepBehavior::pause,
         {"notify alpha: Virtual Machine paused successfully",
          std::string("webhook vm.paused alpha ") + kWebhook, "refreshRunningState",
          "machine pause"},
         true},
        {Place::background,
         SleepBehavior::suspend,
         {"notify alpha: Virtual Machine suspended successfully", "refreshRunningState",
          "machine saveState"},
         true},
        {Place::background, SleepBehavior::shutdown, {"machine requestStop"}, false},
        {Place::background,
         SleepBehavior::stop,
         {"notify alpha: Virtual Machine stopped successfully",
          std::string("webhook vm.stopped alpha ") + kWebhook, "refreshRunningState",
          "machine stop"},
         false},
        {Place::background, SleepBehavior::doNothing, {}, false},
        {Place::window, SleepBehavior::pause, {"event vmPause alpha"}, true},
        {Place::window, SleepBehavior::suspend, {"event vmSuspend alpha"}, true},
        {Place::window, SleepBehavior::shutdown, {"event vmShutdown alpha"}, false},
        {Place::window, SleepBehavior::stop, {"event vmStop alpha"}, false},
        {Place::window, SleepBehavior::doNothing, {}, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(std::string(placeName(testCase.place)) + " " +
                     std::string(toText(testCase.behavior)));
        config.startupShutdown.sleepBehavior = testCase.behavior;
        auto manager = runningManager(testCase.place);
        // Set beforehand so that the runner's shutdown has something to clear; the check at the
        // end of the loop would otherwise prove nothing.
        manager->shouldSnapshot = true;

        manager->handleHostWillSleep();

        // This call also drains the queues, so `resumeOnWake` is read below after the queued work
        // has been done.
        EXPECT_EQ(outcome(), testCase.outcome);
        EXPECT_EQ(manager->resumeOnWake, testCase.resumeOnWake);
        if (testCase.place == Place::runner && testCase.behavior == SleepBehavior::shutdown) {
            EXPECT_FALSE(manager->shouldSnapshot) << "the runner's guarded shutdown clears it";
        }
    }
}

// The roads are those of the sleep test, but `resumeOnWake` must stay false in every row, even for
// a suspend, which on sleep would set it.
TEST_F(HostPowerTest, PowerOffFollowsTheShutdownBehaviourAndNeverResumes) {
    struct Case {
        Place place;
        ShutdownBehavior behavior;
        std::vector<std::string> outcome;
    };
    const Case cases[] = {
        {Place::runner, ShutdownBehavior::suspend, {"runner suspend quiet=0"}},
        {Place::runner, ShutdownBehavior::shutdown, {"machine requestStop"}},
        {Place::runner, ShutdownBehavior::stop, {"runner stop quiet=0"}},
        {Place::runner, ShutdownBehavior::doNothing, {}},
        {Place::background,
         ShutdownBehavior::suspend,
         {"notify alpha: Virtual Machine suspended successfully", "refreshRunningState",
          "machine saveState"}},
        {Place::background, ShutdownBehavior::shutdown, {"machine requestStop"}},
        {Place::background,
         ShutdownBehavior::stop,
         {"notify alpha: Virtual Machine stopped successfully",
          std::string("webhook vm.stopped alpha ") + kWebhook, "refreshRunningState",
          "machine stop"}},
        {Place::background, ShutdownBehavior::doNothing, {}},
        {Place::window, ShutdownBehavior::suspend, {"event vmSuspend alpha"}},
        {Place::window, ShutdownBehavior::shutdown, {"event vmShutdown alpha"}},
        {Place::window, ShutdownBehavior::stop, {"event vmStop alpha"}},
        {Place::window, ShutdownBehavior::doNothing, {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(std::string(placeName(testCase.place)) + " " +
                     std::string(toText(testCase.behavior)));
        config.startupShutdown.shutdownBehavior = testCase.behavior;
        auto manager = runningManager(testCase.place);

        manager->handleHostWillPowerOff();

        EXPECT_EQ(outcome(), testCase.outcome);
        EXPECT_FALSE(manager->resumeOnWake);
    }
}

// A system stop finds a machine paused: it is not left so until the quit deadline kills it.
// For a shutdown or a save it is resumed (a start cancelled by the system stop is no resume),
// then carried through its behaviour where it runs; a stop stops it as it is.
TEST_F(HostPowerTest, ASystemStopCarriesAPausedMachineThroughItsShutdownBehaviour) {
    // What a successful resume leaves in the event log at each of the three places. It holds no
    // machine operation, because `outcome()` lists those after all the events.
    const std::vector<std::string> resumed{
        "notify alpha: Virtual Machine resumed successfully",
        std::string("webhook vm.started alpha ") + kWebhook, "refreshRunningState", "recordStart"};
    // Puts the resume events in front of a row's own. The runner's suspend row thus expects the
    // four events above, then "runner suspend quiet=0", then "machine resume", although the resume
    // has to come before the suspend.
    const auto after = [&](std::vector<std::string> then) {
        std::vector<std::string> all = resumed;
        all.insert(all.end(), then.begin(), then.end());
        return all;
    };
    struct Case {
        Place place;
        ShutdownBehavior behavior;
        std::vector<std::string> outcome;
    };
    // The stop rows lack the resume events, since a paused machine can be stopped as it is. In the
    // runner, `doNothing` expects the same list as `suspend`: the paused machine is resumed and
    // saved.
    const Case cases[] = {
        {Place::runner, ShutdownBehavior::suspend, after({"runner suspend quiet=0", "machine resume"})},
        {Place::runner, ShutdownBehavior::shutdown, after({"machine resume", "machine requestStop"})},
        {Place::runner, ShutdownBehavior::doNothing, after({"runner suspend quiet=0", "machine resume"})},
        {Place::runner, ShutdownBehavior::stop, {"runner stop quiet=0"}},
        {Place::background,
         ShutdownBehavior::suspend,
         after({"notify alpha: Virtual Machine suspended successfully", "refreshRunningState",
                "machine resume", "machine saveState"})},
        {Place::background, ShutdownBehavior::shutdown,
         after({"machine resume", "machine requestStop"})},
        {Place::window, ShutdownBehavior::suspend, after({"event vmSuspend alpha", "machine resume"})},
        {Place::window, ShutdownBehavior::shutdown, after({"event vmShutdown alpha", "machine resume"})},
        {Place::window, ShutdownBehavior::stop, {"event vmStop alpha"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(std::string(placeName(testCase.place)) + " " +
                     std::string(toText(testCase.behavior)));
        config.startupShutdown.shutdownBehavior = testCase.behavior;
        // Paused in this run: the state an earlier case saved is not this machine's.
        std::filesystem::remove(savedStatePath());
        auto manager = runningManager(testCase.place);
        machine->forceState(MachineState::paused);

        // What the application does on the system's stop.
        library->cancelStartsForSystemStop();
        // The argument makes the difference for a paused machine. Called without it, the handler
        // leaves such a machine alone, as a later test shows; with `true` the machine is carried
        // through its shutdown behaviour.
        manager->handleHostWillPowerOff(true);

        EXPECT_EQ(outcome(), testCase.outcome);
    }
}

// The three roads are the runner's own start, a start by the manager in the background, and an
// event that asks the window to start. Each pass wakes twice, first without and then with
// `resumeOnWake`.
TEST_F(HostPowerTest, WakeRestartsThroughOneOfThreeRoads) {
    struct Case {
        Place place;
        std::vector<std::string> outcome;
    };
    const Case cases[] = {
        {Place::runner, {"runner start ui"}},
        {Place::background,
         {"notify alpha: Virtual Machine started successfully",
          std::string("webhook vm.started alpha ") + kWebhook, "refreshRunningState", "recordStart",
          "machine start"}},
        {Place::window, {"event vmStart alpha"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(placeName(testCase.place));
        auto manager = runningManager(testCase.place);
        // Asleep as the host's sleep left it; the wake restarts whatever the state.
        machine->forceState(MachineState::stopped);

        manager->handleHostDidWake();
        EXPECT_TRUE(outcome().empty()) << "nothing without resumeOnWake";

        // Stands for what a pause or suspend on sleep would have set. The wake must clear it
        // again, so that another wake does not start the machine once more.
        manager->resumeOnWake = true;
        manager->handleHostDidWake();
        EXPECT_EQ(outcome(), testCase.outcome);
        EXPECT_FALSE(manager->resumeOnWake);
    }
}

// Both configured behaviours would act on a running machine, so an empty outcome shows that the
// state held them back. The wake is then silent too, because the sleep never set `resumeOnWake`.
TEST_F(HostPowerTest, AMachineThatWasNotRunningIsLeftAloneAndNotRestarted) {
    config.startupShutdown.sleepBehavior = SleepBehavior::pause;
    config.startupShutdown.shutdownBehavior = ShutdownBehavior::stop;
    for (const auto state : {MachineState::paused, MachineState::stopped, MachineState::starting}) {
        SCOPED_TRACE(static_cast<int>(state));
        auto manager = runningManager(Place::window);
        machine->forceState(state);

        manager->handleHostWillSleep();
        manager->handleHostWillPowerOff();
        manager->handleHostDidWake();

        EXPECT_TRUE(outcome().empty());
        EXPECT_FALSE(manager->resumeOnWake);
    }
}

// Goes through the registered host events instead of calling the handlers directly. The handlers'
// work arrives on the main queue, which has to be run before the events can be compared.
TEST_F(HostPowerTest, TheRegistrationReachesTheHandlersAndEndsWithTheManager) {
    config.startupShutdown.sleepBehavior = SleepBehavior::pause;
    auto manager = runningManager(Place::window);
    EXPECT_EQ(powerEvents->registrationCount(), 1u);

    powerEvents->fireWillSleep();
    mainQueue.runPending();
    EXPECT_EQ(events, std::vector<std::string>{"event vmPause alpha"});
    EXPECT_FALSE(powerEvents->isSettled()) << "the window has not paused the machine yet";
    // A pause under way does not yet release the host; only the finished `paused` state does.
    machine->forceState(MachineState::pausing);
    EXPECT_FALSE(powerEvents->isSettled());
    machine->forceState(MachineState::paused);
    EXPECT_TRUE(powerEvents->isSettled());

    // The wake's event is to be compared alone. It comes at all because the sleep above, with the
    // pause behaviour, has set `resumeOnWake`.
    events.clear();
    powerEvents->fireDidWake();
    mainQueue.runPending();
    EXPECT_EQ(events, std::vector<std::string>{"event vmStart alpha"});

    // The library's entry, the runner and the local pointer are all let go before the count is
    // read, so that no reference from the test keeps the manager and its registration alive.
    library->removeVirtualMachine(kName);
    runner.reset();
    manager.reset();
    EXPECT_EQ(powerEvents->registrationCount(), 0u);
}

TEST_F(HostPowerTest, TheHostWaitsUntilTheMachineHasLeftTheRunningState) {
    struct Case {
        const char* name;
        SleepBehavior behavior;
        // What must still happen from outside before the machine leaves the running state. Pause,
        // suspend and stop need nothing more, but a shutdown only asks the guest, so the guest's
        // own stop has to be played.
        std::function<void()> finish;
    };
    const Case cases[] = {
        {"pause", SleepBehavior::pause, [] {}},
        {"suspend", SleepBehavior::suspend, [] {}},
        {"stop", SleepBehavior::stop, [] {}},
        {"shutdown", SleepBehavior::shutdown, [this] { machine->triggerGuestDidStop(); }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The suspend row leaves a saved state behind, which must not reach the manager of the
        // next row.
        std::filesystem::remove(savedStatePath());
        config.startupShutdown.sleepBehavior = testCase.behavior;
        auto manager = runningManager(Place::background);

        powerEvents->fireWillSleep();
        // Only the main queue is run here. The request has been taken up but the machine has not
        // acted on it, and the host must already be kept waiting.
        mainQueue.runPending();
        EXPECT_FALSE(powerEvents->isSettled()) << "queued work has not begun";
        // The first drain carries the request to the machine, the row's last step may then report
        // the guest's stop, and the second drain delivers what follows from that.
        drain();
        testCase.finish();
        drain();
        EXPECT_NE(manager->state(), MachineState::running);
        EXPECT_TRUE(powerEvents->isSettled());
    }
}

// Nothing will take this machine out of the running state once its suspend is refused. Waiting for
// that would hold the host for no result, so the event must count as settled at once, with the
// refusal shown as an alert.
TEST_F(HostPowerTest, ARefusedBackgroundSuspendKeepsNoHostWaiting) {
    config.startupShutdown.shutdownBehavior = ShutdownBehavior::suspend;
    auto manager = runningManager(Place::background);
    machine->overrideCanPause(false);

    powerEvents->fireWillPowerOff();
    mainQueue.runPending();

    EXPECT_TRUE(powerEvents->isSettled());
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, "The virtual machine is not allowed to be suspended.");
}

// --- Memory balloon.

TEST_F(ManagerTest, TheBalloonTargetIsSetInBytesAndLogged) {
    // Set before the manager is made, since a manager whose specification has no balloon ignores
    // the target, as the next test shows.
    spec.memoryBalloon = true;
    auto manager = makeManager();
    machine->forceState(MachineState::running);
    const auto logBefore = logRecords().size();

    manager->setBalloonTarget(512);
    drain();

    const auto calls = machine->calls();
    // An assertion that ends the test, because the lines below read the first call and need it to
    // exist.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, Op::balloon);
    // 512 MB × 1,048,576 bytes = 536,870,912 bytes.
    EXPECT_EQ(calls[0].bytes, 536'870'912);
    EXPECT_EQ(manager->balloonTargetMB(), 512);
    EXPECT_EQ(
        logRecordsAfter(logBefore),
        (std::vector<LogRecord>{{kName, LogType::info, "Memory balloon target set to 512 MB"}}));
}

// The first three rows must be turned away before the machine is called. For the third, 2^50 MB ×
// 2^20 is 2^70 bytes, more than a 64-bit number holds, so the range has to be checked before
// multiplying. In the last row the machine is called once and fails.
TEST_F(ManagerTest, TheBalloonTargetChangesNothingWhenItCannotBeSet) {
    struct Case {
        const char* name;
        bool balloon;
        std::int64_t megabytes;
        bool machineRefuses;
        std::size_t machineCalls;
    };
    const Case cases[] = {
        {"no balloon device", false, 512, false, 0},
        {"negative target", true, -1, false, 0},
        {"target beyond 64 bits", true, std::int64_t(1) << 50, false, 0},
        {"machine refuses", true, 512, true, 1},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        spec.memoryBalloon = testCase.balloon;
        auto manager = makeManager();
        machine->forceState(MachineState::running);
        if (testCase.machineRefuses) {
            machine->script(Op::balloon, FakeMachineOutcome::failure("no balloon driver"));
        }
        const auto logBefore = logRecords().size();

        manager->setBalloonTarget(testCase.megabytes);
        drain();

        EXPECT_EQ(machine->calls().size(), testCase.machineCalls);
        // The target is remembered only after the machine has accepted it, so even the refused 512
        // MB leaves no value, and no line claims that it was set.
        EXPECT_EQ(manager->balloonTargetMB(), std::nullopt);
        EXPECT_TRUE(logRecordsAfter(logBefore).empty());
    }
}

}  // namespace
}  // namespace brennix::test
