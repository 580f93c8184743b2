#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/BundleLayout.h"
#include "model/Checkpoint.h"
#include "stores/Leftovers.h"
#include "stores/StoreTestFixture.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Writes the file, making its folders first.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    writeText(file, text);
}

const auto kDisk = *common::UUID::parse("D15C0000-0000-4000-8000-000000000001");
const auto kFirst = *common::UUID::parse("C0000000-0000-4000-8000-000000000000");
const auto kSecond = *common::UUID::parse("C1000000-0000-4000-8000-000000000001");
const auto kCutShort = *common::UUID::parse("C2000000-0000-4000-8000-000000000002");

// A library as a killed Brennix leaves it: one leftover of each kind beside the user's own
// files, some of them named much like ours.
class LeftoversTest : public StoreTest {
protected:
    // Two checkpoints of one disk: the first sealed the layer `sealed` under the second.
    void writeCheckpoints(const std::string& machine) {
        Checkpoint first;
        first.id = kFirst;
        first.name = "first";
        first.layers = {{kDisk, sealedLayerFileName(kSecond, kDisk), std::nullopt}};
        Checkpoint second;
        second.id = kSecond;
        second.name = "second";
        put(checkpointListPath(bundle(machine)), checkpointsToJSONText({first, second}));
    }

    fs::path checkpoints(const std::string& machine) { return checkpointsFolder(bundle(machine)); }

    // What LeftoverSweep::removed reads for these, relative to the bundles folder.
    const std::vector<std::string> ours{
        ".c1.zelk.partial",
        ".vm.zelk.restore-tmp",
        "images/.debian.iso.part-Qw12Er",
        "images/.import-x1Y2z3.part",
        "images/.upload-AbC123.part",
        "snapshots/vm/.0A1B2C3D-0000-4000-8000-000000000001.zelk.partial",
        "templates/.0A1B2C3D-0000-4000-8000-000000000002.zelk.partial",
        "vm.zelk/checkpoints/.discard-00112233aabbccdd",
    };
    // The user's: hidden or not, named like a bundle or a part file, but not as we name ours.
    const std::vector<std::string> theirs{
        "notes.txt",
        ".hidden/keep.txt",
        ".my.zelk.backup/keep.txt",
        ".partial/keep.txt",
        "half.zelk/disk.img",
        "images/debian.iso",
        "images/.my.part",
        "images/.upload-toolong1.part",
        "images/.upload-AbC123.part.keep",
        "vm.zelk/checkpoints/notes.asif",
        "w.zelk/checkpoints/.discard-99887766aabbccdd/active-" + kDisk.toString() + ".asif",
    };

    void SetUp() override {
        StoreTest::SetUp();
        writeMachine("vm");
        writeMachine("w");
        for (const auto& path : ours) {
            const bool folderEntry = path.find(".zelk.") != std::string::npos ||
                                     path.find(".discard-") != std::string::npos;
            put(folderEntry ? folder() / path / "disk.img" : folder() / path, "partial");
        }
        // A megabyte of a copy cut short.
        put(folder() / ".c1.zelk.partial" / "disk.img", std::string(1 << 20, 'x'));
        for (const auto& path : theirs) put(folder() / path, "the user's");

        // vm: a checkpoint creation cut short after it sealed the active overlay and made a new
        // one on top; a discard folder of an operation whose list was written.
        writeCheckpoints("vm");
        put(checkpoints("vm") / sealedLayerFileName(kSecond, kDisk), "first's layer");
        put(checkpoints("vm") / sealedLayerFileName(kCutShort, kDisk), "the guest's writes");
        put(activeOverlayPath(bundle("vm"), kDisk), "empty overlay");
        // w: a restore cut short before its list was written: the layer the list names became
        // the active overlay, the old one is set aside and still needed.
        writeCheckpoints("w");
        put(activeOverlayPath(bundle("w"), kDisk), "first's layer");
    }
};

TEST_F(LeftoversTest, OnlyOurTemporariesGoAndACutShortCheckpointIsUndone) {
    const LeftoverSweep sweep = sweepLeftovers(folder());

    EXPECT_EQ(sweep.removed, ours);
    EXPECT_EQ(sweep.restored, std::vector<std::string>{"vm.zelk/checkpoints/" +
                                                       sealedLayerFileName(kCutShort, kDisk)});
    EXPECT_TRUE(sweep.failures.empty());
    EXPECT_GE(sweep.freedBytes, 1u << 20);
    for (const auto& path : ours) EXPECT_FALSE(fs::exists(folder() / path)) << path;
    for (const auto& path : theirs) {
        EXPECT_EQ(readText(folder() / path), "the user's") << path;
    }
    EXPECT_EQ(readText(activeOverlayPath(bundle("vm"), kDisk)), "the guest's writes");
    EXPECT_EQ(readText(checkpoints("vm") / sealedLayerFileName(kSecond, kDisk)), "first's layer");
    EXPECT_FALSE(fs::exists(checkpoints("vm") / sealedLayerFileName(kCutShort, kDisk)));
    EXPECT_EQ(readText(activeOverlayPath(bundle("w"), kDisk)), "first's layer");

    // Nothing is left for a second start.
    EXPECT_TRUE(sweepLeftovers(folder()).empty());
}

// A checkpoint list that does not read leaves its folder as it is.
TEST_F(LeftoversTest, AnUnreadableCheckpointListLeavesItsFolderAlone) {
    writeText(checkpointListPath(bundle("vm")), "{broken");
    const LeftoverSweep sweep = sweepLeftovers(folder());
    EXPECT_TRUE(sweep.restored.empty());
    EXPECT_TRUE(fs::exists(checkpoints("vm") / sealedLayerFileName(kCutShort, kDisk)));
    EXPECT_TRUE(fs::exists(folder() / "vm.zelk/checkpoints/.discard-00112233aabbccdd"));
    EXPECT_EQ(readText(activeOverlayPath(bundle("vm"), kDisk)), "empty overlay");
}

// Start-up writes one line that says what went and how much space that freed, and none when
// there was nothing.
TEST_F(LeftoversTest, StartUpLogsOneLineWithWhatWentAndTheSpaceFreed) {
    const auto cleanUpLines = [this] {
        std::vector<std::string> lines;
        for (const LogEntry& entry : logEntries()) {
            if (entry.message.starts_with("Start-up clean-up")) lines.push_back(entry.message);
        }
        return lines;
    };
    removeLeftoversAtStartUp(folder());
    const auto lines = cleanUpLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "Start-up clean-up of interrupted operations: removed 8 leftover(s), 1."))
        << lines[0];
    EXPECT_NE(lines[0].find(" MiB freed (.c1.zelk.partial, .vm.zelk.restore-tmp, "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("; made the active overlay again: vm.zelk/checkpoints/" +
                            sealedLayerFileName(kCutShort, kDisk) + "."),
              std::string::npos)
        << lines[0];

    removeLeftoversAtStartUp(folder());
    EXPECT_EQ(cleanUpLines().size(), 1u);

    LeftoverSweep sweep;
    sweep.removed = {".c1.zelk.partial", "images/.upload-AbC123.part"};
    sweep.freedBytes = 3 * 1024 * 1024 + 512 * 1024;
    EXPECT_EQ(leftoverSweepLine(sweep),
              "Start-up clean-up of interrupted operations: removed 2 leftover(s), 3.5 MiB freed "
              "(.c1.zelk.partial, images/.upload-AbC123.part).");
    EXPECT_EQ(leftoverSweepLine(LeftoverSweep{}), std::nullopt);
}

}  // namespace
}  // namespace brennix::test
