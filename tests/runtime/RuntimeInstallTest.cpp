/*
 * Checks that installRuntime makes a library build real VirtualMachineManagers, with FakeMachines
 * and hand-run queues standing in for the host. A test writes a configuration into the bundles
 * folder, finishes options, calls installRuntime and then asks the library for a manager. Work
 * given to a queue waits until the test calls runPending, so the state before and after a start
 * can be told apart. The log, the alerts and the files on disk show the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "BuilderTestFixture.h"
#include "core/MachineLocks.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/Stats.h"
#include "runtime/RuntimeInstall.h"
#include "runtime/VirtualMachineManager.h"
#include "support/FakeMachine.h"
#include "support/ManualHostPowerEvents.h"
#include "support/ManualMachineQueue.h"

namespace brennix::test {
namespace {

class RuntimeInstallTest : public BuilderTestFixture {
protected:
    void SetUp() override {
        BuilderTestFixture::SetUp();
        // The folder preference is stored before the library is constructed, so the library works
        // on the test's bundles() folder from its first lookup.
        UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                         SecurityBookmarks::makeBookmark(bundles()));
        library = std::make_unique<BrennixManager>();
        options.makeBuildContext = [this](BrennixManager&) { return context; };
        options.services.hostPowerEvents = powerEvents;
        // Tests get at this queue by casting manager->vmQueue() back to ManualMachineQueue, so a
        // factory that returned another type would break those casts.
        options.services.makeQueue = [] { return std::make_shared<ManualMachineQueue>(); };
        options.services.makeMachine = [](MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                                          const std::string&) {
            return std::make_shared<FakeMachine>(std::move(spec), std::move(queue));
        };
    }

    void TearDown() override {
        // The library goes first, while the base fixture's folders and queues are still there for
        // whatever its destruction touches.
        library.reset();
        BuilderTestFixture::TearDown();
    }

    std::shared_ptr<ManualHostPowerEvents> powerEvents =
        std::make_shared<ManualHostPowerEvents>(mainQueue);
    std::unique_ptr<BrennixManager> library;
    // Completed in SetUp, but a test may still add to it, as the start hook test does, as long as
    // that happens before installRuntime.
    RuntimeOptions options;
};

TEST_F(RuntimeInstallTest, TheLibraryBuildsManagersWithTheirPipes) {
    auto config = minimalConfig();
    config.serialPorts = {SerialPort{}, SerialPort{}};
    ASSERT_TRUE(library->writeConfig(bundle(), config));
    installRuntime(*library, options);
    // Counted after the setup, so the later size check proves that the last line was written by
    // the build.
    const auto before = logLines().size();

    const auto handle = library->makeVirtualMachineManager(std::string(kName), OperationSource::ui);

    // The library answers with a general handle; the cast succeeds only if the installed runtime
    // built it.
    const auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(handle);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(library->virtualMachine(std::string(kName)), handle);
    EXPECT_EQ(manager->name(), kName);
    EXPECT_EQ(manager->terminalPipes().size(), 2u);
    EXPECT_EQ(manager->vzConfig().serialPorts.size(), 2u);
    EXPECT_EQ(powerEvents->registrationCount(), 1u);
    const auto lines = logLines();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines.back(), (LogLine{std::string(kName), LogType::info,
                                     "Virtual Machine vm created successfully for running."}));
}

TEST_F(RuntimeInstallTest, AFailedBuildLeavesNoManager) {
    ASSERT_TRUE(library->writeConfig(bundle(), minimalConfig()));
    // The configuration stays readable, so the failure comes from the build itself and not from
    // loading.
    std::filesystem::remove(bundle() / "MachineIdentifier");
    installRuntime(*library, options);

    EXPECT_EQ(library->makeVirtualMachineManager(std::string(kName), OperationSource::remote),
              nullptr);
    EXPECT_EQ(library->virtualMachine(std::string(kName)), nullptr);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches at the start only, which leaves the rest of the message free
    // to vary.
    EXPECT_EQ(errors[0].message.rfind("Failed to retrieve the machine identifier data.", 0), 0u);
}

TEST_F(RuntimeInstallTest, TheStartHookIsMadeForEachMachine) {
    ASSERT_TRUE(library->writeConfig(bundle(), minimalConfig()));
    int hooksMade = 0;
    bool hookRan = false;
    options.makeStartHook = [&](const std::string& name, const VirtualMachineConfig&) {
        ++hooksMade;
        EXPECT_EQ(name, kName);
        return [&hookRan](Machine&, MachineCompletion done) {
            hookRan = true;
            // The hook completes at once, so a single pass of the machine's queue takes the start
            // through it to running.
            done(Outcome::ok());
        };
    };
    installRuntime(*library, options);
    auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(
        library->makeVirtualMachineManager(std::string(kName), OperationSource::ui));
    ASSERT_NE(manager, nullptr);
    // The factory has run during the build, before any start; the hook it returned runs only with
    // the start below.
    EXPECT_EQ(hooksMade, 1);

    manager->start({}, OperationSource::ui);
    auto& queue = static_cast<ManualMachineQueue&>(manager->vmQueue());
    queue.runPending();
    EXPECT_TRUE(hookRan);
    EXPECT_EQ(manager->state(), MachineState::running);
}

// A machine made as Quick Create makes it has no statistics yet. Its first start, from the
// windows, REST or zelk, holds the machine from the request on and makes the run's statistics
// meanwhile: fresh statistics, nothing reported, and the run written once the machine runs.
TEST_F(RuntimeInstallTest, ANewMachinesFirstStartReportsNoError) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "fresh";
    bool created = false;
    ASSERT_TRUE(library->createVirtualMachine(config, [&](bool done) { created = done; }).success);
    // The success returned above is the immediate answer; the completion that sets created needs
    // the main queue to run.
    mainQueue.runPending();
    ASSERT_TRUE(created);
    const auto statsFile = bundles() / "fresh.zelk" / "stats.json";
    ASSERT_FALSE(std::filesystem::exists(statsFile));
    installRuntime(*library, options);
    const auto before = logLines().size();

    std::shared_ptr<VirtualMachineManager> manager;
    {
        // This hold ends with the block, before either queue runs, so the queued start has to
        // finish without it.
        const MachineOperation starting("fresh", MachineLocks::kStarting);
        ASSERT_TRUE(starting);
        manager = std::dynamic_pointer_cast<VirtualMachineManager>(
            library->makeVirtualMachineManager("fresh", OperationSource::remote));
        ASSERT_NE(manager, nullptr);
        manager->start({}, OperationSource::remote);
    }
    static_cast<ManualMachineQueue&>(manager->vmQueue()).runPending();
    mainQueue.runPending();

    EXPECT_EQ(manager->state(), MachineState::running);
    EXPECT_EQ(alertMessages(), std::vector<std::string>{});
    EXPECT_EQ(errorLines(before), std::vector<LogLine>{});
    ASSERT_TRUE(std::filesystem::exists(statsFile));
    std::ifstream file(statsFile);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NO_THROW(Stats::fromJSONText(text));
    manager->tearDown();
}

}  // namespace
}  // namespace brennix::test
