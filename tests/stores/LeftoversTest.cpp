#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/ScopedToken.h"
#include "core/UserDefaultManager.h"
#include "library/BundleFiles.h"
#include "library/RenameNote.h"
#include "model/Checkpoint.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "model/Snapshot.h"
#include "model/Template.h"
#include "platform/diskimage/DiskStack.h"
#include "stores/Leftovers.h"
#include "stores/SnapshotManager.h"
#include "stores/StoreClock.h"
#include "stores/StoreTestFixture.h"
#include "stores/TemplateManager.h"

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

// A linked-clone ledger holding one record, and an origin, of a fork made on 1 March.
const auto kForkPoint = *common::UUID::parse("F0000000-0000-4000-8000-00000000000F");
std::string ledgerOf(const common::UUID& clone, const std::string& name) {
    return LinkedCloneLedger{{{clone, name, kForkPoint, {}, date("2026-03-01T00:00:00Z")}}}
        .toJSONText();
}
std::string originOf(const common::UUID& parent, const std::string& name) {
    return LinkedCloneOrigin{parent, name, kForkPoint, date("2026-03-01T00:00:00Z"), std::nullopt}
        .toJSONText();
}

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
        ".custom_catalog.json.Cc11Dd",
        ".networks.json.Xy12Ab",
        ".vm.zelk.restore-tmp",
        "images/.debian.iso.part-Qw12Er",
        "images/.import-x1Y2z3.part",
        "images/.upload-AbC123.part",
        "snapshots/vm/.0A1B2C3D-0000-4000-8000-000000000001.zelk.partial",
        "snapshots/vm/.snapshot.json.a1B2c3",
        "snapshots/vm/0A1B2C3D-0000-4000-8000-000000000003.zelk/.config.json.b2C3d4",
        "templates/.0A1B2C3D-0000-4000-8000-000000000002.zelk.partial",
        "templates/.template.json.Zz9Yy8",
        "templates/0A1B2C3D-0000-4000-8000-000000000004.zelk/.stats.json.c3D4e5",
        "vm.zelk/.config.json.Q1w2E3",
        "vm.zelk/.linked-clones.json.0a0B0c",
        "vm.zelk/.stats.json.R4t5Y6",
        "vm.zelk/vm-state.suspend.tmp",
        "vm.zelk/checkpoints/.checkpoints.json.U7i8O9",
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
        // Named like the temporary of a file we write atomically, but not quite, or where we
        // write no such file, or not a file.
        ".settings.json.Q1w2E3",
        "images/.config.json.Q1w2E3",
        "half.zelk/.config.json.Q1w2E3",
        "vm.zelk/.config.json.Q1w2E",
        "vm.zelk/.config.json.Q1w2E3x",
        "vm.zelk/.config.json.Q1-2E3",
        "vm.zelk/.config.json.partial",
        "vm.zelk/.notes.txt.Q1w2E3",
        "vm.zelk/config.json.Q1w2E3",
        "vm.zelk/..config.json.Q1w2E3",
        "vm.zelk/.stats.json.Q1w2E3/keep.txt",
        "vm.zelk/checkpoints/.config.json.Q1w2E3",
        // A whole saved state, and names like a suspend's temporary that are not one.
        "vm.zelk/vm-state.suspend",
        "vm.zelk/.vm-state.suspend.tmp",
        "vm.zelk/vm-state.suspend.tmp.keep",
        "half.zelk/vm-state.suspend.tmp",
    };

    void SetUp() override {
        StoreTest::SetUp();
        writeMachine("vm");
        writeMachine("w");
        for (const auto& path : ours) {
            const bool folderEntry = path.find(".zelk.p") != std::string::npos ||
                                     path.find(".zelk.r") != std::string::npos ||
                                     path.find(".discard-") != std::string::npos;
            put(folderEntry ? folder() / path / "disk.img" : folder() / path, "partial");
        }
        for (const auto* copy : {"snapshots/vm/0A1B2C3D-0000-4000-8000-000000000003.zelk",
                                 "templates/0A1B2C3D-0000-4000-8000-000000000004.zelk"}) {
            put(folder() / copy / "config.json", "{}");
        }
        // Both copies are recorded in their lists.
        Snapshot snapshot;
        snapshot.id = *common::UUID::parse("0A1B2C3D-0000-4000-8000-000000000003");
        snapshot.name = "kept";
        put(snapshotListPath(folder() / "snapshots/vm"), snapshotsToJSONText({snapshot}));
        Template recorded;
        recorded.id = *common::UUID::parse("0A1B2C3D-0000-4000-8000-000000000004");
        recorded.name = "kept";
        recorded.source = "vm";
        put(templateListPath(folder()), templatesToJSONText({recorded}));
        // A megabyte of a copy cut short.
        put(folder() / ".c1.zelk.partial" / "disk.img", std::string(1 << 20, 'x'));
        for (const auto& path : theirs) put(folder() / path, "the user's");

        // vm: a checkpoint creation cut short after it sealed the active overlay and made a new
        // one on top, as real layers over a raw base; a discard folder of an operation whose
        // list was written.
        writeCheckpoints("vm");
        const fs::path base = diskImagePath(bundle("vm"), kDisk);
        writeText(base, "");
        fs::resize_file(base, 1 << 20);
        DiskStack stack{{DiskLayer::open(base, DiskFormat::raw, DiskOpenMode::readOnly)}};
        for (const auto& next : {kSecond, kCutShort}) {
            stack = createOverlay(stack, checkpoints("vm") / sealedLayerFileName(next, kDisk));
        }
        createOverlay(stack, activeOverlayPath(bundle("vm"), kDisk));
        cutShortLayer = inode(checkpoints("vm") / sealedLayerFileName(kCutShort, kDisk));
        firstLayer = inode(checkpoints("vm") / sealedLayerFileName(kSecond, kDisk));
        emptyOverlay = inode(activeOverlayPath(bundle("vm"), kDisk));
        // w: a restore cut short before its list was written: the active overlay is set aside,
        // the list still counts on it.
        writeCheckpoints("w");
        put(checkpoints("w") / sealedLayerFileName(kSecond, kDisk), "first's layer");
        put(checkpoints("w") / ".discard-99887766aabbccdd" / activeOverlayFileName(kDisk),
            "the guest's writes");
        // Everything here was left by an earlier run.
        ageTree(folder());
    }

    static std::uintmax_t inode(const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    }
    // vm's layers: the one sealed by the creation cut short, first's, and the overlay made on
    // top of the first.
    std::uintmax_t cutShortLayer = 0;
    std::uintmax_t firstLayer = 0;
    std::uintmax_t emptyOverlay = 0;

    // Dates every entry under `root` an hour back, as left by a run before this process.
    static void ageTree(const fs::path& root) {
        const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            fs::last_write_time(entry.path(), earlier);
        }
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
    EXPECT_EQ(inode(activeOverlayPath(bundle("vm"), kDisk)), cutShortLayer);
    EXPECT_EQ(inode(checkpoints("vm") / sealedLayerFileName(kSecond, kDisk)), firstLayer);
    EXPECT_FALSE(fs::exists(checkpoints("vm") / sealedLayerFileName(kCutShort, kDisk)));
    // w's restore is put back: the layer takes its name again and the overlay its place.
    EXPECT_EQ(sweep.undone,
              std::vector<std::string>{"w.zelk/checkpoints/.discard-99887766aabbccdd"});
    EXPECT_EQ(readText(checkpoints("w") / sealedLayerFileName(kSecond, kDisk)), "first's layer");
    EXPECT_EQ(readText(activeOverlayPath(bundle("w"), kDisk)), "the guest's writes");
    EXPECT_FALSE(fs::exists(checkpoints("w") / ".discard-99887766aabbccdd"));

    // Nothing is left for a second start.
    EXPECT_TRUE(sweepLeftovers(folder()).empty());
}

