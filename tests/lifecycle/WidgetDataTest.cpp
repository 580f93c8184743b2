/*
 * Checks how the machines of a library become the JSON file that WidgetData writes. The first two
 * tests need no library: one covers the mapping from run state and saved state to a status, the
 * other the encoding and strict decoding of a snapshot. The fixture tests then put bundles on
 * disk, switch the feature on where needed, call refresh or snapshots, and look at the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "LifecycleTestFixture.h"
#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "lifecycle/WidgetData.h"
#include "model/DecodingError.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

// Stands in for a machine at run time and reports the same state for its whole life, so a test can
// hold a machine in a passing state such as stopping.
class FixedHandle : public MachineHandle {
public:
    explicit FixedHandle(MachineState state) : state_(state) {}
    MachineState state() const override { return state_; }

private:
    MachineState state_;
};

class WidgetDataTest : public LifecycleTest {
protected:
    void enable() { UserDefaultManager::shared().set(WidgetData::kEnabledKey, true); }
    std::optional<std::string> written() const { return test::fileText(WidgetData::filePath()); }
    // Puts the file where the bundle's suspend state is looked up. The placeholder text is enough
    // for these tests, which never resume a machine.
    void saveState(const std::string& name) {
        std::ofstream(suspendStatePath(folder() / (name + ".zelk"))) << "state";
    }
};

TEST(WidgetStatusTest, MapsRunStatesAndSavedState) {
    struct Case {
        std::optional<MachineState> state;
        bool saved;
        VMWidgetStatus expected;
    };
    // Running, starting and paused decide the status by themselves, even with a saved state on
    // disk. For the other states listed, and for a machine without a handle, the saved state
    // decides: stopping gives suspended with one and stopped without.
    const std::vector<Case> cases = {
        {std::nullopt, false, VMWidgetStatus::stopped},
        {std::nullopt, true, VMWidgetStatus::suspended},
        {MachineState::running, true, VMWidgetStatus::running},
        {MachineState::starting, false, VMWidgetStatus::running},
        {MachineState::paused, true, VMWidgetStatus::paused},
        {MachineState::stopping, false, VMWidgetStatus::stopped},
        {MachineState::stopping, true, VMWidgetStatus::suspended},
        {MachineState::error, false, VMWidgetStatus::stopped},
        {MachineState::saving, true, VMWidgetStatus::suspended},
        {MachineState::resuming, false, VMWidgetStatus::stopped},
    };
    for (const auto& c : cases) {
        // A missing state is printed as -1.
        EXPECT_EQ(WidgetData::status(c.state, c.saved), c.expected)
            << (c.state ? int(*c.state) : -1) << " " << c.saved;
    }
}

TEST(WidgetVMSnapshotTest, DecodesTheWrittenKeysAndRefusesUnknownStatus) {
    const WidgetVMSnapshot tagged{"b", "Linux", "Ubuntu", VMWidgetStatus::suspended, "red"};
    // The ordered variant keeps keys in insertion order, so the dump below also fixes the order in
    // which they are written.
    nlohmann::ordered_json encoded = tagged;
    EXPECT_EQ(
        encoded.dump(),
        R"({"name":"b","os":"Linux","distro":"Ubuntu","status":"suspended","tagColor":"red"})");
    EXPECT_EQ(nlohmann::json::parse(encoded.dump()).get<WidgetVMSnapshot>(), tagged);

    // In turn: an unknown status, no status, no name, and an array in place of an object. The
    // missing tagColor is not what makes them fail, since machines without a tag are written
    // without that key.
    const std::vector<std::string> bad = {
        R"({"name":"a","os":"Linux","distro":"Linux","status":"sleeping"})",
        R"({"name":"a","os":"Linux","distro":"Linux"})",
        R"({"os":"Linux","distro":"Linux","status":"stopped"})",
        R"(["a"])",
    };
    for (const auto& text : bad) {
        EXPECT_THROW(nlohmann::json::parse(text).get<WidgetVMSnapshot>(), DecodingError) << text;
    }
}

TEST_F(WidgetDataTest, WritesEveryMachineWithItsStateAsCompactJSON) {
    writeMachine("a");
    writeMachine("b", [](VirtualMachineConfig& config) {
        config.general.distro = OperatingSystemDistro::ubuntu;
        config.tagColor = ConfigText("red");
    });
    saveState("b");
    enable();
    WidgetData::refresh(makeLibrary());

    EXPECT_EQ(
        written(),
        R"([{"name":"a","os":"Linux","distro":"Linux","status":"stopped"},)"
        R"({"name":"b","os":"Linux","distro":"Ubuntu","status":"suspended","tagColor":"red"}])");
    struct stat info {};
    ASSERT_EQ(::stat(WidgetData::filePath().c_str(), &info), 0);
    // The mask leaves only the permission bits, which must give access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The saved state gone, the machine reads as stopped again.
    std::filesystem::remove(suspendStatePath(folder() / "b.zelk"));
    // The same library object is used again, so the status has to follow the file on disk and not
    // a value kept from the first refresh.
    WidgetData::refresh(*library);
    EXPECT_NE(written()->find(R"("name":"b","os":"Linux","distro":"Ubuntu","status":"stopped")"),
              std::string::npos);
}

TEST_F(WidgetDataTest, RunTimeHandlesGiveTheirStateAndUnreadableMachinesAreLeftOut) {
    writeMachine("on");
    writeMachine("off");
    const auto broken = folder() / "broken.zelk";
    std::filesystem::create_directories(broken);
    std::ofstream(broken / "config.json") << "{not json";
    saveState("off");
    auto& lib = makeLibrary();
    // Has to be set before the two calls below, so that they get fixed handles and start no real
    // machine.
    lib.setMachineBuilder([](BrennixManager&, const std::string& name, const VirtualMachineConfig&,
                             OperationSource) -> std::shared_ptr<MachineHandle> {
        return std::make_shared<FixedHandle>(name == "on" ? MachineState::starting
                                                          : MachineState::stopping);
    });
    ASSERT_NE(lib.makeVirtualMachineManager("on", OperationSource::ui), nullptr);
    ASSERT_NE(lib.makeVirtualMachineManager("off", OperationSource::ui), nullptr);
    mainQueue.runPending();
    enable();

    const auto snapshots = WidgetData::snapshots(lib);
    // Three bundles exist, but the one with the broken config is left out. The count is asserted
    // first because the loop below would pass on an empty list.
    ASSERT_EQ(snapshots.size(), 2u);
    for (const auto& snapshot : snapshots) {
        // "on" is starting, which reads as running. "off" is stopping with a saved state, which
        // reads as suspended.
        EXPECT_EQ(snapshot.status,
                  snapshot.name == "on" ? VMWidgetStatus::running : VMWidgetStatus::suspended)
            << snapshot.name;
    }
    // The unreadable bundle is skipped without alerting the user.
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(WidgetDataTest, SwitchedOffWritesNothingAndKeepsEarlierData) {
    writeMachine("a");
    WidgetData::refresh(makeLibrary());
    EXPECT_FALSE(std::filesystem::exists(WidgetData::filePath()));

    // An output stream does not create missing folders, and the refresh above wrote nothing.
    std::filesystem::create_directories(WidgetData::filePath().parent_path());
    std::ofstream(WidgetData::filePath()) << "earlier";
    WidgetData::refresh(*library);
    EXPECT_EQ(written(), "earlier");
}

// An empty library still produces a file, holding an empty array and not null.
TEST_F(WidgetDataTest, NoMachinesWritesAnEmptyList) {
    enable();
    WidgetData::refresh(makeLibrary());
    EXPECT_EQ(written(), "[]");
}

}  // namespace
}  // namespace brennix::test
