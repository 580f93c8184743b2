/*
 * Makes whole machine copies through the snapshot and template managers, damages some of them on
 * disk, and checks what the library then does with them. The parameterized test cuts one copy
 * short, tries to restore it or make a machine of it, and compares the answer and the folder with
 * what was expected. A second test damages two unrecorded snapshots and runs the start-up clean-up
 * over them, and a third tries four copying operations on a running machine. They share a pattern:
 * build the files, take stateOf() as a baseline once the set-up is done, act, then compare a fresh
 * stateOf() with it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "stores/Leftovers.h"
#include "stores/SnapshotManager.h"
#include "stores/StoreTestFixture.h"
#include "stores/TemplateManager.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// What the copy is used for.
enum class Use { restore, machineFromSnapshot, machineFromTemplate };

// Where the copy was cut short.
enum class Cut { none, emptyFolder, configMissing, configGarbage, diskMissing, diskTruncated };

// One run of the parameterized test. The label becomes the last part of the test's name, so it has
// to be unique and made of letters, digits or underscores.
struct WholeCopyCase {
    std::string label;
    Use use;
    Cut cut;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WholeCopyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WholeCopyCase& test, std::ostream* out) { *out << test.label; }

// Breaks off after a key's colon, with no value and no closing brace, so it is not valid JSON.
constexpr std::string_view kGarbage = "{\"general\": ";

// Every entry under `root` as what marks a change of it: type, size, inode and last change.
// (The disks are a sparse gigabyte each: their bytes are not read.)
std::map<std::string, std::tuple<unsigned, long long, unsigned long long, long long>> stateOf(
    const fs::path& root) {
    // Keyed by the path relative to the root. The root itself gets no entry, so an empty folder
    // gives an empty map.
    std::map<std::string, std::tuple<unsigned, long long, unsigned long long, long long>> state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // A symbolic link is described as itself, not as the file it points to.
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        // The inode tells a file replaced by an equal one from a file left alone. The modification
        // time is joined into one number of nanoseconds: 2 s and 5 ns give 2000000005.
        state[entry.path().lexically_relative(root).string()] = {
            status.st_mode, static_cast<long long>(status.st_size),
            static_cast<unsigned long long>(status.st_ino),
            static_cast<long long>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    }
    return state;
}

class WholeCopyTest : public StoreTest {
protected:
    // Machine "vm" with one 1 GB disk in its bundle (sparse), as the library makes them.
    Disk writeMachineWithDisk() {
        // The disk is added while the configuration is being written, so the returned
        // configuration already holds the disk whose id names the image file.
        const VirtualMachineConfig config = writeMachine("vm", [](VirtualMachineConfig& c) {
            Disk disk = Disk::initDefault();
            disk.size = 1;
            c.disks.push_back(disk);
        });
        const Disk& disk = config.disks.front();
        // The text goes in first and the file is then stretched to its full size. The text stays
        // as the first 28 bytes and the rest reads as zeros without being written.
        writeText(diskImagePath(bundle("vm"), disk.id), "the guest's disk at the take");
        fs::resize_file(diskImagePath(bundle("vm"), disk.id), kBytesPerGB);
        return disk;
    }

    // Cuts the copy at `copy` short as `cut` says; answers why the copy is not whole.
    static std::string cutShort(const fs::path& copy, Cut cut, const Disk& disk) {
        // The image in the copy is looked up by the id of the machine's own disk, so `disk` must
        // be the one writeMachineWithDisk() returned.
        const fs::path image = diskImagePath(copy, disk.id);
        // As the copy's list of files names it.
        const std::string listedName = "\"" + image.filename().string() + "\"";
        switch (cut) {
            case Cut::none:
                return "";
            case Cut::emptyFolder:
                // The folder itself stays. The disk image goes too, yet the expected reason names
                // the configuration alone.
                for (const auto& entry : fs::directory_iterator(copy)) fs::remove_all(entry);
                return "its \"config.json\" is missing";
            case Cut::configMissing:
                fs::remove(configFilePath(copy));
                return "its \"config.json\" is missing";
            case Cut::configGarbage:
                writeText(configFilePath(copy), std::string(kGarbage));
                // The expected reason quotes the parser's own error for the same text, so the test
                // does not depend on the parser's wording.
                try {
                    VirtualMachineConfig::fromJSONText(kGarbage);
                } catch (const std::exception& error) {
                    return "its \"config.json\" does not read: " + std::string(error.what());
                }
                // Reached if the parser accepts the text; the odd wording then shows up in the
                // expected message.
                return "garbage that reads";
            case Cut::diskMissing:
                fs::remove(image);
                return listedName + " is missing";
            case Cut::diskTruncated:
                // 4096 bytes still hold the marker text at the start, so the file exists and
                // begins correctly, and its size alone gives the cut away.
                fs::resize_file(image, 4096);
                return listedName + " holds 4096 bytes, not the " + std::to_string(kBytesPerGB) +
                       " it was copied with";
        }
        return "";
    }
};

// Parameters are added in a class of their own so that the plain TEST_F tests can use
// WholeCopyTest without them.
class CutShortCopyTest : public WholeCopyTest,
                         public ::testing::WithParamInterface<WholeCopyCase> {};

// A snapshot or template copy cut short at any of its files neither replaces a machine nor
// becomes one: the operation is refused with what is missing, and nothing changes. The whole
// copy does both.
TEST_P(CutShortCopyTest, OnlyAWholeCopyIsRestoredOrMadeIntoAMachine) {
    const WholeCopyCase& test = GetParam();
    const Disk disk = writeMachineWithDisk();
    const bool fromTemplate = test.use == Use::machineFromTemplate;
    auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
    TemplateManager templates(lib(), clock);
    const Snapshot snapshot = makeRecord("one");
    Template recorded;
    recorded.id = common::UUID::random();
    recorded.name = "one";
    recorded.source = "vm";
    recorded.date = now;
    fs::path copy;
    if (fromTemplate) {
        // Creating makes the files and adding records them. Both must succeed first, so that a
        // later refusal comes from the cut and not from a copy that was never finished or listed.
        ASSERT_TRUE(onWorker([&] {
                        return templates.createTemplateFromVM(
                            MachineTarget::resolvedNow(recorded.source), recorded);
                    }).success);
        ASSERT_TRUE(templates.addTemplate(recorded).success);
        copy = templatesFolder() / bundleFolderName(recorded.id.toString());
    } else {
        ASSERT_TRUE(onWorker([&] { return snapshots->createSnapshot(snapshot); }).success);
        ASSERT_TRUE(snapshots->addSnapshot(snapshot).success);
        copy = snapshotBundle("vm", snapshot);
    }
    // Guards the cut below: fs::remove() on a path that does not exist reports no error, so a
    // wrong path would leave the copy whole without notice.
    ASSERT_TRUE(fs::exists(diskImagePath(copy, disk.id)));
    const std::string reason = cutShort(copy, test.cut, disk);
    // Makes the machine's disk differ from the copy's, so that a restore can be told from doing
    // nothing. The new text has 22 bytes, so an unrestored disk would give it plus six zero bytes
    // where the check reads 28.
    writeText(diskImagePath(bundle("vm"), disk.id), "the guest's disk since");
    fs::resize_file(diskImagePath(bundle("vm"), disk.id), kBytesPerGB);
    // Taken after the cut and the rewrite, because both change files that the later comparison
    // covers.
    const auto before = stateOf(folder());

    std::string answer;
    bool succeeded = false;
    switch (test.use) {
        case Use::restore: {
            const CommandResult result =
                onWorker([&] { return snapshots->restoreSnapshot(snapshot); });
            succeeded = result.success;
            answer = result.message;
            break;
        }
        case Use::machineFromSnapshot: {
            const Outcome result =
                onWorker([&] { return lib().createFromSnapshot("vm", snapshot, "made", false); });
            succeeded = result.success;
            answer = result.message;
            break;
        }
        case Use::machineFromTemplate: {
            const CommandResult result =
                onWorker([&] { return templates.createVMFromTemplate("made", recorded, false); });
            succeeded = result.success;
            answer = result.message;
            break;
        }
    }

    // A restore writes into the existing machine, while the other two uses make a new one named
    // "made". In each case the disk is looked for under its old id.
    const fs::path made = test.use == Use::restore ? bundle("vm") : bundle("made");
    // The whole copy is the control: it shows that the same calls succeed when nothing is cut, so
    // the refusals can be put down to the damage.
    if (test.cut == Cut::none) {
        EXPECT_TRUE(succeeded) << answer;
        std::ifstream image(diskImagePath(made, disk.id), std::ios::binary);
        std::string start(28, '\0');
        image.read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start, "the guest's disk at the take");
        return;
    }
    // The reason is the same for all three uses, but the wording around it differs, and the
    // restore message alone adds that nothing was changed. A snapshot without its configuration
    // gives "Failed to create VirtualMachine: the snapshot 'one' is not whole: its "config.json"
    // is missing."
    const std::string expected =
        test.use == Use::restore
            ? "Restore error: the snapshot 'one' is not whole: " + reason + ". Nothing was changed."
        : test.use == Use::machineFromSnapshot
            ? "Failed to create VirtualMachine: the snapshot 'one' is not whole: " + reason + "."
            : "Virtual Machine Creation error: the template 'one' is not whole: " + reason + ".";
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(answer, expected);
    // A partly made machine left behind, or a machine disk already replaced, would show here as a
    // new or altered entry.
    EXPECT_EQ(stateOf(folder()), before);
    // The map covers files only, so the library is asked too: "vm" must still be readable and
    // "made" must not be known to it.
    EXPECT_TRUE(lib().configRead("vm", true).ok());
    EXPECT_FALSE(lib().containsItem("made"));
}

std::vector<WholeCopyCase> cutShortCases() {
    const std::vector<std::pair<std::string, Use>> uses{
        {"Restore", Use::restore},
        {"MachineFromSnapshot", Use::machineFromSnapshot},
        {"MachineFromTemplate", Use::machineFromTemplate}};
    const std::vector<std::pair<std::string, Cut>> cuts{{"Whole", Cut::none},
                                                        {"EmptyFolder", Cut::emptyFolder},
                                                        {"ConfigMissing", Cut::configMissing},
                                                        {"ConfigGarbage", Cut::configGarbage},
                                                        {"DiskMissing", Cut::diskMissing},
                                                        {"DiskTruncated", Cut::diskTruncated}};
    // Each use is paired with each cut, 3 times 6, which gives 18 cases with names such as
    // "RestoreDiskMissing".
    std::vector<WholeCopyCase> cases;
    for (const auto& [useName, use] : uses) {
        for (const auto& [cutName, cut] : cuts) cases.push_back({useName + cutName, use, cut});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, CutShortCopyTest, ::testing::ValuesIn(cutShortCases()),
                         [](const ::testing::TestParamInfo<WholeCopyCase>& info) {
                             return info.param.label;
                         });

// At start-up an unrecorded copy that is not whole (an empty folder, half a disk), beside an
// intact list, is kept as it is, not recorded and reported by path; a whole one is recorded.
TEST_F(WholeCopyTest, TheStartUpSweepRecordsOnlyWholeCopies) {
    const Disk disk = writeMachineWithDisk();
    auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
    std::vector<Snapshot> taken;
    // Four copies are made but only the first is added to the list below, which leaves three
    // unrecorded: one to be emptied, one to be truncated and one left whole.
    for (const char* name : {"listed", "empty", "half", "unlisted whole"}) {
        taken.push_back(makeRecord(name));
        ASSERT_TRUE(onWorker([&] { return snapshots->createSnapshot(taken.back()); }).success);
    }
    ASSERT_TRUE(snapshots->addSnapshot(taken[0]).success);
    const std::string listText = readText(snapshotListPath(snapshotFolder("vm")));
    const std::string emptyReason =
        cutShort(snapshotBundle("vm", taken[1]), Cut::emptyFolder, disk);
    const std::string halfReason =
        cutShort(snapshotBundle("vm", taken[2]), Cut::diskTruncated, disk);
    // The two incomplete copies, as they are.
    const auto incomplete = [&] {
        // The emptied copy adds no entries while it stays empty. Should a file appear in it under
        // a name the other copy also uses, merge() keeps the first one, whose differing inode
        // still makes the comparison fail.
        auto state = stateOf(snapshotBundle("vm", taken[1]));
        state.merge(stateOf(snapshotBundle("vm", taken[2])));
        return state;
    };
    const auto kept = incomplete();

    removeLeftoversAtStartUp(lib());

    std::vector<LogEntry> lines;
    // Other log entries are passed over. Exactly one clean-up line is expected, covering the
    // recorded copy and both kept ones.
    for (const LogEntry& entry : logEntries()) {
        if (entry.message.starts_with("Start-up clean-up")) lines.push_back(entry);
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto relative = [&](const Snapshot& record) {
        return snapshotBundle("vm", record).lexically_relative(folder()).string();
    };
    EXPECT_EQ(lines[0].type, LogType::error);
    const auto records = snapshotsFromJSONText(readText(snapshotListPath(snapshotFolder("vm"))));
    // The listed snapshot and the recovered one; the recovered record comes second.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].id, taken[3].id);
    // Reported in path order.
    std::vector<std::string> notWhole{relative(taken[1]) + " (" + emptyReason + ")",
                                      relative(taken[2]) + " (" + halfReason + ")"};
    // Sorted here so that the test need not assume which of the two paths comes first.
    std::sort(notWhole.begin(), notWhole.end());
    EXPECT_EQ(lines[0].message,
              "Start-up clean-up of interrupted operations: removed 0 leftovers, 0.0 KiB freed; "
              "recorded again the copies their list did not record: " +
                  relative(taken[3]) + " as \"" + records[1].name +
                  "\"; kept but did not record the copies that are not whole: " + notWhole[0] +
                  ", " + notWhole[1] + ".");
    // The incomplete copies are where they were, as they were.
    EXPECT_TRUE(fs::is_directory(snapshotBundle("vm", taken[1])));
    EXPECT_EQ(incomplete(), kept);
    // The list must have been rewritten, since it gained a record.
    EXPECT_NE(readText(snapshotListPath(snapshotFolder("vm"))), listText);
}

// Every operation that copies a machine's disks asks the machine's state where the copy
// begins, whoever calls it: a running machine is refused and nothing is copied.
TEST_F(WholeCopyTest, NoOperationCopiesTheDisksOfARunningMachine) {
    writeMachineWithDisk();
    setState("vm", MachineState::running);
    const fs::path exports = folder() / "exports";
    // Made before the baseline is taken, or the new folder itself would count as a change.
    fs::create_directories(exports);
    auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
    TemplateManager templates(lib(), clock);
    Template recorded;
    recorded.id = common::UUID::random();
    recorded.name = "live";
    recorded.source = "vm";
    const auto before = stateOf(folder());
    struct Case {
        std::string label;
        std::function<std::string()> copy;  // answers the refusal, empty on success
        std::string refusal;
    };
    // Each entry turns its operation's own result type into a plain string. Success gives an empty
    // string, which matches none of the refusals, so an operation that goes through fails the
    // test.
    const std::vector<Case> cases{
        {"template",
         [&] {
             const CommandResult result = templates.createTemplateFromVM(
                 MachineTarget::resolvedNow(recorded.source), recorded);
             return result.success ? "" : result.message;
         },
         "Please stop the virtual machine before making a template of it."},
        {"export",
         [&] {
             // Success is judged here by whether a file was produced.
             const ArchiveResult result =
                 lib().exportItem(MachineTarget::resolvedNow("vm"), exports);
             return result.file ? "" : result.message;
         },
         "Please stop the virtual machine before exporting it."},
        {"clone",
         [&] {
             const Outcome result =
                 lib().cloneVirtualMachine(MachineTarget::resolvedNow("vm"), "copy", false);
             return result.success ? "" : result.message;
         },
         "Please stop the virtual machine before cloning it."},
        {"snapshot",
         [&] {
             const CommandResult result = snapshots->createSnapshot(makeRecord("live"));
             return result.success ? "" : result.message;
         },
         "Please stop the virtual machine before creating a snapshot."},
    };
    // One baseline serves all four cases because a refusal changes nothing. If one operation did
    // write something, the cases after it would fail as well, so the first label reported is the
    // one to look at.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        EXPECT_EQ(onWorker(test.copy), test.refusal);
        EXPECT_EQ(stateOf(folder()), before);
    }
}

}  // namespace
}  // namespace brennix::test
