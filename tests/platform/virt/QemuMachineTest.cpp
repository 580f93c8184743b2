/*
 * Drives a QemuMachine through starts, pauses, stops, saves, restores, input, USB and share
 * changes without a real emulator. The fixture gives the machine a scripted backend and a queue
 * that runs when the test says so; the backend hands out a scripted process and monitor, which
 * record what they are asked and leave the answers, events and exits to the test. The usual rhythm
 * is therefore to act, drain the queue, and then compare waiting commands, state and outcomes.
 * Completions land in the fixture's log, delegate calls in the delegate's list, and callbacks()
 * joins the two. A process exit has to be delivered by hand, even after a kill, before an ended
 * run is complete.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/LoggedErrorCapture.h"
#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/QemuMachine.h"
#include "platform/virt/RunFolder.h"
#include "support/BoundedWait.h"
#include "support/ManualMachineQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/RecordPrinting.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The monitor as the machine sees it: commands are recorded with their handlers, which the
// test answers; events and readiness are delivered by the test.
class ScriptedMonitor : public QmpChannel {
public:
    // Holds the handler until the test answers, so the machine sees a command as unanswered for as
    // long as its entry stays in the list.
    struct Command {
        std::string name;
        json arguments;
        ReplyHandler handler;
        // The file behind a descriptor that came with the command, and our copy of it.
        std::filesystem::path descriptorTarget = {};
        // Stays -1 for a command that came without a descriptor. The number is borrowed: the
        // monitor's `received` list closes it, not this struct.
        int descriptor = -1;
    };

    // Closes by `received` and not by `commands`, because an answered command has already left
    // that list while its duplicate is still open for the test to look at.
    ~ScriptedMonitor() override {
        for (const int descriptor : received) ::close(descriptor);
    }

    // While the channel is open nothing is answered from here: the handler waits in `commands` for
    // reply() or close(). After a close the handler is called at once, inside this call, and the
    // command enters neither `commands` nor `history`.
    void execute(const std::string& command, const json& arguments, ReplyHandler handler,
                 int descriptor) override {
        if (closed) {
            handler({false, nullptr, QmpClient::kClosedText});
            return;
        }
        Command entry{command, arguments, std::move(handler)};
        // The path is read now, while the sender's descriptor is surely open. It is the file's
        // name at the time of sending, so a later rename does not change what a test compares.
        if (descriptor >= 0) {
            entry.descriptorTarget =
                std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
            // Takes the lowest free number from 3 up, so the copy cannot land on a standard
            // stream, and a program started later does not inherit it. The copy shares the
            // sender's open file: its access mode is the sender's, and bytes written through it
            // end up in the sender's file.
            entry.descriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
            received.push_back(entry.descriptor);
        }
        history.push_back(command);
        commands.push_back(std::move(entry));
    }

    // The oldest waiting command named `name`.
    const Command& waiting(const std::string& name) const {
        // The returned reference points into the vector. Sending or answering a command moves or
        // removes entries, so whatever is needed from it must be read before the next reply.
        for (const auto& command : commands) {
            if (command.name == name) return command;
        }
        // There is no entry to return a reference to, so the missing command is thrown instead of
        // being noted with a plain test failure as reply() does.
        throw std::logic_error("no command " + name + " is waiting");
    }

    // `closed` is set before a handler runs, so a command that a handler sends in response is
    // refused by execute() instead of being queued on a dead channel. It also turns a second
    // close, perhaps made from one of these handlers, into a no-op.
    void close() override {
        if (closed) return;
        closed = true;
        // Handlers may call back into this object, so the loop walks a local list that nobody else
        // can change. They run in the order of sending, which is why operations that fail with the
        // channel show up in the log in that order.
        auto pending = std::move(commands);
        commands.clear();
        for (auto& command : pending) {
            if (command.handler) command.handler({false, nullptr, QmpClient::kClosedText});
        }
        // Runs after the command handlers. Calling readyHandler to report a connection does not
        // clear it, so closing a monitor that had come up calls it a second time, now with the
        // closed text.
        if (auto ready = std::move(readyHandler)) ready(std::string(QmpClient::kClosedText));
    }

    // Lists what is still unanswered, oldest first. Comparing it with a complete list therefore
    // checks two things at once: the expected command was sent, and nothing else is waiting.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& command : commands) result.push_back(command.name);
        return result;
    }

    // Answers the oldest command named `name`.
    void reply(const std::string& name, const MachineCommandReply& reply) {
        for (auto it = commands.begin(); it != commands.end(); ++it) {
            if (it->name == name) {
                // The handler is moved out and the entry erased before the call, because the
                // handler may send the next command. That push_back could move the vector's
                // storage and leave `it` dangling, and the answered command would still be listed
                // beside the new one.
                auto handler = std::move(it->handler);
                commands.erase(it);
                handler(reply);
                return;
            }
        }
        // This failure does not stop the test; the checks that follow still run and show what was
        // waiting instead.
        ADD_FAILURE() << "no command " << name << " is waiting";
    }

    EventHandler events;
    ReadyHandler readyHandler;
    std::vector<Command> commands;
    // Every command sent, in order.
    std::vector<std::string> history;
    std::vector<int> received;
    bool closed = false;
};

// Counts requests and ends nothing: after a kill() the machine keeps waiting until the test
// reports an exit through exitWith(). The two constant numbers are there to be recognised, 4242 as
// the machine's process id and 77 in the recorded mounts.
class ScriptedProcess : public EmulatorProcess {
public:
    pid_t pid() const override { return 4242; }
    int pidDescriptor() const override { return 77; }
    void kill() override { ++kills; }
    void terminate() override { ++terminations; }

    int kills = 0;
    int terminations = 0;
};

// One backend can serve several runs. `process`, `monitor` and `onExit` belong to the latest
// launch or connection, while the vectors keep growing, so a test can count launches and removed
// folders over more than one run. Setting one of the error fields makes the matching step throw
// that text.
class ScriptedBackend : public QemuMachineBackend {
public:
    // Folders are named run1, run2 and so on, so a restart on the same backend gets a new path.
    // The counter moves after the error check, so a refused call uses up no number.
    std::filesystem::path createRunFolder() override {
        if (runFolderError) throw std::runtime_error(*runFolderError);
        auto folder = root.path() / ("run" + std::to_string(++folders));
        std::filesystem::create_directories(folder);
        return folder;
    }

    // The path is recorded before the folder goes, so a test can still tell which folder was given
    // back.
    void removeRunFolder(const std::filesystem::path& folder) override {
        removedFolders.push_back(folder);
        std::filesystem::remove_all(folder);
    }

    // The bridge is recorded even when the call then throws, which lets a test see that the
    // failing bridge was asked for. On success the caller owns the descriptor; /dev/null merely
    // gives it something real to pass on and close.
    int openBridgeTap(const std::filesystem::path&, const std::string& bridge) override {
        bridges.push_back(bridge);
        if (bridgeError) throw std::runtime_error(*bridgeError);
        return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }

    // A launch error is thrown before anything is recorded, so `launches` counts the launches that
    // succeeded. The setup is kept whole, which is how tests reach the arguments, descriptors and
    // private mounts.
    std::shared_ptr<EmulatorProcess> launch(MachineQueue&, ChildSetup setup, std::string logName,
                                            ProcessExitHandler exitHandler) override {
        if (launchError) throw std::runtime_error(*launchError);
        launches.push_back(std::move(setup));
        logNames.push_back(logName);
        onExit = std::move(exitHandler);
        process = std::make_shared<ScriptedProcess>();
        return process;
    }

    // Returns a channel that is not ready yet. The two callbacks are parked on it, and the test
    // decides when, and with which error if any, the connection is reported.
    std::shared_ptr<QmpChannel> connectMonitor(MachineQueue&, const std::filesystem::path& socket,
                                               QmpChannel::EventHandler events,
                                               QmpChannel::ReadyHandler ready) override {
        monitorSockets.push_back(socket);
        monitor = std::make_shared<ScriptedMonitor>();
        monitor->events = std::move(events);
        monitor->readyHandler = std::move(ready);
        return monitor;
    }

    Outcome bindIntoNamespace(int pidfd, const std::filesystem::path& source,
                              const std::filesystem::path& target, bool readOnly) override {
        // Gives entries such as "bind 77 /some/docs rt ro". The source is written in full, but of
        // the target just the last component, since the rest is a temporary run folder. The entry
        // is made even when `mountOutcome` refuses, so an empty list proves that the machine did
        // not ask at all.
        mounts.push_back("bind " + std::to_string(pidfd) + " " + source.string() + " " +
                         target.filename().string() + (readOnly ? " ro" : " rw"));
        return mountOutcome;
    }
    Outcome unmountInNamespace(int pidfd, const std::filesystem::path& target) override {
        mounts.push_back("unmount " + std::to_string(pidfd) + " " + target.filename().string());
        return mountOutcome;
    }
    // The limits are read from the fields at the moment of the call, so a test can shorten one in
    // the middle of a run; the USB detach test does so with `removalLimit`.
    std::chrono::milliseconds quitTimeLimit() const override { return quitLimit; }
    std::chrono::milliseconds deviceRemovalTimeLimit() const override { return removalLimit; }
    std::chrono::milliseconds inputStepInterval() const override { return inputInterval; }

    test::TemporaryDirectory root;
    int folders = 0;
    std::optional<std::string> runFolderError;
    std::optional<std::string> bridgeError;
    std::optional<std::string> launchError;
    // Far beyond any test's run, so that only a test that sets a short one ever sees a kill.
    std::chrono::milliseconds quitLimit = 1h;
    std::chrono::milliseconds removalLimit = 1h;
    // With no interval, a step of input may follow as soon as the one before was answered, which
    // spares tests that are not about timing any waiting.
    std::chrono::milliseconds inputInterval = 0ms;
    std::vector<std::string> mounts;
    Outcome mountOutcome = Outcome::ok();
    std::vector<std::filesystem::path> removedFolders;
    std::vector<std::string> bridges;
    std::vector<ChildSetup> launches;
    std::vector<std::string> logNames;
    std::vector<std::filesystem::path> monitorSockets;
    ProcessExitHandler onExit;
    std::shared_ptr<ScriptedProcess> process;
    std::shared_ptr<ScriptedMonitor> monitor;
};

// Writes calls in the same plain-text form as the fixture's log, the error text included, so one
// comparison of strings covers which call came and what it said.
class RecordingDelegate : public MachineDelegate {
public:
    void guestDidStop() override { calls.push_back("guestDidStop"); }
    void didStopWithError(const std::string& text) override {
        calls.push_back("didStopWithError " + text);
    }

    std::vector<std::string> calls;
};

// The base that tests copy and extend with the device they are about. Nothing is booted from these
// paths, because the scripted launch just stores its setup.
MachineSpec linuxSpec() {
    MachineSpec spec;
    spec.bootLoader = LinuxBootLoader{"/guest/vmlinuz", std::nullopt, "quiet"};
    spec.cpuCount = 1;
    spec.memorySize = memorySizeFromMegabytes(256);
    return spec;
}

// The backend and the delegate are taken up when a machine is made: replacing either pointer has
// no effect until the next makeMachine().
class QemuMachineTest : public ::testing::Test {
public:
    void SetUp() override { makeMachine(linuxSpec()); }

    // The old machine is destroyed before the new one is built. A bare assignment would do it the
    // other way round, and for a moment two machines would share the queue and perhaps the
    // backend. The delegate is set again because it belongs to the machine object.
    void makeMachine(MachineSpec spec, HostCapabilities host = HostCapabilities::sample()) {
        machine.reset();
        machine = std::make_unique<QemuMachine>(std::move(spec), queue, host, "Guest", backend);
        machine->setDelegate(delegate);
    }

    // Runs the queue until no work is left; work that keeps posting more fails the test.
    void drain() {
        EXPECT_TRUE(test::holdsWithin([&] { return queue->runPending() == 0; },
                                      "the machine's queue to run out of work"));
    }

    // Runs `action` on the machine's queue, then everything it led to.
    void onQueue(const std::function<void()>& action) {
        // Actions may capture the caller's locals by reference, since the drain runs the posted
        // action before this returns. It also lets the next line of a test check results directly.
        queue->async(action);
        drain();
    }

    // An operation whose outcomes land in `log` as "<label> ok" or "<label> failed: <text>".
    MachineCompletion recorder(const std::string& label) {
        // The label is copied into the completion, which may run long after this call returned.
        // Operations under way together share one log, so the order of their ends can be compared
        // as well.
        return [this, label](const Outcome& outcome) {
            log.push_back(label + (outcome.success ? " ok" : " failed: " + outcome.message));
        };
    }

    // An empty hook lets the start go straight from the migration capability to cont; a test that
    // passes its own has to call `done` for the start to get that far.
    void start(MachineStartHook hook = {}) {
        onQueue([&] { machine->start(std::move(hook), recorder("start")); });
    }

    // The monitor connects; the machine first turns on migration events.
    void monitorUp() {
        // An empty optional reports a working connection; a string would be the reason why there
        // is none.
        onQueue([&] { backend->monitor->readyHandler(std::nullopt); });
        // A failed ASSERT leaves just this helper, not the test that called it, so one wrong
        // command here is usually followed by more failures further down.
        ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"migrate-set-capabilities"});
        EXPECT_EQ(backend->monitor->commands[0].arguments,
                  (json{{"capabilities", {{{"capability", "events"}, {"state", true}}}}}));
        reply("migrate-set-capabilities");
    }

    // Events, like replies and exits, are delivered on the machine's queue, and the call returns
    // after everything they led to has run.
    void event(const std::string& name, const json& data = nullptr) {
        onQueue([&] { backend->monitor->events(name, data); });
    }

    // Without an answer of its own, the command succeeds with an empty object, which is enough
    // wherever the machine needs nothing from the result.
    void reply(const std::string& command,
               MachineCommandReply answer = {true, json::object(), ""}) {
        onQueue([&] { backend->monitor->reply(command, answer); });
    }

    // Calls the exit handler of the latest launch. `line` is the text the backend reports along
    // with the exit; the machine may use it as the reason for a failure.
    void exitWith(ExitStatus status, std::string line = {}) {
        onQueue([&] { backend->onExit({status, std::move(line)}); });
    }

    // A started machine: launched, monitor up, cont answered, RESUME seen.
    void startRunning() {
        start();
        monitorUp();
        ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"cont"});
        // The event comes before the answer. The state changes at RESUME and the completion runs
        // at the reply to cont, so a start needs both to be finished.
        event("RESUME");
        reply("cont");
        ASSERT_EQ(machine->state(), MachineState::running);
        // The comparison is exact, so the log must be empty on entry. Tests that loop over cases
        // clear it first, and tests that start again prove in passing that the earlier run left
        // nothing there.
        ASSERT_EQ(log, std::vector<std::string>{"start ok"});
        log.clear();
    }

    // The log comes first and the delegate's calls after it, whatever their real order was. A
    // comparison against this list shows what was told, not whether a completion ran before a
    // delegate call.
    std::vector<std::string> callbacks() const {
        auto all = log;
        all.insert(all.end(), delegate->calls.begin(), delegate->calls.end());
        return all;
    }

    std::shared_ptr<test::ManualMachineQueue> queue =
        std::make_shared<test::ManualMachineQueue>("Guest");
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<QemuMachine> machine;
    std::vector<std::string> log;
    // Read when the hook runs, not when the start is made. A case can therefore replace the answer
    // after start() has returned, as long as it does so before the monitor comes up.
    Outcome hookAnswer;
};

// The order held here is launch, monitor, migration capability, hook, cont, RESUME. The -S
// argument is what makes it possible: QEMU starts with its processors stopped, so the hook runs
// while the guest has not executed anything and can still refuse the start.
TEST_F(QemuMachineTest, StartSpawnsPausedRunsTheHookThenContinuesAndRunsAtResume) {
    std::vector<std::string> order;
    start([&](Machine& target, MachineCompletion done) {
        EXPECT_EQ(&target, machine.get());
        EXPECT_EQ(target.state(), MachineState::starting);
        EXPECT_TRUE(backend->monitor->commands.empty()) << "cont must wait for the hook";
        order.push_back("hook");
        done(Outcome::ok());
    });
    EXPECT_EQ(machine->state(), MachineState::starting);
    ASSERT_EQ(backend->launches.size(), 1u);
    const auto& setup = backend->launches[0];
    // The expectation comes from the same builder the machine uses, so this proves that a plain
    // start passes the builder's arguments on unchanged. What the arguments should be is not
    // checked here.
    EXPECT_EQ(
        setup.arguments,
        makeQemuCommandLine(machine->spec(), machine->host(), *machine->runFolder()).arguments);
    EXPECT_NE(std::find(setup.arguments.begin(), setup.arguments.end(), "-S"),
              setup.arguments.end());
    EXPECT_EQ(backend->logNames, std::vector<std::string>{"Guest"});
    EXPECT_EQ(backend->monitorSockets,
              std::vector<std::filesystem::path>{qmpSocketPath(*machine->runFolder())});
    EXPECT_EQ(machine->processId(), 4242);

    monitorUp();
    EXPECT_EQ(order, std::vector<std::string>{"hook"});
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"cont"});
    // cont has been sent, but the start is not over: the completion also waits for its answer,
    // even when RESUME has already made the machine running.
    EXPECT_TRUE(log.empty());
    event("RESUME");
    EXPECT_EQ(machine->state(), MachineState::running);
    reply("cont");
    EXPECT_EQ(callbacks(), std::vector<std::string>{"start ok"});
}

// Pausing a stopped machine could be refused on the spot, yet the completion is still posted. A
// caller can rely on not being re-entered from inside its own call, whatever the outcome. The
// check inside the action sees the empty log, and the one after the drain sees the refusal.
TEST_F(QemuMachineTest, CompletionsArePostedNeverRunInsideTheCall) {
    queue->async([&] {
        machine->pause(recorder("pause"));
        EXPECT_TRUE(log.empty());
    });
    drain();
    EXPECT_EQ(log, std::vector<std::string>{std::string("pause failed: ") +
                                            QemuMachine::kNotRunningText});
}

// What the running machine does with each sequence of monitor events and process exits.
TEST_F(QemuMachineTest, EventsDriveTheStateOfARunningMachine) {
    struct Step {
        std::string event;  // an event name, or "exit" with status/line
        json data = nullptr;
        // Its presence makes the step an exit; the step's name is not looked at then.
        std::optional<ExitStatus> status = std::nullopt;
        std::string line = {};
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        MachineState state;
        std::vector<std::string> callbacks;
    };
    // What QEMU said before it ended decides how the end is told. After a SHUTDOWN with guest
    // true, exit status 0 is a clean stop; after one with guest false the same status 0 is an
    // error. A reported line is added behind the status: signal 6 with "Aborted" gives "QEMU
    // exited unexpectedly (signal 6): Aborted", and signal 9 without a line ends at the bracket.
    const std::vector<Case> cases = {
        {"unasked STOP pauses", {{"STOP"}}, MachineState::paused, {}},
        {"unasked RESUME after it runs", {{"STOP"}, {"RESUME"}}, MachineState::running, {}},
        {"guest reset keeps running", {{"RESET", {{"guest", true}}}}, MachineState::running, {}},
        {"guest shutdown then exit",
         {{"SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}}},
          {"exit", nullptr, ExitStatus::exited(0)}},
         MachineState::stopped,
         {"guestDidStop"}},
        {"host signal then exit",
         {{"SHUTDOWN", {{"guest", false}, {"reason", "host-signal"}}},
          {"exit", nullptr, ExitStatus::exited(0),
           "qemu-system-x86_64: terminating on signal 15 from pid 7"}},
         MachineState::error,
         {"didStopWithError QEMU exited unexpectedly (exit status 0): qemu-system-x86_64: "
          "terminating on signal 15 from pid 7"}},
        {"killed",
         {{"exit", nullptr, ExitStatus::killedBy(9)}},
         MachineState::error,
         {"didStopWithError QEMU exited unexpectedly (signal 9)"}},
        {"crash with a message",
         {{"exit", nullptr, ExitStatus::killedBy(6), "Aborted"}},
         MachineState::error,
         {"didStopWithError QEMU exited unexpectedly (signal 6): Aborted"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        backend = std::make_shared<ScriptedBackend>();
        delegate = std::make_shared<RecordingDelegate>();
        makeMachine(linuxSpec());
        startRunning();
        // Copied while the run is alive, because the check after its end needs the path of a
        // folder that is gone by then.
        std::filesystem::path folder = *machine->runFolder();
        for (const auto& step : testCase.steps) {
            if (step.status) {
                exitWith(*step.status, step.line);
            } else {
                event(step.event, step.data);
            }
        }
        EXPECT_EQ(machine->state(), testCase.state);
        EXPECT_EQ(callbacks(), testCase.callbacks);
        // A clean end and an error must release the same things: the run folder, the monitor and
        // the possibility to stop.
        if (testCase.state == MachineState::stopped || testCase.state == MachineState::error) {
            EXPECT_FALSE(std::filesystem::exists(folder));
            EXPECT_TRUE(backend->monitor->closed);
            EXPECT_FALSE(machine->canStop());
        }
    }
}

// In both directions there is a state in between, pausing or resuming, that lasts from the call to
// QEMU's event. The reply afterwards changes no state and just completes the operation.
TEST_F(QemuMachineTest, PauseAndResumeWaitForTheirEvents) {
    startRunning();
    onQueue([&] { machine->pause(recorder("pause")); });
    EXPECT_EQ(machine->state(), MachineState::pausing);
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"stop"});
    event("STOP");
    EXPECT_EQ(machine->state(), MachineState::paused);
    reply("stop");
    EXPECT_EQ(log, std::vector<std::string>{"pause ok"});

    onQueue([&] { machine->resume(recorder("resume")); });
    EXPECT_EQ(machine->state(), MachineState::resuming);
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"cont"});
    event("RESUME");
    reply("cont");
    EXPECT_EQ(machine->state(), MachineState::running);
    EXPECT_EQ(log, (std::vector<std::string>{"pause ok", "resume ok"}));
}

// A refusal takes the machine back to where it was, from pausing to running and from resuming to
// paused. The STOP between the two halves comes without a pause command and is a quick way to a
// paused machine.
TEST_F(QemuMachineTest, RefusedPauseAndResumeGiveTheMonitorsText) {
    startRunning();
    onQueue([&] { machine->pause(recorder("pause")); });
    reply("stop", {false, nullptr, "Not supported"});
    EXPECT_EQ(machine->state(), MachineState::running);

    event("STOP");
    onQueue([&] { machine->resume(recorder("resume")); });
    reply("cont", {false, nullptr, "Resetting the Virtual Machine is required"});
    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "pause failed: Not supported",
                       "resume failed: Resetting the Virtual Machine is required"}));
}

// The request is done once QEMU has taken it. The guest may act on it later or not at all, so the
// machine stays running, and a shutdown that does follow is reported like one the guest chose
// itself.
TEST_F(QemuMachineTest, RequestStopCompletesAtItsReplyAndTheGuestsShutdownFollows) {
    startRunning();
    onQueue([&] { machine->requestStop(recorder("requestStop")); });
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"system_powerdown"});
    event("POWERDOWN");
    reply("system_powerdown");
    EXPECT_EQ(machine->state(), MachineState::running);
    EXPECT_EQ(callbacks(), std::vector<std::string>{"requestStop ok"});

    event("SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}});
    exitWith(ExitStatus::exited(0));
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_EQ(callbacks(), (std::vector<std::string>{"requestStop ok", "guestDidStop"}));
}

// The completion waits for the process to exit, not for the answer to quit, because until then the
// run still holds its resources. During a stop the delegate hears nothing; the caller's completion
// is the one report.
TEST_F(QemuMachineTest, StopQuitsAndCompletesAtExitWithoutADelegateCall) {
    startRunning();
    onQueue([&] { machine->stop(recorder("stop")); });
    EXPECT_EQ(machine->state(), MachineState::stopping);
    EXPECT_FALSE(machine->canStop());
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"quit"});
    reply("quit");
    // Even a guest shutdown seen on the way is the stop's.
    event("SHUTDOWN", {{"guest", true}});
    EXPECT_TRUE(log.empty());
    exitWith(ExitStatus::exited(0));
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_EQ(callbacks(), std::vector<std::string>{"stop ok"});
    EXPECT_EQ(backend->process->kills, 0);
}

TEST_F(QemuMachineTest, StopKillsWhenQuitIsNotObeyedInTime) {
    // Set before the stop because the machine asks for the limit when it needs it; the default of
    // an hour would outlast the loop below.
    backend->quitLimit = 20ms;
    startRunning();
    onQueue([&] { machine->stop(recorder("stop")); });
    // The limit passes in real time, but its effect reaches the machine only when the queue is
    // run, so the loop alternates short sleeps with drains. The ten seconds are there to end a
    // test that would otherwise hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (backend->process->kills == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        drain();
    }
    EXPECT_EQ(backend->process->kills, 1);
    // The scripted kill ended nothing, so the exit is reported here. Death by signal 9 would be an
    // error in a running machine; during a stop it counts as success.
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(callbacks(), std::vector<std::string>{"stop ok"});
    EXPECT_EQ(machine->state(), MachineState::stopped);
}

// Before the monitor is up there is no channel to send quit over, so the process is killed without
// waiting for a time limit. Both open operations end with the exit, the start as failed and then
// the stop as done.
TEST_F(QemuMachineTest, StopKillsAtOnceBeforeTheMonitorIsUp) {
    start();
    onQueue([&] { machine->stop(recorder("stop")); });
    EXPECT_EQ(backend->process->kills, 1);
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_EQ(callbacks(), (std::vector<std::string>{std::string("start failed: ") +
                                                         QemuMachine::kStoppedWhileStartingText,
                                                     "stop ok"}));
}

TEST_F(QemuMachineTest, FailedStartsEndStoppedWithTheirReason) {
    struct Case {
        std::string name;
        std::function<void(QemuMachineTest&)> script;
        std::string text;
        // Zero where QEMU ended by itself before the machine had a reason to end it. In the other
        // cases the start fails first, the machine kills the process, and the script then reports
        // the exit.
        int kills;
    };
    // The cases also fix which reason wins. A refusal or connection error keeps its own text, even
    // when QEMU's last line says something unrelated. A bare closed channel says little, so there
    // the line reported with the exit is used instead. The leading "qemu-system-x86_64: " is cut
    // off in a failed start, unlike in the report of an unexpected exit.
    const std::vector<Case> cases = {
        {"QEMU refuses its arguments",
         [](QemuMachineTest& test) {
             test.exitWith(ExitStatus::exited(1),
                           "qemu-system-x86_64: -blockdev {\"driver\":\"file\"}: Could not open "
                           "'/vms/a.img': No such file or directory");
         },
         "-blockdev {\"driver\":\"file\"}: Could not open '/vms/a.img': No such file or directory",
         0},
        {"monitor lost as QEMU ends",
         [](QemuMachineTest& test) {
             test.onQueue(
                 [&] { test.backend->monitor->readyHandler(std::string(QmpClient::kClosedText)); });
             test.exitWith(ExitStatus::exited(1), "qemu-system-x86_64: cannot set up guest memory");
         },
         "cannot set up guest memory", 1},
        {"monitor never answers",
         [](QemuMachineTest& test) {
             test.onQueue([&] {
                 test.backend->monitor->readyHandler(
                     std::string("Cannot connect to QEMU's monitor: Connection refused"));
             });
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "Cannot connect to QEMU's monitor: Connection refused", 1},
        {"migration events refused",
         [](QemuMachineTest& test) {
             test.onQueue([&] { test.backend->monitor->readyHandler(std::nullopt); });
             test.reply("migrate-set-capabilities",
                        {false, nullptr, "Parameter 'capability' does not accept value 'events'"});
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "Parameter 'capability' does not accept value 'events'", 1},
        {"hook refuses",
         [](QemuMachineTest& test) {
             test.monitorUp();
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "Cannot start: port 22 is taken", 1},
        {"cont refused",
         [](QemuMachineTest& test) {
             // Replaces the refusing answer set by the loop; without this the start would end at
             // the hook and cont would not be sent.
             test.hookAnswer = Outcome::ok();
             test.monitorUp();
             test.reply("cont", {false, nullptr, "Resetting the Virtual Machine is required"});
             test.exitWith(ExitStatus::killedBy(SIGKILL), "qemu-system-x86_64: unrelated warning");
         },
         "Resetting the Virtual Machine is required", 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        backend = std::make_shared<ScriptedBackend>();
        delegate = std::make_shared<RecordingDelegate>();
        log.clear();
        makeMachine(linuxSpec());
        // Refusal is the default, so "hook refuses" needs no setup of its own, and a case that
        // must get past the hook has to say so.
        hookAnswer = Outcome::failure("Cannot start: port 22 is taken");
        start([this](Machine&, MachineCompletion done) { done(hookAnswer); });
        const auto folder = *machine->runFolder();
        testCase.script(*this);
        EXPECT_EQ(machine->state(), MachineState::stopped);
        EXPECT_EQ(callbacks(), std::vector<std::string>{"start failed: " + testCase.text});
        EXPECT_EQ(backend->process->kills, testCase.kills);
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_TRUE(machine->canStart());
    }
}

// Both failures happen inside start(), before there is a process or a monitor, so no exit has to
// be reported for the start to complete.
TEST_F(QemuMachineTest, StartFailsBeforeSpawningWithTheReason) {
    struct Case {
        std::string name;
        std::function<void(ScriptedBackend&)> arrange;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"run folder",
         [](ScriptedBackend& b) { b.runFolderError = "Cannot create /tmp/brennix-0: denied"; },
         "Cannot create /tmp/brennix-0: denied"},
        {"launch",
         [](ScriptedBackend& b) {
             b.launchError = "Cannot run qemu-system-x86_64: No such file or directory";
         },
         "Cannot run qemu-system-x86_64: No such file or directory"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        backend = std::make_shared<ScriptedBackend>();
        log.clear();
        makeMachine(linuxSpec());
        // Arranging after the machine was made is early enough, since the backend looks at its
        // error fields when the start calls it.
        testCase.arrange(*backend);
        start();
        EXPECT_EQ(machine->state(), MachineState::stopped);
        EXPECT_EQ(log, std::vector<std::string>{"start failed: " + testCase.text});
        EXPECT_FALSE(machine->runFolder());
        // In the launch case the folder had already been made and has to be gone again. Where
        // creating it was what failed, there may be nothing to walk through.
        for (const auto& folder : backend->removedFolders) {
            EXPECT_FALSE(std::filesystem::exists(folder));
        }
    }
}

// The tap is opened before the launch, so a bridge that cannot be used stops the start while
// nothing has been spawned. The helper's text becomes the reason unchanged.
TEST_F(QemuMachineTest, BridgeHelperFailureFailsTheStartWithItsText) {
    auto spec = linuxSpec();
    spec.networkDevices.push_back({"52:54:00:00:00:01", BridgeNetworkAttachment{"br0"}});
    makeMachine(spec);
    backend->bridgeError = "failed to get mtu of bridge `br0': No such device";
    start();
    EXPECT_EQ(backend->bridges, std::vector<std::string>{"br0"});
    EXPECT_TRUE(backend->launches.empty());
    EXPECT_EQ(log, std::vector<std::string>{"start failed: failed to get mtu of bridge `br0': No "
                                            "such device"});
    EXPECT_EQ(machine->state(), MachineState::stopped);
}

TEST_F(QemuMachineTest, DescriptorsAreHandedToTheEmulatorUnderTheirNumbers) {
    auto spec = linuxSpec();
    int pair[2];
    ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
    spec.serialPorts.push_back({SharedDescriptor::adopt(pair[0])});
    spec.serialPorts.push_back({SharedDescriptor::adopt(pair[1])});
    spec.networkDevices.push_back({"52:54:00:00:00:01", BridgeNetworkAttachment{"br0"}});
    makeMachine(spec);
    start();
    ASSERT_EQ(backend->launches.size(), 1u);
    const auto& descriptors = backend->launches[0].descriptors;
    ASSERT_EQ(descriptors.size(), 3u);
    // Pairs hold the number the emulator will see and our own descriptor. Numbers are given out
    // without gaps, serial ports first and then the tap: the first port gets
    // kFirstPassedDescriptor, the second one more, the tap two more. The command line refers to
    // these numbers, so their order matters.
    EXPECT_EQ(descriptors[0], std::make_pair(kFirstPassedDescriptor, pair[0]));
    EXPECT_EQ(descriptors[1], std::make_pair(kFirstPassedDescriptor + 1, pair[1]));
    EXPECT_EQ(descriptors[2].first, kFirstPassedDescriptor + 2);
    // The tap was closed once the emulator had it.
    EXPECT_EQ(::fcntl(descriptors[2].second, F_GETFD), -1);
}

TEST_F(QemuMachineTest, SharesBecomeBindMountsInAPrivateNamespace) {
    auto spec = linuxSpec();
    spec.share = DirectoryShare{
        "macOS", {{"docs", {"/home/u/docs", true}}, {"src", {"/home/u/src", false}}}};
    makeMachine(spec);
    start();
    ASSERT_EQ(backend->launches.size(), 1u);
    const auto share = shareFolderPath(*machine->runFolder());
    ASSERT_TRUE(backend->launches[0].privateMounts);
    // Each bind names the host folder, its place below the run's share folder and whether it is
    // read-only. The last part of the target is the name the guest will see, here "docs" and
    // "src".
    EXPECT_EQ(backend->launches[0].privateMounts->binds,
              (std::vector<PrivateMounts::Bind>{{"/home/u/docs", share / "docs", true},
                                                {"/home/u/src", share / "src", false}}));
    // A bind mount needs an existing place to land on, so these directories must be there by the
    // time the emulator starts.
    EXPECT_TRUE(std::filesystem::is_directory(share / "docs"));
    EXPECT_TRUE(std::filesystem::is_directory(share / "src"));

    // An empty share still gets its namespace; a host without namespaces gets none.
    backend = std::make_shared<ScriptedBackend>();
    spec.share->directories.clear();
    makeMachine(spec);
    start();
    ASSERT_TRUE(backend->launches.at(0).privateMounts);
    EXPECT_TRUE(backend->launches[0].privateMounts->binds.empty());
}

TEST_F(QemuMachineTest, OneCallbackPerRunAndAStartAfterEveryKindOfEnd) {
    // Run 1 ends in error, run 2 by the guest, run 3 by a stop; each gets its own one callback.
    startRunning();
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(machine->state(), MachineState::error);
    // startRunning() expects nothing but its own entry in the log, so this line also proves that
    // the error of run 1 went to the delegate and left the log alone.
    startRunning();
    event("SHUTDOWN", {{"guest", true}});
    exitWith(ExitStatus::exited(0));
    startRunning();
    onQueue([&] { machine->stop(recorder("stop")); });
    reply("quit");
    exitWith(ExitStatus::exited(0));
    // The same backend served the three runs, which is why its counts add up to three.
    EXPECT_EQ(backend->launches.size(), 3u);
    EXPECT_EQ(backend->removedFolders.size(), 3u);
    EXPECT_EQ(log, std::vector<std::string>{"stop ok"});
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"didStopWithError QEMU exited unexpectedly (signal 9)",
                                        "guestDidStop"}));
}

// Closing the monitor answers the waiting commands in the order they were sent, so the pause fails
// before the raw command. Both get the closed channel's text; how QEMU ended is told to the
// delegate.
TEST_F(QemuMachineTest, PendingOperationsFailWhenQemuEnds) {
    startRunning();
    onQueue([&] {
        machine->pause(recorder("pause"));
        machine->executeCommand("query-status", nullptr, [this](const MachineCommandReply& r) {
            log.push_back("query-status " + (r.success ? std::string("ok") : r.error));
        });
    });
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(machine->state(), MachineState::error);
    const std::string closed = QmpClient::kClosedText;
    EXPECT_EQ(callbacks(),
              (std::vector<std::string>{"pause failed: " + closed, "query-status " + closed,
                                        "didStopWithError QEMU exited unexpectedly (signal 9)"}));
}

TEST_F(QemuMachineTest, RawCommandsReachTheMonitorOnlyWhileItIsUp) {
    std::vector<MachineCommandReply> replies;
    const auto record = [&](const MachineCommandReply& r) { replies.push_back(r); };
    // Sent before there is a monitor, this is answered by the machine itself. That the later check
    // finds a single waiting command shows it was not kept for the run to come.
    onQueue([&] { machine->executeCommand("query-status", nullptr, record); });
    startRunning();
    onQueue([&] {
        machine->executeCommand("human-monitor-command", {{"command-line", "info network"}},
                                record);
    });
    ASSERT_EQ(backend->monitor->commands.size(), 1u);
    EXPECT_EQ(backend->monitor->commands[0].arguments, (json{{"command-line", "info network"}}));
    // The result of this command is a plain string instead of an object, and the caller has to
    // receive it untouched, line ending included.
    reply("human-monitor-command", {true, "hub 0\r\n", ""});
    EXPECT_EQ(replies,
              (std::vector<MachineCommandReply>{{false, nullptr, QemuMachine::kNotRunningText},
                                                {true, "hub 0\r\n", ""}}));
}

// Destruction goes through terminate(), not kill(), and does not wait for an exit. The machine
// removes the run folder itself, and the delegate is told nothing, because nobody asked for an end
// that needs reporting.
TEST_F(QemuMachineTest, DestroyingTheMachineKillsItsProcessWithoutCallbacks) {
    startRunning();
    const auto folder = *machine->runFolder();
    const auto process = backend->process;
    machine.reset();
    // Runs whatever the machine left on the queue. Such work must cope with the machine being
    // gone.
    drain();
    EXPECT_EQ(process->terminations, 1);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(delegate->calls.empty());
}

// Saving and restoring a machine's state: the files live in a bundle folder of the test's own.
class QemuMachineStateTest : public QemuMachineTest {
public:
    void SetUp() override {
        QemuMachineTest::SetUp();
        statePath = bundle.path() / "vm-state.suspend";
        // This is the name the machine has to choose by itself: the target's name with ".tmp"
        // added. Tests compare it with the file behind the descriptor given to QEMU. Keeping it in
        // the same folder as the target also means the last step can be a rename.
        temporaryPath = bundle.path() / "vm-state.suspend.tmp";
    }

    // Returns with the save still open; the test then has to answer the commands one after
    // another.
    void save(const std::filesystem::path& path) {
        onQueue([&] { machine->saveState(path, recorder("save")); });
    }

    // Drives a save of the running (or paused) machine up to the migration QEMU accepted.
    void saveUntilMigrating() {
        // Read before the save, which changes the state at once. A running guest has to be stopped
        // first, while for a paused one no stop is sent and waiting for it would fail.
        const bool running = machine->state() == MachineState::running;
        save(statePath);
        if (running) {
            event("STOP");
            reply("stop");
        }
        reply("migrate-set-parameters");
        reply("getfd");
        reply("migrate");
    }

    // What QEMU writes into the descriptor it was given.
    void writeState(const std::string& bytes) {
        // Has to be called while getfd is unanswered, since the command is looked up among the
        // waiting ones. The copy refers to the same open file as the machine's descriptor, so the
        // bytes land in the file the machine created.
        const auto& getfd = backend->monitor->waiting("getfd");
        ASSERT_EQ(::write(getfd.descriptor, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    static std::string contents(const std::filesystem::path& path) {
        // A missing file also reads as no bytes, so a comparison with empty contents does not
        // prove that the file exists.
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    static void writeFile(const std::filesystem::path& path, const std::string& bytes) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file when this returns.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    void restore(MachineStartHook hook = {}) {
        onQueue(
            [&] { machine->startFromSavedState(statePath, std::move(hook), recorder("restore")); });
    }

    test::TemporaryDirectory bundle;
    std::filesystem::path statePath;
    std::filesystem::path temporaryPath;
};

TEST_F(QemuMachineStateTest, SaveStopsTheGuestMigratesIntoTheTemporaryFileAndQuits) {
    // A leftover from an earlier attempt. The checks further down expect the file empty again and
    // readable by its owner alone, so its contents must not end up in front of the new state.
    writeFile(temporaryPath, "stale");
    startRunning();
    save(statePath);
    EXPECT_EQ(machine->state(), MachineState::saving);
    EXPECT_FALSE(machine->canStop());
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"stop"});

    // The save goes on at STOP, which QEMU sends before its answer.
    event("STOP");
    EXPECT_EQ(machine->state(), MachineState::saving);
    EXPECT_EQ(backend->monitor->names(),
              (std::vector<std::string>{"stop", "migrate-set-parameters"}));
    reply("stop");
    // The value is 16 times 1024 to the third power; QEMU reads this parameter as bytes per
    // second.
    EXPECT_EQ(backend->monitor->waiting("migrate-set-parameters").arguments,
              (json{{"max-bandwidth", 17179869184}}));
    reply("migrate-set-parameters");

    // A fresh temporary file, private to its owner, goes to QEMU with getfd.
    const auto& getfd = backend->monitor->waiting("getfd");
    EXPECT_EQ(getfd.arguments, (json{{"fdname", "brennix-state"}}));
    EXPECT_EQ(getfd.descriptorTarget, temporaryPath);
    EXPECT_EQ(contents(temporaryPath), "");
    struct stat status {};
    ASSERT_EQ(::stat(temporaryPath.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions. Guest memory goes into this
    // file, so nobody but its owner may read it.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The access mode is a small number inside the flags and not a bit of its own, so it has to be
    // cut out with O_ACCMODE before it is compared.
    EXPECT_EQ(::fcntl(getfd.descriptor, F_GETFL) & O_ACCMODE, O_WRONLY);
    writeState("devices and memory");
    reply("getfd");

    EXPECT_EQ(backend->monitor->waiting("migrate").arguments, (json{{"uri", "fd:brennix-state"}}));
    reply("migrate");
    // Progress events call for nothing; the machine waits for one that ends the migration.
    event("MIGRATION", {{"status", "setup"}});
    event("MIGRATION", {{"status", "active"}});
    EXPECT_TRUE(backend->monitor->commands.empty());
    event("MIGRATION", {{"status", "completed"}});

    // The state takes its final name before quit is sent. A save broken off earlier therefore
    // leaves no half-written file under that name.
    EXPECT_EQ(contents(statePath), "devices and memory");
    EXPECT_FALSE(std::filesystem::exists(temporaryPath));
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"quit"});
    EXPECT_EQ(machine->state(), MachineState::saving);
    EXPECT_TRUE(log.empty());
    reply("quit");
    // Outside a save, a SHUTDOWN with guest false followed by an exit is reported as an error.
    // Here the machine asked for the quit, so the end belongs to the save and the delegate is not
    // called.
    event("SHUTDOWN", {{"guest", false}, {"reason", "host-qmp-quit"}});
    exitWith(ExitStatus::exited(0));
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_EQ(callbacks(), std::vector<std::string>{"save ok"});
    EXPECT_EQ(backend->process->kills, 0);
    // A guest that went on after its state was written would change its disks behind the stored
    // memory, so no second cont may appear in the history.
    EXPECT_EQ(
        std::count(backend->monitor->history.begin(), backend->monitor->history.end(), "cont"), 1)
        << "only the start's";
}

TEST_F(QemuMachineStateTest, SaveOfAPausedGuestNeedsNoStopAndWaitsForTheMigrateAnswer) {
    startRunning();
    event("STOP");
    ASSERT_EQ(machine->state(), MachineState::paused);
    save(statePath);
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"migrate-set-parameters"});
    reply("migrate-set-parameters");
    reply("getfd");
    // The end of the migration may come before QEMU's answer to migrate.
    event("MIGRATION", {{"status", "completed"}});
    // The migration has ended, but the file keeps its temporary name until migrate itself is
    // answered. The save needs both, in either order.
    EXPECT_TRUE(std::filesystem::exists(temporaryPath));
    reply("migrate");
    EXPECT_TRUE(std::filesystem::exists(statePath));
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"quit"});
    // QEMU that does not quit in time is killed; the state is stored all the same.
    onQueue([&] { backend->process->kill(); });
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_EQ(callbacks(), std::vector<std::string>{"save ok"});
}

TEST_F(QemuMachineStateTest, FailedSavesRemoveTheTemporaryFileAndLetTheGuestGoOn) {
    struct Case {
        std::string name;
        // Whether the guest was paused before the save. It must be found in the same state
        // afterwards, so a paused guest gets no cont.
        bool paused;
        std::function<void(QemuMachineStateTest&)> script;
        std::string text;
    };
    const std::string noSpace = "Unable to write to file: No space left on device";
    // The cases break the save one step further on each time, up to the migration itself. A reason
    // comes from the refused command, from the "error-desc" that query-migrate returns, or from
    // the system error when the file cannot be created. When the query gives no description, the
    // machine words one from the status, as in "(migration cancelled)".
    const std::vector<Case> cases = {
        {"stop refused", false,
         [](QemuMachineStateTest& test) {
             test.save(test.statePath);
             test.reply("stop", {false, nullptr, "Migration is disabled"});
         },
         "Migration is disabled"},
        {"bandwidth refused", false,
         [](QemuMachineStateTest& test) {
             test.save(test.statePath);
             test.event("STOP");
             test.reply("stop");
             test.reply("migrate-set-parameters", {false, nullptr, "Invalid parameter"});
         },
         "Invalid parameter"},
        {"getfd refused", true,
         [](QemuMachineStateTest& test) {
             test.save(test.statePath);
             test.reply("migrate-set-parameters");
             test.reply("getfd", {false, nullptr, "No file descriptor supplied via SCM_RIGHTS"});
         },
         "No file descriptor supplied via SCM_RIGHTS"},
        {"migrate refused", false,
         [](QemuMachineStateTest& test) {
             test.save(test.statePath);
             test.event("STOP");
             test.reply("stop");
             test.reply("migrate-set-parameters");
             test.reply("getfd");
             test.reply("migrate", {false, nullptr, "There's a migration process in progress"});
         },
         "There's a migration process in progress"},
        {"migration failed", false,
         [noSpace](QemuMachineStateTest& test) {
             test.saveUntilMigrating();
             test.event("MIGRATION", {{"status", "failed"}});
             test.reply("query-migrate",
                        {true, {{"status", "failed"}, {"error-desc", noSpace}}, ""});
         },
         noSpace},
        {"migration cancelled without a reason", true,
         [](QemuMachineStateTest& test) {
             test.saveUntilMigrating();
             test.event("MIGRATION", {{"status", "cancelled"}});
             test.reply("query-migrate", {true, {{"status", "cancelled"}}, ""});
         },
         "The machine's state could not be saved (migration cancelled)."},
        {"no folder for the file", false,
         [](QemuMachineStateTest& test) {
             // The parent folder does not exist. The machine finds out when it creates the file,
             // which it does after the bandwidth was set, so the script answers up to there and no
             // getfd follows.
             test.save(test.bundle.path() / "gone" / "vm-state.suspend");
             test.event("STOP");
             test.reply("stop");
             test.reply("migrate-set-parameters");
         },
         "could not create the saved state: No such file or directory"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        backend = std::make_shared<ScriptedBackend>();
        delegate = std::make_shared<RecordingDelegate>();
        log.clear();
        makeMachine(linuxSpec());
        startRunning();
        if (testCase.paused) {
            event("STOP");
        }
        testCase.script(*this);
        if (!testCase.paused) {
            // cont is sent even where stop itself was refused and no STOP was seen, so the path
            // back is the same for a guest that may or may not have halted.
            ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"cont"});
            EXPECT_TRUE(log.empty()) << "the guest goes on before the failure is told";
            event("RESUME");
            reply("cont");
        }
        EXPECT_TRUE(backend->monitor->commands.empty());
        EXPECT_EQ(machine->state(), testCase.paused ? MachineState::paused : MachineState::running);
        // Exactly one report comes, from the save; the delegate hears nothing, because the machine
        // itself is still fine.
        EXPECT_EQ(callbacks(), std::vector<std::string>{"save failed: " + testCase.text});
        EXPECT_FALSE(std::filesystem::exists(temporaryPath));
        EXPECT_FALSE(std::filesystem::exists(statePath));
        EXPECT_TRUE(machine->canStop());
    }
}

// Unlike a raw command, which gets the closed channel's text, the save fails with the reason of
// the exit. The delegate is told too, because the run ended without anyone asking for it.
TEST_F(QemuMachineStateTest, QemuEndingDuringASaveFailsItAndReportsTheEnd) {
    startRunning();
    saveUntilMigrating();
    ASSERT_TRUE(std::filesystem::exists(temporaryPath));
    exitWith(ExitStatus::killedBy(SIGSEGV));
    EXPECT_EQ(machine->state(), MachineState::error);
    const std::string text = "QEMU exited unexpectedly (signal 11)";
    EXPECT_EQ(callbacks(),
              (std::vector<std::string>{"save failed: " + text, "didStopWithError " + text}));
    EXPECT_FALSE(std::filesystem::exists(temporaryPath));
    EXPECT_FALSE(std::filesystem::exists(statePath));
}

TEST_F(QemuMachineStateTest, SaveNeedsARunningOrPausedMachine) {
    save(statePath);
    start();
    monitorUp();
    // The monitor is up, but without RESUME the machine is still starting, and that is refused
    // like a stopped one. The list at the end holds nothing but the start's cont, so neither
    // attempt sent a command.
    save(statePath);
    EXPECT_EQ(log, (std::vector<std::string>{
                       std::string("save failed: ") + QemuMachine::kNotRunningText,
                       std::string("save failed: ") + QemuMachine::kNotRunningText}));
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"cont"});
}

TEST_F(QemuMachineStateTest, RestoreLoadsTheStateRunsTheHookThenRemovesTheFileAndContinues) {
    writeFile(statePath, "devices and memory");
    bool hookRan = false;
    restore([&](Machine& target, MachineCompletion done) {
        EXPECT_EQ(target.state(), MachineState::restoring);
        EXPECT_TRUE(std::filesystem::exists(statePath)) << "kept until the hook has agreed";
        EXPECT_TRUE(backend->monitor->commands.empty());
        hookRan = true;
        done(Outcome::ok());
    });
    EXPECT_EQ(machine->state(), MachineState::restoring);
    // "-incoming defer" makes QEMU wait until migrate-incoming names the source. This gives the
    // machine time to connect and hand over the descriptor that the source refers to.
    auto expected =
        makeQemuCommandLine(machine->spec(), machine->host(), *machine->runFolder()).arguments;
    expected.push_back("-incoming");
    expected.push_back("defer");
    ASSERT_EQ(backend->launches.size(), 1u);
    EXPECT_EQ(backend->launches[0].arguments, expected);

    monitorUp();
    const auto& getfd = backend->monitor->waiting("getfd");
    EXPECT_EQ(getfd.arguments, (json{{"fdname", "brennix-state"}}));
    EXPECT_EQ(getfd.descriptorTarget, statePath);
    // Read-only is enough for loading, and it keeps QEMU from changing a state that must survive a
    // failed restore.
    EXPECT_EQ(::fcntl(getfd.descriptor, F_GETFL) & O_ACCMODE, O_RDONLY);
    reply("getfd");
    EXPECT_EQ(backend->monitor->waiting("migrate-incoming").arguments,
              (json{{"uri", "fd:brennix-state"}}));
    reply("migrate-incoming");
    event("MIGRATION", {{"status", "active"}});
    EXPECT_TRUE(std::filesystem::exists(statePath));
    EXPECT_FALSE(hookRan);

    event("MIGRATION", {{"status", "completed"}});
    EXPECT_TRUE(hookRan);
    // The outdated state is gone before the guest may run.
    EXPECT_FALSE(std::filesystem::exists(statePath));
    // The hook has agreed and the file is gone, so the guest may go on. The machine stays in
    // restoring until RESUME.
    EXPECT_EQ(backend->monitor->names(), std::vector<std::string>{"cont"});
    EXPECT_EQ(machine->state(), MachineState::restoring);
    event("RESUME");
    EXPECT_EQ(machine->state(), MachineState::running);
    reply("cont");
    EXPECT_EQ(callbacks(), std::vector<std::string>{"restore ok"});
}

// QEMU saves no machine with the clipboard's port: the port and its character device go out
// before the migration and come back when the save fails; a restore starts without them and
// plugs them in before the hook and the guest run.
TEST_F(QemuMachineStateTest, TheClipboardPortLeavesForASaveAndComesBackAfterIt) {
    MachineSpec spec = linuxSpec();
    spec.clipboard = true;
    makeMachine(std::move(spec));
    startRunning();
    // A function and not a reference, because the restore further down launches again and the
    // backend then holds a new monitor.
    const auto monitor = [this]() -> ScriptedMonitor& { return *backend->monitor; };
    // Starts a save and answers it through the removal of the port: device_del, its
    // DEVICE_DELETED, then chardev-remove. The character device goes second because the port uses
    // it. The caller gets migrate-set-parameters waiting, and its answer decides whether the save
    // goes on or fails.
    const auto unplug = [&] {
        save(statePath);
        event("STOP");
        reply("stop");
        ASSERT_EQ(monitor().names(), std::vector<std::string>{"device_del"});
        EXPECT_EQ(monitor().waiting("device_del").arguments, (json{{"id", "vdagent0port"}}));
        reply("device_del");
        EXPECT_TRUE(monitor().commands.empty()) << "the port is gone only at DEVICE_DELETED";
        event("DEVICE_DELETED",
              {{"device", "vdagent0port"}, {"path", "/machine/peripheral/vdagent0port"}});
        ASSERT_EQ(monitor().names(), std::vector<std::string>{"chardev-remove"});
        EXPECT_EQ(monitor().waiting("chardev-remove").arguments, (json{{"id", "vdagent0"}}));
        reply("chardev-remove");
        ASSERT_EQ(monitor().names(), std::vector<std::string>{"migrate-set-parameters"});
    };
    // The reverse of the removal: the character device is added first, since the port names it.
    // The port is taken as plugged in at the reply to device_add, with no event to wait for.
    const auto plugIn = [&] {
        ASSERT_EQ(monitor().names(), std::vector<std::string>{"chardev-add"});
        EXPECT_EQ(monitor().waiting("chardev-add").arguments,
                  json(clipboardChardevArguments("qemu-vdagent")));
        reply("chardev-add");
        ASSERT_EQ(monitor().names(), std::vector<std::string>{"device_add"});
        EXPECT_EQ(monitor().waiting("device_add").arguments, json(clipboardPortDevice()));
        reply("device_add");
    };

    unplug();
    // Refused after the port has gone, so the machine has to put it back before the guest
    // continues. The log is checked after cont was answered, when the failure has been told.
    reply("migrate-set-parameters", {false, nullptr, "Migration is disabled"});
    plugIn();
    ASSERT_EQ(monitor().names(), std::vector<std::string>{"cont"});
    event("RESUME");
    reply("cont");
    EXPECT_EQ(machine->state(), MachineState::running);
    EXPECT_EQ(callbacks(), std::vector<std::string>{"save failed: Migration is disabled"});
    log.clear();

    unplug();
    reply("migrate-set-parameters");
    writeState("devices and memory");
    reply("getfd");
    reply("migrate");
    event("MIGRATION", {{"status", "completed"}});
    reply("quit");
    exitWith(ExitStatus::exited(0));
    EXPECT_EQ(callbacks(), std::vector<std::string>{"save ok"});
    log.clear();

    bool hookRan = false;
    restore([&](Machine&, MachineCompletion done) {
        hookRan = true;
        done(Outcome::ok());
    });
    // The last argument asks for the command line without the port. Building the expectation this
    // way ties the restore to the same arrangement of devices that the saved machine had after the
    // port was removed.
    auto expected =
        makeQemuCommandLine(machine->spec(), machine->host(), *machine->runFolder(), true)
            .arguments;
    expected.push_back("-incoming");
    expected.push_back("defer");
    ASSERT_EQ(backend->launches.size(), 2u);
    EXPECT_EQ(backend->launches[1].arguments, expected);
    // Looks for a substring, so "vdagent0" also finds the port's id "vdagent0port". The three
    // checks show that both are missing from the restore's arguments, while "clipboard0" is still
    // among them.
    const auto mentions = [](const std::vector<std::string>& arguments, const std::string& text) {
        return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
            return argument.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(mentions(backend->launches[0].arguments, "vdagent0"));
    EXPECT_FALSE(mentions(expected, "vdagent0"));
    EXPECT_TRUE(mentions(expected, "clipboard0"));
    monitorUp();
    reply("getfd");
    reply("migrate-incoming");
    event("MIGRATION", {{"status", "completed"}});
    // The state is loaded, but the hook waits until the port is back, so it meets the machine as
    // the guest will.
    EXPECT_FALSE(hookRan);
    plugIn();
    EXPECT_TRUE(hookRan);
    ASSERT_EQ(monitor().names(), std::vector<std::string>{"cont"});
    event("RESUME");
    reply("cont");
    EXPECT_EQ(callbacks(), std::vector<std::string>{"restore ok"});

    // The port that came back goes out again for the next save.
    log.clear();
    // The save is left open here. What matters is that a port plugged in during the run is found
    // and removed just like one from the command line.
    unplug();
}

// The clipboard's port that cannot come back after a restore is reported, unless the run is
// being stopped or has ended: that run has no guest to give it to, and its end says the rest.
TEST_F(QemuMachineStateTest, AClipboardThatCannotComeBackIsReportedOnlyWhileTheGuestLives) {
    struct Case {
        std::string name;
        std::function<void(QemuMachineStateTest&)> script;
        std::vector<std::string> outcomes;
        std::string reported;
    };
    const std::vector<Case> cases = {
        {"QEMU refuses the port's character device",
         [](QemuMachineStateTest& test) {
             // After this refusal device_add is not sent, as a port without its character device
             // makes no sense. The restore goes on to cont all the same: losing the clipboard does
             // not fail it, which is why the reason has to be reported another way.
             test.reply("chardev-add", {false, nullptr, "Duplicate ID 'vdagent0'"});
             ASSERT_EQ(test.backend->monitor->names(), std::vector<std::string>{"cont"});
             test.event("RESUME");
             test.reply("cont");
         },
         {"restore ok"},
         "The clipboard could not be given back to the guest: Duplicate ID 'vdagent0'"},
        {"the machine is stopped while the port comes back",
         [](QemuMachineStateTest& test) {
             test.onQueue([&] { test.machine->stop(test.recorder("stop")); });
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         {"restore failed: The machine was stopped before it finished starting.", "stop ok"},
         ""},
        {"QEMU ends by itself while the port comes back",
         [](QemuMachineStateTest& test) { test.exitWith(ExitStatus::killedBy(SIGKILL)); },
         {"restore failed: QEMU exited unexpectedly (signal 9)"},
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Made anew for each case, so an error logged by one cannot satisfy the next.
        const LoggedErrorCapture reported;
        MachineSpec spec = linuxSpec();
        spec.clipboard = true;
        makeMachine(std::move(spec));
        // Written per case, because a restore that succeeds removes the file.
        writeFile(statePath, "devices and memory");
        log.clear();
        restore([](Machine&, MachineCompletion done) { done(Outcome::ok()); });
        monitorUp();
        reply("getfd");
        reply("migrate-incoming");
        event("MIGRATION", {{"status", "completed"}});
        ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"chardev-add"});
        test.script(*this);
        // However the run ended, the restore's answer says so.
        EXPECT_EQ(log, test.outcomes);
        EXPECT_EQ(reported.lastError(), test.reported);
    }
}

// A restore that fails must leave the state as it was, so that it can be tried again, and no case
// may reach cont. The machine ends stopped, as after a failed start, and can be started once more.
TEST_F(QemuMachineStateTest, FailedRestoresKeepTheFileAndEndStopped) {
    struct Case {
        std::string name;
        std::function<void(QemuMachineStateTest&)> script;
        std::string text;
        int kills;
        std::vector<std::string> extra = {};
    };
    const std::vector<Case> cases = {
        {"QEMU cannot load the state",
         [](QemuMachineStateTest& test) {
             test.monitorUp();
             test.reply("getfd");
             test.reply("migrate-incoming");
             test.event("MIGRATION", {{"status", "failed"}});
             // Unlike in a save, no query-migrate follows: QEMU ends by itself when it cannot load
             // a state, and the line reported with its exit holds the reason. That is also why
             // this case needs no kill.
             EXPECT_TRUE(test.backend->monitor->commands.empty());
             test.exitWith(ExitStatus::exited(1),
                           "qemu-system-x86_64: load of migration failed: Invalid argument");
         },
         "load of migration failed: Invalid argument", 0},
        {"no file",
         [](QemuMachineStateTest& test) {
             // restore() has already launched the emulator at this point, yet the missing file
             // still fails it, so the file is opened after the monitor comes up and not before the
             // launch.
             std::filesystem::remove(test.statePath);
             test.monitorUp();
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "could not open the saved state: No such file or directory", 1},
        {"getfd refused",
         [](QemuMachineStateTest& test) {
             test.monitorUp();
             test.reply("getfd", {false, nullptr, "No file descriptor supplied via SCM_RIGHTS"});
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "No file descriptor supplied via SCM_RIGHTS", 1},
        {"migrate-incoming refused",
         [](QemuMachineStateTest& test) {
             test.monitorUp();
             test.reply("getfd");
             test.reply("migrate-incoming",
                        {false, nullptr, "The incoming migration has already been started"});
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "The incoming migration has already been started", 1},
        {"hook refuses",
         [](QemuMachineStateTest& test) {
             test.hookAnswer = Outcome::failure("Cannot start: port 22 is taken");
             test.monitorUp();
             test.reply("getfd");
             test.reply("migrate-incoming");
             test.event("MIGRATION", {{"status", "completed"}});
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "Cannot start: port 22 is taken", 1},
        {"hard stop while loading",
         [](QemuMachineStateTest& test) {
             test.monitorUp();
             test.reply("getfd");
             test.reply("migrate-incoming");
             // The monitor is up, but a guest that is still being loaded has nothing to lose, so
             // the machine kills the process instead of asking it to quit. The restore fails first
             // and the stop completes after it.
             test.onQueue([&] { test.machine->stop(test.recorder("stop")); });
             EXPECT_TRUE(test.backend->monitor->commands.empty()) << "no quit: a kill";
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         QemuMachine::kStoppedWhileStartingText,
         1,
         {"stop ok"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        backend = std::make_shared<ScriptedBackend>();
        delegate = std::make_shared<RecordingDelegate>();
        log.clear();
        makeMachine(linuxSpec());
        writeFile(statePath, "devices and memory");
        hookAnswer = Outcome::ok();
        restore([this](Machine&, MachineCompletion done) { done(hookAnswer); });
        testCase.script(*this);
        auto expected = std::vector<std::string>{"restore failed: " + testCase.text};
        expected.insert(expected.end(), testCase.extra.begin(), testCase.extra.end());
        EXPECT_EQ(callbacks(), expected);
        EXPECT_EQ(machine->state(), MachineState::stopped);
        EXPECT_EQ(backend->process->kills, testCase.kills);
        EXPECT_EQ(
            std::count(backend->monitor->history.begin(), backend->monitor->history.end(), "cont"),
            0);
        // That case removed the file itself; the others must find it with its bytes unchanged.
        if (testCase.name != "no file") {
            EXPECT_EQ(contents(statePath), "devices and memory");
        }
        EXPECT_TRUE(machine->canStart());
    }
}

// A folder in the saved state's place is refused when it is opened, before QEMU is handed
// anything to read, and is left where it is.
TEST_F(QemuMachineStateTest, AFolderInTheStatesPlaceIsRefusedBeforeQemuReadsIt) {
    // Opening a directory for reading succeeds on Linux, so the refusal cannot be left to a plain
    // open. The inner folder gives the last check something to find if the place was cleared by
    // mistake.
    std::filesystem::create_directories(statePath / "inside");
    bool hookRan = false;
    restore([&](Machine&, MachineCompletion done) {
        hookRan = true;
        done(Outcome::ok());
    });
    monitorUp();
    EXPECT_TRUE(backend->monitor->commands.empty()) << "QEMU was asked to read the folder";
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_FALSE(hookRan);
    EXPECT_EQ(callbacks(),
              (std::vector<std::string>{
                  "restore failed: could not open the saved state: Is a directory"}));
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_TRUE(std::filesystem::is_directory(statePath / "inside"));
}

TEST_F(QemuMachineTest, BalloonTargetsGoToTheMonitorOnlyWhenTheMachineHasABalloon) {
    struct Case {
        std::string name;
        bool balloon;
        bool running;
        std::int64_t bytes;
        // Empty where the machine must decide by itself; then no command may reach the monitor.
        std::optional<MachineCommandReply> answer;
        std::string outcome;
    };
    // The size, 512 times 1024 squared bytes, is sent as it was given, though it is above the 256
    // megabytes of the sample machine: judging it is left to QEMU. Just a negative number is
    // turned away before that.
    const std::vector<Case> cases = {
        {"set", true, true, 536870912, MachineCommandReply{true, json::object(), ""}, "balloon ok"},
        {"refused by QEMU", true, true, 536870912,
         MachineCommandReply{false, nullptr, "No balloon device has been activated"},
         "balloon failed: No balloon device has been activated"},
        {"no balloon", false, true, 536870912, std::nullopt,
         std::string("balloon failed: ") + QemuMachine::kNoBalloonText},
        {"negative", true, true, -1, std::nullopt,
         std::string("balloon failed: ") + QemuMachine::kNegativeBalloonText},
        {"not running", true, false, 536870912, std::nullopt,
         std::string("balloon failed: ") + QemuMachine::kNotRunningText},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new backend has no monitor until a start connects one, and the check further down
        // relies on this to tell the case that is not running.
        backend = std::make_shared<ScriptedBackend>();
        log.clear();
        auto spec = linuxSpec();
        spec.memoryBalloon = testCase.balloon;
        makeMachine(spec);
        if (testCase.running) startRunning();
        onQueue([&] { machine->setBalloonTarget(testCase.bytes, recorder("balloon")); });
        if (testCase.answer) {
            ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"balloon"});
            EXPECT_EQ(backend->monitor->commands[0].arguments, (json{{"value", testCase.bytes}}));
            reply("balloon", *testCase.answer);
        } else if (backend->monitor) {
            EXPECT_TRUE(backend->monitor->commands.empty());
        }
        EXPECT_EQ(log, std::vector<std::string>{testCase.outcome});
    }
}

// Builds the argument of one input-send-event. Starting from an explicit array keeps "events" a
// list even when nothing is in it, and the order of the events is kept.
json monitorEvents(const std::vector<InputEvent>& events) {
    json list = json::array();
    for (const auto& event : events) list.push_back(event.toMonitorJSON());
    return json{{"events", list}};
}

TEST_F(QemuMachineTest, InputGoesInOrderOneChangeAtATimeWithTheStepIntervalAfterEachChange) {
    using Axis = InputEvent::Axis;
    // A press, a move, a click and a release make three steps, not four. A step carries at most
    // one change of a key or button, and a move joins the change behind it: shift down; x to 16384
    // with left down; shift up.
    const std::vector<InputEvent> events = {
        InputEvent::key("shift", true), InputEvent::absolute(Axis::x, 16384),
        InputEvent::button("left", true), InputEvent::key("shift", false)};
    const std::string notRunning = std::string("keys failed: ") + QemuMachine::kNotRunningText;
    onQueue([&] { machine->sendInput(events, recorder("keys")); });
    EXPECT_EQ(log, std::vector<std::string>{notRunning});
    log.clear();
    startRunning();
    // Set after the start, since the machine asks for the interval as it paces the steps.
    backend->inputInterval = 30ms;

    // Three batches: the keys, then two moves of the pointer that wait behind them.
    onQueue([&] {
        machine->sendInput(events, recorder("keys"));
        // These two batches meet in the queue while the keys are still being sent. The later x of
        // 300 replaces 100, and y keeps 200 because nothing newer came for it, so one step with
        // 300 and 200 stands for both.
        machine->sendInput({InputEvent::absolute(Axis::x, 100), InputEvent::absolute(Axis::y, 200)},
                           recorder("move"));
        machine->sendInput({InputEvent::absolute(Axis::x, 300)}, recorder("move again"));
    });
    // Each step goes alone, once the one before was answered and the interval after a change
    // has passed; the waiting moves become one position.
    const std::vector<std::vector<InputEvent>> steps = {
        {InputEvent::key("shift", true)},
        {InputEvent::absolute(Axis::x, 16384), InputEvent::button("left", true)},
        {InputEvent::key("shift", false)},
        {InputEvent::absolute(Axis::x, 300), InputEvent::absolute(Axis::y, 200)}};
    auto answered = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Spins without sleeping, so that a step is noticed as soon as its interval allows it and
        // the measured time stays close to the real one.
        while (backend->monitor->commands.empty() && std::chrono::steady_clock::now() < deadline) {
            queue->runPending();
        }
        ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"input-send-event"})
            << "step " << index;
        if (index > 0) {
            // Just the lower bound is checked. How late a step may come depends on the host's
            // load, and the deadline above covers a step that does not come.
            EXPECT_GE(std::chrono::steady_clock::now() - answered, 30ms);
        }
        EXPECT_EQ(backend->monitor->commands[0].arguments, monitorEvents(steps[index]));
        // The keys' batch is done once its last step was answered.
        EXPECT_EQ(log,
                  index < 3 ? std::vector<std::string>{} : std::vector<std::string>{"keys ok"});
        // The interval starts when the answer arrives, which is after this moment.
        answered = std::chrono::steady_clock::now();
        reply("input-send-event");
    }
    // The joined step answers both batches that went into it, in the order they were handed in.
    EXPECT_EQ(log, (std::vector<std::string>{"keys ok", "move ok", "move again ok"}));
    // A step without a change lets the next one go at once.
    log.clear();
    onQueue([&] { machine->sendInput({InputEvent::absolute(Axis::y, 7)}, recorder("move")); });
    ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"input-send-event"});
    reply("input-send-event");
    EXPECT_EQ(log, std::vector<std::string>{"move ok"});

    log.clear();
    // A paused machine refuses input with the same text as a stopped one, although its monitor is
    // up and could take the command.
    event("STOP");
    onQueue([&] { machine->sendInput(events, recorder("keys")); });
    EXPECT_TRUE(backend->monitor->commands.empty());
    EXPECT_EQ(log, std::vector<std::string>{notRunning});
}

// A key's release that carries how long the person held the key reaches the guest no sooner
// than that after its press, though both came in one batch: the guest sees the hold that was
// made, not a shorter or a longer one. Without a hold, the release goes one step interval after.
TEST_F(QemuMachineTest, AReleaseKeepsTheHoldItsPressHadInTheBrowser) {
    startRunning();
    backend->inputInterval = 5ms;
    // Gives up quietly after ten seconds; the comparison of names that follows each call reports
    // the missing command.
    const auto waitForCommand = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (backend->monitor->commands.empty() && std::chrono::steady_clock::now() < deadline) {
            queue->runPending();
        }
    };
    // The release comes with its press, or only once the press has gone to the guest.
    for (const bool together : {true, false}) {
        for (const auto held : {120ms, 0ms}) {
            SCOPED_TRACE(std::to_string(held.count()) + " ms held" +
                         (together ? ", sent with its press" : ", sent after its press went"));
            InputEvent release = InputEvent::key("k", false);
            // The hold travels with the release and not with the press, because how long a key was
            // held is known just when it is let go.
            release.heldFor = held;
            std::vector<InputEvent> first{InputEvent::key("k", true)};
            if (together) first.push_back(release);
            onQueue([&] { machine->sendInput(first, recorder("keys")); });
            waitForCommand();
            ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"input-send-event"});
            EXPECT_EQ(backend->monitor->commands[0].arguments,
                      monitorEvents({InputEvent::key("k", true)}));
            // Taken before the answer is delivered, and the machine starts counting at the answer.
            // The time measured here is thus at least as long as the machine's own wait, and a
            // correct wait cannot look too short.
            const auto pressAnswered = std::chrono::steady_clock::now();
            reply("input-send-event");
            if (!together) onQueue([&] { machine->sendInput({release}, recorder("release")); });
            waitForCommand();
            ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"input-send-event"})
                << "the release never went";
            // The longer of hold and interval counts: a hold of 120 ms gives 120, a hold of 0
            // still gives the 5 ms between two changes.
            EXPECT_GE(std::chrono::steady_clock::now() - pressAnswered,
                      std::max<std::chrono::milliseconds>(held, 5ms))
                << "the release went before the hold had passed";
            EXPECT_EQ(backend->monitor->commands[0].arguments, monitorEvents({release}));
            log.clear();
            reply("input-send-event");
            // Sent together, press and release are one batch that ends with the release. Sent
            // apart, the press was a batch of its own whose "keys ok" was cleared above, so the
            // release's entry is alone.
            EXPECT_EQ(log, std::vector<std::string>{together ? "keys ok" : "release ok"});
        }
    }
}

TEST_F(QemuMachineTest, InputFailsWithItsStepsAndIsBoundedAndEndsWithTheRun) {
    startRunning();
    const auto press = [](const std::string& key) {
        return std::vector<InputEvent>{InputEvent::key(key, true), InputEvent::key(key, false)};
    };
    onQueue([&] {
        machine->sendInput(press("a"), recorder("a"));
        machine->sendInput(press("b"), recorder("b"));
    });
    // A refused step fails its batch, which still sends its other steps; the next batch goes on.
    onQueue([&] { backend->monitor->reply("input-send-event", {false, nullptr, "no keyboard"}); });
    // The second step of batch a succeeds, but the batch keeps the error of the first. Had the
    // release been dropped with the refused press, a key could stay down in the guest.
    reply("input-send-event");
    EXPECT_EQ(log, std::vector<std::string>{"a failed: no keyboard"});
    ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"input-send-event"});

    // What waits is bounded: a batch that would pass the bound is refused whole.
    log.clear();
    // Batch b is still under way, so a batch as long as the whole capacity has no room. It is
    // refused at once and entirely; sending a part could leave keys pressed.
    std::vector<InputEvent> flood(InputPacer::kCapacity, InputEvent::key("c", true));
    onQueue([&] { machine->sendInput(flood, recorder("flood")); });
    EXPECT_EQ(log, std::vector<std::string>{std::string("flood failed: ") +
                                            QemuMachine::kInputBacklogText});

    // The run ends: the batch under way and the one waiting fail.
    log.clear();
    onQueue([&] { machine->sendInput(press("d"), recorder("d")); });
    exitWith(ExitStatus::killedBy(SIGKILL));
    // b had a step with QEMU and d had not begun, yet both get the closed channel's text, in the
    // order they came.
    EXPECT_EQ(log, (std::vector<std::string>{std::string("b failed: ") + QmpClient::kClosedText,
                                             std::string("d failed: ") + QmpClient::kClosedText}));
}

TEST_F(QemuMachineTest, DisplaySocketExistsWhileARunWithGraphicsDoes) {
    auto spec = linuxSpec();
    spec.graphics = Graphics{1024, 768};
    makeMachine(spec);
    EXPECT_EQ(machine->displaySocketPath(), std::nullopt);
    startRunning();
    const auto expected = vncSocketPath(*machine->runFolder());
    std::optional<std::filesystem::path> seen;
    // The path is asked for from a thread that is not the queue's, so the machine has to allow
    // this call from outside. The join makes the result visible here without a lock.
    std::thread([&] { seen = machine->displaySocketPath(); }).join();
    EXPECT_EQ(seen, expected);
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(machine->displaySocketPath(), std::nullopt);

    // A run without graphics has no display, so even a running machine gives no path.
    makeMachine(linuxSpec());
    startRunning();
    EXPECT_EQ(machine->displaySocketPath(), std::nullopt);
}

// Uses its own setup in place of the base one, because the controller has to be in the
// specification when the machine is made. One test calls SetUp() again to get a fresh machine for
// each of its cases.
class QemuMachineUsbTest : public QemuMachineTest {
public:
    void SetUp() override {
        auto spec = linuxSpec();
        spec.usbController = true;
        makeMachine(spec);
        std::ofstream(image) << "stick";
    }

    // An attach also hands back the id that a later detach needs, so it is written into the log,
    // as in "attach ok usbdisk0".
    UsbAttachCompletion attachRecorder(const std::string& label) {
        return [this, label](const Outcome& outcome, const std::string& id) {
            log.push_back(label + (outcome.success ? " ok " + id : " failed: " + outcome.message));
        };
    }

    void attachStick(bool readOnly) {
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The caller keeps its own descriptor and closes it right after the drain. The attach
        // still has several steps to go by then, so it must not depend on this number once add-fd
        // was sent.
        onQueue([&] { machine->attachUsbStorage(fd, readOnly, attachRecorder("attach")); });
        ::close(fd);
    }

    // Answers the waiting `command` after checking its arguments.
    void expectAndReply(const std::string& command, const json& arguments,
                        MachineCommandReply answer = {true, json::object(), ""}) {
        // Expects this command to be the one and only waiting, so a step sent too early fails here
        // as well.
        ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{command});
        EXPECT_EQ(backend->monitor->commands[0].arguments, arguments) << command;
        reply(command, answer);
    }

    // The node QEMU should build for the first stick of a run. The file name points into the
    // descriptor set filled by add-fd, so QEMU uses the descriptor it was given and needs no
    // access to the host's path. Both layers carry the read-only flag.
    static json stickNode(bool readOnly) {
        return {{"driver", "raw"},
                {"node-name", "usbdisk0"},
                {"read-only", readOnly},
                {"file",
                 {{"driver", "file"}, {"filename", "/dev/fdset/1"}, {"read-only", readOnly}}}};
    }

    // The device and its block node share one name, so the single id a caller passes to a detach
    // is enough to find the node as well.
    static json stickDevice() {
        return {{"driver", "usb-storage"}, {"bus", "xhci.0"}, {"drive", "usbdisk0"},
                {"id", "usbdisk0"},        {"removable", true}};
    }

    // Initialised from the base fixture's backend, which exists by the time this field is built.
    // The USB tests keep that backend for their whole length.
    std::filesystem::path image = backend->root / "stick.img";
};

// A controller in the specification is not enough: a caller can plug something in just while there
// is a monitor to send the command to.
TEST_F(QemuMachineUsbTest, TheControllerIsThereOnlyWhileTheMonitorOfARunWithItIsUp) {
    EXPECT_EQ(machine->usbController(), UsbControllerKind::none);
    startRunning();
    EXPECT_EQ(machine->usbController(), UsbControllerKind::xhci);
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(machine->usbController(), UsbControllerKind::none);

    makeMachine(linuxSpec());
    startRunning();
    EXPECT_EQ(machine->usbController(), UsbControllerKind::none);
}

TEST_F(QemuMachineUsbTest, AStickIsPluggedInOverItsDescriptorAndUnpluggedAfterItsOwnDeletion) {
    startRunning();
    attachStick(true);
    ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"add-fd"});
    EXPECT_EQ(backend->monitor->commands[0].descriptorTarget, image);
    // The answer names both the set and a descriptor number, but the node that follows refers to
    // the set, so the number 30 appears nowhere later.
    expectAndReply("add-fd", {{"fdset-id", 1}}, {true, {{"fdset-id", 1}, {"fd", 30}}, ""});
    expectAndReply("blockdev-add", stickNode(true));
    EXPECT_TRUE(log.empty());
    expectAndReply("device_add", stickDevice());
    EXPECT_EQ(log, std::vector<std::string>{"attach ok usbdisk0"});
    log.clear();

    // Taking the stick out undoes the attach backwards: the device, then the block node that it
    // used, then the descriptor set that the node read from. The completion waits for the last of
    // these.
    onQueue([&] { machine->detachUsbDevice("usbdisk0", recorder("detach")); });
    ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"device_del"});
    EXPECT_EQ(backend->monitor->commands[0].arguments, (json{{"id", "usbdisk0"}}));
    reply("device_del");
    // The inner SCSI device goes first and names only its path.
    event("DEVICE_DELETED", {{"path", "/machine/peripheral/usbdisk0/channel[0]/scsi-disk"}});
    // Without a "device" entry the event is not about the stick itself. Removing the node now
    // would pull it from under a device that still exists.
    EXPECT_TRUE(backend->monitor->commands.empty());
    EXPECT_TRUE(log.empty());
    event("DEVICE_DELETED", {{"device", "usbdisk0"}, {"path", "/machine/peripheral/usbdisk0"}});
    expectAndReply("blockdev-del", {{"node-name", "usbdisk0"}});
    EXPECT_TRUE(log.empty());
    expectAndReply("remove-fd", {{"fdset-id", 1}});
    EXPECT_EQ(log, std::vector<std::string>{"detach ok"});

    // Ids and descriptor sets count on within the run.
    attachStick(false);
    expectAndReply("add-fd", {{"fdset-id", 2}});
    ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"blockdev-add"});
    // Ids count from 0 and descriptor sets from 1, so the second stick is usbdisk1 with set 2.
    // Neither number is reused after the first stick has left.
    EXPECT_EQ(backend->monitor->commands[0].arguments["node-name"], "usbdisk1");
    EXPECT_EQ(backend->monitor->commands[0].arguments["read-only"], false);
}

TEST_F(QemuMachineUsbTest, AFailingStickStepUndoesTheEarlierOnesAndAnswersQemusText) {
    struct Case {
        std::string failing;
        std::vector<std::string> undo;
    };
    // The undo list holds the steps that had succeeded, last one first. The failed step itself
    // left nothing to take back, so a refused add-fd has an empty list.
    const Case cases[] = {
        {"add-fd", {}},
        {"blockdev-add", {"remove-fd"}},
        {"device_add", {"blockdev-del", "remove-fd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        SetUp();
        log.clear();
        startRunning();
        attachStick(true);
        for (const std::string step : {"add-fd", "blockdev-add", "device_add"}) {
            if (step == c.failing) {
                reply(step, {false, nullptr, "refused by " + step});
                break;
            }
            reply(step);
        }
        for (const auto& undo : c.undo) {
            // The caller is answered after the clean-up, so an attach tried again on failure does
            // not meet remains of this one.
            EXPECT_TRUE(log.empty()) << "answered before " << undo;
            ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{undo});
            // The undo's own failure does not replace the reason.
            reply(undo, {false, nullptr, "undo refused"});
        }
        EXPECT_TRUE(backend->monitor->commands.empty());
        EXPECT_EQ(log, std::vector<std::string>{"attach failed: refused by " + c.failing});
        exitWith(ExitStatus::killedBy(SIGKILL));
    }
}

TEST_F(QemuMachineUsbTest, AHostDeviceIsFoundByBusAndAddress) {
    startRunning();
    onQueue([&] { machine->attachUsbHost(9, 99, attachRecorder("attach")); });
    expectAndReply("device_add",
                   {{"driver", "usb-host"}, {"bus", "xhci.0"}, {"hostbus", 9}, {"hostaddr", 99},
                    {"id", "usbhost0"}},
                   {false, nullptr, "failed to find host usb device 9:99"});
    EXPECT_EQ(log, std::vector<std::string>{"attach failed: failed to find host usb device 9:99"});
    log.clear();

    // The refused attach above used up usbhost0, so this one becomes usbhost1.
    onQueue([&] { machine->attachUsbHost(1, 4, attachRecorder("attach")); });
    reply("device_add");
    EXPECT_EQ(log, std::vector<std::string>{"attach ok usbhost1"});
    log.clear();

    // The deletion may come before the reply; a host device has no block steps.
    onQueue([&] { machine->detachUsbDevice("usbhost1", recorder("detach")); });
    event("DEVICE_DELETED", {{"device", "usbhost1"}, {"path", "/machine/peripheral/usbhost1"}});
    // A detach needs both the reply and the deletion. Whichever comes second completes it.
    EXPECT_TRUE(log.empty());
    reply("device_del");
    EXPECT_TRUE(backend->monitor->commands.empty());
    EXPECT_EQ(log, std::vector<std::string>{"detach ok"});
}

TEST_F(QemuMachineUsbTest, DetachFailsWithQemusTextTheTimeLimitOrTheEndOfTheRun) {
    startRunning();
    // The machine attached nothing under this id, yet it passes it on and lets QEMU say that there
    // is no such device.
    onQueue([&] { machine->detachUsbDevice("usbhost7", recorder("refused")); });
    reply("device_del", {false, nullptr, "Device 'usbhost7' not found"});
    EXPECT_EQ(log, std::vector<std::string>{"refused failed: Device 'usbhost7' not found"});
    log.clear();

    // The reply below accepts the removal, but the guest may not let go of the device, and then no
    // deletion comes. The limit keeps such a detach from staying open for good.
    backend->removalLimit = 20ms;
    onQueue([&] { machine->detachUsbDevice("usbhost0", recorder("slow")); });
    reply("device_del");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        drain();
    }
    EXPECT_EQ(log, std::vector<std::string>{std::string("slow failed: ") +
                                            QemuMachine::kDeviceRemovalTimeoutText});
    log.clear();
    // A late deletion changes nothing.
    event("DEVICE_DELETED", {{"device", "usbhost0"}});
    EXPECT_TRUE(log.empty());

    // Back to a limit the test cannot reach, so the end of the run is what fails this detach.
    backend->removalLimit = 1h;
    onQueue([&] { machine->detachUsbDevice("usbhost0", recorder("ended")); });
    reply("device_del");
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(log, std::vector<std::string>{std::string("ended failed: ") +
                                            QmpClient::kClosedText});
    log.clear();

    // After the run has ended there is no channel to lose, so the reason is now that the machine
    // is not running, not that the monitor was closed.
    onQueue([&] {
        machine->detachUsbDevice("usbhost0", recorder("stopped"));
        machine->attachUsbHost(1, 4, attachRecorder("attach"));
    });
    EXPECT_EQ(log, (std::vector<std::string>{
                       std::string("stopped failed: ") + QemuMachine::kNotRunningText,
                       std::string("attach failed: ") + QemuMachine::kNotRunningText}));
}

class QemuMachineShareTest : public QemuMachineTest {
public:
    void SetUp() override {
        auto spec = linuxSpec();
        // The share starts without folders; its presence alone gives the run a tag and a place to
        // bind into later.
        spec.share = DirectoryShare{"macOS", {}};
        makeMachine(spec);
        std::filesystem::create_directory(folder);
    }

    void bind(const std::string& name, bool readOnly = false) {
        onQueue([&] { machine->bindShare(name, folder, readOnly, recorder("bind " + name)); });
    }
    void unbind(const std::string& name) {
        onQueue([&] { machine->unbindShare(name, recorder("unbind " + name)); });
    }
    // Needs a run, because the share folder lies inside the run folder.
    std::filesystem::path entry(const std::string& name) const {
        return shareFolderPath(*machine->runFolder()) / name;
    }

    // The host's side of the binds, placed in the backend's folder and so apart from the run
    // folders that the machine removes.
    std::filesystem::path folder = backend->root / "docs";
};

TEST_F(QemuMachineShareTest, FoldersJoinAndLeaveTheShareOfTheRunningEmulator) {
    EXPECT_EQ(machine->shareTag(), std::nullopt);
    EXPECT_FALSE(machine->sharesBindable());
    bind("rt");
    EXPECT_EQ(log, std::vector<std::string>{std::string("bind rt failed: ") +
                                            QemuMachine::kNotRunningText});
    log.clear();

    startRunning();
    EXPECT_EQ(machine->shareTag(), "macOS");
    EXPECT_TRUE(machine->sharesBindable());
    bind("rt");
    // Binding a name again needs no unbind first. The second call goes to the backend as another
    // mount, here changing the folder from writable to read-only.
    bind("rt", true);
    EXPECT_TRUE(std::filesystem::is_directory(entry("rt")));
    // The place for the mount is made by the machine and is open to its owner alone.
    EXPECT_EQ(test::octalText(std::filesystem::status(entry("rt")).permissions()), "0700");
    unbind("rt");
    // Unbinding also removes the empty directory the folder was mounted on, so the name disappears
    // from the share.
    EXPECT_FALSE(std::filesystem::exists(entry("rt")));
    // 77 is the scripted process's descriptor: the mounts are directed at the namespace of the
    // running emulator, not at the test's own.
    EXPECT_EQ(backend->mounts,
              (std::vector<std::string>{"bind 77 " + folder.string() + " rt rw",
                                        "bind 77 " + folder.string() + " rt ro",
                                        "unmount 77 rt"}));
    EXPECT_EQ(log, (std::vector<std::string>{"bind rt ok", "bind rt ok", "unbind rt ok"}));
}

TEST_F(QemuMachineShareTest, BadNamesEntriesAndRefusalsAnswerWithTheirReason) {
    startRunning();
    // A plain file where a mount point should be. It cannot carry a folder, so the bind has to
    // fail before anything is mounted.
    std::ofstream(entry("file")) << "";
    backend->mounts.clear();
    // A share's name must be a single path component. With a slash or ".." in it the target would
    // lie outside the share folder or deeper inside it, so such names are refused by bind and
    // unbind alike before the backend is asked.
    bind("../x");
    bind("file");
    unbind("a/b");
    EXPECT_TRUE(backend->mounts.empty());
    // From here on the backend refuses, and its text is passed to the caller as it is. The entry
    // "gone" was not bound before, yet the unmount is still tried, and its failure is the answer.
    backend->mountOutcome = Outcome::failure("Operation not permitted");
    bind("rt");
    unbind("gone");
    EXPECT_EQ(log, (std::vector<std::string>{"bind ../x failed: invalid share name '../x'",
                                             "bind file failed: Not a directory",
                                             "unbind a/b failed: invalid share name 'a/b'",
                                             "bind rt failed: Operation not permitted",
                                             "unbind gone failed: Operation not permitted"}));
    log.clear();

    auto host = HostCapabilities::sample();
    // On a host without this namespace the guest keeps its share and tag, but folders cannot be
    // added while it runs, so a caller has to ask sharesBindable() and not go by the tag.
    host.sharesNamespace = false;
    auto spec = linuxSpec();
    spec.share = DirectoryShare{"share", {}};
    makeMachine(spec, host);
    startRunning();
    EXPECT_EQ(machine->shareTag(), "share");
    EXPECT_FALSE(machine->sharesBindable());
}


}  // namespace
}  // namespace brennix
