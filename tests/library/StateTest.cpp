#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "library/LibraryTestFixture.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class StateTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        for (const char* name : {"a", "b", "c"}) writeMachine(name);
        makeLibrary();
        lib().setMachineBuilder([this](BrennixManager&, const std::string& name,
                                       const VirtualMachineConfig&, OperationSource source) {
            sources[name] = source;
            auto handle = std::make_shared<TestHandle>();
            handles[name] = handle;
            return handle;
        });
    }

    std::map<std::string, std::shared_ptr<TestHandle>> handles;
    std::map<std::string, OperationSource> sources;
};

TEST_F(StateTest, BadgeCountsEveryMachineThatIsNotStopped) {
    std::vector<int> badge;
    lib().hooks().setRunningCountChanged([&](int count) { badge.push_back(count); });
    int widgetRefreshes = 0;
    lib().hooks().setRefreshWidgetData([&](BrennixManager&) { ++widgetRefreshes; });
    for (const char* name : {"a", "b", "c"})
        lib().makeVirtualMachineManager(name, OperationSource::ui);
    handles["a"]->setState(MachineState::running);
    handles["b"]->setState(MachineState::running);
    handles["c"]->setState(MachineState::paused);

    lib().refreshRunningState();
    EXPECT_EQ(widgetRefreshes, 1);
    EXPECT_TRUE(badge.empty());
    mainQueue.runPending();
    EXPECT_EQ(badge, std::vector<int>{3});
    EXPECT_TRUE(lib().hasRunningVirtualMachine());

    for (auto& [name, handle] : handles) handle->setState(MachineState::stopped);
    lib().refreshRunningState();
    mainQueue.runPending();
    EXPECT_EQ(badge, (std::vector<int>{3, 0}));
    EXPECT_FALSE(lib().hasRunningVirtualMachine());
}

// A machine whose emulator ended on its own is in error: nothing of it runs any more, so the
// quit and the system's stop, which wait for running machines to stop, do not wait for it.
TEST_F(StateTest, AMachineWhoseEmulatorEndedOnItsOwnIsNotRunning) {
    lib().makeVirtualMachineManager("a", OperationSource::ui);
    lib().makeVirtualMachineManager("b", OperationSource::ui);
    handles["a"]->setState(MachineState::error);
    EXPECT_FALSE(lib().hasRunningVirtualMachine());
    handles["b"]->setState(MachineState::paused);
    EXPECT_TRUE(lib().hasRunningVirtualMachine());
}

TEST_F(StateTest, MachineStateAndSuspendFile) {
    EXPECT_EQ(lib().machineState("a"), MachineState::stopped);
    EXPECT_FALSE(lib().hasRunningVirtualMachine());
    writeText(bundle("a") / "vm-state.suspend", "");
    EXPECT_TRUE(lib().hasSuspendState("a"));
    EXPECT_FALSE(lib().hasSuspendState("b"));
    EXPECT_FALSE(lib().hasSuspendState("missing"));
    lib().makeVirtualMachineManager("b", OperationSource::ui);
    handles["b"]->setState(MachineState::paused);
    EXPECT_EQ(lib().machineState("b"), MachineState::paused);
}

TEST_F(StateTest, IsLocked) {
    writeMachine("empty", [](VirtualMachineConfig& config) {
        config.security.passwordHashed = ConfigText("");
    });
    writeMachine("locked", [](VirtualMachineConfig& config) {
        config.security.passwordHashed = ConfigText("aGFzaA==");
    });
    EXPECT_FALSE(lib().isLocked("empty"));
    EXPECT_TRUE(lib().isLocked("locked"));

    // The cached answer holds until it is reset.
    writeMachine("locked");
    EXPECT_TRUE(lib().isLocked("locked"));
    lib().setLocked("locked", false);
    EXPECT_FALSE(lib().isLocked("locked"));

    // No bundle: false, nothing remembered.
    EXPECT_FALSE(lib().isLocked("later"));
    writeMachine("later", [](VirtualMachineConfig& config) {
        config.security.passwordHashed = ConfigText("aGFzaA==");
    });
    EXPECT_TRUE(lib().isLocked("later"));

    // An unreadable configuration answers false without being remembered.
    fs::create_directories(bundle("broken"));
    writeText(bundle("broken") / "config.json", "{");
    EXPECT_FALSE(lib().isLocked("broken"));
    writeMachine("broken", [](VirtualMachineConfig& config) {
        config.security.passwordHashed = ConfigText("aGFzaA==");
    });
    EXPECT_TRUE(lib().isLocked("broken"));
}

TEST_F(StateTest, MakeVirtualMachineManager) {
    const auto first = lib().makeVirtualMachineManager("a", OperationSource::remote);
    const auto second = lib().makeVirtualMachineManager("a", OperationSource::ui);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(lib().virtualMachine("a"), second);
    EXPECT_EQ(sources["a"], OperationSource::ui);

    // A name without a bundle builds nothing and keeps the map.
    EXPECT_EQ(lib().makeVirtualMachineManager("missing", OperationSource::ui), nullptr);
    EXPECT_EQ(lib().virtualMachines().size(), 1u);

    // A macOS guest loses its entry.
    lib().makeVirtualMachineManager("b", OperationSource::ui);
    writeMachine("b",
                 [](VirtualMachineConfig& config) { config.general.os = OperatingSystem::macOS; });
    VirtualMachineConfig mac = readConfigFile("b");
    lib().saveConfig(mac);
    EXPECT_EQ(lib().makeVirtualMachineManager("b", OperationSource::ui), nullptr);
    EXPECT_EQ(lib().virtualMachine("b"), nullptr);
}

TEST_F(StateTest, WithoutBuilderTheEntryIsRemovedAndTheFailureLogged) {
    lib().makeVirtualMachineManager("a", OperationSource::ui);
    int changes = 0;
    lib().virtualMachinesChanged.connect([&] { ++changes; });
    lib().setMachineBuilder({});

    EXPECT_EQ(lib().makeVirtualMachineManager("a", OperationSource::ui), nullptr);

    EXPECT_EQ(lib().virtualMachine("a"), nullptr);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(logged("a", "Error creating Virtual Machine no machine builder is installed"));
}

TEST_F(StateTest, PendingStartSourceIsTakenOnce) {
    lib().setPendingStartSource("a", OperationSource::remote);
    EXPECT_EQ(lib().takePendingStartSource("a"), OperationSource::remote);
    EXPECT_EQ(lib().takePendingStartSource("a"), std::nullopt);
}

}  // namespace
}  // namespace brennix::test
