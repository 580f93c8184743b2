/*
 * Runs CheckpointManager on machines with disk images and checks the list, the overlay files and
 * their backing chains. A disk has a raw base and, from its first checkpoint on, an active overlay
 * that takes the writes. A new checkpoint seals that overlay under its own id and records it as a
 * layer of the checkpoint before it, so the newest one has no layers. Restoring makes a recorded
 * layer active again and drops everything later; deleting takes away the newest checkpoint.
 * Refused or failed operations have to leave files and list as they were, which is checked by
 * comparing trees from before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "core/BundleLayout.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "stores/CheckpointManager.h"
#include "support/PaddedNames.h"

namespace brennix {
namespace {

using test::kPaddedDup;
using test::LayerTest;
using test::readText;
using test::writeText;

constexpr std::int64_t kBlock = 64 * 1024;

class CheckpointOperationsTest : public LayerTest {
protected:
    // The raw base lies in the bundle itself, while the overlays lie one folder deeper, in
    // "checkpoints".
    std::filesystem::path image(const std::string& vm, const Disk& disk) const {
        return diskImagePath(bundle(vm), disk.id);
    }
    std::filesystem::path active(const std::string& vm, const Disk& disk) const {
        return activeOverlayPath(bundle(vm), disk.id);
    }
    std::filesystem::path sealed(const std::string& vm, const Checkpoint& next,
                                 const Disk& disk) const {
        return checkpoints(vm) / sealedLayerFileName(next.id, disk.id);
    }
    // The lists hold the same checkpoints with the same dates and layers (which equality of
    // checkpoints leaves out).
    static void expectSameHistory(const std::vector<Checkpoint>& actual,
                                  const std::vector<Checkpoint>& expected) {
        EXPECT_EQ(actual, expected);
        // A fatal check, unlike the one above: with a shorter expected list the loop would read
        // past its end.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i) {
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(actual[i].date, expected[i].date);
            EXPECT_EQ(actual[i].layers, expected[i].layers);
        }
    }
    std::vector<std::string> names(const CheckpointManager& store) const {
        std::vector<std::string> list;
        for (const auto& checkpoint : store.checkpoints().value()) list.push_back(checkpoint.name);
        return list;
    }
    // The overlay files of the machine's "checkpoints" folder.
    std::vector<std::string> overlayFiles(const std::string& vm) const {
        std::vector<std::string> files;
        // Before the first checkpoint the folder may not exist, and directory_iterator would
        // throw.
        if (!std::filesystem::exists(checkpoints(vm))) return files;
        for (const auto& entry : std::filesystem::directory_iterator(checkpoints(vm))) {
            if (entry.path().filename() != "checkpoints.json") {
                files.push_back(entry.path().filename().string());
            }
        }
        // The order of a directory_iterator is unspecified. The names are sorted to be comparable,
        // so an expected list of several files has to be sorted too.
        std::sort(files.begin(), files.end());
        return files;
    }
    // A machine "vm" with `count` checkpoints "c0", "c1", … made through the store.
    void makeCheckpoints(CheckpointManager& store, int count, int first = 0) {
        for (int i = first; i < first + count; ++i) {
            // A failed ASSERT leaves only this helper, and the calling test goes on. With first =
            // 3 and count = 1 the single checkpoint is "c3".
            ASSERT_TRUE(store.createCheckpoint("c" + std::to_string(i), "").success);
        }
    }
    // Records a linked clone of `parent` forked at `fork` in the parent's ledger; with
    // `machine` the clone exists in the library under that name.
    void recordClone(const std::string& parent, const std::string& storedName,
                     const common::UUID& fork, const std::optional<std::string>& machine) {
        LinkedCloneLedger ledger;
        // An existing ledger is extended, so several calls for one parent add up to several
        // clones.
        if (std::filesystem::exists(bundle(parent) / "linked-clones.json")) {
            ledger =
                LinkedCloneLedger::fromJSONText(readText(bundle(parent) / "linked-clones.json"));
        }
        // A random id that belongs to no machine in the library stands for a clone that is gone.
        // With a machine the real id is used, and the machine's name may differ from storedName.
        common::UUID id = common::UUID::random();
        if (machine) id = writeMachine(*machine, {}).general.id;
        ledger.clones.push_back({id, storedName, fork, {}, {}});
        writeText(bundle(parent) / "linked-clones.json", ledger.toJSONText());
    }
};

TEST_F(CheckpointOperationsTest, CreateRestoreAndDeleteFollowTheLayerModel) {
    // The second disk has a path and a bookmark outside the bundle. It must take no part in
    // checkpoints: it gets no overlay, and its 4096 bytes are compared at the end.
    const auto config = writeMachine("vm", {64 * kMiB}, [this](VirtualMachineConfig& c) {
        Disk outside = Disk::initDefault();
        outside.path = (folder() / "outside.img").string();
        outside.bookmark = std::vector<std::uint8_t>{1, 2, 3};
        c.disks.push_back(outside);
    });
    writeText(folder() / "outside.img", std::string(4096, 'x'));
    const Disk& disk = config.disks[0];
    // Each stage writes its own byte at the same place: 0xaa into the base, 0xbb after A, 0xcc
    // after B. Reading that block later tells which layer is on top.
    writePattern(image("vm", disk), "raw", 0, kBlock, 0xaa);
    CheckpointManager store(lib().openedTarget("vm"), lib());

    // A: the disk's first overlay, over its raw base; no layer recorded.
    EXPECT_EQ(store.createCheckpoint("A", "first"),
              Outcome::ok("Checkpoint created successfully!"));
    EXPECT_EQ(names(store), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(store.checkpoints().value()[0].layers.empty());
    EXPECT_EQ(store.checkpoints().value()[0].notes, "first");
    EXPECT_EQ(overlayFiles("vm"),
              (std::vector<std::string>{"active-" + disk.id.toString() + ".asif"}));
    // The chain is listed from the top down. The backing name is relative to the overlay's own
    // folder, hence the "../" to reach the base. The overlay's format is qcow2, whatever the
    // ending of its file name.
    auto chain = backingChain(active("vm", disk));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0]["format"], "qcow2");
    EXPECT_EQ(chain[0]["backing-filename"], "../" + disk.id.toString() + ".img");
    EXPECT_EQ(chain[0]["backing-filename-format"], "raw");
    EXPECT_EQ(chain[1]["format"], "raw");
    EXPECT_TRUE(logged("vm", "Checkpoint 'A' created successfully"));
    writePattern(active("vm", disk), "qcow2", 0, kBlock, 0xbb);

    // B seals A's writes under B's name and records them in A.
    EXPECT_TRUE(store.createCheckpoint("B", "").success);
    const auto list = store.checkpoints().value();
    ASSERT_EQ(list.size(), 2u);
    const Checkpoint a = list[0];
    const Checkpoint b = list[1];
    // The file carries B's id although the layer belongs to A. It is named for the checkpoint that
    // sealed it and holds what was written between A and B.
    const std::string sealedName = b.id.toString() + "-" + disk.id.toString() + ".asif";
    EXPECT_EQ(a.layers, (std::vector<CheckpointDiskLayer>{{disk.id, sealedName, std::nullopt}}));
    EXPECT_TRUE(b.layers.empty());
    chain = backingChain(active("vm", disk));
    ASSERT_EQ(chain.size(), 3u);
    // Sealed and active overlay share a folder, so this name needs no path. The chain now runs
    // from the active overlay over the sealed one to the base.
    EXPECT_EQ(chain[0]["backing-filename"], sealedName);
    EXPECT_EQ(chain[0]["backing-filename-format"], "qcow2");
    EXPECT_EQ(chain[1]["backing-filename"], "../" + disk.id.toString() + ".img");
    EXPECT_EQ(chain[1]["backing-filename-format"], "raw");
    EXPECT_EQ(chain[2]["format"], "raw");
    writePattern(active("vm", disk), "qcow2", 0, kBlock, 0xcc);
    EXPECT_TRUE(readsPattern(active("vm", disk), "qcow2", 0, kBlock, 0xcc));
    EXPECT_TRUE(readsPattern(image("vm", disk), "raw", 0, kBlock, 0xaa));

    // B is the newest checkpoint and has no recorded layer that could be made active, so the
    // restore is refused.
    EXPECT_EQ(store.restoreCheckpoint(b),
              Outcome::failure("'B' is the current state — nothing to restore to"));

    // Restoring A brings back the disk as it stood when B was taken.
    EXPECT_EQ(store.restoreCheckpoint(a), Outcome::ok("Checkpoint restored successfully!"));
    EXPECT_EQ(names(store), (std::vector<std::string>{"A"}));
    // A is the newest again: its layer has left the record and become the active overlay.
    EXPECT_TRUE(store.checkpoints().value()[0].layers.empty());
    // A second manager loads the list anew, which shows that the file and the first manager agree,
    // dates and layers included.
    expectSameHistory(CheckpointManager(lib().openedTarget("vm"), lib()).checkpoints().value(),
                      store.checkpoints().value());
    EXPECT_EQ(overlayFiles("vm"),
              (std::vector<std::string>{"active-" + disk.id.toString() + ".asif"}));
    // 0xbb was sealed in A's layer and is on top again, while 0xcc, written after B, went with B.
    EXPECT_TRUE(readsPattern(active("vm", disk), "qcow2", 0, kBlock, 0xbb));

    // Deleting the only checkpoint leaves the disk on its base.
    EXPECT_EQ(store.deleteCheckpoint(), Outcome::ok("Checkpoint deleted successfully!"));
    EXPECT_TRUE(store.checkpoints().value().empty());
    EXPECT_EQ(readText(checkpoints("vm") / "checkpoints.json"), "[]");
    EXPECT_TRUE(overlayFiles("vm").empty());
    // The overlay with 0xbb is dropped, not merged into the base, so the disk falls back to what
    // it held before A.
    EXPECT_TRUE(readsPattern(image("vm", disk), "raw", 0, kBlock, 0xaa));
    EXPECT_EQ(readText(folder() / "outside.img"), std::string(4096, 'x'));
    EXPECT_TRUE(logged("vm", "Checkpoint 'A' restored successfully"));
    EXPECT_TRUE(logged("vm", "Checkpoint 'A' deleted successfully"));
    mainQueue.advance(std::chrono::seconds(2));
    std::vector<std::string> bodies;
    for (const auto& notification : notifications.notifications()) {
        bodies.push_back(notification.title + ": " + notification.body);
    }
    // Five operations ran, but the refused restore of B leaves no notification.
    EXPECT_EQ(bodies,
              (std::vector<std::string>{
                  "A: Checkpoint created successfully", "B: Checkpoint created successfully",
                  "A: Checkpoint restored successfully", "A: Checkpoint deleted successfully"}));
}

TEST_F(CheckpointOperationsTest, RestoringDiscardsEveryLaterLayer) {
    const auto config = writeMachine("vm", {4 * kMiB, 4 * kMiB});
    CheckpointManager store(lib().openedTarget("vm"), lib());
    makeCheckpoints(store, 4);
    const auto list = store.checkpoints().value();
    // c2 and c3 are dropped, and c1 becomes the newest.
    EXPECT_EQ(store.restoreCheckpoint(list[1]).message, "Checkpoint restored successfully!");
    EXPECT_EQ(names(store), (std::vector<std::string>{"c0", "c1"}));
    std::vector<std::string> expected;
    for (const Disk& disk : config.disks) {
        // Two files remain for each disk: the layer of c0, which c1 sealed and which bears c1's
        // id, and the active overlay, which was c1's own layer until now.
        expected.push_back(sealedLayerFileName(list[1].id, disk.id));
        expected.push_back("active-" + disk.id.toString() + ".asif");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(overlayFiles("vm"), expected);
    EXPECT_EQ(store.checkpoints().value()[0].layers, list[0].layers);
    EXPECT_TRUE(store.checkpoints().value()[1].layers.empty());
}

TEST_F(CheckpointOperationsTest, CreationRefusals) {
    struct Case {
        const char* name;
        std::function<void(CheckpointOperationsTest&)> arrange;
        std::string newName;
        std::string message;
    };
    const std::vector<Case> cases{
        {"paused", [](auto& t) { t.setState("vm", MachineState::paused); }, "x",
         "Please stop the virtual machine before creating a checkpoint."},
        {"suspended", [](auto& t) { writeText(t.bundle("vm") / "vm-state.suspend", "state"); }, "x",
         "Please resume & stop the virtual machine before creating a checkpoint."},
        {"case differs", [](auto&) {}, "CLEAN", "A checkpoint with this name already exists."},
        {"blanks around the stored name", [](auto&) {}, "spaced",
         "A checkpoint with this name already exists."},
    };
    // Both stored names exist in every case, the second one given with white space around it, so a
    // case arranges only what differs. "CLEAN" against "clean" shows that upper and lower case
    // count as equal.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        writeMachine("vm");
        CheckpointManager store(lib().openedTarget("vm"), lib());
        ASSERT_TRUE(store.createCheckpoint("clean", "").success);
        ASSERT_TRUE(store.createCheckpoint(" spaced\t", "").success);
        entry.arrange(*this);
        // Taken after arrange, so that a state file written there is part of it and only changes
        // made by the refused creation would show.
        const auto tree = treeOf(bundle("vm"));
        EXPECT_EQ(store.createCheckpoint(entry.newName, ""), Outcome::failure(entry.message));
        EXPECT_EQ(treeOf(bundle("vm")), tree);
        // The next case uses the same machine name and must not start out paused.
        setState("vm", MachineState::stopped);
        std::filesystem::remove_all(bundle("vm"));
    }

    // The only disk of this machine lies outside the bundle. Nothing is left to put an overlay on,
    // so the creation is refused.
    writeMachine("external", {}, [](VirtualMachineConfig& c) {
        Disk outside = Disk::initDefault();
        outside.path = "/elsewhere.img";
        outside.bookmark = std::vector<std::uint8_t>{1};
        c.disks.push_back(outside);
    });
    EXPECT_EQ(CheckpointManager(lib().openedTarget("external"), lib()).createCheckpoint("x", ""),
              Outcome::failure("No eligible dynamic disks found for checkpointing."));
}

// Names are trimmed one way: whatever white space a name comes with, it is stored trimmed and
// is the same name as every other spelling of it; nothing is left of a name of white space.
TEST_F(CheckpointOperationsTest, ANameIsStoredTrimmedAndItsPaddedSpellingsAreTaken) {
    // Two different spellings in turn are the one stored first, so trimming is checked both when a
    // name is stored and when a later one is compared with it.
    for (const std::string& first : {kPaddedDup.back(), kPaddedDup.front()}) {
        SCOPED_TRACE(first);
        writeMachine("vm");
        CheckpointManager store(lib().openedTarget("vm"), lib());
        ASSERT_TRUE(store.createCheckpoint(first, "").success);
        ASSERT_EQ(store.checkpoints().value().size(), 1u);
        EXPECT_EQ(store.checkpoints().value()[0].name, "dup");
        for (const std::string& again : kPaddedDup) {
            SCOPED_TRACE(again);
            EXPECT_EQ(store.createCheckpoint(again, ""),
                      Outcome::failure("A checkpoint with this name already exists."));
        }
        // A blank, a no-break space and a tab. If only ASCII white space were trimmed, the
        // no-break space would remain and pass for a name.
        EXPECT_EQ(store.createCheckpoint(" \u00A0\t", ""),
                  Outcome::failure("Checkpoint name cannot be empty."));
        EXPECT_EQ(store.checkpoints().value().size(), 1u);
        std::filesystem::remove_all(bundle("vm"));
    }
}

TEST_F(CheckpointOperationsTest, ADiskAddedLaterGetsItsFirstOverlayAtTheNextCheckpoint) {
    auto config = writeMachine("vm", {kMiB});
    CheckpointManager store(lib().openedTarget("vm"), lib());
    makeCheckpoints(store, 1);
    Disk added = Disk::initDefault();
    // The image has to be there before the next checkpoint, because the new overlay is put on top
    // of it. Plain zero bytes will do, as a raw image has no header.
    writeText(diskImagePath(bundle("vm"), added.id), std::string(kMiB, '\0'));
    config.disks.push_back(added);
    saveConfig(config);

    ASSERT_TRUE(store.createCheckpoint("c1", "").success);
    const auto list = store.checkpoints().value();
    // Only the first disk had an overlay to seal when c1 was made. The added disk therefore has no
    // layer in c0 and begins with an overlay straight on its raw base.
    ASSERT_EQ(list[0].layers.size(), 1u);
    EXPECT_EQ(list[0].layers[0].diskId, config.disks[0].id);
    EXPECT_TRUE(std::filesystem::exists(active("vm", added)));
    EXPECT_EQ(backingChain(active("vm", added))[0]["backing-filename"],
              "../" + added.id.toString() + ".img");
}

TEST_F(CheckpointOperationsTest, RestoreAndDeleteRefuseAMachineThatIsNotStoppedWithoutState) {
    writeMachine("vm");
    CheckpointManager store(lib().openedTarget("vm"), lib());
    makeCheckpoints(store, 3);
    const auto list = store.checkpoints().value();
    const std::string stopFirst = "Please stop the virtual machine before ";
    const std::string resumeFirst = "Please resume & stop the virtual machine before ";
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string prefix;
    };
    const Case cases[] = {
        {"running", [&] { setState("vm", MachineState::running); }, stopFirst},
        {"paused", [&] { setState("vm", MachineState::paused); }, stopFirst},
        {"saved state", [&] { writeText(bundle("vm") / "vm-state.suspend", "state"); },
         resumeFirst},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        entry.arrange();
        const auto tree = treeOf(bundle("vm"));
        EXPECT_EQ(store.restoreCheckpoint(list[0]),
                  Outcome::failure(entry.prefix + "restoring a checkpoint."));
        EXPECT_EQ(store.deleteCheckpoint(),
                  Outcome::failure(entry.prefix + "deleting a checkpoint."));
        EXPECT_EQ(treeOf(bundle("vm")), tree);
        expectSameHistory(store.checkpoints().value(), list);
        // Both are undone after every case, whichever was arranged; a leftover would have the next
        // case refused for the wrong reason.
        setState("vm", MachineState::stopped);
        std::filesystem::remove(bundle("vm") / "vm-state.suspend");
    }
    // This checkpoint was never in the list. The message takes its name from the argument, as
    // there is no record to take it from.
    Checkpoint unknown;
    unknown.name = "gone";
    EXPECT_EQ(store.restoreCheckpoint(unknown), Outcome::failure("Checkpoint 'gone' not found."));
    // The same store still works after all the refusals: deleting takes c2, and restoring c0 then
    // drops c1.
    EXPECT_TRUE(store.deleteCheckpoint().success);
    EXPECT_TRUE(store.restoreCheckpoint(store.checkpoints().value()[0]).success);
    EXPECT_EQ(names(store), (std::vector<std::string>{"c0"}));

    writeMachine("other");
    EXPECT_EQ(CheckpointManager(lib().openedTarget("other"), lib()).deleteCheckpoint(),
              Outcome::failure("No checkpoints to delete."));
}

TEST_F(CheckpointOperationsTest, LinkedClonesGuardTheLayersTheyRestOn) {
    writeMachine("vm");
    CheckpointManager store(lib().openedTarget("vm"), lib());
    makeCheckpoints(store, 5);
    const auto list = store.checkpoints().value();
    // The ledger holds an old name while the machine is called "web". The refusals show the
    // present name where the machine is found and the stored one where it is not, in the order of
    // the ledger.
    recordClone("vm", "web (old name)", list[2].id, "web");
    recordClone("vm", "deleted clone", list[2].id, std::nullopt);
    const std::string restoreRefusal =
        "Cannot restore: this would discard disk state that linked clone(s) depend on: web, "
        "deleted clone. Delete them first, or choose a more recent checkpoint.";
    const std::string deleteRefusal =
        "Cannot delete: linked clone(s) depend on a layer this would destroy: web, deleted "
        "clone. Delete them first.";

    // A clone forked at c2 rests on the disk as it stood at c2, and the top layer of that state is
    // recorded in c1. Restoring c1 would make this layer writable again, and restoring c0 would
    // discard it. Restoring c3 or c2 touches only layers above it, so both are allowed.
    EXPECT_EQ(store.restoreCheckpoint(list[0]), Outcome::failure(restoreRefusal));
    EXPECT_EQ(store.restoreCheckpoint(list[1]), Outcome::failure(restoreRefusal));
    EXPECT_TRUE(store.restoreCheckpoint(list[3]).success);
    EXPECT_TRUE(store.restoreCheckpoint(list[2]).success);
    EXPECT_EQ(names(store), (std::vector<std::string>{"c0", "c1", "c2"}));
    // The clone guard comes before the running state.
    setState("vm", MachineState::running);
    // Deleting c2, now the newest, would turn the sealed layer of c1 into the active overlay, and
    // the clones rest on that layer.
    EXPECT_EQ(store.deleteCheckpoint(), Outcome::failure(deleteRefusal));
    setState("vm", MachineState::stopped);
    // Makes just "c3". Deleting it reopens only the layer of c2, which lies above the fork, so the
    // clones do not stand in the way.
    makeCheckpoints(store, 1, 3);
    EXPECT_TRUE(store.deleteCheckpoint().success);

    // A clone whose fork checkpoint is gone blocks everything.
    recordClone("vm", "lost", common::UUID::random(), std::nullopt);
    const auto now = store.checkpoints().value();
    for (const auto& checkpoint : {now[0], now[1]}) {
        EXPECT_FALSE(store.restoreCheckpoint(checkpoint).success);
    }
    EXPECT_FALSE(store.deleteCheckpoint().success);
    expectSameHistory(store.checkpoints().value(), now);
}

TEST_F(CheckpointOperationsTest, ALinkedCloneKeepsItsLastCheckpoint) {
    struct Case {
        const char* name;
        std::optional<std::string> origin;  // none: no "origin.json"
        std::optional<std::string> refusal;  // none: deleted
    };
    // A record with random ids decodes, and that is enough to make the machine a linked clone; the
    // library holds no such parent.
    LinkedCloneOrigin origin;
    origin.parentId = common::UUID::random();
    origin.parentName = "parent";
    origin.forkCheckpointId = common::UUID::random();
    const std::string originFile = (bundle("vm") / "origin.json").string();
    // There is one checkpoint in each case, so deleting it would leave none. With "{}" the
    // required parentId is missing, and the error is returned instead of treating the machine as
    // an ordinary one. Without the file the deletion goes through.
    const std::vector<Case> cases{
        {"a linked clone", origin.toJSONText(),
         "Cannot delete: a linked clone must always have at least one checkpoint."},
        {"an origin that does not decode cannot tell, and refuses", "{}",
         "Checkpoint delete failed: Cannot decode \"" + originFile +
             "\": parentId: required key is missing"},
        {"no linked clone", std::nullopt, std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        writeMachine("vm");
        CheckpointManager store(lib().openedTarget("vm"), lib());
        makeCheckpoints(store, 1);
        if (entry.origin) writeText(bundle("vm") / "origin.json", *entry.origin);
        const auto answer = store.deleteCheckpoint();
        if (!entry.refusal) {
            EXPECT_TRUE(answer.success) << answer.message;
        } else {
            EXPECT_EQ(answer, Outcome::failure(*entry.refusal));
            EXPECT_EQ(store.checkpoints().value().size(), 1u);
        }
        std::filesystem::remove_all(bundle("vm"));
    }
}

// After every operation, failed or not, the recorded layers and the files agree.
TEST_F(CheckpointOperationsTest, AFailedCreationPutsEverythingBack) {
    auto config = writeMachine("vm", {kMiB});
    CheckpointManager store(lib().openedTarget("vm"), lib());
    makeCheckpoints(store, 1);
    Disk missing = Disk::initDefault();  // its image was never made
    // The disk stands behind one that does have an overlay to seal, so a creation that stopped
    // halfway would show as a changed tree.
    config.disks.push_back(missing);
    saveConfig(config);
    const auto tree = treeOf(bundle("vm"));

    const auto answer = store.createCheckpoint("B", "");
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.message, "Checkpoint creation failed: Cannot open disk layer \"" +
                                  image("vm", missing).string() + "\": No such file or directory");
    EXPECT_EQ(treeOf(bundle("vm")), tree);
    EXPECT_EQ(names(store), (std::vector<std::string>{"c0"}));
    EXPECT_TRUE(logged("vm", answer.message));
}

TEST_F(CheckpointOperationsTest, AFailedSaveUndoesTheFileSteps) {
    struct Case {
        const char* name;
        std::function<Outcome(CheckpointManager&)> operation;
        std::string prefix;
    };
    const std::vector<Case> cases{
        {"create", [](auto& store) { return store.createCheckpoint("c2", ""); },
         "Checkpoint creation failed: "},
        {"restore", [](auto& store) { return store.restoreCheckpoint(store.checkpoints().value()[0]); },
         "Checkpoint restore failed: "},
        {"delete", [](auto& store) { return store.deleteCheckpoint(); },
         "Checkpoint delete failed: "},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        writeMachine("vm");
        CheckpointManager store(lib().openedTarget("vm"), lib());
        makeCheckpoints(store, 2);
        const auto list = store.checkpoints().value();
        const auto file = checkpoints("vm") / "checkpoints.json";
        // The list is read, then the operation asks the run state and works on the files; a
        // folder in the list's place makes the final save fail.
        whenStateAsked("vm", [file] {
            // If the state is asked again during the operation, the folder is already in place and
            // is left alone.
            if (std::filesystem::is_directory(file)) return;
            std::filesystem::remove(file);
            std::filesystem::create_directory(file);
        });
        auto tree = treeOf(bundle("vm"));
        // The test itself turns the list from a file into a folder, so this entry is left out of
        // both trees and checked on its own.
        tree.erase("checkpoints/checkpoints.json");

        const auto answer = entry.operation(store);
        // Takes the hook away, so that it does not replace the list while the next case sets up
        // its checkpoints on a machine of the same name.
        whenStateAsked("vm", {});
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message, entry.prefix + "Could not write " + file.string() +
                                      ": cannot replace the file: Is a directory");
        auto after = treeOf(bundle("vm"));
        EXPECT_EQ(after.at("checkpoints/checkpoints.json"), "<folder>");
        after.erase("checkpoints/checkpoints.json");
        EXPECT_EQ(after, tree);
        // The store has to show its earlier list again, dates and layers included. The file cannot
        // supply it, being a folder now.
        expectSameHistory(store.checkpoints().value(), list);
        const auto shown = alertMessages();
        ASSERT_FALSE(shown.empty());
        // The failed save is told twice: in the returned answer with the operation's prefix, and
        // in an alert with a prefix of its own.
        EXPECT_EQ(shown.back(), "Failed to save checkpoints: Could not write " + file.string() +
                                    ": cannot replace the file: Is a directory");
        std::filesystem::remove_all(bundle("vm"));
    }
}

// A list that cannot be read when the operation starts is never written over with what the
// store loaded before: the operation is refused and nothing changes.
TEST_F(CheckpointOperationsTest, AListThatCannotBeReadNowRefusesTheOperation) {
    writeMachine("vm");
    CheckpointManager store(lib().openedTarget("vm"), lib());
    makeCheckpoints(store, 2);
    // Taken before the list is damaged: once it does not read, no record comes from it.
    const Checkpoint first = store.checkpoints().value().at(0);
    const auto file = checkpoints("vm") / "checkpoints.json";
    writeText(file, "{ not a list");
    // Taken with the damaged text in place, so an attempt to repair or rewrite the list would
    // count as a change too.
    const auto tree = treeOf(bundle("vm"));
    const struct {
        const char* name;
        std::function<Outcome()> operation;
        std::string prefix;
    } cases[] = {
        {"create", [&] { return store.createCheckpoint("c2", ""); },
         "Checkpoint creation failed: "},
        {"restore", [&] { return store.restoreCheckpoint(first); }, "Checkpoint restore failed: "},
        {"delete", [&] { return store.deleteCheckpoint(); }, "Checkpoint delete failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = c.operation();
        EXPECT_FALSE(answer.success);
        // Column 4 is the "o" of "{ not a list". After the brace and the blank, the "n" in column
        // 3 could still begin the literal null, but the "o" no longer fits.
        EXPECT_EQ(answer.message,
                  c.prefix + "Cannot decode \"" + file.string() +
                      "\": config: invalid JSON: parse error at line 1, column 4: syntax error while "
                      "parsing object key - invalid literal; last read: '{ no'; expected string "
                      "literal");
        EXPECT_EQ(treeOf(bundle("vm")), tree);
    }
    // The list loaded earlier is not offered in its place: there is no value while the file does
    // not read.
    EXPECT_FALSE(store.checkpoints());
    auto renamed = first;
    renamed.name = "first";
    // Renaming touches no overlay, yet it is refused as well, since it too would have to write the
    // list.
    EXPECT_FALSE(store.updateCheckpoint(renamed).success);
    EXPECT_EQ(treeOf(bundle("vm")), tree);
}

TEST_F(CheckpointOperationsTest, ARemovedDiskWhoseOverlayStaysStopsARestoreAndChangesNothing) {
    auto config = writeMachine("vm", {kMiB, kMiB});
    CheckpointManager store(lib().openedTarget("vm"), lib());
    // With two checkpoints, c0 records one layer for each of the two disks.
    makeCheckpoints(store, 2);
    const common::UUID removed = config.disks.back().id;
    // The disk leaves the configuration only; its image and its overlays stay in the bundle.
    config.disks.pop_back();
    saveConfig(config);
    const auto tree = treeOf(bundle("vm"));
    const Checkpoint first = store.checkpoints().value()[0];
    const auto answer = store.restoreCheckpoint(first);
    // The removed disk's layer would be moved onto the overlay that stayed.
    const auto layer = std::find_if(first.layers.begin(), first.layers.end(),
                                    [&](const auto& l) { return l.diskId == removed; });
    // The iterator is dereferenced below, so the test has to stop here if c0 has no layer for the
    // removed disk.
    ASSERT_NE(layer, first.layers.end());
    EXPECT_EQ(answer.message, "Checkpoint restore failed: Cannot move \"" +
                                  (checkpoints("vm") / layer->overlayFilename).string() +
                                  "\" to \"" + activeOverlayPath(bundle("vm"), removed).string() +
                                  "\": File exists");
    // Whatever was already done for the disk that is still configured has to be put back as well.
    EXPECT_EQ(treeOf(bundle("vm")), tree);
}

TEST_F(CheckpointOperationsTest, LayerFileNamesFromTheListAreChecked) {
    // These names lead out of the folder or into a subfolder, are empty, name the list file
    // itself, or begin like the active overlays or with ".discard-". None of them may be accepted
    // for a sealed layer.
    for (const std::string name : {"../outside.asif", "", ".discard-1.asif", "checkpoints.json",
                                   "active-x.asif", "sub/x.asif"}) {
        SCOPED_TRACE(name);
        const auto config = writeMachine("vm", {kMiB});
        CheckpointManager writer(lib().openedTarget("vm"), lib());
        makeCheckpoints(writer, 2);
        auto list = writer.checkpoints().value();
        // One disk and two checkpoints make a single layer, the one recorded in c0.
        list[0].layers[0].overlayFilename = name;
        writeText(checkpoints("vm") / "checkpoints.json", checkpointsToJSONText(list));
        writeText(folder() / "outside.asif", "keep");
        // The tree is taken of the outer folder and not of the bundle, so a change to
        // "outside.asif" would be noticed too.
        const auto tree = treeOf(folder());

        // Made after the list was altered, so this store meets the bad name in the file.
        CheckpointManager store(lib().openedTarget("vm"), lib());
        const std::string refusal = "Invalid layer file name \"" + name + "\"";
        EXPECT_EQ(store.restoreCheckpoint(list[0]),
                  Outcome::failure("Checkpoint restore failed: " + refusal));
        EXPECT_EQ(store.deleteCheckpoint(),
                  Outcome::failure("Checkpoint delete failed: " + refusal));
        // The bad name sits in an older checkpoint, yet a creation, which would only add one
        // behind c1, is refused too.
        EXPECT_EQ(store.createCheckpoint("c2", ""),
                  Outcome::failure("Checkpoint creation failed: " + refusal));
        EXPECT_EQ(treeOf(folder()), tree);
        std::filesystem::remove_all(bundle("vm"));
    }
}

// A window's store and the one a linked clone makes for its fork point work on one machine:
// each operation starts from the file, so neither writes over the other's records.
TEST_F(CheckpointOperationsTest, TwoStoresOfOneMachineKeepEachOthersCheckpoints) {
    writeMachine("vm");
    CheckpointManager window(lib().openedTarget("vm"), lib());
    makeCheckpoints(window, 1);
    CheckpointManager other(lib().openedTarget("vm"), lib());
    // Makes "c1" through the second store. The first store last worked on a list that held only
    // c0.
    makeCheckpoints(other, 1, 1);

    auto renamed = window.checkpoints().value().at(0);
    renamed.name = "first";
    // If the first store wrote back its own older list here, c1 would be lost.
    window.updateCheckpoint(renamed);
    EXPECT_EQ(names(CheckpointManager(lib().openedTarget("vm"), lib())),
              (std::vector<std::string>{"first", "c1"}));

    // This has to seal the overlay that became active when the other store made c1, and to record
    // it in c1.
    ASSERT_TRUE(window.createCheckpoint("c2", "").success);
    CheckpointManager stored(lib().openedTarget("vm"), lib());
    EXPECT_EQ(names(stored), (std::vector<std::string>{"first", "c1", "c2"}));
    // Each checkpoint's layer is the overlay that was active while it was the newest.
    for (std::size_t i = 0; i + 1 < stored.checkpoints().value().size(); ++i) {
        // The loop ends before c2, the newest checkpoint, which has no layer yet.
        ASSERT_EQ(stored.checkpoints().value()[i].layers.size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(checkpoints("vm") /
                                            stored.checkpoints().value()[i].layers[0].overlayFilename));
    }
    // Two sealed layers, those of "first" and c1, and the active overlay of the machine's one
    // disk.
    EXPECT_EQ(overlayFiles("vm").size(), 3u);

    // Each store now works on what the other made: the second deletes c2, made by the first, and
    // the first restores "first", which drops the c1 made by the second.
    ASSERT_TRUE(other.deleteCheckpoint().success);
    ASSERT_TRUE(window.restoreCheckpoint(window.checkpoints().value().at(0)).success);
    EXPECT_EQ(names(CheckpointManager(lib().openedTarget("vm"), lib())),
              (std::vector<std::string>{"first"}));
}

TEST_F(CheckpointOperationsTest, OperationsOnAWorkerPublishOnTheMainThread) {
    writeMachine("vm");
    CheckpointManager store(lib().openedTarget("vm"), lib());
    int changes = 0;
    const auto connection = store.changed.connect([&] {
        EXPECT_TRUE(mainQueue.isMainThread());
        ++changes;
    });
    // The change has to be signalled on the main thread and be over when onWorker returns, since
    // the count is read right after it. One creation gives exactly one signal.
    const auto answer = onWorker([&] { return store.createCheckpoint("A", ""); });
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(names(store), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace brennix
