/*
 * Checks what the library answers about linked clones and disks: where a disk's image lies,
 * whether a disk may be removed, which checkpoints are held by forks, and whether a machine may
 * have snapshots, checkpoints or clones. The first fixture starts from the parent, clone and
 * grandchild of FamilyTest and overwrites their origin, ledger and checkpoint files to shape each
 * case. The second writes separate machines and makes the library afterwards. Throughout, a file
 * that does not read must give a failure with its reason, not an answer that looks like "none".
 */
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "support/BadFileForms.h"
#include "core/UserDefaultManager.h"
#include "library/FamilyTest.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "support/LibraryPrinting.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using Kind = DiskRemovalCheckResult::Kind;

// Shared by the cases that give a disk or a boot file a bookmark; a default disk, which is given
// none here, counts as lying in the bundle.
const std::vector<std::uint8_t> kBookmark{'/', 'x'};

std::string imageName(const common::UUID& diskId) { return diskId.toString() + ".img"; }

// The linked-clone family with one disk that the clone and the grandchild inherit.
class LinkedCloneQueriesTest : public FamilyTest {
protected:
    // An empty file is enough, because the cases depend on which bundles hold an image and not on
    // its content.
    void touch(const std::string& machine, const std::string& fileName) {
        writeText(bundle(machine) / fileName, "");
    }

    // Replaces the machine's "origin.json" with one naming `parentId` and `diskIds`.
    void writeOrigin(const std::string& machine, const common::UUID& parentId,
                     const std::optional<std::vector<common::UUID>>& diskIds) {
        // The parent's name is a dummy on purpose: the chain has to be followed by id, or the rows
        // that end at "clone" or "parent" would fail.
        const LinkedCloneOrigin origin{parentId, "someone", common::UUID::random(),
                                       std::chrono::system_clock::now(), diskIds};
        writeText(bundle(machine) / "origin.json", origin.toJSONText());
    }

    // Replaces the ledger that SetUp wrote, so only the given records count.
    void writeLedger(const std::string& machine, const std::vector<LinkedCloneRecord>& records) {
        LinkedCloneLedger ledger;
        ledger.clones = records;
        writeText(bundle(machine) / "linked-clones.json", ledger.toJSONText());
    }

    // The default fork id is drawn anew at each call, so records made without one do not share a
    // checkpoint.
    static LinkedCloneRecord record(const common::UUID& id, const std::string& name,
                                    std::vector<common::UUID> diskIds,
                                    const common::UUID& fork = common::UUID::random()) {
        return {id, name, fork, std::move(diskIds), std::chrono::system_clock::now()};
    }

    // "checkpoints/checkpoints.json" with only the ids, in order.
    void writeCheckpoints(const std::string& machine, const std::vector<common::UUID>& ids) {
        std::string text = "[";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The inner parentheses make the right side a std::string first; without them two
            // plain character pointers would be added. Two ids give [{"id": "..."}, {"id":
            // "..."}], and no ids give [].
            text += (i ? ", " : "") + ("{\"id\": \"" + ids[i].toString() + "\"}");
        }
        fs::create_directories(bundle(machine) / "checkpoints");
        writeText(bundle(machine) / "checkpoints" / "checkpoints.json", text + "]");
    }

    // No configuration lists this disk; the queries are asked by id alone. GoogleTest builds a new
    // fixture for each test, so the id differs between tests.
    const common::UUID disk = common::UUID::random();
};

