#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "MachineRouteTestSupport.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "core/BundleLayout.h"
#include "runtime/RuntimeMachineActions.h"
#include "runtime/VirtualMachineManager.h"
#include "support/FakeMachine.h"
#include "support/FakeMachineServices.h"
#include "support/ManualMachineQueue.h"

namespace brennix::test {
namespace {

// The routes that read a machine's run-time manager, over managers built on FakeMachine.
class VMRuntimeRoutesTest : public MachineRouteTest {
protected:
    std::shared_ptr<VirtualMachineManager> makeManager(const std::string& name,
                                                       std::int64_t memoryMB, bool balloon) {
        writeMachine(name, [&](VirtualMachineConfig& c) { c.cpuMemory.memorySize = memoryMB; });
        library->setMachineBuilder(
            [this, balloon](BrennixManager& owner, const std::string& machine,
                            const VirtualMachineConfig& loaded,
                            OperationSource) -> std::shared_ptr<MachineHandle> {
                MachineSpec spec;
                spec.memoryBalloon = balloon;
                return VirtualMachineManager::create(machine, spec, owner, loaded,
                                                     fakeMachineServices(queue));
            });
        auto handle = library->makeVirtualMachineManager(name, OperationSource::ui);
        mainQueue.runPending();
        queue->runPending();
        return std::dynamic_pointer_cast<VirtualMachineManager>(handle);
    }

    // `manager` starts: a web token is handed out only for a run in progress.
    void startRun(VirtualMachineManager& manager) {
        manager.start({}, OperationSource::ui);
        for (int round = 0; round < 3; ++round) {
            mainQueue.runPending();
            queue->runPending();
        }
        ASSERT_FALSE(manager.runToken().empty());
    }

    // The error records of "alpha" in the log.
    std::vector<LogEntry> alphaErrors() {
        std::vector<LogEntry> errors;
        for (auto& entry : logEntries()) {
            if (entry.vmName == "alpha" && entry.type == LogType::error) {
                errors.push_back(std::move(entry));
            }
        }
        return errors;
    }

    std::shared_ptr<ManualMachineQueue> queue = std::make_shared<ManualMachineQueue>();
};

// Each access gets its own web token for the machine's run, the same one each time it asks;
// a machine that is not running, or does not exist, gets none and the reason.
TEST_F(VMRuntimeRoutesTest, EachAccessGetsItsOwnWebTokenForTheRun) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    startRun(*manager);
    const auto first = call("/vm/webtoken?name=alpha");
    ASSERT_EQ(first.value("result", ""), "success") << first;
    const std::string token = first["token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, manager->runToken());
    EXPECT_EQ(call("/vm/webtoken?name=alpha")["token"], token);
    auto& guard = libraryContext->webTokenGuard;
    EXPECT_EQ(guard.check(token, "alpha", manager->runToken()),
              WebTokenGuard::Verdict::valid);
    EXPECT_EQ(guard.check(token, "beta", manager->runToken()),
              WebTokenGuard::Verdict::unknown);

    // A scoped token over the machine gets another one.
    ScopedToken remote;
    remote.tokenId = "T1";
    remote.secret = "scoped-secret";
    remote.vmNames = {"alpha"};
    ASSERT_TRUE(UserDefaultManager::shared().setScopedTokens({remote}).success);
    const auto scoped = callWith(remote.secret, "/vm/webtoken?name=alpha");
    ASSERT_EQ(scoped.value("result", ""), "success") << scoped;
    EXPECT_NE(scoped["token"], token);

    writeMachine("beta");
    auto notRunning = error("VM 'beta' is not running");
    notRunning["reason"] = "notRunning";
    EXPECT_EQ(call("/vm/webtoken?name=beta"), notRunning);
    auto missing = error("VM 'gamma' does not exist");
    missing["reason"] = "noSuchMachine";
    EXPECT_EQ(call("/vm/webtoken?name=gamma"), missing);
}

// The dashboard session whose cookie comes with the request is the access: its end ends its
// web token, and another session's end leaves it.
TEST_F(VMRuntimeRoutesTest, TheSessionHandedAWebTokenEndsItWhenItEnds) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    startRun(*manager);
    std::set<std::string> live{"SESSION-1", "SESSION-2"};
    auto& guard = libraryContext->webTokenGuard;
    guard.setSessionCheck([&live](const std::string& id) { return live.contains(id); });
    const auto tokenFor = [&](const std::string& session) {
        const auto responses =
            send("GET", "/vm/webtoken?name=alpha",
                 {{"X-Auth-Token", master}, {"Cookie", "bx_session=" + session}});
        EXPECT_EQ(responses.size(), 1u);
        return nlohmann::json::parse(responses.at(0).body)["token"].get<std::string>();
    };
    const std::string first = tokenFor("SESSION-1");
    const std::string second = tokenFor("SESSION-2");
    const std::string header = call("/vm/webtoken?name=alpha")["token"];
    EXPECT_NE(first, second);
    EXPECT_NE(first, header);