// The temporaries of files written whole in the application's own folders go when an earlier
// run left them; one of this run, which a writer may still be filling, stays.
TEST_F(LeftoversTest, AtomicWriteTemporariesOfAnEarlierRunGoInTheApplicationsFolders) {
    const fs::path data = dataHome() / "Brennix";
    const fs::path config = configHome() / "Brennix";
    const std::vector<fs::path> left{
        data / ".logs.ndjson.Ab12Cd",
        data / ".widgetVMData.json.Ef34Gh",
        data / "temp_logs.ndjson",
        data / "search" / ".1F2E3D.json.Ij56Kl",
        config / ".group.json.Mn78Op",
        config / ".settings.json.Qr90St",
        config / ".ssh_known_hosts.json.Uv12Wx",
    };
    const std::vector<fs::path> kept{
        data / ".settings.json.Ab12Cd",        data / ".logs.ndjson.Ab12C",
        data / "search" / ".notes.txt.Ab12Cd", config / ".logs.ndjson.Ab12Cd",
        config / "temp_logs.ndjson",           config / ".settings.json.Ab12Cd.bak",
    };
    for (const auto& path : left) put(path, "cut short");
    for (const auto& path : kept) put(path, "the user's");
    ageTree(dataHome());
    ageTree(configHome());
    // A writer of this run is filling this one.
    const fs::path live = config / ".settings.json.Yz34Ab";
    put(live, "being written");

    const LeftoverSweep sweep = sweepLeftovers(folder(), ApplicationFolders{data, config});

    for (const auto& path : left) {
        EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_NE(std::find(sweep.removed.begin(), sweep.removed.end(), path.string()),
                  sweep.removed.end())
            << path;
    }
    for (const auto& path : kept) EXPECT_EQ(readText(path), "the user's") << path;
    EXPECT_EQ(readText(live), "being written");
    EXPECT_EQ(sweep.removed.size(), ours.size() + left.size());
}

// A checkpoint restore or delete cut short before its list was written is put back, whatever
// step it had reached; one whose list was written is finished. Either way the set-aside folder
// goes and every file is where the list says.
struct CutShortCheckpointCase {
    std::string label;
    // Checkpoints before the operation (first, second, third): the disk's chain is its base,
    // first's layer "L2", second's "L3" (the newest has none) and the active overlay "active".
    int before;
    // Checkpoints in the list at the kill: as before, or as the operation writes it.
    int listed;
    // Where the files are at the kill: file name (short) → which file it is; the same in the
    // set-aside folder.
    std::map<std::string, std::string> inFolder;
    std::map<std::string, std::string> setAside;
    // The "checkpoints" folder afterwards.
    std::map<std::string, std::string> expected;
    bool undone;
};

// A failing row is named in the report by its label.
void PrintTo(const CutShortCheckpointCase& row, std::ostream* out) { *out << row.label; }

class CutShortCheckpointTest : public LeftoversTest,
                               public ::testing::WithParamInterface<CutShortCheckpointCase> {
protected:
    const common::UUID third = *common::UUID::parse("C3000000-0000-4000-8000-000000000003");

    std::string fileName(const std::string& shortName) const {
        if (shortName == "active") return activeOverlayFileName(kDisk);
        return sealedLayerFileName(shortName == "L2" ? kSecond : third, kDisk);
    }

    // Machine "t" with an empty checkpoints folder and a 1 MiB raw disk: the stack the
    // checkpoints are laid over.
    DiskStack machineWithBaseDisk() {
        writeMachine("t");
        fs::create_directories(checkpointsFolder(bundle("t")));
        const fs::path base = diskImagePath(bundle("t"), kDisk);
        writeText(base, "");
        fs::resize_file(base, 1 << 20);
        return DiskStack{{DiskLayer::open(base, DiskFormat::raw, DiskOpenMode::readOnly)}};
    }
};

