#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "core/MachineLocks.h"
#include "platform/image/RasterImage.h"
#include "stores/CheckpointManager.h"
#include "stores/LinkedCloneManager.h"
#include "stores/SnapshotManager.h"

namespace brennix {
namespace {

using test::LayerTest;

class MachineLeaseTest : public LayerTest {};

// Every change of a machine's bundle or stores that the windows, the tray and the server reach
// through the library and the stores is refused at once while another operation holds the
// machine: it answers (or reports) the busy message and no file under the bundles folder
// changes. Once the machine is free again, the same call changes the files.
TEST_F(MachineLeaseTest, ChangesOfABusyMachineAreRefusedAndLeaveEveryFile) {
    writeMachine("vm");
    auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("vm"), lib());
    Snapshot snapshot;
    snapshot.id = common::UUID::random();
    snapshot.name = "base";
    snapshot.date = std::chrono::system_clock::now();
    ASSERT_TRUE(onWorker([&] { return snapshots->createSnapshot(snapshot); }).success);
    ASSERT_TRUE(snapshots->addSnapshot(snapshot).success);
    CheckpointManager checkpoints(lib().openedTarget("vm"), lib());
    ASSERT_TRUE(checkpoints.createCheckpoint("c1", "").success);
    const Checkpoint checkpoint = checkpoints.checkpoints().value().at(0);
    // A linked clone of the machine: renaming or deleting it rewrites the machine's ledger.
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("vm"), lib())
                    .createLinkedClone("c", false, std::nullopt)
                    .success);
    mainQueue.runPending();
    const RasterImage picture{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 200)};

    struct Row {
        std::string label;
        // The call; its failure message when it answers one.
        std::function<std::optional<std::string>()> call;
    };
    const auto message = [](const Outcome& outcome) -> std::optional<std::string> {
        if (outcome.success) return std::nullopt;
        return outcome.message;
    };
    const std::vector<Row> rows{
        {"snapshot notes",
         [&] {
             Snapshot edited = snapshot;
             edited.notes = "edited";
             return message(snapshots->updateSnapshot(edited));
         }},
        {"snapshot group",
         [&] {
             snapshots->setGroup("base", std::string("kept"));
             return std::optional<std::string>();
         }},
        {"snapshot group rename",
         [&] {
             snapshots->renameGroup("kept", "renamed");
             return std::optional<std::string>();
         }},
        {"checkpoint notes",
         [&] {
             Checkpoint edited = checkpoint;
             edited.notes = "edited";
             return message(checkpoints.updateCheckpoint(edited));
         }},
        {"favourite",
         [&] {
             lib().setFavorite("vm", true);
             return std::optional<std::string>();
         }},
        {"tag colour",
         [&] {
             lib().setTagColor("vm", std::string("red"));
             return std::optional<std::string>();
         }},
        {"machine group",
         [&] {
             lib().setGroup("vm", std::string("lab"));
             return std::optional<std::string>();
         }},
        {"configuration",
         [&] {
             auto config = lib().configRead("vm", true);
             config->general.descr = "notes";
             lib().saveConfig(*config);
             return std::optional<std::string>();
         }},
        {"icon", [&] { return message(lib().setBundleIcon(bundle("vm"), picture, std::nullopt)); }},
        {"icon removal",
         [&] { return message(lib().removeBundleIcon(bundle("vm"), std::nullopt)); }},
        {"snapshot deletion", [&] { return message(snapshots->deleteSnapshot(snapshot)); }},
        {"linked clone rename", [&] { return message(lib().renameVirtualMachine("c", "c2")); }},
        {"linked clone rename in the editor",
         [&] {
             auto config = *lib().configRead("c2", true);
             config.general.name = "c3";
             return message(lib().updateVirtualMachine("c2", config, lib().configStamp("c2")));
         }},
        {"linked clone deletion",
         [&] { return message(lib().deleteVirtualMachine(MachineTarget::resolvedNow("c3"))); }},
    };
    const std::string busy = "VM 'vm' is busy: restoring snapshot";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto before = treeOf(folder());
        {
            const MachineLease held = MachineLocks::acquire("vm", MachineLocks::kRestoringSnapshot);
            ASSERT_TRUE(held);
            const std::size_t shown = alerts.alerts().size();
            const auto refused = row.call();
            mainQueue.runPending();
            // Answered to the caller, or reported where the call answers nothing.
            const auto reported = alerts.alertsSince(shown);
            if (refused) {
                EXPECT_EQ(*refused, busy);
            } else {
                EXPECT_NE(std::find(reported.begin(), reported.end(),
                                    test::RecordingAlertPresenter::Alert{"Error", busy, true}),
                          reported.end());
            }
            EXPECT_EQ(treeOf(folder()), before);
        }
        EXPECT_EQ(row.call(), std::nullopt);
        mainQueue.runPending();
        EXPECT_NE(treeOf(folder()), before);
    }
}

// A parent's rename rewrites its clones' origins: it is refused while one of them is held, and
// the clone keeps naming its parent as it was; once the clone is free the rename goes through
// and the clone follows it.
TEST_F(MachineLeaseTest, AParentsRenameWaitsForItsBusyClones) {
    writeMachine("vm");
    ASSERT_TRUE(
        CheckpointManager(lib().openedTarget("vm"), lib()).createCheckpoint("c1", "").success);
    ASSERT_TRUE(LinkedCloneManager(lib().openedTarget("vm"), lib())
                    .createLinkedClone("c", false, std::nullopt)
                    .success);
    mainQueue.runPending();
    const auto parentOf = [&](const std::string& clone) {
        return lib().linkedCloneOrigin(clone).value()->parentName;
    };
    {
        const MachineLease held = MachineLocks::acquire("c", MachineLocks::kTakingSnapshot);
        ASSERT_TRUE(held);
        const auto before = treeOf(folder());
        EXPECT_EQ(lib().renameVirtualMachine("vm", "base"),
                  Outcome::failure("VM 'c' is busy: taking snapshot"));
        EXPECT_EQ(treeOf(folder()), before);
        EXPECT_EQ(parentOf("c"), "vm");
    }
    EXPECT_TRUE(lib().renameVirtualMachine("vm", "base").success);
    EXPECT_EQ(parentOf("c"), "base");
    EXPECT_EQ(lib().nameForId(lib().linkedCloneOrigin("c").value()->parentId, "base"), "base");
}

}  // namespace
}  // namespace brennix
