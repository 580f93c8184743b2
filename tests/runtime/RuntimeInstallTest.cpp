#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "BuilderTestFixture.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "runtime/RuntimeInstall.h"
#include "support/FakeMachine.h"
#include "support/ManualHostPowerEvents.h"
#include "support/ManualMachineQueue.h"

namespace brennix::test {
namespace {

class RuntimeInstallTest : public BuilderTestFixture {
protected:
    void SetUp() override {
        BuilderTestFixture::SetUp();
        UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                         SecurityBookmarks::makeBookmark(bundles()));
        library = std::make_unique<BrennixManager>();
        options.makeBuildContext = [this](BrennixManager&) { return context; };
        options.services.hostPowerEvents = powerEvents;
        options.services.makeQueue = [] { return std::make_shared<ManualMachineQueue>(); };
        options.services.makeMachine = [](MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                                          const std::string&) {
            return std::make_shared<FakeMachine>(std::move(spec), std::move(queue));
        };
    }

    void TearDown() override {
        library.reset();
        BuilderTestFixture::TearDown();
    }

    std::shared_ptr<ManualHostPowerEvents> powerEvents =
        std::make_shared<ManualHostPowerEvents>(mainQueue);
    std::unique_ptr<BrennixManager> library;
    RuntimeOptions options;
};

TEST_F(RuntimeInstallTest, TheLibraryBuildsManagersWithTheirPipes) {
    auto config = minimalConfig();
    config.serialPorts = {SerialPort{}, SerialPort{}};
    ASSERT_TRUE(library->writeConfig(bundle(), config));
    installRuntime(*library, options);
    const auto before = logLines().size();

    const auto handle = library->makeVirtualMachineManager(std::string(kName), OperationSource::ui);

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
    std::filesystem::remove(bundle() / "MachineIdentifier");
    installRuntime(*library, options);

    EXPECT_EQ(library->makeVirtualMachineManager(std::string(kName), OperationSource::remote),
              nullptr);
    EXPECT_EQ(library->virtualMachine(std::string(kName)), nullptr);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 1u);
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
            done(Outcome::ok());
        };
    };
    installRuntime(*library, options);
    auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(
        library->makeVirtualMachineManager(std::string(kName), OperationSource::ui));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(hooksMade, 1);

    manager->start({}, OperationSource::ui);
    auto& queue = static_cast<ManualMachineQueue&>(manager->vmQueue());
    queue.runPending();
    EXPECT_TRUE(hookRan);
    EXPECT_EQ(manager->state(), MachineState::running);
}

}  // namespace
}  // namespace brennix::test