    live.erase("SESSION-1");
    const auto run = manager->runToken();
    EXPECT_EQ(guard.check(first, "alpha", run), WebTokenGuard::Verdict::accessEnded);
    EXPECT_EQ(guard.check(second, "alpha", run), WebTokenGuard::Verdict::valid);
    EXPECT_EQ(guard.check(header, "alpha", run), WebTokenGuard::Verdict::valid);
    // Signed in again, the browser gets a new token.
    live.insert("SESSION-3");
    const std::string again = tokenFor("SESSION-3");
    EXPECT_NE(again, first);
    EXPECT_EQ(guard.check(again, "alpha", run), WebTokenGuard::Verdict::valid);
}

TEST_F(VMRuntimeRoutesTest, BalloonTargetsAreClampedToTheConfiguredMemory) {
    ASSERT_TRUE(makeManager("big", 4096, true));
    EXPECT_EQ(call("/vm/balloon?name=big"),
              nlohmann::json::parse(R"({"hasBalloon":true,"targetMB":4096,"configuredMB":4096})"));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"100", "Balloon target set to 256 MB"},
        {"8000", "Balloon target set to 4096 MB"},
        {"-5", "Balloon target set to 256 MB"},
        {"1024", "Balloon target set to 1024 MB"},
    };
    for (const auto& [target, message] : cases) {
        EXPECT_EQ(call("/vm/balloon/set?name=big&target=" + target), success(message)) << target;
    }
    ASSERT_TRUE(makeManager("small", 128, true));
    EXPECT_EQ(call("/vm/balloon/set?name=small&target=100000"),
              success("Balloon target set to 256 MB"));
    ASSERT_TRUE(makeManager("plain", 1024, false));
    EXPECT_EQ(call("/vm/balloon/set?name=plain&target=512"), error("No balloon device"));
    EXPECT_EQ(call("/vm/balloon?name=plain")["hasBalloon"], false);
}

TEST_F(VMRuntimeRoutesTest, DisplaySizesGoToTheInstalledHookLater) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    EXPECT_EQ(call("/vm/display/set?name=alpha&width=800&height=600"),
              error("VM window is not open"));
    std::vector<std::pair<int, int>> sizes;
    manager->setDisplayResolution = [&sizes](int width, int height) {
        sizes.emplace_back(width, height);
    };
    const auto responses =
        send("GET", "/vm/display/set?name=alpha&width=800&height=600", {{"X-Auth-Token", master}});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(responses[0].body), success("Resolution set to 800\u00d7600"));
    EXPECT_EQ(call("/vm/display/set?name=alpha&width=1&height=16384"),
              success("Resolution set to 1\u00d716384"));
    // Sides outside 1 to 16384 never reach the display.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"width=-5&height=0", "-5\u00d70"},
        {"width=0&height=600", "0\u00d7600"},
        {"width=800&height=16385", "800\u00d716385"},
        {"width=4294967896&height=600", "4294967896\u00d7600"},
    };
    for (const auto& [query, shown] : refused) {
        EXPECT_EQ(call("/vm/display/set?name=alpha&" + query),
                  error("Invalid resolution " + shown + ". Width and height must be 1 to 16384"))
            << query;
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{800, 600}, {1, 16384}}));
}

// A suspend is answered once the manager's suspend has ended, with its outcome.
TEST_F(VMRuntimeRoutesTest, ASuspendIsAnsweredWithHowItEnded) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    auto& machine = dynamic_cast<FakeMachine&>(*manager->virtualMachine());
    const std::vector<std::pair<FakeMachineOutcome, nlohmann::json>> cases{
        {FakeMachineOutcome::failure("disk full"), error("Failed to suspend VM: disk full")},
        {FakeMachineOutcome::success(), success("Suspended alpha")},
    };
    for (const auto& [outcome, answer] : cases) {
        SCOPED_TRACE(answer.dump());
        machine.forceState(MachineState::running);
        machine.script(FakeMachineOperation::saveState, outcome);
        view->actions.clear();
        const auto wire = sendKeepingOpen("/vm/suspend?name=alpha");
        drainQueues(mainQueue, *queue);
        EXPECT_EQ(view->actions, std::vector<std::string>{"suspend alpha remote"});
        EXPECT_TRUE(wire->responses().empty()) << "answered before the suspend ended";
        // What the main window's action has the manager do.
        ASSERT_TRUE(manager->checkCanSuspend(true));
        manager->suspend({}, true);
        drainQueues(mainQueue, *queue);
        const auto responses = wire->responses();
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(responses[0].body), answer);
    }
    // A suspend the manager refuses is answered with its refusal.
    machine.forceState(MachineState::running);
    machine.overrideCanPause(false);
    const auto wire = sendKeepingOpen("/vm/suspend?name=alpha");
    drainQueues(mainQueue, *queue);
    EXPECT_TRUE(wire->responses().empty());
    EXPECT_FALSE(manager->checkCanSuspend(true));
    drainQueues(mainQueue, *queue);
    ASSERT_EQ(wire->responses().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(wire->responses()[0].body),
              error("The virtual machine is not allowed to be suspended."));
}

