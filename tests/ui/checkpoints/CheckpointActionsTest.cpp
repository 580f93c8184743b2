/*
 * Drives the checkpoint commands of one virtual machine's window and checks what the user is told,
 * which sheet opens and what ends up in the store. The fixture stacks CheckpointActions on a
 * CheckpointsModel on a CheckpointManager; hooks append sheets and busy changes to vectors, and
 * the services record questions and reports as text. Restoring and deleting take an answer queued
 * in confirmAnswers and finish later, so those tests wait for isWorking() to fall before they read
 * the result. Refusals are told apart from successes by the flag after the message: true for an
 * error, false for information.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "CheckpointsTestFixture.h"
#include "support/BoundedWait.h"
#include "support/ui/IdentitySwaps.h"
#include "ui/checkpoints/model/CheckpointActions.h"
#include "ui/checkpoints/model/CheckpointsModel.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;

// "qemu-img info --backing-chain" of an overlay, one entry per image from the top down.
nlohmann::json backingChain(const std::filesystem::path& image) {
    namespace bp = boost::process;
    boost::asio::io_context io;
    // Filled by the asynchronous read that runs on io, so get() may only be called once io has run
    // to its end.
    std::future<std::string> output;
    std::error_code launchError;
    // -U lets qemu-img read an image that another process holds open. A missing program or a
    // failed start lands in launchError instead of throwing.
    bp::child child(bp::exe = bp::search_path("qemu-img"),
                    bp::args = {"info", "--backing-chain", "--output=json", "-f", "qcow2", "-U",
                                image.string()},
                    bp::std_in.close(), (bp::std_out > output), bp::std_err > bp::null, io,
                    launchError);
    // The empty result is a JSON null, not an array, so a caller that checks is_array() also
    // catches a failed launch.
    if (launchError) return {};
    io.run_for(kEventLimit);
    // run_for() returns either when all output has been read or when the limit is reached; only
    // the first leaves the context stopped. In the second case the process is still alive and is
    // ended here, so it can't hang the test run.
    if (!io.stopped()) {
        child.terminate();
        ADD_FAILURE() << "qemu-img info did not end within " << kEventLimit.count() << " s";
        return {};
    }
    // The end of the output is not yet the end of the process, so its exit is collected here.
    child.wait();
    // With exceptions switched off, malformed output gives a discarded value, which is no array
    // either.
    return nlohmann::json::parse(output.get(), nullptr, false);
}

// The actions over base's checkpoints with recorded services, sheets and busy sheet.
class CheckpointActionsTest : public CheckpointsTest {
protected:
    // The model is recomputed before the actions are built on it, so the names A, B and C can be
    // found from the first call. Recorded calls are cleared last, because tests compare the whole
    // list and must not see entries left by the setup.
    void SetUp() override {
        CheckpointsTest::SetUp();
        store = ui->stores.checkpointManager(library->openedTarget(kBase));
        model = std::make_unique<CheckpointsModel>(store, ui->settings);
        model->recompute();
        CheckpointActions::Hooks hooks;
        hooks.busy = [this](bool shown) { busy.push_back(shown); };
        hooks.checkpointSheet = [this](const Checkpoint& record, bool edit) {
            sheets.push_back((edit ? "edit " : "create ") + record.name);
        };
        hooks.snapshotSheet = [this](const Snapshot& record) {
            sheets.push_back("snapshot " + record.name);
        };
        hooks.linkedCloneSheet = [this](const Checkpoint& checkpoint) {
            sheets.push_back("linked clone from " + checkpoint.name);
        };
        actions = std::make_unique<CheckpointActions>(ui->context, *model, hooks);
        ui->services.calls.clear();
    }

    // Takes things down in the reverse order of SetUp: the actions were given a reference to the
    // model, and the model was built on the store. The base fixture goes last because all three
    // were made from its ui and library.
    void TearDown() override {
        actions.reset();
        model.reset();
        store.reset();
        CheckpointsTest::TearDown();
    }

    // Serves pending work until the actions report that they are idle. The result has to be
    // checked: after a failed wait the store may be halfway through its change, so callers stop
    // with ASSERT_TRUE.
    [[nodiscard]] bool waitForStore() {
        return serveUntil([this] { return !actions->isWorking(); });
    }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next action looks for it. A test that goes on afterwards has to remove the file itself.
    void writeSavedState() { std::ofstream(bundle(kBase) / kSuspendStateFileName) << "state"; }

    std::shared_ptr<CheckpointManager> store;
    std::unique_ptr<CheckpointsModel> model;
    std::unique_ptr<CheckpointActions> actions;
    // One entry for each change of the busy sheet, in order: a completed operation leaves true,
    // false, and a refused or declined one leaves nothing.
    std::vector<bool> busy;
    Names sheets;
};

TEST_F(CheckpointActionsTest, CreatingAndSnapshottingAreRefusedUnlessStoppedWithoutSavedState) {
    struct Case {
        const char* label;
        // No value means the state set up by the fixture is left alone.
        std::optional<MachineState> state;
        bool savedState;
        Names reports;
    };
    // The order of the rows matters, since a state set by one row lasts into the next. The row
    // without a state therefore comes first, and the saved state row sets stopped explicitly to
    // undo paused.
    const std::vector<Case> cases = {
        {"stopped", std::nullopt, false, {}},
        {"running", MachineState::running, false,
         {"report|Please stop the virtual machine before creating a checkpoint.|true|",
          "report|Please stop the virtual machine before taking a snapshot.|true|"}},
        {"paused", MachineState::paused, false,
         {"report|Please stop the virtual machine before creating a checkpoint.|true|",
          "report|Please stop the virtual machine before taking a snapshot.|true|"}},
        {"saved state", MachineState::stopped, true,
         {"report|Please resume & stop the virtual machine before creating a checkpoint.|true|",
          "report|Please resume & stop the virtual machine before creating a snapshot.|true|"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ui->services.calls.clear();
        sheets.clear();
        if (c.state) setState(kBase, *c.state);
        if (c.savedState) writeSavedState();
        // A selection is made in each row so that the checks below can tell the two outcomes
        // apart: it is cleared when the sheets open and kept when the request is refused.
        model->setSelectedItem("B");
        actions->createCheckpoint();
        actions->takeSnapshot();
        EXPECT_EQ(reports(), c.reports);
        if (c.reports.empty()) {
            EXPECT_EQ(sheets, (Names{"create Checkpoint base", "snapshot Snapshot base"}));
            EXPECT_EQ(model->selectedItem(), std::nullopt);
            // The new record takes its date from the services' clock, which is fixed here, and not
            // from the system.
            EXPECT_EQ(actions->checkpointObject().date, ui->services.fixedNow);
        } else {
            EXPECT_TRUE(sheets.empty());
            EXPECT_EQ(model->selectedItem(), "B");
        }
        // Removing a file that is not there is no error, so this also serves the rows without a
        // saved state.
        std::filesystem::remove(bundle(kBase) / kSuspendStateFileName);
    }
}

TEST_F(CheckpointActionsTest, EditOpensTheSelectedCheckpointOrKeepsThePreviousRecord) {
    model->setSelectedItem("B");
    actions->editCheckpoint();
    // The second request finds no checkpoint of that name, so the record loaded by the first one
    // stays and the sheet shows B again.
    model->setSelectedItem("no such checkpoint");
    actions->editCheckpoint();
    EXPECT_EQ(sheets, (Names{"edit B", "edit B"}));
}

TEST_F(CheckpointActionsTest, OnlyTheNewestIsDeletedAndOnlyAfterConfirmation) {
    // B has C above it in the chain, so the request is turned down and no work starts.
    actions->deleteCheckpoint("B");
    EXPECT_EQ(reports(), (Names{"report|Only the most recent checkpoint can be deleted.|true|"}));
    EXPECT_TRUE(busy.empty());

    ui->services.calls.clear();
    ui->services.confirmAnswers = {false};
    actions->deleteCheckpoint("C");
    // The whole call list is compared here, so a declined question must be the only thing
    // recorded, with no report after it.
    EXPECT_EQ(ui->services.calls,
              (Names{"confirm|Are you sure you want to delete this checkpoint of base?|This "
                     "action can't be undone"}));
    EXPECT_TRUE(busy.empty());
    EXPECT_EQ(storedNames(), (Names{"A", "B", "C"}));

    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    model->setSelectedItem("C");
    actions->deleteCheckpoint("C");
    // The call returns while the deletion is still under way; the stored names may only be read
    // after the wait.
    EXPECT_TRUE(actions->isWorking());
    ASSERT_TRUE(waitForStore());
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(reports(), (Names{"report|Checkpoint deleted successfully!|false|"}));
    EXPECT_EQ(storedNames(), (Names{"A", "B"}));
    // The selected checkpoint is gone, so the selection is dropped, and B moves up to be the
    // newest.
    EXPECT_EQ(model->selectedItem(), std::nullopt);
    EXPECT_TRUE(model->isLatestCheckpoint("B"));
}

TEST_F(CheckpointActionsTest, RestoreAsksThenReportsTheStoresAnswerAsInformation) {
    // The newest and unknown names do nothing at all.
    actions->restoreCheckpoint("C");
    actions->restoreCheckpoint("no such checkpoint");
    EXPECT_TRUE(ui->services.calls.empty());

    ui->services.confirmAnswers = {false};
    actions->restoreCheckpoint("A");
    EXPECT_EQ(ui->services.calls,
              (Names{"confirm|Do you want to restore the selected checkpoint of base?|Writes "
                     "since this checkpoint will be lost."}));
    EXPECT_TRUE(busy.empty());

    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    model->setSelectedItem("A");
    actions->restoreCheckpoint("A");
    ASSERT_TRUE(waitForStore());
    EXPECT_EQ(reports(), (Names{"report|Checkpoint restored successfully!|false|"}));
    // Going back to A also removes the checkpoints made after it, B and C.
    EXPECT_EQ(storedNames(), (Names{"A"}));
    // Restoring keeps the selection.
    EXPECT_EQ(model->selectedItem(), "A");
}

TEST_F(CheckpointActionsTest, ARunningMachineIsRefusedHereOtherStatesByTheStore) {
    setState(kBase, MachineState::running);
    actions->restoreCheckpoint("A");
    EXPECT_EQ(reports(),
              (Names{"report|Please stop the virtual machine before restoring a checkpoint.|true|"}));
    EXPECT_TRUE(busy.empty());

    // A paused machine passes this check; the store refuses it and its text is an error.
    setState(kBase, MachineState::paused);
    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    actions->restoreCheckpoint("A");
    ASSERT_TRUE(waitForStore());
    // The wording belongs to the store, so only its form is checked: a single report, flagged as
    // an error, that doesn't claim success.
    const auto said = reports();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said.front().find("|true|"), std::string::npos) << said.front();
    EXPECT_EQ(said.front().find("successfully"), std::string::npos) << said.front();
    EXPECT_EQ(storedNames(), (Names{"A", "B", "C"}));
}

TEST_F(CheckpointActionsTest, TheStoresRefusalNamesTheLinkedCloneAndKeepsTheChain) {
    // The clone is made from B, so going back to A would remove layers it still needs.
    makeLinkedClone(kBase, "web1", "B");
    ui->services.calls.clear();
    // One answer is for the restore, the other for the deletion further down.
    ui->services.confirmAnswers = {true, true};
    actions->restoreCheckpoint("A");
    ASSERT_TRUE(waitForStore());
    auto said = reports();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said.front().starts_with("report|Cannot restore")) << said.front();
    EXPECT_NE(said.front().find("web1"), std::string::npos) << said.front();
    EXPECT_NE(said.front().find("|true|"), std::string::npos) << said.front();

    // Deleting the newest is allowed: the clone rests on B's layers, below C.
    ui->services.calls.clear();
    // The name is read from the store itself, so this step deletes whatever is newest at that
    // moment.
    actions->deleteCheckpoint(store->checkpoints().value().back().name);
    ASSERT_TRUE(waitForStore());
    said = reports();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.front(), "report|Checkpoint deleted successfully!|false|");
    EXPECT_EQ(storedNames().front(), "A");

    // qemu-img sees the remaining chain under the running overlay: the running overlay, A's
    // sealed layer, the base image.
    const auto chain = backingChain(store->activeOverlayURL(store->bundleDisks().value().front().id));
    // Stops here if qemu-img could not be started, ran too long or printed something unreadable,
    // as each of these gives a value that is no array.
    ASSERT_TRUE(chain.is_array()) << chain.dump();
    // The newest checkpoint has no sealed layer and rests on the running overlay. With A and B
    // left that makes 2 + 1 = 3 images, the one extra being the base image.
    EXPECT_EQ(chain.size(), storedNames().size() + 1) << chain.dump();
}

TEST_F(CheckpointActionsTest, LinkedCloneChecksRunInOrderWithTheLockFirst) {
    const auto checkpoint = *model->findCheckpoint("B");
    // Locked and running at once: the lock speaks first.
    library->setLocked(kBase, true);
    setState(kBase, MachineState::running);
    actions->prepareLinkedClone(checkpoint);
    EXPECT_EQ(reports(), (Names{"report|Virtual Machine is Password Protected|true|"}));

    // Without the lock: the state, then the saved state.
    library->setLocked(kBase, false);
    // The machine is still running from above, so with the lock gone the state is the next check
    // to refuse.
    ui->services.calls.clear();
    actions->prepareLinkedClone(checkpoint);
    EXPECT_EQ(reports(),
              (Names{"report|Please stop the virtual machine before creating a linked clone.|true|"}));
    setState(kBase, MachineState::stopped);
    writeSavedState();
    ui->services.calls.clear();
    actions->prepareLinkedClone(checkpoint);
    EXPECT_EQ(reports(), (Names{"report|Please resume & stop the virtual machine before creating "
                                "a linked clone.|true|"}));
    std::filesystem::remove(bundle(kBase) / kSuspendStateFileName);
    // None of the three refusals may have opened the sheet.
    EXPECT_TRUE(sheets.empty());

    ui->services.calls.clear();
    actions->prepareLinkedClone(checkpoint);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(sheets, (Names{"linked clone from B"}));

    // A machine without a disk in its bundle cannot have linked clones.
    auto plain = ui->stores.checkpointManager(library->openedTarget(UiLibraryFixture::kDebian));
    // This model is never recomputed and the checkpoint passed in belongs to the other machine;
    // the missing bundle disk alone decides the outcome.
    CheckpointsModel plainModel(plain, ui->settings);
    CheckpointActions plainActions(ui->context, plainModel, {});
    ui->services.calls.clear();
    plainActions.prepareLinkedClone(checkpoint);
    EXPECT_EQ(reports(), (Names{"report|Linked clones require at least one dynamic or fixed disk "
                                "inside the VM bundle|true|"}));
}

TEST_F(CheckpointActionsTest, FavouriteAndTagColourAreStoredOnTheNamedCheckpoint) {
    actions->toggleFavorite("B");
    actions->setTagColor("B", "#34C759");
    // An unknown name is ignored and must not alter a neighbouring record, which the look at A
    // below confirms.
    actions->toggleFavorite("no such checkpoint");
    mainQueue.runPending();
    // A second manager reads the list for the same machine, so the values come from what was
    // stored and not from the model. The list runs from oldest to newest, which puts A at index 0
    // and B at index 1.
    const auto stored =
        CheckpointManager(library->openedTarget(kBase), *library).checkpoints().value();
    EXPECT_TRUE(stored[1].favorite);
    EXPECT_EQ(stored[1].tagColor, "#34C759");
    EXPECT_FALSE(stored[0].favorite);
    // Passing no colour removes the tag. The read that follows doesn't serve the main queue first,
    // so the change has to be stored by the time the call returns.
    actions->setTagColor("B", std::nullopt);
    EXPECT_EQ(
        CheckpointManager(library->openedTarget(kBase), *library).checkpoints().value()[1].tagColor,
        std::nullopt);
}

TEST_F(CheckpointActionsTest, ShowOverlayRevealsInsideTheBundlesCheckpointsFolder) {
    const auto folder = bundle(kBase) / kCheckpointsFolderName;
    actions->showOverlayInFinder(*model->findCheckpoint("A"));
    // C is the newest and has no sealed layer yet, so the running overlay of the machine's disk is
    // revealed instead.
    actions->showOverlayInFinder(*model->findCheckpoint("C"));
    const auto disk = store->bundleDisks().value().front();
    // Guards the access to layers[0] in the expected text.
    ASSERT_EQ(model->findCheckpoint("A")->layers.size(), 1u);
    EXPECT_EQ(ui->services.calls,
              (Names{"reveal|" + (folder / model->findCheckpoint("A")->layers[0].overlayFilename)
                                     .string(),
                     "reveal|" + (folder / activeOverlayFileName(disk.id)).string()}));
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

// A restore or deletion of a checkpoint acts on the machine the window was opened on: once
// another machine bears its name by the time the question is answered, each is refused in
// words and both machines' files stay as they were.
TEST_F(CheckpointActionsTest, RestoreAndDeleteChangeNothingOnceAnotherMachineBearsItsName) {
    const auto swap =
        identitySwaps(kBase, UiLibraryFixture::kFedora, kBase, UiLibraryFixture::kNixos).front();
    std::string movedTo;
    SwapFiles before;
    // Runs while the question is open, which places the swap between the request and its answer.
    // It happens once: movedTo is empty only before the first question, so the deletion later
    // meets the machines already swapped.
    ui->services.whileConfirming = [&] {
        if (movedTo.empty()) {
            movedTo = swap.replace(*library);
            mainQueue.runPending();
        }
        // Taken after the swap, so the comparison shows only what the action itself changed.
        before = swapFiles(*library, kBase, movedTo);
    };
    const std::string refused =
        "report|" + BrennixManager::replacedWhileOpenMessage(kBase) + "|true|";
    // The user agrees, so the refusal comes from the check made after the answer.
    ui->services.confirmAnswers = {true};
    model->setSelectedItem("A");
    actions->restoreCheckpoint("A");
    ASSERT_TRUE(waitForStore());
    EXPECT_EQ(reports(), (Names{refused}));
    EXPECT_EQ(swapFiles(*library, kBase, movedTo), before);

    ui->services.calls.clear();
    ui->services.confirmAnswers = {true};
    actions->deleteCheckpoint("C");
    ASSERT_TRUE(waitForStore());
    EXPECT_EQ(reports(), (Names{refused}));
    EXPECT_EQ(swapFiles(*library, kBase, movedTo), before);
    // The callback holds references to local variables of this test and is removed before they go
    // out of scope.
    ui->services.whileConfirming = nullptr;
}

}  // namespace
}  // namespace brennix::test
