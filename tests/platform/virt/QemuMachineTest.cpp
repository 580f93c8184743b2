#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/QemuMachine.h"
#include "support/ManualMachineQueue.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The monitor as the machine sees it: commands are recorded with their handlers, which the
// test answers; events and readiness are delivered by the test.
class ScriptedMonitor : public QmpChannel {
public:
    struct Command {
        std::string name;
        json arguments;
        ReplyHandler handler;
    };

    void execute(const std::string& command, const json& arguments, ReplyHandler handler,
                 int) override {
        if (closed) {
            handler({false, nullptr, QmpClient::kClosedText});
            return;
        }
        commands.push_back({command, arguments, std::move(handler)});
    }

    void close() override {
        if (closed) return;
        closed = true;
        auto pending = std::move(commands);
        commands.clear();
        for (auto& command : pending) {
            if (command.handler) command.handler({false, nullptr, QmpClient::kClosedText});
        }
        if (auto ready = std::move(readyHandler)) ready(std::string(QmpClient::kClosedText));
    }

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& command : commands) result.push_back(command.name);
        return result;
    }

    // Answers the oldest command named `name`.
    void reply(const std::string& name, const MachineCommandReply& reply) {
        for (auto it = commands.begin(); it != commands.end(); ++it) {
            if (it->name == name) {
                auto handler = std::move(it->handler);
                commands.erase(it);
                handler(reply);
                return;
            }
        }
        ADD_FAILURE() << "no command " << name << " is waiting";
    }

    EventHandler events;
    ReadyHandler readyHandler;
    std::vector<Command> commands;
    bool closed = false;
};

class ScriptedProcess : public EmulatorProcess {
public:
    pid_t pid() const override { return 4242; }
    void kill() override { ++kills; }
    void terminate() override { ++terminations; }

    int kills = 0;
    int terminations = 0;
};

class ScriptedBackend : public QemuMachineBackend {
public:
    std::filesystem::path createRunFolder() override {
        if (runFolderError) throw std::runtime_error(*runFolderError);
        auto folder = root.path() / ("run" + std::to_string(++folders));
        std::filesystem::create_directories(folder);
        return folder;
    }

    void removeRunFolder(const std::filesystem::path& folder) override {
        removedFolders.push_back(folder);
        std::filesystem::remove_all(folder);
    }

    int openBridgeTap(const std::filesystem::path&, const std::string& bridge) override {
        bridges.push_back(bridge);
        if (bridgeError) throw std::runtime_error(*bridgeError);
        return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }

    std::shared_ptr<EmulatorProcess> launch(MachineQueue&, ChildSetup setup, std::string logName,
                                            ProcessExitHandler exitHandler) override {
        if (launchError) throw std::runtime_error(*launchError);
        launches.push_back(std::move(setup));
        logNames.push_back(logName);
        onExit = std::move(exitHandler);
        process = std::make_shared<ScriptedProcess>();
        return process;
    }

    std::shared_ptr<QmpChannel> connectMonitor(MachineQueue&, const std::filesystem::path& socket,
                                               QmpChannel::EventHandler events,
                                               QmpChannel::ReadyHandler ready) override {
        monitorSockets.push_back(socket);
        monitor = std::make_shared<ScriptedMonitor>();
        monitor->events = std::move(events);
        monitor->readyHandler = std::move(ready);
        return monitor;
    }

    std::chrono::milliseconds quitTimeLimit() const override { return quitLimit; }

    test::TemporaryDirectory root;
    int folders = 0;
    std::optional<std::string> runFolderError;
    std::optional<std::string> bridgeError;
    std::optional<std::string> launchError;
    std::chrono::milliseconds quitLimit = 10s;
    std::vector<std::filesystem::path> removedFolders;
    std::vector<std::string> bridges;
    std::vector<ChildSetup> launches;
    std::vector<std::string> logNames;
    std::vector<std::filesystem::path> monitorSockets;
    ProcessExitHandler onExit;
    std::shared_ptr<ScriptedProcess> process;
    std::shared_ptr<ScriptedMonitor> monitor;
};

class RecordingDelegate : public MachineDelegate {
public:
    void guestDidStop() override { calls.push_back("guestDidStop"); }
    void didStopWithError(const std::string& text) override {
        calls.push_back("didStopWithError " + text);
    }

    std::vector<std::string> calls;
};

MachineSpec linuxSpec() {
    MachineSpec spec;
    spec.bootLoader = LinuxBootLoader{"/guest/vmlinuz", std::nullopt, "quiet"};
    spec.cpuCount = 1;
    spec.memorySize = memorySizeFromMegabytes(256);
    return spec;
}

class QemuMachineTest : public ::testing::Test {
public:
    void SetUp() override { makeMachine(linuxSpec()); }

    void makeMachine(MachineSpec spec, HostCapabilities host = HostCapabilities::sample()) {
        machine.reset();
        machine = std::make_unique<QemuMachine>(std::move(spec), queue, host, "Guest", backend);
        machine->setDelegate(delegate);
    }

    void drain() {
        while (queue->runPending() > 0) {
        }
    }

    // Runs `action` on the machine's queue, then everything it led to.
    void onQueue(const std::function<void()>& action) {
        queue->async(action);
        drain();
    }

