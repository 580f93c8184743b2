#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <string>

#include "core/MachineLocks.h"
#include "library/LibraryTestFixture.h"
#include "support/StateHandle.h"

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

// What the windows offer only for a stopped machine is refused by the library itself while the
// machine's emulator is there, whoever calls it: the state is read once the operation holds
// the machine, and the files stay as they were.
TEST_F(StateTest, ChangesThatNeedAStoppedMachineAreRefusedWhileItsEmulatorIsThere) {
    struct Case {
        const char* label;
        std::function<std::string()> call;  // the failure's message; empty on success
        const char* refusal;
    };
    const auto message = [](const Outcome& outcome) {
        return outcome.success ? std::string() : outcome.message;
    };
    VirtualMachineConfig edited = readConfigFile("a");
    edited.cpuMemory.cpuCount += 1;
    VirtualMachineConfig renamedByEditor = readConfigFile("a");
    renamedByEditor.general.name = "moved";
    const std::vector<Case> cases = {
        {"rename", [&] { return message(lib().renameVirtualMachine("a", "renamed")); },
         "Please stop the virtual machine before renaming it."},
        {"delete",
         [&] { return message(lib().deleteVirtualMachine(MachineTarget::resolvedNow("a"))); },
         "Please stop the virtual machine before deleting it."},
        {"clone",
         [&] {
             return message(
                 lib().cloneVirtualMachine(MachineTarget::resolvedNow("a"), "copy", true));
         },
         "Please stop the virtual machine before cloning it."},
        {"editor save", [&] { return message(lib().updateVirtualMachine("a", edited, lib().configStamp("a"))); },
         "VM must be stopped before making configuration changes"},
        {"editor save with a new name",
         [&] { return message(lib().updateVirtualMachine("a", renamedByEditor, lib().configStamp("a"))); },
         "VM must be stopped before making configuration changes"},
    };
    lib().makeVirtualMachineManager("a", OperationSource::ui);
    const std::string config = readText(bundle("a") / "config.json");
    for (const MachineState state :
         {MachineState::running, MachineState::paused, MachineState::starting,
          MachineState::stopping, MachineState::saving, MachineState::resuming}) {
        handles["a"]->setState(state);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " in state " + std::to_string(int(state)));
            EXPECT_EQ(c.call(), c.refusal);
            EXPECT_EQ(readText(bundle("a") / "config.json"), config);
            for (const char* other : {"renamed", "copy", "moved"}) {
                EXPECT_FALSE(fs::exists(bundle(other))) << other;
            }
        }
    }
    // A start under way holds the machine: each refuses with its busy message.
    handles["a"]->setState(MachineState::stopped);
    {
        const MachineLease starting = MachineLocks::acquire("a", MachineLocks::kStarting);
        ASSERT_TRUE(starting);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_EQ(c.call(), "VM 'a' is busy: starting");
        }
    }
    // An emulator that ended on its own leaves nothing running: the machine may be renamed.
    handles["a"]->setState(MachineState::error);
    EXPECT_EQ(lib().renameVirtualMachine("a", "renamed"),
              Outcome::ok("Virtual Machine renamed successfully!"));
}

// The state is read under the rename's lease: a start asked right then is refused, so that the
// machine cannot start on the files the rename moves.
TEST_F(StateTest, NoStartComesBetweenTheRenamesCheckAndItsMove) {
    auto handle = std::make_shared<StateHandle>();
    lib().setMachineBuilder(
        [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                 OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
    ASSERT_EQ(lib().makeVirtualMachineManager("a", OperationSource::ui), handle);
    std::vector<std::string> startRefusals;
    // The start is asked on another thread, as a request's or a window's would be.
    handle->onStateAsked = [&] {
        std::thread([&] {
            const MachineLease start = MachineLocks::acquire("a", MachineLocks::kStarting);
            startRefusals.push_back(start ? "started" : start.refusal());
        }).join();
    };
    EXPECT_EQ(lib().renameVirtualMachine("a", "renamed"),
              Outcome::ok("Virtual Machine renamed successfully!"));
    handle->onStateAsked = nullptr;
    ASSERT_FALSE(startRefusals.empty()) << "the rename never asked the machine's state";
    for (const std::string& refusal : startRefusals) EXPECT_EQ(refusal, "VM 'a' is busy: renaming");
}

// A machine deleted after a rename or an edit was offered answers that it is gone, and nothing
// comes back under either name.
TEST_F(StateTest, AChangeOfAMachineThatWentSaysItNoLongerExists) {
    const VirtualMachineConfig config = readConfigFile("a");
    ASSERT_TRUE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("a")).success);
    EXPECT_EQ(lib().renameVirtualMachine("a", "renamed"),
              Outcome::failure("Virtual Machine \"a\" no longer exists."));
    EXPECT_EQ(lib().updateVirtualMachine("a", config, lib().configStamp("a")),
              Outcome::failure("Virtual Machine \"a\" no longer exists."));
    EXPECT_FALSE(fs::exists(bundle("a")));
    EXPECT_FALSE(fs::exists(bundle("renamed")));
}

TEST_F(StateTest, PendingStartSourceIsTakenOnce) {
    lib().setPendingStartSource("a", OperationSource::remote);
    EXPECT_EQ(lib().takePendingStartSource("a"), OperationSource::remote);
    EXPECT_EQ(lib().takePendingStartSource("a"), std::nullopt);
}

}  // namespace
}  // namespace brennix::test