// The main window's start: the machine's manager starts at once, with the request's source.
class StartingMainView : public FakeMainView {
public:
    using FakeMainView::FakeMainView;
    void startVM(const std::string& name, bool select, OperationSource source) override {
        FakeMainView::startVM(name, select, source);
        if (const auto manager =
                std::dynamic_pointer_cast<VirtualMachineManager>(library().virtualMachine(name))) {
            manager->start({}, source);
        }
    }
};

// A start is answered once the manager's start has ended: "Started" once the emulator runs,
// else the failure as the machine's log has it; a start the window could not begin is
// answered with what it reported.
TEST_F(VMRuntimeRoutesTest, AStartIsAnsweredWithHowItEnded) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    unregisterMainView();
    view = std::make_unique<StartingMainView>(*library);
    DockMenu::shared().setMainView(view.get());
    auto& machine = dynamic_cast<FakeMachine&>(*manager->virtualMachine());
    const std::string emulatorText = "qemu-system-x86_64: could not load kernel '/b/vmlinuz': "
                                     "No such file or directory";
    const std::vector<std::pair<FakeMachineOutcome, nlohmann::json>> cases{
        {FakeMachineOutcome::failure(emulatorText),
         error("Failed to start VM: The machine's kernel file could not be read: /b/vmlinuz\n\n" +
               emulatorText)},
        {FakeMachineOutcome::success(), success("Started alpha")},
    };
    for (const auto& [outcome, answer] : cases) {
        SCOPED_TRACE(answer.dump());
        machine.script(FakeMachineOperation::start, outcome);
        const auto before = alphaErrors().size();
        const auto wire = sendKeepingOpen("/vm/start?name=alpha");
        mainQueue.runPending();
        EXPECT_TRUE(wire->responses().empty()) << "answered before the start ended";
        drainQueues(mainQueue, *queue);
        const auto responses = wire->responses();
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(responses[0].body), answer);
        // A failure is the machine's log record, word for word (the log keeps a record on
        // one line).
        const auto errors = alphaErrors();
        if (answer["result"] == "error") {
            ASSERT_EQ(errors.size(), before + 1);
            std::string oneLine = answer["message"].get<std::string>();
            std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
            EXPECT_EQ(errors.back().message, oneLine);
        }
    }
    EXPECT_EQ(manager->state(), MachineState::running);

    // A build the window reported as failed, with no start under way, is answered with that
    // report.
    manager->stop({}, true);
    drainQueues(mainQueue, *queue);
    library->removeVirtualMachine("alpha");
    library->setMachineBuilder([](BrennixManager&, const std::string& name,
                                  const VirtualMachineConfig&,
                                  OperationSource) -> std::shared_ptr<MachineHandle> {
        LogManager::shared().log(name, LogType::error, "Error creating Virtual Machine no kernel");
        return nullptr;
    });
    class BuildingMainView : public FakeMainView {
    public:
        using FakeMainView::FakeMainView;
        void startVM(const std::string& name, bool, OperationSource source) override {
            library().makeVirtualMachineManager(name, source);
        }
    };
    unregisterMainView();
    view = std::make_unique<BuildingMainView>(*library);
    DockMenu::shared().setMainView(view.get());
    EXPECT_EQ(call("/vm/start?name=alpha"), error("Error creating Virtual Machine no kernel"));
}

// The main window as the application's for a machine that runs in the background: a restart
// goes to the run-time actions, which stop the machine and start it again; a start, and so a
// resume, goes to its manager.
class RestartingMainView : public StartingMainView {
public:
    using StartingMainView::StartingMainView;
    void restartVM(const std::string& name, OperationSource source) override {
        FakeMainView::restartVM(name, source);
        actions_.restartVM(MachineTarget::resolvedNow(name), source);
    }

private:
    RuntimeMachineActions actions_{library()};
};