// The answer is the bundle that holds the image, not the image file. In the third row the
// grandchild has no image, its origin leads to the clone, which has none either, and the clone's
// origin leads to the parent, where the image is found.
TEST_F(LinkedCloneQueriesTest, ResolveDiskImageURLFollowsTheParentChain) {
    struct Case {
        const char* label;
        std::vector<std::string> imagesIn;  // bundles holding an image of the disk
        // Left empty when the default family will do. It is tested before the call, since calling
        // an empty std::function throws.
        std::function<void()> arrange;
        std::string expected;  // the bundle asked about: grandchild
    };
    const std::vector<Case> cases = {
        {"own image", {"grandchild", "clone", "parent"}, {}, "grandchild"},
        {"inherited from the parent", {"clone", "parent"}, {}, "clone"},
        {"parent is a clone without the image", {"parent"}, {}, "parent"},
        {"image nowhere: the top of the chain", {}, {}, "parent"},
        {"origin lists the disk",
         {"parent"},
         [this] {
             // The disk comes second in the list, so a check of the first entry alone would fail
             // this row.
             writeOrigin("grandchild", clone.general.id,
                         std::vector<common::UUID>{common::UUID::random(), disk});
         },
         "parent"},
        {"origin does not list the disk",
         {"parent"},
         [this] {
             // A disk that the origin does not list belongs to the grandchild itself, so the
             // search stays there even though the parent holds an image.
             writeOrigin("grandchild", clone.general.id,
                         std::vector<common::UUID>{common::UUID::random()});
         },
         "grandchild"},
        {"parent unknown",
         {"parent"},
         [this] { writeOrigin("grandchild", common::UUID::random(), std::nullopt); },
         "grandchild"},
        {"origin undecodable",
         {"parent"},
         [this] { writeText(bundle("grandchild") / "origin.json", "{\"parentId\": 3"); },
         "grandchild"},
        {"a cycle ends at the depth limit",
         {},
         [this] { writeOrigin("grandchild", grandchild.general.id, std::nullopt); },
         "grandchild"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const char* machine : {"parent", "clone", "grandchild"}) {
            // Clears the images of the previous row; removing a file that does not exist is no
            // error.
            fs::remove(bundle(machine) / imageName(disk));
        }
        // Restores the normal origin before arrange runs, so a row can replace it and the next row
        // does not inherit the change. The other two origins are not altered by any row.
        writeOrigin("grandchild", clone.general.id, std::nullopt);
        for (const std::string& machine : c.imagesIn) touch(machine, imageName(disk));
        if (c.arrange) c.arrange();

        EXPECT_EQ(lib().resolveDiskImageURL(disk, bundle("grandchild")), bundle(c.expected));
    }
}

TEST_F(LinkedCloneQueriesTest, DiskRemovalCheckNamesTheDependentClones) {
    const common::UUID gone = common::UUID::random();
    // The clone's record carries an old name; the second record's clone was deleted.
    writeLedger("parent", {record(clone.general.id, "old clone name", {disk}),
                           record(gone, "deleted clone", {common::UUID::random(), disk}),
                           record(common::UUID::random(), "other disk", {common::UUID::random()})});

    // The first record's id belongs to a living machine, so its present name "clone" is given. The
    // second id matches no machine, so the recorded name has to serve. The third record does not
    // list the disk and is left out.
    EXPECT_EQ(lib().diskRemovalCheck("parent", disk),
              (DiskRemovalCheckResult{Kind::usedByLinkedClones, {"clone", "deleted clone"}}));
    EXPECT_EQ(lib().diskRemovalCheck("parent", common::UUID::random()),
              (DiskRemovalCheckResult{Kind::free, {}}));
}

TEST_F(LinkedCloneQueriesTest, DiskRemovalCheckOfALinkedClone) {
    // The clone in this record does not exist as a machine; its record alone is enough to hold the
    // disk.
    writeLedger("grandchild", {record(common::UUID::random(), "great-grandchild", {disk})});
    // Without its own image the disk is the parent's.
    EXPECT_EQ(lib().diskRemovalCheck("grandchild", disk).kind, Kind::inheritedFromParent);

    // With its own image, its own clones decide.
    touch("grandchild", imageName(disk));
    // The image is now the grandchild's own, so the answer moves from inheritance to its ledger.
    EXPECT_EQ(lib().diskRemovalCheck("grandchild", disk),
              (DiskRemovalCheckResult{Kind::usedByLinkedClones, {"great-grandchild"}}));
    // The parent's ledger comes from SetUp, where the clone's record lists no disks, so nothing
    // there holds this one.
    EXPECT_EQ(lib().diskRemovalCheck("parent", disk).kind, Kind::free);
}