TEST_P(CutShortCheckpointTest, TheFolderGoesAndEveryFileIsWhereTheListSays) {
    const CutShortCheckpointCase& test = GetParam();
    // The disk as the checkpoints made it, as real images.
    DiskStack stack = machineWithBaseDisk();
    const fs::path folder = checkpointsFolder(bundle("t"));
    std::vector<std::string> chain{"L2", "L3"};
    chain.resize(static_cast<std::size_t>(test.before - 1));
    chain.push_back("active");
    std::map<std::uintmax_t, std::string> files;
    for (const std::string& file : chain) {
        stack = createOverlay(stack, folder / fileName(file));
        files[inode(folder / fileName(file))] = file;
    }

    // The list at the kill, then the files where the operation had put them.
    std::vector<Checkpoint> list(static_cast<std::size_t>(test.listed));
    const std::vector<common::UUID> ids{kFirst, kSecond, third};
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].id = ids[i];
        list[i].name = "checkpoint " + std::to_string(i);
        if (i + 1 < list.size()) list[i].layers = {{kDisk, fileName(i == 0 ? "L2" : "L3"), {}}};
    }
    put(checkpointListPath(bundle("t")), checkpointsToJSONText(list));
    const fs::path aside = folder / ".discard-0123456789abcdef";
    const fs::path held = bundle("t") / "held";
    fs::create_directories(aside);
    fs::create_directories(held);
    for (const std::string& file : chain) fs::rename(folder / fileName(file), held / file);
    for (const auto& [name, file] : test.inFolder) fs::rename(held / file, folder / fileName(name));
    for (const auto& [name, file] : test.setAside) fs::rename(held / file, aside / fileName(name));
    ASSERT_TRUE(fs::is_empty(held));

    const LeftoverSweep sweep = sweepLeftovers(this->folder());

    EXPECT_FALSE(fs::exists(aside));
    std::map<std::string, std::string> expected;
    for (const auto& [name, file] : test.expected) expected[fileName(name)] = file;
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != kCheckpointListFileName) after[name] = files[inode(entry.path())];
    }
    EXPECT_EQ(after, expected);
    const std::string relativeAside = "t.zelk/checkpoints/.discard-0123456789abcdef";
    EXPECT_EQ(std::count(sweep.undone.begin(), sweep.undone.end(), relativeAside),
              test.undone ? 1 : 0);
    EXPECT_EQ(std::count(sweep.removed.begin(), sweep.removed.end(), relativeAside),
              test.undone ? 0 : 1);
    EXPECT_TRUE(sweep.failures.empty()) << sweep.failures.front();
    EXPECT_TRUE(sweepLeftovers(this->folder()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutShortCheckpointTest,
    ::testing::Values(
        // Restoring "first" of three sets the active overlay and the later layers aside, makes
        // first's layer the active overlay, then writes the list [first].
        CutShortCheckpointCase{"RestoreWhileSettingAside",
                               3,
                               3,
                               {{"L2", "L2"}, {"L3", "L3"}},
                               {{"active", "active"}},
                               {{"L2", "L2"}, {"L3", "L3"}, {"active", "active"}},
                               true},
        CutShortCheckpointCase{"RestoreAfterSettingAside",
                               3,
                               3,
                               {{"L2", "L2"}},
                               {{"active", "active"}, {"L3", "L3"}},
                               {{"L2", "L2"}, {"L3", "L3"}, {"active", "active"}},
                               true},
        CutShortCheckpointCase{"RestoreAfterTheLayerBecameActive",
                               3,
                               3,
                               {{"active", "L2"}},
                               {{"active", "active"}, {"L3", "L3"}},
                               {{"L2", "L2"}, {"L3", "L3"}, {"active", "active"}},
                               true},
        CutShortCheckpointCase{"RestoreWithItsListWritten",
                               3,
                               1,
                               {{"active", "L2"}},
                               {{"active", "active"}, {"L3", "L3"}},
                               {{"active", "L2"}},
                               false},
        // Deleting the newest of two sets the active overlay aside, makes first's layer the
        // active overlay, then writes the list [first].
        CutShortCheckpointCase{"DeleteAfterTheLayerBecameActive",
                               2,
                               2,
                               {{"active", "L2"}},
                               {{"active", "active"}},
                               {{"L2", "L2"}, {"active", "active"}},
                               true},
        CutShortCheckpointCase{"DeleteWithItsListWritten",
                               2,
                               1,
                               {{"active", "L2"}},
                               {{"active", "active"}},
                               {{"active", "L2"}},
                               false},
        // Deleting the only checkpoint sets the active overlay aside, then writes an empty list.
        CutShortCheckpointCase{"DeleteOfTheOnlyOneWhileSettingAside",
                               1,
                               1,
                               {},
                               {{"active", "active"}},
                               {{"active", "active"}},
                               true},
        CutShortCheckpointCase{
            "DeleteOfTheOnlyOneWithItsListWritten", 1, 0, {}, {{"active", "active"}}, {}, false}),
    [](const ::testing::TestParamInfo<CutShortCheckpointCase>& info) { return info.param.label; });

// A restore whose list was written, of a disk one of whose named layers is missing for another
// reason: the active overlay is not mistaken for that layer, nothing moves.
TEST_F(CutShortCheckpointTest, AMissingLayerIsNotTakenForTheActiveOverlay) {
    DiskStack stack = machineWithBaseDisk();
    const fs::path folder = checkpointsFolder(bundle("t"));
    // Four checkpoints' chain; "first" of them restored: the list keeps first and second.
    const common::UUID fourth = *common::UUID::parse("C4000000-0000-4000-8000-000000000004");
    const std::vector<std::string> chain{
        sealedLayerFileName(kSecond, kDisk), sealedLayerFileName(third, kDisk),
        sealedLayerFileName(fourth, kDisk), activeOverlayFileName(kDisk)};
    for (const std::string& file : chain) stack = createOverlay(stack, folder / file);
    std::vector<Checkpoint> list(2);
    list[0].id = kFirst;
    list[0].name = "first";
    list[0].layers = {{kDisk, chain[0], {}}};
    list[1].id = kSecond;
    list[1].name = "second";
    put(checkpointListPath(bundle("t")), checkpointsToJSONText(list));
    const fs::path aside = folder / ".discard-0123456789abcdef";
    fs::create_directories(aside);
    fs::rename(folder / chain[3], aside / chain[3]);
    fs::rename(folder / chain[2], aside / chain[2]);
    fs::rename(folder / chain[1], folder / chain[3]);
    // The layer the list names is gone by another hand.
    fs::remove(folder / chain[0]);
    const auto activeInode = inode(folder / chain[3]);

    const LeftoverSweep sweep = sweepLeftovers(this->folder());

    EXPECT_EQ(inode(folder / chain[3]), activeInode);
    EXPECT_FALSE(fs::exists(folder / chain[0]));
    EXPECT_TRUE(fs::exists(aside / chain[3]));
    EXPECT_EQ(std::count(sweep.undone.begin(), sweep.undone.end(),
                         "t.zelk/checkpoints/.discard-0123456789abcdef"),
              0);
}

// A linked clone that is away at start-up (its disk not mounted yet, or a clone whose bundle is
// nowhere) keeps its parent's record: the record is what keeps the parent while the clone may
// come back. Nothing is dropped, whatever the origins say, and a ledger that does not read is
// left as it is.
TEST_F(LeftoversTest, LedgerRecordsOfClonesThatAreAwayStay) {
    const std::chrono::system_clock::time_point date =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto record = [&](const std::string& name, const std::string& idText) {
        const auto id = *common::UUID::parse(idText);
        return LinkedCloneRecord{id, name, id, {kDisk}, date};
    };
    const LinkedCloneRecord here = record("here", "E1000000-0000-4000-8000-000000000001");
    const LinkedCloneRecord away = record("c1", "E2000000-0000-4000-8000-000000000002");
    const LinkedCloneRecord moved = record("before", "E3000000-0000-4000-8000-000000000003");
    const LinkedCloneLedger ledger{{here, away, moved}};
    put(linkedClonesPath(bundle("vm")), ledger.toJSONText());
    writeMachine("here");
    writeMachine("after");
    LinkedCloneOrigin origin;
    origin.parentId = *common::UUID::parse("A0000000-0000-4000-8000-00000000000A");
    origin.parentName = "vm";
    origin.forkCheckpointId = moved.forkCheckpointId;
    origin.createdDate = date;
    put(originPath(bundle("after")), origin.toJSONText());
    put(linkedClonesPath(bundle("w")), "{broken");

    const LeftoverSweep sweep = sweepLeftovers(folder());

    EXPECT_EQ(LinkedCloneLedger::fromJSONText(readText(linkedClonesPath(bundle("vm")))), ledger);
    EXPECT_EQ(readText(linkedClonesPath(bundle("w"))), "{broken");
    EXPECT_TRUE(sweep.failures.empty());
}

// A checkpoint list that does not read leaves its folder as it is.
TEST_F(LeftoversTest, AnUnreadableCheckpointListLeavesItsFolderAlone) {
    writeText(checkpointListPath(bundle("vm")), "{broken");
    const LeftoverSweep sweep = sweepLeftovers(folder());
    EXPECT_TRUE(sweep.restored.empty());
    EXPECT_TRUE(fs::exists(checkpoints("vm") / sealedLayerFileName(kCutShort, kDisk)));
    EXPECT_TRUE(fs::exists(folder() / "vm.zelk/checkpoints/.discard-00112233aabbccdd"));
    EXPECT_EQ(inode(activeOverlayPath(bundle("vm"), kDisk)), emptyOverlay);
}

// A temporary an earlier run made just before it was killed (a suspend's saved state being
// written, a file being written whole) goes at the next start however fresh it is: the run
// that sweeps took its instance lock after it. One made after the lock, by a writer of this
// run, stays; a whole saved state is never touched.
TEST_F(LeftoversTest, TemporariesOfAnEarlierRunGoHoweverFreshAndThoseOfThisRunStay) {
    const fs::path data = dataHome() / "Brennix";
    const fs::path config = configHome() / "Brennix";
    writeMachine("now");
    const std::vector<fs::path> earlier{
        bundle("w") / "vm-state.suspend.tmp",
        bundle("w") / ".config.json.Fr35h1",
        config / ".settings.json.Fr35h1",
    };
    for (const auto& path : earlier) put(path, "cut short");
    put(bundle("w") / "vm-state.suspend", "a whole saved state");
    fs::file_time_type newest = fs::last_write_time(bundle("w") / "vm-state.suspend");
    for (const auto& path : earlier) newest = std::max(newest, fs::last_write_time(path));
    // This run takes its lock once the file clock has moved past them.
    const fs::path lock = home() / "instance.lock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        put(lock, "4242");
    } while (fs::last_write_time(lock) <= newest && std::chrono::steady_clock::now() < deadline);
    ASSERT_GT(fs::last_write_time(lock), newest) << "the file clock did not pass the temporaries";
    const std::vector<fs::path> ofThisRun{
        bundle("now") / "vm-state.suspend.tmp",
        bundle("now") / ".config.json.Th15Rn",
        data / ".logs.ndjson.Th15Rn",
    };
    for (const auto& path : ofThisRun) put(path, "being written");

    removeLeftoversAtStartUp(lib(), lock);

    for (const auto& path : earlier) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : ofThisRun) EXPECT_EQ(readText(path), "being written") << path;
    EXPECT_EQ(readText(bundle("w") / "vm-state.suspend"), "a whole saved state");
    std::vector<std::string> lines;
    for (const LogEntry& entry : logEntries()) {
        if (entry.message.starts_with("Start-up clean-up")) lines.push_back(entry.message);
    }
    ASSERT_EQ(lines.size(), 1u);
    for (const auto* path : {"w.zelk/vm-state.suspend.tmp", "w.zelk/.config.json.Fr35h1"}) {
        EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    }
    EXPECT_NE(lines[0].find(earlier[2].string()), std::string::npos) << lines[0];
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
    removeLeftoversAtStartUp(lib());
    const auto lines = cleanUpLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "Start-up clean-up of interrupted operations: removed 19 leftovers, 1."))
        << lines[0];
    EXPECT_NE(lines[0].find(" MiB freed (.c1.zelk.partial, .custom_catalog.json.Cc11Dd, "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("; undid checkpoint operations cut short: "
                            "w.zelk/checkpoints/.discard-99887766aabbccdd; "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("; made the active overlay again: vm.zelk/checkpoints/" +
                            sealedLayerFileName(kCutShort, kDisk) + "."),
              std::string::npos)
        << lines[0];

    removeLeftoversAtStartUp(lib());
    EXPECT_EQ(cleanUpLines().size(), 1u);

    LeftoverSweep sweep;
    sweep.removed = {".c1.zelk.partial", "images/.upload-AbC123.part"};
    sweep.freedBytes = 3 * 1024 * 1024 + 512 * 1024;
    EXPECT_EQ(leftoverSweepLine(sweep),
              "Start-up clean-up of interrupted operations: removed 2 leftovers, 3.5 MiB freed "
              "(.c1.zelk.partial, images/.upload-AbC123.part).");
    sweep.removed = {".settings.json.Ab12Cd"};
    sweep.freedBytes = 300;
    EXPECT_EQ(leftoverSweepLine(sweep),
              "Start-up clean-up of interrupted operations: removed 1 leftover, 0.3 KiB freed "
              "(.settings.json.Ab12Cd).");
    EXPECT_EQ(leftoverSweepLine(LeftoverSweep{}), std::nullopt);
}

// A whole snapshot or template copy is the user's whatever its list says. Copies the list does
// not record (the list moved away or emptied, or a take killed or stopped after its copy was
// placed and before its record) are recorded again at start-up, under the name and date the
// user gave them (the record the copy carries), and said so; a list that does not read is left
// as it is with its copies. Only the staging folders and temporaries beside them go.
enum class ListLeft { movedAway, emptied, takeCutShort, unreadable };

struct UnrecordedCopyCase {
    std::string label;
    bool templates;
    ListLeft list;
};

void PrintTo(const UnrecordedCopyCase& test, std::ostream* out) { *out << test.label; }

class UnrecordedCopyTest : public StoreTest,
                           public ::testing::WithParamInterface<UnrecordedCopyCase> {
protected:
    // The machine's copies, taken through the store as the windows take them.
    struct Copies {
        std::shared_ptr<SnapshotManager> snapshots;
        std::unique_ptr<TemplateManager> templates;

        // Copies `name`; with `record` its record is written too.
        common::UUID take(UnrecordedCopyTest& test, const std::string& name, bool record) {
            if (snapshots) {
                const Snapshot taken = test.makeRecord(name);
                EXPECT_TRUE(
                    test.onWorker([&] { return snapshots->createSnapshot(taken); }).success);
                if (record) {
                    EXPECT_TRUE(snapshots->addSnapshot(taken).success);
                }
                return taken.id;
            }
            Template taken;
            taken.id = common::UUID::random();
            taken.source = "big";
            taken.name = name;
            taken.date = test.now;
            EXPECT_TRUE(test.onWorker([&] {
                                return templates->createTemplateFromVM(
                                    MachineTarget::resolvedNow(taken.source), taken);
                            })
                            .success);
            if (record) {
                EXPECT_TRUE(templates->addTemplate(taken).success);
            }
            return taken.id;
        }
    };

    Copies storeOf(bool templates) {
        Copies copies;
        if (templates) {
            copies.templates = std::make_unique<TemplateManager>(lib(), clock);
        } else {
            copies.snapshots =
                std::make_shared<SnapshotManager>(lib().openedTarget("big"), lib(), clock);
        }
        return copies;
    }
};

TEST_P(UnrecordedCopyTest, EveryWholeCopyIsKeptAndRecordedAgainAtStartUp) {
    const UnrecordedCopyCase& test = GetParam();
    writeMachine("big");
    writeText(bundle("big") / "disk.img", "the guest's disk at the take");
    const fs::path copiesFolder = test.templates ? templatesFolder() : snapshotFolder("big");
    const fs::path list = copiesFolder / (test.templates ? "template.json" : "snapshot.json");
    Copies store = storeOf(test.templates);
    std::vector<common::UUID> copies{store.take(*this, "one", true),
                                     store.take(*this, "two", true)};
    std::map<common::UUID, std::string> takenNames{{copies[0], "one"}, {copies[1], "two"}};
    switch (test.list) {
        case ListLeft::movedAway:
            fs::rename(list, copiesFolder / "moved away.json");
            break;
        case ListLeft::emptied:
            writeText(list, "[]");
            break;
        case ListLeft::takeCutShort:
            copies.push_back(store.take(*this, "three", false));
            takenNames[copies.back()] = "three";
            break;
        case ListLeft::unreadable:
            writeText(list, "{broken");
            break;
    }
    const std::string listText = fs::exists(list) ? readText(list) : "";
    const std::vector<std::string> staging{
        ".0A1B2C3D-0000-4000-8000-0000000000F1.zelk.partial/disk.img",
        "." + list.filename().string() + ".a1B2c3",
    };
    for (const auto& path : staging) put(copiesFolder / path, "cut short");
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& path : staging) fs::last_write_time(copiesFolder / path, earlier);
    writeText(bundle("big") / "disk.img", "the guest's disk since");
    const bool recorded = test.list != ListLeft::unreadable;

    removeLeftoversAtStartUp(lib());

    for (const auto& id : copies) {
        EXPECT_EQ(readText(copiesFolder / (id.toString() + ".zelk") / "disk.img"),
                  "the guest's disk at the take")
            << id.toString();
    }
    EXPECT_FALSE(fs::exists(copiesFolder / ".0A1B2C3D-0000-4000-8000-0000000000F1.zelk.partial"));
    EXPECT_FALSE(fs::exists(copiesFolder / staging[1]));
    std::vector<LogEntry> lines;
    for (const LogEntry& entry : logEntries()) {
        if (entry.message.starts_with("Start-up clean-up")) lines.push_back(entry);
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].message;
    // What went is the staging folder and the list's temporary, never a copy.
    EXPECT_TRUE(
        line.starts_with("Start-up clean-up of interrupted operations: removed 2 "
                         "leftovers"))
        << line;
    const std::string relativeFolder = copiesFolder.lexically_relative(folder()).string();
    if (recorded) {
        EXPECT_EQ(lines[0].type, LogType::info);
        const auto said = line.find("; recorded again the copies their list did not record: ");
        ASSERT_NE(said, std::string::npos) << line;
        const std::size_t first = test.list == ListLeft::takeCutShort ? 2 : 0;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            const auto at = line.find(relativeFolder + "/" + copies[i].toString() + ".zelk as ");
            EXPECT_EQ(at != std::string::npos && at > said, i >= first) << line;
        }
    } else {
        EXPECT_EQ(lines[0].type, LogType::error);
        EXPECT_NE(line.find("the lists that do not read: " + relativeFolder + "/" +
                            list.filename().string()),
                  std::string::npos)
            << line;
        EXPECT_EQ(readText(list), listText);
    }

    // After the restart the store lists every copy, and a recovered one can be used.
    remakeLibrary();
    store = storeOf(test.templates);
    if (!recorded) {
        EXPECT_FALSE(store.snapshots ? store.snapshots->snapshots().ok()
                                     : store.templates->templates().ok());
        EXPECT_EQ(readText(list), listText);
        return;
    }
    std::map<common::UUID, std::string> listedNames;
    std::vector<std::chrono::system_clock::time_point> dates;
    if (store.snapshots) {
        for (const Snapshot& record : store.snapshots->snapshots().value()) {
            listedNames[record.id] = record.name;
            dates.push_back(*record.date.instant());
        }
    } else {
        for (const Template& record : store.templates->templates().value()) {
            listedNames[record.id] = record.name;
            dates.push_back(*record.date.instant());
            EXPECT_EQ(record.source, "big");
        }
    }
    EXPECT_EQ(listedNames, takenNames);
    for (const auto& date : dates) {
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(date),
                  std::chrono::floor<std::chrono::seconds>(now));
    }
    const std::string recovered = listedNames.rbegin()->second;
    if (store.snapshots) {
        const Snapshot record = store.snapshots->snapshots().value().back();
        EXPECT_EQ(onWorker([&] { return store.snapshots->restoreSnapshot(record); }),
                  CommandResult::ok("Restore successful!"));
        EXPECT_EQ(readText(bundle("big") / "disk.img"), "the guest's disk at the take");
    } else {
        const Template record = store.templates->templates().value().back();
        EXPECT_TRUE(onWorker([&] {
                        return store.templates->createVMFromTemplate("made", record, false);
                    }).success);
        EXPECT_EQ(readText(bundle("made") / "disk.img"), "the guest's disk at the take");
    }
    // A second start has nothing to say.
    EXPECT_TRUE(sweepLeftovers(folder()).empty()) << recovered;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnrecordedCopyTest,
    ::testing::Values(
        UnrecordedCopyCase{"SnapshotListMovedAway", false, ListLeft::movedAway},
        UnrecordedCopyCase{"SnapshotListEmptied", false, ListLeft::emptied},
        UnrecordedCopyCase{"SnapshotTakeCutShortAfterItsCopy", false, ListLeft::takeCutShort},
        UnrecordedCopyCase{"SnapshotListUnreadable", false, ListLeft::unreadable},
        UnrecordedCopyCase{"TemplateListMovedAway", true, ListLeft::movedAway},
        UnrecordedCopyCase{"TemplateListEmptied", true, ListLeft::emptied},
        UnrecordedCopyCase{"TemplateCutShortAfterItsCopy", true, ListLeft::takeCutShort},
        UnrecordedCopyCase{"TemplateListUnreadable", true, ListLeft::unreadable}),
    [](const ::testing::TestParamInfo<UnrecordedCopyCase>& info) { return info.param.label; });

