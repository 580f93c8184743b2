/*
 * Tests the actions behind the snapshots window: taking, deleting and restoring a snapshot, and
 * starting a template or a machine from one. The fixture replaces the sheets and the restore
 * question with hooks that write down what they were asked, so a test calls an action and then
 * reads the recorded sheets, questions, busy changes, reports and events. A restore runs on after
 * the call returns, so its outcome may be checked only after waitForRestore. Many tests put a
 * marker file into the machine's bundle, which a real restore wipes out, so its presence tells
 * whether the bundle was replaced.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/StateHandle.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/snapshots/model/SnapshotActions.h"
#include "ui/snapshots/model/SnapshotsModel.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

Names actionNames(const std::vector<Snapshot>& snapshots) {
    Names names;
    for (const auto& snapshot : snapshots) names.push_back(snapshot.name);
    return names;
}

// The actions over the fixture's Ubuntu snapshots, with recorded services and sheets.
class SnapshotActionsTest : public UiLibraryTest {
protected:
    // The snapshots are written before the store is made, and the model is computed before the
    // actions get a reference to it.
    void SetUp() override {
        UiLibraryTest::SetUp();
        F::writeSnapshots(bundles.path(), F::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        store = std::make_shared<SnapshotManager>(library->openedTarget(F::kUbuntu), *library);
        model = std::make_unique<SnapshotsModel>(store, ui->settings);
        model->recompute();
        SnapshotActions::Hooks hooks;
        // Answers at once with the prepared choice and keeps the message, so a test can see both
        // that the question was asked and how it was worded.
        hooks.confirmRestore = [this](const std::string& message) {
            confirmations.push_back(message);
            return choice;
        };
        hooks.busy = [this](bool shown) { busy.push_back(shown); };
        hooks.snapshotSheet = [this](const Snapshot& record, bool edit) {
            sheets.push_back((edit ? "edit " : "take ") + record.name);
        };
        hooks.templateSheet = [this](const Template& record, const Snapshot& snapshot) {
            sheets.push_back("template " + record.name + " from " + snapshot.name);
        };
        hooks.machineSheet = [this](const Snapshot& snapshot, const std::string& proposed) {
            sheets.push_back("machine " + proposed + " from " + snapshot.name);
        };
        // Hands out the prepared names in order and "Last-Draw" once they run out, so a test that
        // does not care about names need not prepare any.
        hooks.drawName = [this] {
            const std::string name = draws.empty() ? "Last-Draw" : draws.front();
            if (!draws.empty()) draws.erase(draws.begin());
            return name;
        };
        actions = std::make_unique<SnapshotActions>(ui->context, *model, hooks);
        // The event is posted and the queue served before the recorder subscribes, and the list is
        // cleared afterwards, so the setup's own events do not show up in a test.
        EventBus::shared().post(AppEvent::refreshExtraDetails());
        mainQueue.runPending();
        ui->events.subscribe(&eventOwner, [this](const AppEvent& event) {
            events.push_back(event.kind);
        });
        events.clear();
    }

    // Released from the user to the used: the actions refer to the model and to the context in ui,
    // and the model uses the store and the settings in ui. Releasing ui earlier would leave them
    // with dangling references.
    void TearDown() override {
        actions.reset();
        model.reset();
        store.reset();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Makes the library build its manager for Ubuntu from a handle with the given state. The
    // assertion catches the case that the library returns an older handle, in which case the state
    // would not apply. A failed ASSERT leaves only this helper, and the calling test goes on.
    void setState(MachineState state) {
        auto handle = std::make_shared<StateHandle>(state);
        library->setMachineBuilder(
            [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                     OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
        ASSERT_EQ(library->makeVirtualMachineManager(F::kUbuntu, OperationSource::ui), handle);
        mainQueue.runPending();
        handles.push_back(handle);
    }

    // Serves the main queue until the restore reported back.
    [[nodiscard]] bool waitForRestore() {
        // The restore reports back through the main queue, so the queue has to be served while
        // waiting, or the wait would never end. The limit of 30 seconds turns a restore that hangs
        // into a failed test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (actions->isRestoring() && std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            QCoreApplication::processEvents();
        }
        mainQueue.runPending();
        return !actions->isRestoring();
    }

    std::vector<std::string> reports() const { return ui->services.reports(); }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::shared_ptr<SnapshotManager> store;
    std::unique_ptr<SnapshotsModel> model;
    std::unique_ptr<SnapshotActions> actions;
    std::vector<std::shared_ptr<StateHandle>> handles;
    // The first flag says whether to go ahead, the second whether to take a safety snapshot
    // before. The default restores without one.
    RestoreChoice choice{true, false};
    std::vector<std::string> confirmations;
    // Holds each change in order: {true, false} is a restore that began and ended, and an empty
    // list is one that never began.
    std::vector<bool> busy;
    std::vector<std::string> sheets;
    std::vector<std::string> draws;
    std::vector<AppEventKind> events;
    QObject eventOwner;
};

TEST_F(SnapshotActionsTest, TakingIsRefusedUnlessTheMachineIsStoppedWithoutASavedState) {
    struct Case {
        const char* label;
        std::optional<MachineState> state;
        bool savedState;
        std::optional<std::string> report;
    };
    // The case without a state has to come first, because a handle installed by setState stays in
    // the library for the cases after it. The last case is a stopped machine, and the saved state
    // file alone causes the refusal.
    const std::vector<Case> cases = {
        {"no run-time manager: stopped", std::nullopt, false, std::nullopt},
        {"running", MachineState::running, false,
         "report|Please stop the virtual machine before creating a snapshot.|false|"},
        {"paused", MachineState::paused, false,
         "report|Please stop the virtual machine before creating a snapshot.|false|"},
        {"saved state", MachineState::stopped, true,
         "report|Please resume & stop the virtual machine before creating a snapshot.|true|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ui->services.calls.clear();
        sheets.clear();
        if (c.state) setState(*c.state);
        if (c.savedState) std::ofstream(bundle(F::kUbuntu) / "vm-state.suspend") << "state";
        // Something is selected before each attempt, so that the successful case can show that
        // taking a snapshot clears the selection.
        model->setSelectedItem("nightly");
        actions->takeSnapshot();
        if (c.report) {
            EXPECT_EQ(reports(), (std::vector<std::string>{*c.report}));
            EXPECT_TRUE(sheets.empty());
            EXPECT_FALSE(actions->canTakeSnapshot());
        } else {
            EXPECT_TRUE(reports().empty());
            EXPECT_EQ(sheets, (std::vector<std::string>{"take Snapshot Ubuntu Desktop"}));
            EXPECT_EQ(model->selectedItem(), std::nullopt);
        }
        // Removing a file that is not there is no error, so this line serves the cases with and
        // without a saved state.
        std::filesystem::remove(bundle(F::kUbuntu) / "vm-state.suspend");
    }
}

TEST_F(SnapshotActionsTest, DeleteAsksFirstAndTellsTheTimeline) {
    model->setSelectedItem("Kernel 6.8");
    // The answers are used up in order: the first delete is declined and must change nothing, the
    // second is confirmed.
    ui->services.confirmAnswers = {false, true};
    actions->deleteSnapshot("Kernel 6.8");
    mainQueue.runPending();
    EXPECT_EQ(store->snapshots().value().size(), 5u);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(model->selectedItem(), "Kernel 6.8");

    actions->deleteSnapshot("Kernel 6.8");
    mainQueue.runPending();
    EXPECT_EQ(actionNames(store->snapshots().value()),
              (Names{"Base install", "Before update", "Clean state", "nightly"}));
    EXPECT_EQ(model->selectedItem(), std::nullopt);
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::refreshTimeline}));
    const std::string question =
        "confirm|Are you sure you want to delete this snapshot of Ubuntu Desktop?|This action "
        "can't be undone";
    // Two deletes have asked two questions. The count has to stay at 2 after the unknown name,
    // which proves that the snapshot is looked up before anything is asked.
    EXPECT_EQ(std::count(ui->services.calls.begin(), ui->services.calls.end(), question), 2);
    // An unknown name asks nothing.
    actions->deleteSnapshot("no such snapshot");
    EXPECT_EQ(std::count(ui->services.calls.begin(), ui->services.calls.end(), question), 2);
}

TEST_F(SnapshotActionsTest, RestoreIsRefusedUnlessTheMachineIsStopped) {
    for (const auto state : {MachineState::paused, MachineState::starting, MachineState::running}) {
        SCOPED_TRACE(int(state));
        ui->services.calls.clear();
        setState(state);
        std::ofstream(bundle(F::kUbuntu) / "marker.txt") << "written after the snapshots";
        actions->restoreSnapshot("Base install");
        EXPECT_EQ(reports(), (std::vector<std::string>{
                                 "report|Please stop the virtual machine before restoring a "
                                 "snapshot.|false|"}));
        // The state is checked before the question, so the user is not asked to confirm something
        // that is refused anyway.
        EXPECT_TRUE(confirmations.empty());
        EXPECT_FALSE(actions->isRestoring());
        EXPECT_TRUE(std::filesystem::exists(bundle(F::kUbuntu) / "marker.txt"));
    }
}

// Another operation holds the stopped machine: the confirmed restore is refused at once, as an
// error that names the operation, and the bundle stays as it is.
TEST_F(SnapshotActionsTest, ARestoreOfABusyMachineIsRefusedAsAnError) {
    std::ofstream(bundle(F::kUbuntu) / "marker.txt") << "kept";
    // The machine is stopped, so the state check lets it pass, and only this lease stands in the
    // way. It is held until the test ends.
    const MachineLease saving = MachineLocks::acquire(F::kUbuntu, MachineLocks::kSavingConfiguration);
    ASSERT_TRUE(saving);
    actions->restoreSnapshot("Base install");
    EXPECT_EQ(confirmations.size(), 1u) << "asked before the store refused";
    EXPECT_EQ(reports(), (std::vector<std::string>{"report|VM '" + std::string(F::kUbuntu) +
                                                   "' is busy: saving configuration|true|"}));
    EXPECT_FALSE(actions->isRestoring());
    // The refusal comes before the busy display is switched on, so there is no true without its
    // false.
    EXPECT_TRUE(busy.empty());
    EXPECT_TRUE(std::filesystem::exists(bundle(F::kUbuntu) / "marker.txt"));
}

TEST_F(SnapshotActionsTest, ACancelledRestoreChangesNothing) {
    // The safety flag is set on purpose: a cancelled restore must not take the safety snapshot
    // either, which the unchanged count of 5 shows.
    choice = {false, true};
    std::ofstream(bundle(F::kUbuntu) / "marker.txt") << "kept";
    actions->restoreSnapshot("Base install");
    EXPECT_EQ(confirmations, (std::vector<std::string>{
                                 "Do you want to restore the selected snapshot of Ubuntu Desktop?"}));
    EXPECT_TRUE(busy.empty());
    EXPECT_TRUE(std::filesystem::exists(bundle(F::kUbuntu) / "marker.txt"));
    EXPECT_EQ(store->snapshots().value().size(), 5u);
}

TEST_F(SnapshotActionsTest, ARestoreWithASafetySnapshotReplacesTheBundleAndRefreshes) {
    choice = {true, true};
    std::ofstream(bundle(F::kUbuntu) / "marker.txt") << "written after the snapshots";
    ASSERT_TRUE(library->configRead(F::kUbuntu, true).ok());
    actions->restoreSnapshot("Kernel 6.8");
    // Only true has arrived when the call returns, because the restore is still under way. The
    // matching false comes with its result.
    EXPECT_EQ(busy, (std::vector<bool>{true}));
    ASSERT_TRUE(waitForRestore());
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    EXPECT_FALSE(std::filesystem::exists(bundle(F::kUbuntu) / "marker.txt"));
    // The safety snapshot was taken first and is listed by the window's store.
    const auto names = actionNames(store->snapshots().value());
    ASSERT_EQ(names.size(), 6u);
    // Only the beginning of the name is compared, as the rest varies. The new snapshot stands
    // last, after the five that were there before.
    EXPECT_EQ(names.back().rfind("Before Restore - ", 0), 0u);
    EXPECT_EQ(reports(), (std::vector<std::string>{"report|Restore successful!|false|"}));
    EXPECT_EQ(UserDefaultManager::shared().recentSnapshots(F::kUbuntu),
              (std::vector<std::string>{"Kernel 6.8"}));
    EXPECT_NE(std::find(events.begin(), events.end(), AppEventKind::refreshExtraDetails),
              events.end());
    // The restored snapshot heads the recents.
    ui->settings.setFilter(ListWindow::snapshots, FilterType::recents);
    model->recompute();
    EXPECT_EQ(actionNames(model->listItems()), (Names{"Kernel 6.8"}));
}

TEST_F(SnapshotActionsTest, AFailedRestoreKeepsTheRecentsAndReportsTheStoresText) {
    // A parent with linked clones cannot be restored: the store refuses.
    std::ofstream(bundle(F::kUbuntu) / "linked-clones.json") << "not json";
    actions->restoreSnapshot("Base install");
    ASSERT_TRUE(waitForRestore());
    // Unlike the refusal of a busy machine, this one comes after the restore has begun, so the
    // busy display goes on and has to go off again.
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    const auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().rfind("report|Restore error: ", 0), 0u) << found.front();
    // The store's own reason follows, naming the ledger that does not read.
    EXPECT_NE(found.front().find((bundle(F::kUbuntu) / "linked-clones.json").string()),
              std::string::npos)
        << found.front();
    EXPECT_TRUE(found.front().ends_with("|true|")) << "reported as an error";
    // Neither the recents nor the refresh event may follow a failure, since the window would
    // otherwise show a restore that did not take place.
    EXPECT_TRUE(UserDefaultManager::shared().recentSnapshots(F::kUbuntu).empty());
    EXPECT_EQ(std::find(events.begin(), events.end(), AppEventKind::refreshExtraDetails),
              events.end());
}

TEST_F(SnapshotActionsTest, ProposedNamesAreFreeAndTheDrawIsBounded) {
    // A template name already used is drawn again.
    auto templates = ui->stores.templateManager();
    Template existing;
    existing.name = "Brave-Otter";
    ASSERT_TRUE(templates->addTemplate(existing).success);
    // The first name belongs to the template just added, so the draw goes on to "Calm-Heron".
    draws = {"Brave-Otter", "Calm-Heron"};
    actions->createTemplate("Base install");
    EXPECT_EQ(sheets.back(), "template Calm-Heron from Base install");
    EXPECT_EQ(actions->preparedTemplate().source, F::kUbuntu);

    // A machine name already used is drawn again.
    model->setSelectedItem("nightly");
    // F::kDebian is the name of a machine in the library. For a new machine the draw is checked
    // against machines, for a template against templates.
    draws = {F::kDebian, "Quiet-Lynx"};
    actions->createVirtualMachine();
    EXPECT_EQ(sheets.back(), "machine Quiet-Lynx from nightly");

    // Every draw taken: the last one is numbered.
    int drawn = 0;
    // The draw returns the same taken name each time, so it gives up after 1600 tries and adds a
    // number to the last name. "Same-Name 2" is taken as well, so the count goes on to "Same-Name
    // 3".
    const std::string name = drawFreeName(
        [&drawn] {
            ++drawn;
            return std::string("Same-Name");
        },
        [](const std::string& candidate) {
            return candidate == "Same-Name" || candidate == "Same-Name 2";
        });
    EXPECT_EQ(drawn, 1600);
    EXPECT_EQ(name, "Same-Name 3");
}

TEST_F(SnapshotActionsTest, ConfigurationTimelineAndFileManager) {
    // A name that no snapshot has is passed over in silence, with no report and nothing revealed.
    actions->openConfiguration("no such snapshot");
    actions->showInFinder("no such snapshot");
    EXPECT_TRUE(ui->services.calls.empty());
    actions->showInFinder("Clean state");
    const auto bundleOfSnapshot = *store->bundleURLForSnapshot("Clean state").value();
    EXPECT_EQ(ui->services.calls, (std::vector<std::string>{"reveal|" + bundleOfSnapshot.string()}));
    actions->openConfiguration("Clean state");
    ASSERT_EQ(router.windows("snapshot-config-view").size(), 1u);
    // The configuration window is found by the snapshot's name together with its machine, while
    // the timeline below is found by the machine's name alone.
    EXPECT_NE(router.find("snapshot-config-view",
                          nlohmann::json{{"name", "Clean state"}, {"source", F::kUbuntu}}),
              nullptr);
    actions->showTimeline();
    EXPECT_NE(router.find("snapshots-timeline-view", nlohmann::json(F::kUbuntu)), nullptr);
    // The windows opened here are deleted while the context still exists, before TearDown releases
    // it.
    deleteUiTopLevelWindows();
}

}  // namespace
}  // namespace brennix::test