// An undecodable ledger reads as why, never as no clones; every guard refuses with its reason.
TEST_F(LinkedCloneQueriesTest, AnUndecodableLedgerReadsAsWhyItDoesNot) {
    writeLedger("parent", {record(clone.general.id, "clone", {disk})});
    // Shows that the readable ledger does guard the disk, so the later refusal comes from the
    // broken text alone.
    ASSERT_EQ(lib().diskRemovalCheck("parent", disk).kind, Kind::usedByLinkedClones);

    // The text breaks off in the middle of a record, so it cannot be parsed as JSON.
    const std::string text = "{\"clones\": [ {\"id\": 12";
    writeText(bundle("parent") / "linked-clones.json", text);
    // The decoder's own message is taken by decoding the same text here, so the expected reason
    // does not depend on its exact wording.
    std::string decoding;
    try {
        LinkedCloneLedger::fromJSONText(text);
    } catch (const std::exception& error) {
        decoding = error.what();
    }
    const std::string reason = "its linked-clone list \"" +
                               (bundle("parent") / "linked-clones.json").string() +
                               "\" does not read (" + decoding +
                               "), so the clones that rest on its disks cannot be told.";

    EXPECT_EQ(lib().linkedCloneRecords("parent").failure(),
              common::undecodable(bundle("parent") / "linked-clones.json", decoding));
    // No clone names are given, since none could be read; the reason takes their place.
    DiskRemovalCheckResult refused{Kind::ledgerUnreadable, {}, reason};
    EXPECT_EQ(lib().diskRemovalCheck("parent", disk), refused);
    for (const ForkCheckpoints& forks :
         {lib().earliestForkCheckpointIndex("parent"), lib().latestForkCheckpointIndex("parent")}) {
        // A missing index by itself also means "no forks", so a caller can tell the two apart only
        // by ledgerError.
        EXPECT_EQ(forks.index, std::nullopt);
        EXPECT_EQ(forks.ledgerError, reason);
    }
}

