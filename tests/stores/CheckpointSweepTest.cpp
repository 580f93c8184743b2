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
    CheckpointManager store("vm", lib());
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

}  // namespace
}  // namespace brennix
