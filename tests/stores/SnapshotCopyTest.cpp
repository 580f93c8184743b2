/*
 * Exercises the copying side of SnapshotManager on real files: taking, restoring, restoring behind
 * a safety copy, and deleting. Tests build a machine bundle, run an operation, then compare whole
 * directory trees, outcome texts, log lines and the registered list. Taking a snapshot and listing
 * it are two separate calls, so a test that needs a listed snapshot goes through taken(), which
 * makes them in that order. The free helpers before the fixture write sparse files and ask the
 * kernel about shared blocks, because holes and clones cannot be seen by comparing contents.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "StoreTestFixture.h"
#include "common/ISODate.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "model/LinkedCloneRecord.h"
#include "stores/SnapshotManager.h"
#include "support/FileSizeLimit.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Typed as off_t so that products such as 255 * kMiB (267,386,880) go straight into the file calls
// as sizes and offsets.
constexpr off_t kMiB = 1 << 20;

// A file of `size` bytes holding `pattern` bytes at each offset of `extents`, holes elsewhere.
void writeSparseFile(const fs::path& path, off_t size, const std::vector<off_t>& extents,
                     off_t extentLength) {
    // O_TRUNC empties an existing file first, so that no old data is left where a hole is wanted.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Sets the length without writing anything: whatever no extent covers below stays a hole and
    // reads as zeros.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    std::string data(static_cast<std::size_t>(extentLength), '\0');
    // The bytes run 7, 38, 69 and so on. As 31 is odd, the sequence takes 256 different values
    // before it repeats, so only one byte in 256 is zero and no stretch of data could be mistaken
    // for a hole.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
    for (const off_t offset : extents) {
        // Writes at an absolute offset, so the order of the extents does not matter. Comparing the
        // count makes a short write fail as well as an error.
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), ssize_t(data.size()));
    }
    ::close(fd);
}

// Whether the file system under `folder` shares blocks between files (FICLONE).
bool supportsReflink(const fs::path& folder) {
    // The probe files are made in the folder that is asked about, because cloning depends on the
    // file system the files lie on.
    const fs::path source = folder / ".reflink-probe-source";
    const fs::path clone = folder / ".reflink-probe-clone";
    writeText(source, "probe");
    const int in = ::open(source.c_str(), O_RDONLY);
    const int out = ::open(clone.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // FICLONE is issued on the destination and takes the source descriptor as its argument. The
    // two checks before it keep the call from running on a file that did not open.
    const bool cloned = in >= 0 && out >= 0 && ::ioctl(out, FICLONE, in) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    // Both probe files go whatever the answer was, so that they do not stay behind in the folder
    // under test.
    fs::remove(source);
    fs::remove(clone);
    return cloned;
}

// Whether every extent of the file is shared with another file.
bool extentsAreShared(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    constexpr unsigned kExtents = 64;
    // The fiemap header is followed directly by its extent records, so one buffer holds the header
    // and room for 64 of them. The vector starts zeroed, which also clears the reserved fields.
    std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Has the kernel write the file out before mapping it, so that data still waiting for its
    // blocks is reported with its final extents.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    const bool mapped = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    ::close(fd);
    // all_of is true for an empty range, so a file without extents (empty, or one single hole) has
    // to be answered here, or it would count as shared.
    if (!mapped || map->fm_mapped_extents == 0) return false;
    // The kernel fills in at most the 64 records asked for, so the answer covers that many
    // extents. One extent without the shared flag is enough for false.
    return std::all_of(
        map->fm_extents, map->fm_extents + map->fm_mapped_extents,
        [](const fiemap_extent& extent) { return (extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0; });
}

// Gives the tests a store opened on the machine "vm", along with shorthands that run its
// operations through onWorker.
class SnapshotCopyTest : public StoreTest {
protected:
    // The base fixture goes first because the library and the folder come from it, and the machine
    // is written before the store opens its target.
    void SetUp() override {
        StoreTest::SetUp();
        writeMachine("vm");
        store = std::make_shared<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
    }

    // Copies the bundle but leaves the record unlisted. Capturing by reference is sound because
    // the result is only there once the lambda has run.
    CommandResult create(const Snapshot& record) {
        return onWorker([&] { return store->createSnapshot(record); });
    }
    CommandResult restore(const Snapshot& record) {
        return onWorker([&] { return store->restoreSnapshot(record); });
    }
    // Takes and registers a snapshot of the machine as it is now.
    Snapshot taken(const std::string& name) {
        // A failed copy is only noted by EXPECT, as ASSERT cannot be used in a function that
        // returns a value. The record is then still listed and returned.
        const Snapshot record = makeRecord(name);
        EXPECT_EQ(create(record), Outcome::ok("Snapshot successful!"));
        store->addSnapshot(record);
        return record;
    }
    // The working folder of a restore, beside the machine's own bundle. The tests expect it to be
    // gone after a restore, whether that succeeded or failed.
    fs::path temporaryBundle() const { return folder() / ".vm.zelk.restore-tmp"; }

    std::shared_ptr<SnapshotManager> store;
};

// Walks a table of obstacles, one per row, and expects the matching message and no snapshot bundle
// for each. "Existing" is listed without any files, which is enough to take the name.
TEST_F(SnapshotCopyTest, TakingIsRefusedUnlessTheMachineIsStoppedWithoutSavedState) {
    store->addSnapshot(makeRecord("Existing"));
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string name;
        std::string message;
    };
    const std::string stopFirst = "Please stop the virtual machine before creating a snapshot.";
    const Case cases[] = {
        {"paused", [&] { setState("vm", MachineState::paused); }, "new", stopFirst},
        {"starting", [&] { setState("vm", MachineState::starting); }, "new", stopFirst},
        {"running", [&] { setState("vm", MachineState::running); }, "new", stopFirst},
        {"suspended", [&] { writeText(bundle("vm") / "vm-state.suspend", ""); }, "new",
         "Please resume & stop the virtual machine before creating a snapshot."},
        {"name taken", [] {}, "Existing", "A Snapshot with this name already exists."},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        setState("vm", MachineState::stopped);
        // Undoes what the previous row arranged. Without this the file of the "suspended" row
        // would still be there for "name taken", which could then be refused for the wrong reason.
        fs::remove(bundle("vm") / "vm-state.suspend");
        entry.arrange();
        const Snapshot record = makeRecord(entry.name);
        EXPECT_EQ(create(record), Outcome::failure(entry.message));
        // A refusal has to come before the copy starts, so not even an empty bundle may appear.
        EXPECT_FALSE(fs::exists(snapshotBundle("vm", record)));
    }
    // Names differ by case: a different snapshot.
    setState("vm", MachineState::stopped);
    fs::remove(bundle("vm") / "vm-state.suspend");
    EXPECT_EQ(create(makeRecord("existing")), Outcome::ok("Snapshot successful!"));
}

TEST_F(SnapshotCopyTest, ASnapshotIsTheWholeBundleWithItsHoles) {
    // A folder with a file in it makes the copy go below the top level of the bundle.
    fs::create_directories(bundle("vm") / "checkpoints");
    writeText(bundle("vm") / "checkpoints" / "checkpoints.json", "[]");
    const fs::path disk = bundle("vm") / "6F1C2A3B-0D4E-4F5A-8B6C-7D8E9FA0B1C2.img";
    // Puts 3 MiB of data into a 256 MiB file: at the start, in the middle and at the very end. The
    // last extent runs from 255 to 256 MiB, so the file ends in data and has holes only between
    // extents.
    writeSparseFile(disk, 256 * kMiB, {0, 100 * kMiB, 255 * kMiB}, kMiB);

    const Snapshot record = makeRecord("First");
    EXPECT_EQ(create(record), Outcome::ok("Snapshot successful!"));
    const fs::path copy = snapshotBundle("vm", record);
    EXPECT_EQ(copyTreeOf(copy), asCopy(treeOf(bundle("vm")), snapshotsToJSONText({record})));
    const fs::path copiedDisk = copy / disk.filename();
    EXPECT_EQ(fs::file_size(copiedDisk), fs::file_size(disk));
    // Holes read as zeros, so equal contents and sizes would not show that they had been filled.
    // Filling them would add about 253 MiB of blocks, far beyond the 64 KiB allowed here.
    EXPECT_LE(std::abs(allocatedBytes(copiedDisk) - allocatedBytes(disk)), 64 * 1024);

    // Registering is the caller's.
    EXPECT_TRUE(store->snapshots().value().empty());
    EXPECT_TRUE(logged("vm", "Snapshot First created successfully"));
    EXPECT_EQ(notificationBodies(),
              std::vector<std::string>{"First: Snapshot created successfully"});
}

TEST_F(SnapshotCopyTest, AFailedCopyLeavesNoPartialBundle) {
    // At 256 KiB this file is four times the limit set below, so the copy breaks off at it with an
    // error from the system.
    writeText(bundle("vm") / "large.bin", std::string(256 * 1024, 'l'));
    const Snapshot record = makeRecord("Too large");
    CommandResult result;
    {
        // Confined to this block so that the limit is lifted again before the results are checked.
        const FileSizeLimit limit(64 * 1024);
        result = create(record);
    }
    EXPECT_EQ(result,
              Outcome::failure("Snapshot error: Cannot copy \"large.bin\": File too large"));
    EXPECT_FALSE(fs::exists(snapshotBundle("vm", record)));
    EXPECT_TRUE(logged("vm",
                       "Snapshot Too large creation failed: Cannot copy \"large.bin\": "
                       "File too large"));
}

TEST_F(SnapshotCopyTest, ABundleHoldingALinkIsRefused) {
    fs::create_directories(bundle("vm") / "shared");
    // The link lies one folder down, so the refusal shows that subfolders are looked through too.
    // The message names it by its path within the bundle.
    fs::create_symlink("/etc/hostname", bundle("vm") / "shared" / "link");
    const Snapshot record = makeRecord("With link");
    EXPECT_EQ(create(record),
              Outcome::failure("Snapshot error: shared/link: unsupported file type"));
    EXPECT_FALSE(fs::exists(snapshotBundle("vm", record)));
}

TEST_F(SnapshotCopyTest, AFilledImageStaysFullyAllocated) {
    const fs::path disk = bundle("vm") / "FIXED.img";
    const int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Mode 0 reserves the blocks and extends the file to 1 GiB without writing data, so the image
    // reads as zeros although its space is taken.
    ASSERT_EQ(::fallocate(fd, 0, 0, 1024 * kMiB), 0);
    ::close(fd);

    const Snapshot record = taken("Fixed");
    const fs::path copy = snapshotBundle("vm", record) / "FIXED.img";
    EXPECT_EQ(fs::file_size(copy), fs::file_size(disk));
    // The counterpart of the sparse disk: a copy that left out zeros would have the right size but
    // few blocks, so the allocation has to reach the full 1024 MiB.
    EXPECT_GE(allocatedBytes(copy), 1024 * kMiB);
}

TEST_F(SnapshotCopyTest, FilesAreClonedWhereTheFileSystemCan) {
    // Sharing blocks is up to the file system, so where it cannot be done the test is skipped
    // instead of failing.
    if (!supportsReflink(folder())) GTEST_SKIP() << "no FICLONE on this file system";
    writeSparseFile(bundle("vm") / "DISK.img", 16 * kMiB, {0, 8 * kMiB}, kMiB);
    const Snapshot record = taken("Clone");
    EXPECT_TRUE(extentsAreShared(snapshotBundle("vm", record) / "DISK.img"));
}

TEST_F(SnapshotCopyTest, RestoringBringsBackTheSnapshotAndKeepsTheCurrentLedger) {
    // Both values of "safeSnapshotRestore" take the same steps.
    for (const bool ledgerNow : {true, false}) {
        SCOPED_TRACE(ledgerNow ? "ledger present now, safe restore"
                               : "no ledger now, safe restore off");
        // The setting and the presence of a ledger change together, so the two rounds cover two of
        // the four combinations. The second round starts from the bundle the first one restored.
        UserDefaultManager::shared().set("safeSnapshotRestore", ledgerNow);
        // What the snapshot remembers of the ledger never counts.
        const LinkedCloneRecord older{common::UUID::random(),
                                      "older",
                                      common::UUID::random(),
                                      {common::UUID::random()},
                                      *common::parseISODate("2026-03-01T10:15:30Z")};
        // This ledger, with one clone in it, is in the bundle when the snapshot is taken. The copy
        // therefore holds a ledger that differs from what the machine has at the time of the
        // restore.
        writeText(
            bundle("vm") / "linked-clones.json",
            nlohmann::json{{"clones", nlohmann::json::array({nlohmann::json(older)})}}.dump());
        const Snapshot record = taken(ledgerNow ? "with ledger now" : "without ledger now");
        // The snapshot's own list record and list of files stay with the snapshot.
        auto expected = treeOf(snapshotBundle("vm", record));
        expected.erase(std::string(kCopyRecordFileName));
        expected.erase(std::string(kCopyManifestFileName));

        // One file is added and one is changed after the snapshot, so the restore has to remove
        // the first and bring back the old contents of the second.
        writeText(bundle("vm") / "added later.txt", "gone after the restore");
        writeText(bundle("vm") / "NVRAM", "changed");
        if (ledgerNow) {
            writeText(bundle("vm") / "linked-clones.json", R"({"clones":[]})");
            // The expected tree follows the machine's present ledger: its text replaces the
            // snapshot's here, and in the other branch the entry is dropped because the machine
            // has none.
            expected["linked-clones.json"] = R"({"clones":[]})";
        } else {
            fs::remove(bundle("vm") / "linked-clones.json");
            expected.erase("linked-clones.json");
        }

        EXPECT_EQ(restore(record), Outcome::ok("Restore successful!"));
        EXPECT_EQ(treeOf(bundle("vm")), expected);
        EXPECT_FALSE(fs::exists(temporaryBundle()));
        EXPECT_EQ(store->snapshots().value().back(), record);
        EXPECT_TRUE(logged("vm", "Snapshot " + record.name + " restored successfully"));
    }
}

TEST_F(SnapshotCopyTest, TheLibraryLoadsTheRestoredConfiguration) {
    const Snapshot record = taken("before the change");
    auto changed = *lib().configRead("vm");
    changed.cpuMemory.memorySize = 8192;
    ASSERT_TRUE(lib().saveConfig(changed));

    EXPECT_EQ(restore(record), Outcome::ok("Restore successful!"));
    // Asked through the library and not read from the file, so a library still answering with the
    // saved 8192 would fail here.
    EXPECT_EQ(lib().configRead("vm")->cpuMemory.memorySize, 1024);
}

TEST_F(SnapshotCopyTest, ALeftoverTemporaryBundleIsUnlistedAndRemovedFirst) {
    const Snapshot record = taken("s");
    // The leftover holds a folder with a file in it, so removing it has to work recursively.
    fs::create_directories(temporaryBundle() / "stale");
    writeText(temporaryBundle() / "stale" / "file", "left by a crash");
    lib().loadItems();
    EXPECT_EQ(lib().items(), std::vector<std::string>{"vm"});

    EXPECT_EQ(restore(record), Outcome::ok("Restore successful!"));
    EXPECT_FALSE(fs::exists(temporaryBundle()));
    auto expected = treeOf(snapshotBundle("vm", record));
    expected.erase(std::string(kCopyRecordFileName));
    expected.erase(std::string(kCopyManifestFileName));
    // If the restore had built on top of the leftover, "stale/file" would turn up in this tree.
    EXPECT_EQ(treeOf(bundle("vm")), expected);
}

TEST_F(SnapshotCopyTest, AFailedRestoreLeavesTheMachineAsItWas) {
    for (const bool safe : {true, false}) {
        SCOPED_TRACE(safe ? "safeSnapshotRestore on" : "safeSnapshotRestore off");
        UserDefaultManager::shared().set("safeSnapshotRestore", safe);
        const Snapshot record = taken(safe ? "safe" : "direct");
        // The record stays listed while its files are gone, so the restore has a snapshot to look
        // for but nothing to copy.
        fs::remove_all(snapshotBundle("vm", record));
        const auto before = treeOf(bundle("vm"));

        const CommandResult result = restore(record);
        EXPECT_FALSE(result.success);
        // Refused before any copy: the snapshot's copy is gone.
        EXPECT_EQ(result.message, "Restore error: the snapshot '" + record.name +
                                      "' is not whole: its \"config.json\" is missing. Nothing "
                                      "was changed.");
        EXPECT_EQ(treeOf(bundle("vm")), before);
        EXPECT_FALSE(fs::exists(temporaryBundle()));
    }
}

// A paused emulator keeps the images open, and one that saves its state writes it into the
// bundle: only a machine whose emulator is gone gets its bundle replaced.
TEST_F(SnapshotCopyTest, ARestoreIsRefusedWhileTheMachinesEmulatorIsThere) {
    const Snapshot record = taken("s");
    // A marker the snapshot does not contain: it is there for as long as no restore has replaced
    // the bundle.
    writeText(bundle("vm") / "added.txt", "");
    for (const MachineState state :
         {MachineState::running, MachineState::paused, MachineState::starting, MachineState::saving,
          MachineState::stopping}) {
        SCOPED_TRACE(static_cast<int>(state));
        setState("vm", state);
        EXPECT_EQ(restore(record),
                  Outcome::failure("Please stop the virtual machine before restoring a snapshot."));
        EXPECT_TRUE(fs::exists(bundle("vm") / "added.txt"));
    }

    // Stopped with its session saved: the restore would throw the saved session away.
    setState("vm", MachineState::stopped);
    writeText(bundle("vm") / "vm-state.suspend", "saved");
    EXPECT_EQ(
        restore(record),
        Outcome::failure("Please resume & stop the virtual machine before restoring a snapshot."));
    EXPECT_EQ(readText(bundle("vm") / "vm-state.suspend"), "saved");
    EXPECT_TRUE(fs::exists(bundle("vm") / "added.txt"));
    // Cleared so that the last step meets the error state alone and not the saved session as well.
    fs::remove(bundle("vm") / "vm-state.suspend");

    // Unlike the states in the loop, the error state does not stand in the way: the restore goes
    // through and the marker disappears.
    setState("vm", MachineState::error);
    EXPECT_EQ(restore(record), Outcome::ok("Restore successful!"));
    EXPECT_FALSE(fs::exists(bundle("vm") / "added.txt"));
}

TEST_F(SnapshotCopyTest, ASafetySnapshotIsTakenAndRegisteredBeforeTheRestore) {
    const Snapshot record = taken("s");
    writeText(bundle("vm") / "added.txt", "kept in the safety snapshot");
    // Recorded before the restore, because this is the state the safety snapshot has to hold while
    // the bundle itself goes back to the older one.
    const auto current = treeOf(bundle("vm"));

    EXPECT_EQ(onWorker([&] { return store->restoreSnapshotWithSafetyCopy(record, true); }),
              Outcome::ok("Restore successful!"));
    ASSERT_EQ(store->snapshots().value().size(), 2u);
    // New records go to the end of the list: "s" is at index 0 and the safety snapshot at 1.
    const Snapshot safety = store->snapshots().value()[1];
    EXPECT_EQ(safety.name, "Before Restore - 2026-03-10 10:00:00");
    EXPECT_EQ(safety.notes, "Automatically created before restoring 's'");
    EXPECT_FALSE(safety.auto_);
    EXPECT_EQ(copyTreeOf(snapshotBundle("vm", safety)),
              asCopy(current, snapshotsToJSONText({safety})));
    // The list on disk has to agree with the one in memory, so the safety snapshot is saved as
    // well as registered.
    EXPECT_EQ(snapshotsFromJSONText(readText(snapshotFolder("vm") / "snapshot.json")),
              store->snapshots().value());

    // A second one in the same second gets four characters of a new identifier.
    EXPECT_EQ(onWorker([&] { return store->restoreSnapshotWithSafetyCopy(record, true); }),
              Outcome::ok("Restore successful!"));
    ASSERT_EQ(store->snapshots().value().size(), 3u);
    const std::string second = store->snapshots().value()[2].name;
    // The suffix adds seven characters: three for " - " and four from the identifier.
    EXPECT_EQ(second.size(), safety.name.size() + 7);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(second.rfind(safety.name + " - ", 0), 0u) << second;
}

TEST_F(SnapshotCopyTest, AFailedRegistrationOfTheSafetySnapshotCancelsTheRestore) {
    const Snapshot record = taken("s");
    writeText(bundle("vm") / "added.txt", "kept");
    const auto before = treeOf(bundle("vm"));
    // A failure on the main thread reaches the waiting worker instead of leaving it blocked.
    const boost::signals2::scoped_connection failing =
        store->changed.connect([] { throw std::runtime_error("no room for the list"); });
    EXPECT_EQ(onWorker([&] { return store->restoreSnapshotWithSafetyCopy(record, true); }),
              Outcome::failure("Safety snapshot creation failed. Restore was cancelled. no room "
                               "for the list"));
    EXPECT_EQ(treeOf(bundle("vm")), before);
}

TEST_F(SnapshotCopyTest, ARefusedSafetySnapshotCancelsTheRestore) {
    const Snapshot record = taken("s");
    // The saved session blocks the safety snapshot, which comes first. That is why the expected
    // message speaks of creating a snapshot and not of restoring one.
    writeText(bundle("vm") / "vm-state.suspend", "saved");
    const auto before = treeOf(bundle("vm"));
    EXPECT_EQ(onWorker([&] { return store->restoreSnapshotWithSafetyCopy(record, true); }),
              Outcome::failure("Safety snapshot creation failed. Restore was cancelled. Please "
                               "resume & stop the virtual machine before creating a snapshot."));
    EXPECT_EQ(treeOf(bundle("vm")), before);
    EXPECT_EQ(store->snapshots().value(), std::vector<Snapshot>{record});
}

TEST_F(SnapshotCopyTest, Deleting) {
    const Snapshot first = taken("first");
    const Snapshot second = taken("second");

    // With its bundle gone, deleting "first" fails with an alert and the record stays in the list.
    fs::remove_all(snapshotBundle("vm", first));
    EXPECT_EQ(store->deleteSnapshot(first), Outcome::failure("No snapshot found for first."));
    EXPECT_EQ(store->snapshots().value().size(), 2u);
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"No snapshot found for first."});

    EXPECT_EQ(store->deleteSnapshot(second), Outcome::ok());
    EXPECT_FALSE(fs::exists(snapshotBundle("vm", second)));
    // Deleting "second" leaves the other record alone, even though that one has no bundle any
    // more.
    EXPECT_EQ(store->snapshots().value(), std::vector<Snapshot>{first});
    EXPECT_EQ(snapshotsFromJSONText(readText(snapshotFolder("vm") / "snapshot.json")),
              std::vector<Snapshot>{first});
    EXPECT_TRUE(logged("vm", "Snapshot second deleted successfully."));
    const auto bodies = notificationBodies();
    // Only the last notification is compared, as taking the two snapshots has already produced
    // some.
    EXPECT_EQ(bodies.back(), "second: Snapshot deleted successfully");
}

TEST_F(SnapshotCopyTest, ADeletionWhoseSaveFailsRemovesTheBundleButKeepsTheRecordListed) {
    const Snapshot record = taken("s");
    const fs::path list = snapshotFolder("vm") / "snapshot.json";
    fs::remove(list);
    fs::create_directory(list);  // the new list cannot take its place

    const Outcome answer = store->deleteSnapshot(record);
    // The bundle is removed although the list cannot be saved, so a record without files stays
    // behind. The caller gets the same text as the alert, and no success is logged.
    EXPECT_FALSE(fs::exists(snapshotBundle("vm", record)));
    EXPECT_EQ(store->snapshots().value(), std::vector<Snapshot>{record});
    const auto messages = alertMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Failed to save snapshots Could not write " + list.string() +
                               ": cannot replace the file: Is a directory");
    EXPECT_EQ(answer, Outcome::failure(messages[0]));
    EXPECT_FALSE(logged("vm", "Snapshot s deleted successfully."));
}

TEST_F(SnapshotCopyTest, InvalidMachineNamesTouchNothing) {
    // The name would lead out of the library's folder if it were joined to a path unchecked.
    SnapshotManager outside(lib().openedTarget("../outside"), lib(), clock);
    const Snapshot record = makeRecord("s");
    EXPECT_EQ(outside.createSnapshot(record),
              Outcome::failure("Snapshot error: Invalid Virtual Machine name \"../outside\"."));
    EXPECT_EQ(outside.restoreSnapshot(record),
              Outcome::failure("Restore error: Invalid Virtual Machine name \"../outside\"."));
    // These three are the places such a name could reach: inside the folder, beside it, and beside
    // it with the bundle extension.
    EXPECT_FALSE(fs::exists(folder() / "outside"));
    EXPECT_FALSE(fs::exists(folder().parent_path() / "outside"));
    EXPECT_FALSE(fs::exists(folder().parent_path() / "outside.zelk"));
}

}  // namespace
}  // namespace brennix::test