// The stores guard with the earliest index (the position before the latest fork), the routes
// with the latest (the latest fork's own position): the two differ on purpose.
TEST_F(LinkedCloneQueriesTest, EarliestAndLatestForkCheckpointIndex) {
    // Only the ledger's records here: the family's clone, whose own record names the parent,
    // would stand on it too.
    fs::remove(bundle("clone") / "origin.json");
    std::vector<common::UUID> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(common::UUID::random());
    struct Case {
        const char* label;
        std::vector<common::UUID> checkpoints;
        std::vector<common::UUID> forks;  // one record per fork
        // The answer of earliestForkCheckpointIndex; the field below holds that of
        // latestForkCheckpointIndex.
        std::optional<int> expected;
        std::optional<int> latest;
    };
    // Positions count from 0. Forks at 1 and 4 give a latest index of 4 and an earliest index of
    // 3, in whichever order the records stand. A fork that is not in the list counts as the newest
    // position for both queries: 4 with five checkpoints, and 0 with none. A fork at position 0
    // gives -1 for the earliest index, which is a real answer and differs from nullopt, the answer
    // when there are no records.
    const std::vector<Case> cases = {
        {"forks at 1 and 4", ids, {ids[4], ids[1]}, 3, 4},
        {"forks at 1 and 4 of five", {ids.begin(), ids.begin() + 5}, {ids[1], ids[4]}, 3, 4},
        {"one fork missing from five",
         {ids.begin(), ids.begin() + 5},
         {ids[1], common::UUID::random(), ids[4]},
         4,
         4},
        {"one fork missing from five, the other early",
         {ids.begin(), ids.begin() + 5},
         {ids[0], common::UUID::random()},
         4,
         4},
        {"fork missing, no checkpoints", {}, {ids[0]}, 0, 0},
        {"fork at the first position", ids, {ids[0]}, -1, 0},
        {"no records", ids, {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeCheckpoints("parent", c.checkpoints);
        std::vector<LinkedCloneRecord> records;
        for (const common::UUID& fork : c.forks) {
            // The clone ids are random and the disk lists empty, because only the fork ids bear on
            // these queries.
            records.push_back(record(common::UUID::random(), "c", {}, fork));
        }
        writeLedger("parent", records);

        EXPECT_EQ(lib().earliestForkCheckpointIndex("parent").index, c.expected);
        EXPECT_EQ(lib().latestForkCheckpointIndex("parent").index, c.latest);
        // Without an error, the nullopt of the last row means that there are truly no forks.
        EXPECT_EQ(lib().latestForkCheckpointIndex("parent").ledgerError, std::nullopt);
    }
}

// A clone's fork position read from a checkpoint list that does not read would be the newest
// position of no list: both fork queries say why instead, naming the file.
TEST_F(LinkedCloneQueriesTest, AForkPositionIsNotTakenFromAListThatDoesNotRead) {
    const common::UUID fork = common::UUID::random();
    // The ledger itself reads well, so an error can only come from the checkpoint list.
    writeLedger("parent", {record(common::UUID::random(), "c", {}, fork)});
    const auto list = bundle("parent") / "checkpoints" / "checkpoints.json";
    for (const auto& [form, label] : badFileForms()) {
        // A missing list is left out because it counts as an empty one, not as a failure. Forms
        // that cannot be produced where the test runs are skipped as well.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(list, form);
        for (const auto& forks : {lib().latestForkCheckpointIndex("parent"),
                                  lib().earliestForkCheckpointIndex("parent")}) {
            // This has to be an ASSERT, as the next check dereferences the optional.
            ASSERT_TRUE(forks.ledgerError.has_value()) << "a fork index was answered";
            EXPECT_NE(forks.ledgerError->find(list.string()), std::string::npos)
                << *forks.ledgerError;
        }
    }
}

TEST_F(LinkedCloneQueriesTest, CheckpointListIsNoneYetWhenMissingAndAFailureWhenUndecodable) {
    // A machine that has no checkpoint file yet has an empty list, and that is a successful read.
    EXPECT_TRUE(lib().checkpoints("parent").value().empty());
    writeCheckpoints("parent", {disk});
    ASSERT_EQ(lib().checkpoints("parent").value().size(), 1u);
    EXPECT_EQ(lib().checkpoints("parent").value()[0].id, disk);
    const auto file = bundle("parent") / "checkpoints" / "checkpoints.json";
    // This is valid JSON but an object where a list is expected, so the failure has to come from
    // decoding and not only from parsing.
    writeText(file, "{\"id\": 1}");
    const auto read = lib().checkpoints("parent");
    ASSERT_FALSE(read);
    EXPECT_NE(read.message().find(file.string()), std::string::npos) << read.message();
}

TEST_F(LinkedCloneQueriesTest, LinkedCloneIsNotEligibleForSnapshots) {
    // Having clones does not bar the parent; being a clone is what rules out the other two, at
    // either depth.
    EXPECT_EQ(lib().isSnapshotAllowed("parent"), true);
    EXPECT_EQ(lib().isSnapshotAllowed("clone"), false);
    EXPECT_EQ(lib().isSnapshotAllowed("grandchild"), false);
}

// Machines written one by one, outside a linked-clone family.
class DiskQueriesTest : public LibraryTest {};

TEST_F(DiskQueriesTest, SnapshotEligibility) {
    struct Case {
        const char* label;
        // The bundle path is passed in because some rows build disk paths from it, and it differs
        // for each machine.
        std::function<void(VirtualMachineConfig&, const fs::path& bundle)> change;
        bool expected;
    };
    auto withDiskAt = [](const std::string& path) {
        // The path is captured by value, since the returned function is called long after
        // withDiskAt has ended.
        return [path](VirtualMachineConfig& config, const fs::path&) {
            Disk disk = Disk::initDefault();
            disk.path = path;
            disk.bookmark = kBookmark;
            config.disks.push_back(disk);
        };
    };
    const std::vector<Case> cases = {
        {"no disks", {}, true},
        {"disk in the bundle", [](auto& c, auto&) { c.disks.push_back(Disk::initDefault()); },
         true},
        {"empty disk path", withDiskAt(""), true},
        {"disk path inside the bundle",
         [](VirtualMachineConfig& c, const fs::path& bundle) {
             Disk disk = Disk::initDefault();
             // Neither "sub" nor the image is created, so the check has to cope with a path that
             // does not exist.
             disk.path = (bundle / "sub" / "disk.img").string();
             disk.bookmark = kBookmark;
             c.disks.push_back(disk);
         },
         true},
        {"disk path outside", withDiskAt("/srv/images/disk.img"), false},
        {"relative disk path", withDiskAt("disk.img"), false},
        {"sibling folder sharing the prefix",
         [](VirtualMachineConfig& c, const fs::path& bundle) {
             Disk disk = Disk::initDefault();
             // For "m6.zelk" this gives "m6.zelk-x/disk.img" in the same folder. Comparing the
             // text alone would take it as inside; the path has to be compared part by part.
             disk.path = bundle.string() + "-x/disk.img";
             disk.bookmark = kBookmark;
             c.disks.push_back(disk);
         },
         false},
        {"path leaving the bundle through ..",
         [](VirtualMachineConfig& c, const fs::path& bundle) {
             Disk disk = Disk::initDefault();
             // The path starts with the bundle's own parts, but ".." leads out again:
             // "m7.zelk/../b.zelk/disk.img" comes down to "b.zelk/disk.img". It must be normalized
             // before it is compared.
             disk.path = (bundle / ".." / "b.zelk" / "disk.img").string();
             disk.bookmark = kBookmark;
             c.disks.push_back(disk);
         },
         false},
        {"Linux kernel from outside",
         [](auto& c, auto&) {
             c.linuxBootImage.kernel.path = "/boot/vmlinuz";
             c.linuxBootImage.kernel.bookmark = kBookmark;
         },
         false},
        {"Linux ramdisk from outside",
         [](auto& c, auto&) { c.linuxBootImage.ramdisk.bookmark = kBookmark; }, false},
        {"Linux rootfs from outside",
         [](auto& c, auto&) { c.linuxBootImage.rootfs.bookmark = kBookmark; }, false},
        {"Linux boot files in the bundle",
         [](auto& c, auto&) { c.linuxBootImage.kernel.path = "vmlinuz"; }, true},
        {"macOS guest: boot files not looked at",
         [](auto& c, auto&) {
             // The kernel has a bookmark, which would refuse a Linux guest; the system alone turns
             // the answer to true.
             c.general.os = OperatingSystem::macOS;
             c.linuxBootImage.kernel.bookmark = kBookmark;
         },
         true},
    };
    // One machine per case, named by its position.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "m" + std::to_string(i);
        writeMachine(name, [&](VirtualMachineConfig& config) {
            // The first row has no change, and calling an empty std::function would throw.
            if (cases[i].change) cases[i].change(config, bundle(name));
        });
    }
    makeLibrary();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(lib().isSnapshotAllowed("m" + std::to_string(i)), cases[i].expected);
    }
}