struct RunOutcomeCase {
    std::string label;
    MachineState before;  // running, paused, or stopped with a saved state
    std::string route;
    FakeMachineOperation failing;  // the operation scripted to fail, when `failure` is set
    std::optional<std::string> failure;
    std::string answer;  // the whole answer, or the start of an error's message
    MachineState after;
};

// Restart and resume are answered with how the work they began ended: once the machine runs
// again, or with the failure the stop or the start met, and then the machine is left as that
// failure left it (a saved state stays in the bundle).
TEST_F(VMRuntimeRoutesTest, RestartAndResumeAreAnsweredWithHowTheirStartEnded) {
    const std::string missingImage =
        "qemu-system-x86_64: -blockdev {}: Could not open '/b/alpha.zelk/disk.img': No such file "
        "or directory";
    const std::vector<RunOutcomeCase> cases{
        {"restartWhoseStartFails", MachineState::running, "restart", FakeMachineOperation::start,
         missingImage, "Failed to start VM: A disk image of the machine is missing: ",
         MachineState::stopped},
        {"restartWhoseStopFails", MachineState::running, "restart", FakeMachineOperation::stop,
         "the monitor did not answer", "Failed to stop VM: the monitor did not answer",
         MachineState::running},
        {"restart", MachineState::running, "restart", FakeMachineOperation::start, std::nullopt,
         "Restarted alpha", MachineState::running},
        {"resumeOfAPausedMachineThatFails", MachineState::paused, "resume",
         FakeMachineOperation::resume, "the monitor did not answer",
         "Failed to start VM: the monitor did not answer", MachineState::paused},
        {"resumeOfAPausedMachine", MachineState::paused, "resume", FakeMachineOperation::resume,
         std::nullopt, "Resumed alpha", MachineState::running},
        {"resumeOfASuspendedMachineWhoseRestoreFails", MachineState::stopped, "resume",
         FakeMachineOperation::restore, missingImage,
         "Failed to start VM: A disk image of the machine is missing: ", MachineState::stopped},
        {"resumeOfASuspendedMachine", MachineState::stopped, "resume",
         FakeMachineOperation::restore, std::nullopt, "Resumed alpha", MachineState::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        library->removeVirtualMachine("alpha");
        std::filesystem::remove(suspendStatePath(bundle("alpha")));
        const auto manager = makeManager("alpha", 1024, false);
        ASSERT_TRUE(manager);
        manager->background = true;
        unregisterMainView();
        view = std::make_unique<RestartingMainView>(*library);
        DockMenu::shared().setMainView(view.get());
        auto& machine = dynamic_cast<FakeMachine&>(*manager->virtualMachine());
        manager->start({}, OperationSource::ui);
        drainQueues(mainQueue, *queue);
        if (c.before == MachineState::paused) manager->pause({}, true);
        if (c.before == MachineState::stopped) manager->suspend({}, true);
        drainQueues(mainQueue, *queue);
        ASSERT_EQ(machine.state(), c.before);
        ASSERT_EQ(std::filesystem::exists(suspendStatePath(bundle("alpha"))),
                  c.before == MachineState::stopped);
        if (c.failure) machine.script(c.failing, FakeMachineOutcome::failure(*c.failure));

        const auto wire = sendKeepingOpen("/vm/" + c.route + "?name=alpha");
        mainQueue.runPending();
        EXPECT_TRUE(wire->responses().empty()) << "answered before the work ended";
        drainQueues(mainQueue, *queue);
        const auto responses = wire->responses();
        ASSERT_EQ(responses.size(), 1u);
        const auto answer = nlohmann::json::parse(responses[0].body);
        if (c.failure) {
            EXPECT_EQ(answer.value("result", ""), "error") << answer;
            EXPECT_TRUE(messageOf(answer).starts_with(c.answer)) << answer;
        } else {
            EXPECT_EQ(answer, success(c.answer));
        }
        EXPECT_EQ(machine.state(), c.after);
        EXPECT_EQ(std::filesystem::exists(suspendStatePath(bundle("alpha"))),
                  c.before == MachineState::stopped && c.failure.has_value());
        manager->tearDown();
        drainQueues(mainQueue, *queue);
    }
}

TEST_F(VMRuntimeRoutesTest, InfoReportsAnInstallationInProgress) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    manager->installProgress = 42;
    writeSuspendState("alpha");
    const auto info = call("/vm/info?name=alpha");
    EXPECT_EQ(info["state"], "installing");
    EXPECT_EQ(info["installProgress"], 42);
}

}  // namespace
}  // namespace brennix::test
