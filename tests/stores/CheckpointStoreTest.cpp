/*
 * Checks how CheckpointManager loads, edits and saves a machine's checkpoints.json, and what it
 * reports when it cannot. Where a test needs files, it puts them on disk before it constructs the
 * store, so that the store meets that state from the start. Outcomes are then compared with what
 * the fixture recorded as alerts or log lines and with what is really on disk. A failure has to
 * show the same cause in each of these places, and a failed operation must not leave a success
 * line behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "core/BundleLayout.h"
#include "stores/CheckpointManager.h"

namespace brennix {
namespace {

using test::LayerTest;
using test::readText;
using test::writeText;

class CheckpointStoreTest : public LayerTest {};

TEST_F(CheckpointStoreTest, AMachineWithoutCheckpointsHasAnEmptyListUntilTheFirstSave) {
    writeMachine("vm", {});
    CheckpointManager store(lib().openedTarget("vm"), lib());
    EXPECT_TRUE(store.checkpoints().value().empty());
    EXPECT_EQ(store.checkpoints().failureMessage(), std::nullopt);
    // Reading the list must not create the folder. The save below therefore has to make it itself
    // before it can write the file.
    EXPECT_FALSE(std::filesystem::exists(checkpoints("vm")));
    EXPECT_TRUE(alertMessages().empty());

    EXPECT_TRUE(store.saveCheckpoints());
    EXPECT_EQ(readText(checkpoints("vm") / "checkpoints.json"), "[]");
}

TEST_F(CheckpointStoreTest, AnEmptyNameReadsNoFile) {
    CheckpointManager store(lib().openedTarget(""), lib());
    EXPECT_TRUE(store.checkpoints().value().empty());
    EXPECT_EQ(store.checkpoints().failureMessage(), std::nullopt);
    EXPECT_TRUE(alertMessages().empty());
}

TEST_F(CheckpointStoreTest, UpdatingCopiesTheEditableFieldsOnly) {
    writeMachine("vm", {});
    std::filesystem::create_directories(checkpoints("vm"));
    // Written by hand to give the entry a known date and layer, which the update must preserve. No
    // x.asif is created, so neither loading nor updating the list depends on the overlay file
    // being there.
    writeText(checkpoints("vm") / "checkpoints.json",
              R"([{"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"old","notes":"n",
                   "date":"2026-03-01T10:15:30Z","layers":[{"diskId":
                   "11111111-2222-4333-8444-555555555555","overlayFilename":"x.asif"}]}])");
    CheckpointManager store(lib().openedTarget("vm"), lib());
    ASSERT_EQ(store.checkpoints().value().size(), 1u);
    // A copy, so it keeps the loaded state for comparison after the updates below.
    const Checkpoint before = store.checkpoints().value()[0];

    Checkpoint unknown = before;
    // Entries are matched by id: with a fresh one the update finds nothing, although the date and
    // layers still equal those of the stored entry. The name only serves the message.
    unknown.id = common::UUID::random();
    unknown.name = "other";
    EXPECT_EQ(store.updateCheckpoint(unknown),
              Outcome::failure("Checkpoint 'other' does not exist"));
    EXPECT_EQ(store.checkpoints().value()[0], before);
    EXPECT_FALSE(logged("vm", "Checkpoint 'other' updated successfully."));

    Checkpoint edited = before;
    edited.name = "new";
    edited.notes = "notes";
    edited.favorite = true;
    edited.tagColor = "Red";
    // Date and layers are blanked in the caller's copy to show that they are ignored. Were the
    // whole entry stored, the checkpoint would lose its record of which overlay belongs to which
    // disk.
    edited.date = {};
    edited.layers.clear();
    EXPECT_EQ(store.updateCheckpoint(edited), Outcome::ok());
    // A second manager loads the list anew, so the checks below prove what reached the file and
    // not just what the first store holds in memory.
    const Checkpoint after =
        CheckpointManager(lib().openedTarget("vm"), lib()).checkpoints().value().at(0);
    EXPECT_EQ(after.name, "new");
    EXPECT_EQ(after.notes, "notes");
    EXPECT_TRUE(after.favorite);
    EXPECT_EQ(after.tagColor, "Red");
    EXPECT_EQ(after.date, before.date);
    EXPECT_EQ(after.layers, before.layers);
    EXPECT_TRUE(logged("vm", "Checkpoint 'new' updated successfully."));

    // A list that cannot be written answers the failure the store reported.
    std::filesystem::remove(checkpoints("vm") / "checkpoints.json");
    // A folder in the file's place makes the save fail after a good load. The message says "Cannot
    // read" because saving looks at the existing file before replacing it.
    std::filesystem::create_directory(checkpoints("vm") / "checkpoints.json");
    edited.notes = "lost";
    const Outcome answer = store.updateCheckpoint(edited);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.message, "Failed to save checkpoints: Cannot read \"" +
                                  (checkpoints("vm") / "checkpoints.json").string() +
                                  "\": Is a directory");
    EXPECT_TRUE(logged("vm", answer.message));
}

TEST_F(CheckpointStoreTest, BundleDisksAreTheDisksInsideTheBundle) {
    const auto config = writeMachine("vm", {kMiB, kMiB}, [](VirtualMachineConfig& c) {
        Disk outside = Disk::initDefault();
        outside.path = "/elsewhere/disk.img";
        outside.bookmark = std::vector<std::uint8_t>{1, 2, 3};
        // The outside disk goes between the two bundle disks, giving the order inside, outside,
        // inside. The result must therefore be entries 0 and 2, still in configuration order.
        c.disks.insert(c.disks.begin() + 1, outside);
    });
    CheckpointManager store(lib().openedTarget("vm"), lib());
    const auto disks = store.bundleDisks().value();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].id, config.disks[0].id);
    EXPECT_EQ(disks[1].id, config.disks[2].id);
    // No checkpoint was created here, so the path comes from the disk id alone and the overlay
    // need not exist.
    EXPECT_EQ(store.activeOverlayURL(config.disks[0].id),
              checkpoints("vm") / ("active-" + config.disks[0].id.toString() + ".asif"));
    // A machine without a configuration has no disks to tell: it says why.
    const auto none = CheckpointManager(lib().openedTarget("missing"), lib()).bundleDisks();
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.missing()) << none.message();
}

// A list file that exists but does not read is reported, never overwritten, and stops every
// operation before it touches a file.
TEST_F(CheckpointStoreTest, AnUnreadableListIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> damage;
        std::string error;
    };
    // Each case fails at a later or different step: text that does not parse, valid JSON with a
    // wrongly typed field, and a path that cannot be read as a file.
    const std::vector<Case> cases{
        {"not JSON", [](const auto& file) { writeText(file, "[{"); }, "config: invalid JSON"},
        {"a bad value", [](const auto& file) { writeText(file, R"([{"name":7}])"); },
         "[0].name: expected a string, found an integer"},
        {"a folder", [](const auto& file) { std::filesystem::create_directory(file); },
         "Is a directory"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        writeMachine("vm");
        std::filesystem::create_directories(checkpoints("vm"));
        const auto file = checkpoints("vm") / "checkpoints.json";
        entry.damage(file);
        // Taken after the damage but before the store exists, so that loading is covered by the
        // comparison too.
        const auto tree = treeOf(bundle("vm"));

        CheckpointManager store(lib().openedTarget("vm"), lib());
        ASSERT_TRUE(store.checkpoints().failureMessage());
        EXPECT_NE(store.checkpoints().failureMessage()->find(entry.error), std::string::npos) << *store.checkpoints().failureMessage();
        const auto shown = alertMessages();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "Failed to load checkpoints: " + *store.checkpoints().failureMessage());

        EXPECT_FALSE(store.saveCheckpoints());
        EXPECT_EQ(alertMessages().back(), "Failed to save checkpoints: " + *store.checkpoints().failureMessage());
        EXPECT_EQ(store.createCheckpoint("A", ""),
                  Outcome::failure("Checkpoint creation failed: " + *store.checkpoints().failureMessage()));
        // A default checkpoint is enough, since the load failure must be answered before the
        // argument is examined.
        Checkpoint any;
        EXPECT_EQ(store.restoreCheckpoint(any),
                  Outcome::failure("Checkpoint restore failed: " + *store.checkpoints().failureMessage()));
        EXPECT_EQ(store.deleteCheckpoint(),
                  Outcome::failure("Checkpoint delete failed: " + *store.checkpoints().failureMessage()));
        EXPECT_EQ(treeOf(bundle("vm")), tree);

        // Every case writes the same "vm" again, so the damaged bundle must go first.
        std::filesystem::remove_all(bundle("vm"));
    }
}

}  // namespace
}  // namespace brennix
