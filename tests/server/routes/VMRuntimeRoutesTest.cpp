#include <gtest/gtest.h>

#include "MachineRouteTestSupport.h"
#include "lifecycle/ApplicationServerContext.h"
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

    std::shared_ptr<ManualMachineQueue> queue = std::make_shared<ManualMachineQueue>();
};

TEST_F(VMRuntimeRoutesTest, WebTokenIsTheManagersSessionToken) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    EXPECT_EQ(call("/vm/webtoken?name=alpha"),
              nlohmann::json({{"result", "success"}, {"token", manager->webSessionToken()}}));
    EXPECT_EQ(call("/vm/webtoken?name=beta"), error("VM 'beta' is not running"));
    unregisterMainView();
    EXPECT_EQ(call("/vm/webtoken?name=alpha"), error("VM 'alpha' is not running"));
}

// A dashboard session that was handed a machine's web token takes the token along when it
// ends; another session's end leaves it.
TEST_F(VMRuntimeRoutesTest, TheSessionHandedAWebTokenRenewsItWhenItEnds) {
    const auto manager = makeManager("alpha", 1024, false);
    ASSERT_TRUE(manager);
    const std::string handed = manager->webSessionToken();
    const auto responses = send("GET", "/vm/webtoken?name=alpha",
                                {{"X-Auth-Token", master}, {"Cookie", "bx_session=SESSION-1"}});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(responses[0].body)["token"], handed);

    ApplicationServerContext application(*library);
    libraryContext->webTokenGuard.endSession(application, "SESSION-2");
    EXPECT_EQ(manager->webSessionToken(), handed);
    libraryContext->webTokenGuard.endSession(application, "SESSION-1");
    EXPECT_NE(manager->webSessionToken(), handed);
    EXPECT_EQ(manager->webSessionToken().size(), 64u);
    EXPECT_EQ(call("/vm/webtoken?name=alpha")["token"], manager->webSessionToken());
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