// Copies of one start that would share a date are told apart by their names, and copies not
// named as we name them are not ours to record.
TEST_F(LeftoversTest, RecordedCopiesGetNamesOfTheirOwn) {
    Snapshot existing;
    existing.id = common::UUID::random();
    existing.name = "Recovered " + localDateTimeText(std::chrono::system_clock::now());
    put(snapshotListPath(snapshotFolder("first")), snapshotsToJSONText({existing}));
    // Whole copies of a machine without disks.
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.disks.clear();
    put(snapshotBundlePath(snapshotFolder("first"), existing.id) / "config.json",
        config.toJSONText());
    for (const auto* copy :
         {"0A1B2C3D-0000-4000-8000-0000000000F1.zelk", "0A1B2C3D-0000-4000-8000-0000000000F2.zelk",
          "0a1b2c3d-0000-4000-8000-0000000000f4.zelk", "notes.zelk"}) {
        put(snapshotFolder("first") / copy / "config.json", config.toJSONText());
    }
    const auto before = std::chrono::system_clock::now();
    const LeftoverSweep sweep = sweepLeftovers(folder());
    ASSERT_EQ(sweep.recorded.size(), 2u);
    const auto list = snapshotsFromJSONText(readText(snapshotListPath(snapshotFolder("first"))));
    ASSERT_EQ(list.size(), 3u);
    std::set<std::string> names;
    for (const Snapshot& record : list) names.insert(record.name);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(sweep.recorded[0], "snapshots/first/0A1B2C3D-0000-4000-8000-0000000000F1.zelk as \"" +
                                     list[1].name + "\"");
    EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before) - std::chrono::seconds(1),
              *list[1].date.instant());
}

