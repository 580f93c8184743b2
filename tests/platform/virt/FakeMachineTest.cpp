/*
 * Checks the scriptable machine that stands in for a real virtual machine in tests. Operations
 * change its state at once, but completions, command replies and delegate calls are posted to a
 * queue that runs only when the test drains it, so the moments in between can be examined.
 * Outcomes are scripted before an operation is called: it can succeed, fail with a text or be held
 * until released. The fixture ties one machine to one such queue.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/FakeMachine.h"
#include "support/ManualMachineQueue.h"

namespace brennix {
namespace {

using test::FakeMachine;
using test::FakeMachineOperation;
using test::FakeMachineOutcome;
using test::ManualMachineQueue;

// Turns each call into a line of text, so order and content can be compared together.
class RecordingDelegate : public MachineDelegate {
public:
    void guestDidStop() override { events.push_back("guestDidStop"); }
    void didStopWithError(const std::string& text) override {
        events.push_back("didStopWithError: " + text);
    }

    std::vector<std::string> events;
};

class FakeMachineTest : public ::testing::Test {
protected:
    FakeMachineTest() : machine(makeSpec(), queue) {}

    static MachineSpec makeSpec() {
        MachineSpec spec;
        spec.cpuCount = 3;
        spec.bootLoader = EfiBootLoader{"/vms/A.zelk/NVRAM"};
        return spec;
    }

    // Runs `operation` and drains the queue; answers what its completion received.
    std::optional<Outcome> run(const std::function<void(MachineCompletion)>& operation) {
        // Stays empty if the completion has not run once the queue is drained. The callback refers
        // to this local, so an operation scripted as held must not be started through here and
        // released later.
        std::optional<Outcome> received;
        operation([&](const Outcome& outcome) { received = outcome; });
        queue->runPending();
        return received;
    }

    // The fields stand in the order in which the tests write their expected values: start, resume,
    // pause, stop, request stop.
    struct Permissions {
        bool start, resume, pause, stop, requestStop;
        bool operator==(const Permissions&) const = default;
    };

    Permissions permissions() const {
        return {machine.canStart(), machine.canResume(), machine.canPause(), machine.canStop(),
                machine.canRequestStop()};
    }

    // Has to stay above the machine: members are initialised in the order they are declared, and
    // the machine's constructor is given this queue.
    std::shared_ptr<ManualMachineQueue> queue = std::make_shared<ManualMachineQueue>();
    FakeMachine machine;
};

TEST_F(FakeMachineTest, MovesThroughTheStatesWithTheirPermissions) {
    EXPECT_EQ(machine.spec().cpuCount, 3);
    EXPECT_EQ(machine.state(), MachineState::stopped);
    EXPECT_EQ(permissions(), (Permissions{true, false, false, false, false}));

    std::optional<Outcome> started;
    // Called directly and not through run, which would drain the queue and hide the starting
    // state.
    machine.start({}, [&](const Outcome& outcome) { started = outcome; });
    // The completion is posted, never run inside the call.
    EXPECT_EQ(machine.state(), MachineState::starting);
    EXPECT_FALSE(started);
    queue->runPending();
    EXPECT_EQ(started, Outcome::ok());
    EXPECT_EQ(machine.state(), MachineState::running);
    EXPECT_EQ(permissions(), (Permissions{false, false, true, true, true}));

    EXPECT_EQ(run([&](auto done) { machine.pause(done); }), Outcome::ok());
    EXPECT_EQ(machine.state(), MachineState::paused);
    // While paused, only resuming and stopping are allowed; asking the guest to stop needs it
    // running.
    EXPECT_EQ(permissions(), (Permissions{false, true, false, true, false}));

    EXPECT_EQ(run([&](auto done) { machine.resume(done); }), Outcome::ok());
    EXPECT_EQ(machine.state(), MachineState::running);

    EXPECT_EQ(run([&](auto done) { machine.requestStop(done); }), Outcome::ok());
    // A request only asks the guest, so its success leaves the machine running. Only stop below
    // changes the state.
    EXPECT_EQ(machine.state(), MachineState::running);

    EXPECT_EQ(run([&](auto done) { machine.stop(done); }), Outcome::ok());
    EXPECT_EQ(machine.state(), MachineState::stopped);

    EXPECT_EQ(
        machine.operations(),
        (std::vector<FakeMachineOperation>{
            FakeMachineOperation::start, FakeMachineOperation::pause, FakeMachineOperation::resume,
            FakeMachineOperation::requestStop, FakeMachineOperation::stop}));
}

TEST_F(FakeMachineTest, ScriptedFailuresKeepOrRestoreTheState) {
    machine.script(FakeMachineOperation::start, FakeMachineOutcome::failure("no such file"));
    // A failed start falls back to stopped, the state it began in.
    EXPECT_EQ(run([&](auto done) { machine.start({}, done); }), Outcome::failure("no such file"));
    EXPECT_EQ(machine.state(), MachineState::stopped);

    // Replaces the scripted failure, so that the machine gets to running and the pause can be
    // tested from there.
    machine.script(FakeMachineOperation::start, FakeMachineOutcome::success());
    run([&](auto done) { machine.start({}, done); });
    machine.script(FakeMachineOperation::pause, FakeMachineOutcome::failure("refused"));
    EXPECT_EQ(run([&](auto done) { machine.pause(done); }), Outcome::failure("refused"));
    EXPECT_EQ(machine.state(), MachineState::running);
}

TEST_F(FakeMachineTest, HeldOperationsWaitForRelease) {
    // Puts the machine straight into the state needed, without a start that would show up among
    // its operations.
    machine.forceState(MachineState::running);
    machine.script(FakeMachineOperation::stop, FakeMachineOutcome::held());
    std::optional<Outcome> stopped;
    machine.stop([&](const Outcome& outcome) { stopped = outcome; });
    // Draining the queue does not complete a held operation, so the machine stays in the middle of
    // stopping.
    queue->runPending();
    EXPECT_FALSE(stopped);
    EXPECT_EQ(machine.state(), MachineState::stopping);
    EXPECT_FALSE(machine.canStop());
    EXPECT_EQ(machine.heldCount(FakeMachineOperation::stop), 1u);

    // Nothing of this kind is held, so there is nothing to release and the answer is false.
    EXPECT_FALSE(machine.release(FakeMachineOperation::pause));
    // A text given on release makes the operation fail with it. Even then the completion is
    // posted, so it has not arrived on the next line.
    EXPECT_TRUE(machine.release(FakeMachineOperation::stop, "timed out"));
    EXPECT_FALSE(stopped);
    queue->runPending();
    EXPECT_EQ(stopped, Outcome::failure("timed out"));
    // The failed stop returns the machine to running, where it was before.
    EXPECT_EQ(machine.state(), MachineState::running);
    EXPECT_EQ(machine.heldCount(FakeMachineOperation::stop), 0u);
}

TEST_F(FakeMachineTest, StartRunsItsHookBeforeRunning) {
    // Holding the start shows that the hook waits for the release and not just for the queue.
    machine.script(FakeMachineOperation::start, FakeMachineOutcome::held());
    std::vector<std::string> steps;
    MachineCompletion hookDone;
    std::optional<Outcome> started;
    machine.start(
        [&](Machine& target, MachineCompletion done) {
            steps.push_back("hook");
            EXPECT_EQ(&target, &machine);
            EXPECT_EQ(target.state(), MachineState::starting);
            // Kept so that the test decides when the hook finishes; until then the start must not
            // complete.
            hookDone = std::move(done);
        },
        [&](const Outcome& outcome) { started = outcome; });
    queue->runPending();
    EXPECT_TRUE(steps.empty());
    machine.release(FakeMachineOperation::start);
    queue->runPending();
    EXPECT_EQ(steps, std::vector<std::string>{"hook"});
    EXPECT_FALSE(started);
    // Calling an empty function would throw, so the test ends here if the hook never ran.
    ASSERT_TRUE(hookDone);
    hookDone(Outcome::ok());
    // The end of the hook does not complete the start on the spot; that too goes through the
    // queue.
    EXPECT_FALSE(started);
    queue->runPending();
    EXPECT_EQ(started, Outcome::ok());
    EXPECT_EQ(machine.state(), MachineState::running);

    // A failing hook fails the start.
    machine.forceState(MachineState::stopped);
    // Replaces the held outcome, so that this time only the hook can make the start fail.
    machine.script(FakeMachineOperation::start, FakeMachineOutcome::success());
    EXPECT_EQ(run([&](auto done) {
                  machine.start(
                      [](Machine&, MachineCompletion hookDone) {
                          hookDone(Outcome::failure("port 22 is in use"));
                      },
                      done);
              }),
              Outcome::failure("port 22 is in use"));
    EXPECT_EQ(machine.state(), MachineState::stopped);
}

TEST_F(FakeMachineTest, PermissionsCanBeOverridden) {
    machine.overrideCanStart(false);
    machine.overrideCanPause(true);
    // The machine is stopped, where starting is normally allowed and pausing is not, so both
    // overrides go against the state. Clearing them brings back the answers that follow from it.
    EXPECT_EQ(permissions(), (Permissions{false, false, true, false, false}));
    machine.overrideCanStart(std::nullopt);
    machine.overrideCanPause(std::nullopt);
    EXPECT_EQ(permissions(), (Permissions{true, false, false, false, false}));
}

TEST_F(FakeMachineTest, RecordsCommandsAndAnswersAsScripted) {
    // A reply holds whether the command succeeded, its result and an error text, in that order.
    machine.scriptCommand("query-status", {true, {{"status", "paused"}}, {}});
    machine.scriptCommand("human-monitor-command", {false, nullptr, "bad rule"});
    std::vector<MachineCommandReply> replies;
    auto record = [&](const MachineCommandReply& reply) { replies.push_back(reply); };
    machine.executeCommand("query-status", nullptr, record);
    machine.executeCommand("human-monitor-command", {{"command-line", "hostfwd_add x"}}, record);
    // Nothing is scripted for this command, so it succeeds with an empty object.
    machine.executeCommand("cont", nullptr, record);
    EXPECT_TRUE(replies.empty());
    queue->runPending();
    EXPECT_EQ(replies, (std::vector<MachineCommandReply>{
                           {true, {{"status", "paused"}}, {}},
                           {false, nullptr, "bad rule"},
                           {true, nlohmann::json::object(), {}},
                       }));
    const auto calls = machine.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].operation, FakeMachineOperation::command);
    // The record keeps the command's name and arguments, so tests can check what was sent as well
    // as what came back.
    EXPECT_EQ(calls[1].command, "human-monitor-command");
    EXPECT_EQ(calls[1].arguments["command-line"], "hostfwd_add x");
}

TEST_F(FakeMachineTest, TriggersReachTheDelegateThroughTheQueue) {
    auto delegate = std::make_shared<RecordingDelegate>();
    machine.setDelegate(delegate);
    machine.forceState(MachineState::running);

    machine.triggerGuestDidStop();
    // The state changes at once, while the delegate hears of it only when the queue runs.
    EXPECT_EQ(machine.state(), MachineState::stopped);
    EXPECT_TRUE(delegate->events.empty());
    queue->runPending();
    EXPECT_EQ(delegate->events, std::vector<std::string>{"guestDidStop"});

    machine.triggerDidStopWithError("QEMU exited unexpectedly (signal 9)");
    EXPECT_EQ(machine.state(), MachineState::error);
    // An error does not lock the machine: it can be started again from there.
    EXPECT_TRUE(machine.canStart());
    queue->runPending();
    EXPECT_EQ(delegate->events.back(), "didStopWithError: QEMU exited unexpectedly (signal 9)");

    // A delegate that is gone is not called.
    machine.triggerGuestDidStop();
    delegate.reset();
    // The one posted item still runs, but finds no delegate to call.
    EXPECT_EQ(queue->runPending(), 1u);
}

TEST(FakeMachineLifetimeTest, PostedWorkOfADestroyedMachineDoesNothing) {
    auto queue = std::make_shared<ManualMachineQueue>();
    // Lives outside the inner scope, so a completion that ran by mistake would be seen and would
    // not write to a dead variable.
    bool completed = false;
    {
        FakeMachine machine(MachineSpec{}, queue);
        // Posts work that is still waiting when the machine is destroyed at the end of the scope;
        // the queue outlives it.
        machine.start({}, [&](const Outcome&) { completed = true; });
    }
    queue->runPending();
    EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace brennix