    // An operation whose outcomes land in `log` as "<label> ok" or "<label> failed: <text>".
    MachineCompletion recorder(const std::string& label) {
        return [this, label](const Outcome& outcome) {
            log.push_back(label + (outcome.success ? " ok" : " failed: " + outcome.message));
        };
    }

    void start(MachineStartHook hook = {}) {
        onQueue([&] { machine->start(std::move(hook), recorder("start")); });
    }

    void monitorUp() {
        onQueue([&] { backend->monitor->readyHandler(std::nullopt); });
    }

    void event(const std::string& name, const json& data = nullptr) {
        onQueue([&] { backend->monitor->events(name, data); });
    }

    void reply(const std::string& command,
               MachineCommandReply answer = {true, json::object(), ""}) {
        onQueue([&] { backend->monitor->reply(command, answer); });
    }

    void exitWith(ExitStatus status, std::string line = {}) {
        onQueue([&] { backend->onExit({status, std::move(line)}); });
    }

    // A started machine: launched, monitor up, cont answered, RESUME seen.
    void startRunning() {
        start();
        monitorUp();
        ASSERT_EQ(backend->monitor->names(), std::vector<std::string>{"cont"});
        event("RESUME");
        reply("cont");
        ASSERT_EQ(machine->state(), MachineState::running);
        ASSERT_EQ(log, std::vector<std::string>{"start ok"});
        log.clear();
    }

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
    Outcome hookAnswer;
};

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
    EXPECT_TRUE(log.empty());
    event("RESUME");
    EXPECT_EQ(machine->state(), MachineState::running);
    reply("cont");
    EXPECT_EQ(callbacks(), std::vector<std::string>{"start ok"});
}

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
        std::optional<ExitStatus> status = std::nullopt;
        std::string line = {};
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        MachineState state;
        std::vector<std::string> callbacks;
    };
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
        if (testCase.state == MachineState::stopped || testCase.state == MachineState::error) {
            EXPECT_FALSE(std::filesystem::exists(folder));
            EXPECT_TRUE(backend->monitor->closed);
            EXPECT_FALSE(machine->canStop());
        }
    }
}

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
    backend->quitLimit = 20ms;
    startRunning();
    onQueue([&] { machine->stop(recorder("stop")); });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (backend->process->kills == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        drain();
    }
    EXPECT_EQ(backend->process->kills, 1);
    exitWith(ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(callbacks(), std::vector<std::string>{"stop ok"});
    EXPECT_EQ(machine->state(), MachineState::stopped);
}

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
        int kills;
    };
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
        {"hook refuses",
         [](QemuMachineTest& test) {
             test.monitorUp();
             test.exitWith(ExitStatus::killedBy(SIGKILL));
         },
         "Cannot start: port 22 is taken", 1},
        {"cont refused",
         [](QemuMachineTest& test) {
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
        testCase.arrange(*backend);
        start();
        EXPECT_EQ(machine->state(), MachineState::stopped);
        EXPECT_EQ(log, std::vector<std::string>{"start failed: " + testCase.text});
        EXPECT_FALSE(machine->runFolder());
        for (const auto& folder : backend->removedFolders) {
            EXPECT_FALSE(std::filesystem::exists(folder));
        }
    }
}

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
    EXPECT_EQ(backend->launches[0].privateMounts->binds,
              (std::vector<PrivateMounts::Bind>{{"/home/u/docs", share / "docs", true},
                                                {"/home/u/src", share / "src", false}}));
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
    startRunning();
    event("SHUTDOWN", {{"guest", true}});
    exitWith(ExitStatus::exited(0));
    startRunning();
    onQueue([&] { machine->stop(recorder("stop")); });
    reply("quit");
    exitWith(ExitStatus::exited(0));
    EXPECT_EQ(backend->launches.size(), 3u);
    EXPECT_EQ(backend->removedFolders.size(), 3u);
    EXPECT_EQ(log, std::vector<std::string>{"stop ok"});
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"didStopWithError QEMU exited unexpectedly (signal 9)",
                                        "guestDidStop"}));
}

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
    onQueue([&] { machine->executeCommand("query-status", nullptr, record); });
    startRunning();
    onQueue([&] {
        machine->executeCommand("human-monitor-command", {{"command-line", "info network"}},
                                record);
    });
    ASSERT_EQ(backend->monitor->commands.size(), 1u);
    EXPECT_EQ(backend->monitor->commands[0].arguments, (json{{"command-line", "info network"}}));
    reply("human-monitor-command", {true, "hub 0\r\n", ""});
    EXPECT_EQ(replies,
              (std::vector<MachineCommandReply>{{false, nullptr, QemuMachine::kNotRunningText},
                                                {true, "hub 0\r\n", ""}}));
}

TEST_F(QemuMachineTest, DestroyingTheMachineKillsItsProcessWithoutCallbacks) {
    startRunning();
    const auto folder = *machine->runFolder();
    const auto process = backend->process;
    machine.reset();
    drain();
    EXPECT_EQ(process->terminations, 1);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(delegate->calls.empty());
}

}  // namespace
}  // namespace brennix