// A copy that its list does not record is listed again as the record it carries says (its
// name, with " (2)" when the list has that name already, its date and notes); a record that
// does not read or is another copy's counts for nothing.
TEST_F(LeftoversTest, AnUnrecordedCopyIsListedAgainAsTheRecordItCarries) {
    Snapshot listed = makeRecord("Before the upgrade");
    const Snapshot other = makeRecord("Someone else");
    const struct {
        std::string label;
        std::string carriedName;                // none: the record text below
        std::optional<std::string> recordText;  // none: no record file (an older copy)
        std::string expectedName;               // "Recovered": the name of a copy without a record
    } cases[] = {
        {"its own record", "Fresh install", "", "Fresh install"},
        {"a name the list has", "Before the upgrade", "", "Before the upgrade (2)"},
        {"another copy's record", "", snapshotsToJSONText({other}), "Recovered"},
        {"a record that does not read", "", "[{", "Recovered"},
        {"no record", "", std::nullopt, "Recovered"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        const fs::path copies = snapshotFolder("first");
        fs::remove_all(copies);
        put(snapshotListPath(copies), snapshotsToJSONText({listed}));
        put(snapshotBundlePath(copies, listed.id) / "config.json", "{}");
        Snapshot carried = makeRecord(row.carriedName);
        carried.notes = "kept with the copy";
        carried.date = now - std::chrono::hours(5);
        const fs::path copy = snapshotBundlePath(copies, carried.id);
        // A whole copy: a configuration that reads, of a machine without disks.
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.disks.clear();
        put(copy / "config.json", config.toJSONText());
        if (!row.carriedName.empty()) {
            put(copyRecordPath(copy), snapshotsToJSONText({carried}));
        } else if (row.recordText) {
            put(copyRecordPath(copy), *row.recordText);
        }

        const LeftoverSweep sweep = sweepLeftovers(folder());

        const auto list = snapshotsFromJSONText(readText(snapshotListPath(copies)));
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], listed);
        const Snapshot& recorded = list[1];
        EXPECT_EQ(recorded.id, carried.id);
        if (row.expectedName == "Recovered") {
            EXPECT_TRUE(recorded.name.starts_with("Recovered ")) << recorded.name;
            EXPECT_EQ(recorded.notes, "");
        } else {
            Snapshot expected = carried;
            expected.name = row.expectedName;
            EXPECT_EQ(recorded, expected);
        }
        EXPECT_EQ(sweep.recorded,
                  std::vector<std::string>{"snapshots/first/" + copy.filename().string() +
                                           " as \"" + recorded.name + "\""});
    }
}

