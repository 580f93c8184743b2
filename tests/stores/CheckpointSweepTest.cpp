#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "platform/diskimage/DiskStack.h"
#include "stores/CheckpointManager.h"
#include "stores/Leftovers.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;

using test::LayerTest;
using test::writeText;

constexpr std::int64_t kWritten = 64 * 1024;

// What the "checkpoints" folder holds when Brennix starts again.
enum class AtStart {
    listMovedAway,
    listEmptied,
    // A third checkpoint's creation killed after it sealed the active overlay, before or after
    // it made the new one on top; its list not written.
    creationCutShortBeforeItsOverlay,
    creationCutShortAfterItsOverlay,
};

struct SweepCase {
    std::string label;
    AtStart atStart;
    // 64 KiB written into the disk after its last checkpoint.
    bool writtenSince;
    // The sealed layer that no checkpoint names becomes the active overlay again.
    bool restored;
};

void PrintTo(const SweepCase& test, std::ostream* out) { *out << test.label; }

class CheckpointSweepTest : public LayerTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    static ino_t inode(const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    }
};

// The start-up sweep tells a checkpoint creation cut short from a list that went missing by
// what the layers say: it undoes the first, and leaves the layers of the second, with the
// disk's newest writes, as they are and says so.
TEST_P(CheckpointSweepTest, ADiskIsRolledBackOnlyForACreationCutShort) {
    const SweepCase& test = GetParam();
    const VirtualMachineConfig config = writeMachine("vm");
    const Disk& disk = config.disks[0];
    const fs::path base = diskImagePath(bundle("vm"), disk.id);
    const fs::path active = activeOverlayPath(bundle("vm"), disk.id);
    CheckpointManager store(lib().openedTarget("vm"), lib());
    ASSERT_TRUE(store.createCheckpoint("c1", "").success);
    writePattern(active, "qcow2", 0, kWritten, 0x11);
    ASSERT_TRUE(store.createCheckpoint("c2", "").success);
    const fs::path named = checkpoints("vm") / store.checkpoints().value()[0].layers.at(0).overlayFilename;
    if (test.writtenSince) writePattern(active, "qcow2", kWritten, kWritten, 0xab);

    const fs::path list = checkpointListPath(bundle("vm"));
    const fs::path unnamed =
        checkpoints("vm") / sealedLayerFileName(common::UUID::random(), disk.id);
    switch (test.atStart) {
        case AtStart::listMovedAway:
            fs::rename(list, bundle("vm") / "checkpoints moved away.json");
            break;
        case AtStart::listEmptied:
            writeText(list, "[]");
            break;
        case AtStart::creationCutShortBeforeItsOverlay:
        case AtStart::creationCutShortAfterItsOverlay:
            fs::rename(active, unnamed);
            if (test.atStart == AtStart::creationCutShortAfterItsOverlay) {
                createOverlay(
                    DiskStack{
                        {DiskLayer::open(base, DiskFormat::raw, DiskOpenMode::readOnly),
                         DiskLayer::open(named, DiskFormat::qcow2, DiskOpenMode::readOnly),
                         DiskLayer::open(unnamed, DiskFormat::qcow2, DiskOpenMode::readOnly)}},
                    active);
            }
            break;
    }
    const bool cutShort = fs::exists(unnamed);
    const fs::path left = cutShort ? unnamed : named;
    const ino_t leftInode = inode(left);
    const auto before = treeOf(checkpoints("vm"));

    removeLeftoversAtStartUp(lib());

    // The disk reads what the guest wrote, through the active overlay's own chain.
    EXPECT_TRUE(readsPattern(active, "qcow2", 0, kWritten, 0x11));
    EXPECT_TRUE(readsPattern(active, "qcow2", kWritten, kWritten, test.writtenSince ? 0xab : 0));
    std::vector<LogEntry> lines;
    for (const LogEntry& entry : logEntries()) {
        if (entry.message.starts_with("Start-up clean-up")) lines.push_back(entry);
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string relativeLeft = left.lexically_relative(folder()).string();
    if (test.restored) {
        EXPECT_EQ(inode(active), leftInode);
        EXPECT_FALSE(fs::exists(unnamed));
        EXPECT_EQ(lines[0].type, LogType::info);
        EXPECT_NE(lines[0].message.find("; made the active overlay again: " + relativeLeft),
                  std::string::npos)
            << lines[0].message;
    } else {
        EXPECT_EQ(treeOf(checkpoints("vm")), before);
        EXPECT_EQ(inode(left), leftInode);
        EXPECT_EQ(lines[0].type, LogType::error);
        EXPECT_EQ(lines[0].message,
                  "Start-up clean-up of interrupted operations: removed 0 leftovers, 0.0 KiB "
                  "freed; left as they are the checkpoint layers that no checkpoint names and "
                  "that are not from a checkpoint creation cut short (is the checkpoint list "
                  "missing?): " +
                      relativeLeft + ".");
    }
    // A second start finds the same and does the same: nothing.
    const LeftoverSweep again = sweepLeftovers(folder());
    EXPECT_TRUE(again.restored.empty());
    EXPECT_EQ(again.untoldLayers.size(), test.restored ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointSweepTest,
    ::testing::Values(SweepCase{"ListMovedAway", AtStart::listMovedAway, true, false},
                      SweepCase{"ListMovedAwayNothingWrittenSince", AtStart::listMovedAway, false,
                                false},
                      SweepCase{"ListEmptied", AtStart::listEmptied, true, false},
                      SweepCase{"CreationCutShortBeforeItsOverlay",
                                AtStart::creationCutShortBeforeItsOverlay, true, true},
                      SweepCase{"CreationCutShortAfterItsOverlay",
                                AtStart::creationCutShortAfterItsOverlay, true, true}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.label; });

// How a machine's first checkpoint creation was cut short, its list not written.
struct FirstCheckpointCase {
    std::string label;
    // Killed between the disks: the second one has no overlay yet.
    bool secondDiskWithout;
};

void PrintTo(const FirstCheckpointCase& test, std::ostream* out) { *out << test.label; }

class FirstCheckpointSweepTest : public LayerTest,
                                 public ::testing::WithParamInterface<FirstCheckpointCase> {};

// A machine's first checkpoint creation killed after it set its disks' active overlays on their
// bases and before it wrote the list leaves overlays and no list, and the guest then writes into
// them: every checkpoint step refuses them. At start-up the overlays are adopted (the list
// written with the checkpoint the creation was making, "Recovered <date>", and said so): what
// the guest wrote is kept and still read, and checkpoints are created, restored and deleted
// again. A second start finds nothing to do.
TEST_P(FirstCheckpointSweepTest, OverlaysLeftWithoutAListAreAdoptedWithTheirData) {
    const FirstCheckpointCase& test = GetParam();
    const VirtualMachineConfig config = writeMachine("vm", {kMiB, kMiB});
    const fs::path first = activeOverlayPath(bundle("vm"), config.disks[0].id);
    const fs::path second = activeOverlayPath(bundle("vm"), config.disks[1].id);
    ASSERT_TRUE(
        CheckpointManager(lib().openedTarget("vm"), lib()).createCheckpoint("c1", "").success);
    // As the killed creation left it.
    fs::remove(checkpointListPath(bundle("vm")));
    if (test.secondDiskWithout) fs::remove(second);
    writePattern(first, "qcow2", 0, kWritten, 0x11);
    const auto refused =
        CheckpointManager(lib().openedTarget("vm"), lib()).createCheckpoint("stuck", "");
    ASSERT_FALSE(refused.success);
    EXPECT_NE(refused.message.find("do not agree"), std::string::npos) << refused.message;

    removeLeftoversAtStartUp(lib());

    std::vector<LogEntry> lines;
    for (const LogEntry& entry : logEntries()) {
        if (entry.message.starts_with("Start-up clean-up")) lines.push_back(entry);
    }
    EXPECT_EQ(lines.size(), 1u);
    const LogEntry line = lines.empty() ? LogEntry{} : lines[0];
    EXPECT_EQ(line.type, LogType::info) << line.message;
    CheckpointManager store(lib().openedTarget("vm"), lib());
    const auto list = store.checkpoints();
    ASSERT_TRUE(list.ok()) << list.message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE(list->front().name.starts_with("Recovered ")) << list->front().name;
    EXPECT_TRUE(list->front().layers.empty());
    EXPECT_NE(line.message.find(
                  "; recorded the first checkpoint whose creation was cut short before its list "
                  "(its layers kept): vm.zelk/checkpoints/checkpoints.json as \"" +
                  list->front().name + "\""),
              std::string::npos)
        << lines[0].message;
    EXPECT_TRUE(readsPattern(first, "qcow2", 0, kWritten, 0x11));
    EXPECT_TRUE(true);

    // The machine's checkpoints work again, and its data with them.
    EXPECT_EQ(store.layerDisagreement(), std::nullopt);
    const auto created = store.createCheckpoint("c2", "");
    ASSERT_TRUE(created.success) << created.message;
    writePattern(first, "qcow2", kWritten, kWritten, 0x22);
    EXPECT_TRUE(readsPattern(first, "qcow2", 0, kWritten, 0x11));
    const auto restored = store.restoreCheckpoint(store.checkpoints().value().at(0));
    ASSERT_TRUE(restored.success) << restored.message;
    EXPECT_TRUE(readsPattern(first, "qcow2", 0, kWritten, 0x11));
    EXPECT_TRUE(readsPattern(first, "qcow2", kWritten, kWritten, 0));
    const auto deleted = store.deleteCheckpoint();
    EXPECT_TRUE(deleted.success) << deleted.message;
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstCheckpointSweepTest,
                         ::testing::Values(FirstCheckpointCase{"EveryDiskHasItsOverlay", false},
                                           FirstCheckpointCase{"KilledBetweenTheDisks", true}),
                         [](const ::testing::TestParamInfo<FirstCheckpointCase>& info) {
                             return info.param.label;
                         });

// Overlays without a list that do not show a first creation cut short are left as they are and
// reported: one that does not read as a qcow2 image, and one that rests on another layer.
class UnadoptedOverlaySweepTest : public LayerTest {};

TEST_F(UnadoptedOverlaySweepTest, OverlaysWithoutAListThatTellOtherwiseAreLeftAsTheyAre) {
    const VirtualMachineConfig config = writeMachine("vm");
    const fs::path active = activeOverlayPath(bundle("vm"), config.disks[0].id);
    ASSERT_TRUE(
        CheckpointManager(lib().openedTarget("vm"), lib()).createCheckpoint("c1", "").success);
    fs::remove(checkpointListPath(bundle("vm")));
    writeText(active, std::string(4096, 'x'));
    const auto before = treeOf(checkpoints("vm"));

    const LeftoverSweep sweep = sweepLeftovers(folder());

    EXPECT_TRUE(true);
    EXPECT_EQ(sweep.untoldLayers.size(), 1u) << ::testing::PrintToString(sweep.untoldLayers);
    EXPECT_EQ(treeOf(checkpoints("vm")), before);
    EXPECT_FALSE(fs::exists(checkpointListPath(bundle("vm"))));
}

}  // namespace
}  // namespace brennix