TEST_F(DiskQueriesTest, DiskInAFolderSharingTheBundlePrefixBlocksSnapshots) {
    // "a.zelk-x/disk.img" begins with the text of "a.zelk" but lies outside it.
    fs::create_directories(folder() / "a.zelk-x");
    // Here the neighbouring folder and image do exist, unlike in the table of SnapshotEligibility,
    // so resolving the path against the disk must not change the answer.
    writeText(folder() / "a.zelk-x" / "disk.img", "");
    const auto withDiskAt = [](const fs::path& image) {
        return [image](VirtualMachineConfig& config) {
            Disk disk = Disk::initDefault();
            disk.path = image.string();
            disk.bookmark = kBookmark;
            config.disks.push_back(disk);
        };
    };
    writeMachine("a", withDiskAt(folder() / "a.zelk-x" / "disk.img"));
    // The counterpart: a disk with a path and a bookmark is still accepted when the path lies in
    // the machine's own bundle.
    writeMachine("b", withDiskAt(folder() / "b.zelk" / "disk.img"));
    makeLibrary();

    EXPECT_EQ(lib().isSnapshotAllowed("a"), false);
    EXPECT_EQ(lib().isSnapshotAllowed("b"), true);
}

TEST_F(DiskQueriesTest, UnreadableConfigurationIsReportedAndNotEligible) {
    writeMachine("a");
    writeText(bundle("a") / "config.json", "{ not json");
    makeLibrary();

    // Not a plain "no": why it cannot be told, naming the file.
    const auto file = bundle("a") / "config.json";
    // Both queries need the configuration, so both must pass on the same failure with its file and
    // reason.
    for (const auto& read : {lib().isSnapshotAllowed("a"), lib().hasDiskInsideBundle("a")}) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.failure().file, file);
        EXPECT_EQ(read.failure().reason, common::ReadFailureReason::undecodable);
    }
    const auto messages = alertMessages();
    ASSERT_FALSE(messages.empty());
    // Only the start is compared, because the rest of the message carries the decoder's details.
    EXPECT_TRUE(messages[0].starts_with("Failed to load VM config for a: ")) << messages[0];
}