// A rename moves the bundle, then the snapshot folder, then names the configuration. Killed at
// any step, start-up finishes it when the bundle had moved and undoes it when it had not: the
// folder's name, config.json's name and the snapshot folder agree, and a later save keeps them.
// A finished rename is followed as a rename is: the parent's record of the machine (a linked
// clone here) and its own clone's record of its parent, its log records, the recent-machines
// list and the token scopes all name it as its folder does.
struct CutShortRenameCase {
    std::string label;
    bool hasSnapshots;
    // Steps done at the kill: 1 the bundle moved, 2 the snapshot folder moved, 3 config.json
    // named; -1 the bundle moved back after the snapshot folder could not move.
    int steps;
    std::string expectedName;
};

// A failing row is named in the report by its label.
void PrintTo(const CutShortRenameCase& row, std::ostream* out) { *out << row.label; }

class CutShortRenameTest : public StoreTest,
                           public ::testing::WithParamInterface<CutShortRenameCase> {};

TEST_P(CutShortRenameTest, TheMachineEndsUnderOneNameThatEverythingAgreesOn) {
    const CutShortRenameCase& test = GetParam();
    const auto id = writeMachine("big").general.id;
    writeText(bundle("big") / "disk.img", "the guest's disk");
    Snapshot snapshot = makeRecord("before");
    if (test.hasSnapshots) {
        put(snapshotBundle("big", snapshot) / "config.json", "{}");
        put(snapshotListPath(snapshotFolder("big")), snapshotsToJSONText({snapshot}));
    }
    // "big" is a linked clone of "base" and the parent of "kid".
    const auto baseId = writeMachine("base").general.id;
    const auto kidId = writeMachine("kid").general.id;
    put(linkedClonesPath(bundle("base")), ledgerOf(id, "big"));
    put(originPath(bundle("big")), originOf(baseId, "base"));
    put(linkedClonesPath(bundle("big")), ledgerOf(kidId, "kid"));
    put(originPath(bundle("kid")), originOf(id, "big"));
    UserDefaultManager::shared().set(UserDefaultManager::kRecentVirtualMachinesKey,
                                     std::vector<std::string>{"base", "big"});
    ScopedToken token;
    token.tokenId = "t1";
    token.secret = "secret-t1";
    token.label = "operator";
    token.vmNames = {"big", "kid"};
    token.createdAt = date("2026-03-01T00:00:00Z");
    ASSERT_TRUE(UserDefaultManager::shared().setScopedTokens({token}).success);
    LogManager::shared().log("big", LogType::info, "before the rename");

    const fs::path note = writeRenameNote(folder(), {"big", "bigR"});
    if (test.steps != 0) fs::rename(bundle("big"), bundle("bigR"));
    if (test.steps >= 2 && test.hasSnapshots) {
        fs::rename(snapshotFolder("big"), snapshotFolder("bigR"));
    }
    if (test.steps >= 3) nameBundleConfig(bundle("bigR"), "bigR");
    if (test.steps < 0) fs::rename(bundle("bigR"), bundle("big"));

    // Start-up: the library over the folder, then the sweep.
    remakeLibrary();
    removeLeftoversAtStartUp(lib());

    const std::string& name = test.expectedName;
    const std::string other = name == "big" ? "bigR" : "big";
    EXPECT_FALSE(fs::exists(note));
    EXPECT_FALSE(fs::exists(bundle(other)));
    EXPECT_EQ(readText(bundle(name) / "disk.img"), "the guest's disk");
    const auto config = VirtualMachineConfig::fromJSONText(readText(configFilePath(bundle(name))));
    EXPECT_EQ(config.general.name, name);
    EXPECT_EQ(config.general.id, id);
    EXPECT_FALSE(fs::exists(snapshotFolder(other)));
    EXPECT_EQ(fs::exists(snapshotBundle(name, snapshot) / "config.json"), test.hasSnapshots);
    const std::string recovered =
        (name == "big" ? "undid" : "finished") + std::string(" \"big\" to \"bigR\"");
    std::vector<std::string> lines;
    for (const LogEntry& entry : logEntries()) {
        if (entry.vmName == "Brennix" && entry.message.starts_with("Start-up clean-up")) {
            lines.push_back(entry.message);
            EXPECT_EQ(entry.type, LogType::info) << entry.message;
        }
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("; renames cut short: " + recovered), std::string::npos) << lines[0];
    EXPECT_TRUE(sweepLeftovers(folder()).empty());

    // Everything that names the machine names it as its folder does.
    auto listed = lib().items();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"base", name, "kid"}));
    EXPECT_EQ(LinkedCloneLedger::fromJSONText(readText(linkedClonesPath(bundle("base")))),
              LinkedCloneLedger::fromJSONText(ledgerOf(id, name)));
    EXPECT_EQ(LinkedCloneOrigin::fromJSONText(readText(originPath(bundle("kid")))).parentName,
              name);
    EXPECT_EQ(UserDefaultManager::shared().stringArrayForKey(
                  UserDefaultManager::kRecentVirtualMachinesKey),
              (std::vector<std::string>{"base", name}));
    EXPECT_EQ(UserDefaultManager::shared().scopedTokenForId("t1")->vmNames,
              (std::vector<std::string>{name, "kid"}));
    serveUntil([&] { return logged(name, "before the rename"); });
    EXPECT_FALSE(logged(other, "before the rename"));

    // The library lists the machine under that name, and saving a field keeps it there.
    remakeLibrary();
    auto saved = *lib().configRead(name);
    saved.general.descr = "saved after the restart";
    EXPECT_TRUE(lib().updateVirtualMachine(name, saved, lib().configStamp(name)).success);
    EXPECT_TRUE(fs::exists(bundle(name)));
    EXPECT_FALSE(fs::exists(bundle(other)));
    EXPECT_EQ(SnapshotManager(lib().openedTarget(name), lib()).snapshots().value().size(),
              test.hasSnapshots ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutShortRenameTest,
    ::testing::Values(CutShortRenameCase{"BeforeTheBundleMoved", true, 0, "big"},
                      CutShortRenameCase{"AfterTheBundleMoved", true, 1, "bigR"},
                      CutShortRenameCase{"AfterTheSnapshotFolderMoved", true, 2, "bigR"},
                      CutShortRenameCase{"AfterTheConfigurationWasNamed", true, 3, "bigR"},
                      CutShortRenameCase{"AfterTheBundleMovedBack", true, -1, "big"},
                      CutShortRenameCase{"WithoutSnapshotsAfterTheBundleMoved", false, 1, "bigR"}),
    [](const ::testing::TestParamInfo<CutShortRenameCase>& info) { return info.param.label; });