TEST_F(DiskQueriesTest, CheckpointAndLinkedCloneSupportNeedADiskInTheBundle) {
    struct Case {
        const char* label;
        // True puts the disk outside the bundle, with a path and a bookmark; false leaves it as a
        // default disk.
        std::vector<bool> bookmarked;  // one disk each
        bool expected;
    };
    // One disk in the bundle is enough, even beside one that lies outside. This differs from
    // isSnapshotAllowed, which refuses for an outside disk and accepts a machine without disks.
    const std::vector<Case> cases = {
        {"no disks", {}, false},
        {"every disk outside", {true, true}, false},
        {"one disk in the bundle", {true, false}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        writeMachine("m" + std::to_string(i), [&](VirtualMachineConfig& config) {
            for (bool outside : cases[i].bookmarked) {
                Disk disk = Disk::initDefault();
                if (outside) {
                    disk.path = "/srv/images/" + disk.id.toString() + ".img";
                    disk.bookmark = kBookmark;
                }
                config.disks.push_back(disk);
            }
        });
    }
    makeLibrary();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const std::string name = "m" + std::to_string(i);
        // The three queries are expected to agree in every row, so a change to one of them alone
        // shows up here.
        EXPECT_EQ(lib().hasDiskInsideBundle(name), cases[i].expected);
        EXPECT_EQ(lib().supportsCheckpoints(name), cases[i].expected);
        EXPECT_EQ(lib().supportsLinkedClones(name), cases[i].expected);
    }
}

TEST_F(DiskQueriesTest, QueriesWithoutABundlesFolderAnswerEmpty) {
    writeMachine("a", [](VirtualMachineConfig& c) { c.disks.push_back(Disk::initDefault()); });
    // The machine is written first and stays on disk; only the setting that leads to it is
    // removed, before the library is made.
    UserDefaultManager::shared().removeObject(BrennixManager::kBundlesFolderKey);
    makeLibrary();
    const common::UUID disk = common::UUID::random();

    // Without a folder the configuration cannot be read: nothing can be told.
    EXPECT_FALSE(lib().isSnapshotAllowed("a").ok());
    EXPECT_FALSE(lib().supportsCheckpoints("a").ok());
    // Without a folder no ledger can be read: the guards refuse.
    EXPECT_EQ(lib().earliestForkCheckpointIndex("a").index, std::nullopt);
    // The error is checked next to the empty index, which alone would read as "no forks".
    EXPECT_TRUE(lib().earliestForkCheckpointIndex("a").ledgerError);
    EXPECT_EQ(lib().diskRemovalCheck("a", disk).kind, Kind::ledgerUnreadable);
    // This query is given the bundle path itself, so it still answers: with no image and no
    // origin, the bundle asked about comes back.
    EXPECT_EQ(lib().resolveDiskImageURL(disk, bundle("a")), bundle("a"));
}

}  // namespace
}  // namespace brennix::test