// A completed rename, and one refused when the snapshot folder cannot follow, leave no note.
TEST_F(LeftoversTest, ARenameThatEndsLeavesNoNote) {
    writeMachine("big");
    fs::create_directories(snapshotFolder("big"));
    const auto notes = [this] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(folder())) {
            if (isRenameNoteName(entry.path().filename().string())) ++count;
        }
        return count;
    };
    EXPECT_TRUE(lib().renameVirtualMachine("big", "bigR").success);
    EXPECT_EQ(notes(), 0);
    EXPECT_EQ(
        VirtualMachineConfig::fromJSONText(readText(configFilePath(bundle("bigR")))).general.name,
        "bigR");
    fs::create_directories(snapshotFolder("taken"));
    EXPECT_FALSE(lib().renameVirtualMachine("bigR", "taken").success);
    EXPECT_EQ(notes(), 0);
    EXPECT_TRUE(fs::exists(bundle("bigR")));
}

// A bundle copied by hand shares its machine's identifier. Start-up says so once, under
// "Brennix", naming both; the linked clone of the machine keeps resting on the parent it names,
// a rename of the copy leaves the clone with that parent, and later lookups log nothing more.
TEST_F(LeftoversTest, ABundleCopiedByHandIsReportedAtStartUpAndNeverTakenForTheParent) {
    const auto id = writeMachine("base").general.id;
    const auto cloneId = writeMachine("web").general.id;
    put(linkedClonesPath(bundle("base")), ledgerOf(cloneId, "web"));
    put(originPath(bundle("web")), originOf(id, "base"));
    fs::copy(bundle("base"), bundle("base copy"), fs::copy_options::recursive);
    const auto sharedLines = [&] {
        std::vector<std::string> lines;
        for (const LogEntry& entry : logEntries()) {
            if (entry.vmName == "Brennix" &&
                entry.message.find(id.toString()) != std::string::npos) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    };

    // Start-up: the library over the folder reads every configuration.
    remakeLibrary();
    lib().preloadConfigs();
    serveUntil([&] { return !sharedLines().empty(); });
    EXPECT_EQ(sharedLines(), std::vector<std::string>{sharedIdentifierMessage(
                                 id, std::vector<std::string>{"base", "base copy"})});

    EXPECT_EQ(lib().nameForId(id, "base"), "base");
    EXPECT_EQ(lib().nameForId(id, "gone"), std::nullopt);
    ASSERT_TRUE(lib().renameVirtualMachine("base copy", "spare").success);
    EXPECT_EQ(LinkedCloneOrigin::fromJSONText(readText(originPath(bundle("web")))).parentName,
              "base");
    EXPECT_EQ(lib().nameForId(id, "base"), "base");
    mainQueue.runPending();
    EXPECT_EQ(sharedLines().size(), 1u);
}

}  // namespace
}  // namespace brennix::test
