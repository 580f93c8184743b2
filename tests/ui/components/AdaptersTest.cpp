/*
 * Tests the adapters between the core library and the Qt side: a bridge for events, a model that
 * signals run state changes, and an access object that makes stores for windows. Notices wait in
 * the fixture's main queue, so a test posts or refreshes, calls mainQueue.runPending() and then
 * looks at what arrived. Machines are handles whose state the test sets itself, and
 * refreshRunningState() makes the library announce it.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "stores/CheckpointManager.h"
#include "stores/NetworkStore.h"
#include "stores/SnapshotManager.h"
#include "stores/StatsManager.h"
#include "stores/TemplateManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/UiContext.h"

namespace brennix::test {
namespace {

class AdaptersTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    // The library builds state handles the test drives, kept by machine name.
    static void buildStateHandles(BrennixManager& library,
                                  std::map<std::string, std::shared_ptr<StateHandle>>& handles) {
        // The builder holds a reference to handles, so the map must live as long as the library
        // may build machines. Sharing the handle lets a test set the state of the very machine the
        // library got; a second build under one name replaces the entry.
        library.setMachineBuilder([&handles](BrennixManager&, const std::string& name,
                                             const VirtualMachineConfig&, OperationSource) {
            auto handle = std::make_shared<StateHandle>();
            handles[name] = handle;
            return handle;
        });
    }
};

TEST_F(AdaptersTest, EventBridgeGivesTheLatestEventAndStopsWithItsOwner) {
    EventBus bus;
    EventBridge bridge(bus);
    bus.post(AppEvent::vmStart("alpha"));
    bus.post(AppEvent::vmStop("beta"));
    mainQueue.runPending();

    std::vector<AppEvent> heard;
    auto owner = std::make_unique<QObject>();
    bridge.subscribe(owner.get(), [&heard](const AppEvent& event) { heard.push_back(event); });
    // The subscriber hears the last event at once, without another run of the queue, and nothing
    // of alpha's earlier start.
    EXPECT_EQ(heard, std::vector<AppEvent>{AppEvent::vmStop("beta")});
    bus.post(AppEvent::vmPause("alpha"));
    bus.post(AppEvent::vmPause("alpha"));
    mainQueue.runPending();
    // One event came from subscribing and two from the pauses: equal events in a row are both
    // passed on.
    EXPECT_EQ(heard.size(), 3u);

    // The subscription ends with its owner object, so gamma's start reaches no one and the count
    // stays at 3.
    owner.reset();
    bus.post(AppEvent::vmStart("gamma"));
    mainQueue.runPending();
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(AdaptersTest, LibraryModelSignalsEachRunStateChangeOnce) {
    TemporaryDirectory bundles;
    storeBundlesFolder(bundles.path());
    writeMachineConfig(bundles.path() / "alpha.zelk", "alpha", {});
    writeMachineConfig(bundles.path() / "beta.zelk", "beta", {});
    BrennixManager library;
    std::map<std::string, std::shared_ptr<StateHandle>> handles;
    buildStateHandles(library, handles);
    LibraryModel model(library);
    // The spy is in place before the machines are built, so a signal caused by building them would
    // be counted.
    QSignalSpy changes(&model, &LibraryModel::runStateChanged);
    ASSERT_NE(library.makeVirtualMachineManager("alpha", OperationSource::ui), nullptr);
    ASSERT_NE(library.makeVirtualMachineManager("beta", OperationSource::ui), nullptr);
    mainQueue.runPending();
    EXPECT_EQ(changes.count(), 0);  // stopped, as before

    // The queue runs after each state, so a change is delivered before the next one is made.
    for (auto state : {MachineState::running, MachineState::paused, MachineState::stopped}) {
        handles["alpha"]->setState(state);
        library.refreshRunningState();
        mainQueue.runPending();
    }
    // Announcing again without a change says nothing.
    library.refreshRunningState();
    mainQueue.runPending();
    ASSERT_EQ(changes.count(), 3);
    for (const auto& change : changes) EXPECT_EQ(change.at(0).toString(), "alpha");

    // A machine whose run-time manager goes away reads stopped.
    changes.clear();
    handles["beta"]->setState(MachineState::running);
    library.refreshRunningState();
    mainQueue.runPending();
    library.removeVirtualMachine("beta");
    mainQueue.runPending();
    // One signal is for running and one for the removal, although the handle itself was not set
    // back to stopped.
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0).toString(), "beta");
}

TEST_F(AdaptersTest, LibraryModelKeepsNothingOfMachinesThatRanAndWent) {
    TemporaryDirectory bundles;
    storeBundlesFolder(bundles.path());
    BrennixManager library;
    std::map<std::string, std::shared_ptr<StateHandle>> handles;
    buildStateHandles(library, handles);
    LibraryModel model(library);
    QSignalSpy changes(&model, &LibraryModel::runStateChanged);
    writeMachineConfig(bundles.path() / "keeper.zelk", "keeper", {});
    ASSERT_NE(library.makeVirtualMachineManager("keeper", OperationSource::ui), nullptr);
    // Clones started once and deleted, as a long-running server sees them by the hundred.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "clone-" + std::to_string(i);
        writeMachineConfig(bundles.path() / (name + ".zelk"), name, {});
        ASSERT_NE(library.makeVirtualMachineManager(name, OperationSource::ui), nullptr);
        for (auto state : {MachineState::running, MachineState::stopped}) {
            handles[name]->setState(state);
            library.refreshRunningState();
            mainQueue.runPending();
        }
        library.removeVirtualMachine(name);
        mainQueue.runPending();
    }
    // 40 clones with two changes each, to running and back to stopped, give 80 signals; removing a
    // clone that has already stopped adds none.
    EXPECT_EQ(changes.count(), 80);
    // The one state left is keeper's: its machine was built and is still in the library, though it
    // has not run yet.
    EXPECT_EQ(model.keptRunStates(), 1u);

    // A machine that went while it ran still reads stopped once, then is forgotten.
    changes.clear();
    handles["keeper"]->setState(MachineState::running);
    library.refreshRunningState();
    mainQueue.runPending();
    library.removeVirtualMachine("keeper");
    mainQueue.runPending();
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0).toString(), "keeper");
    EXPECT_EQ(model.keptRunStates(), 0u);
}

TEST_F(AdaptersTest, StoreAccessMakesEachWindowItsOwnStoresOverTheLibrary) {
    TemporaryDirectory bundles;
    storeBundlesFolder(bundles.path());
    writeMachineConfig(bundles.path() / "alpha.zelk", "alpha", {});
    BrennixManager library;
    NetworkStore networks;
    const auto fixedNow = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
    // The clock gives the same moment on each call, so a recorded time can be compared exactly.
    StoreAccess stores(library, networks, [fixedNow] { return fixedNow; });

    const auto snapshots = stores.snapshotManager(library.openedTarget("alpha"));
    ASSERT_NE(snapshots, nullptr);
    EXPECT_EQ(snapshots->name(), "alpha");
    EXPECT_EQ(&snapshots->configManager(), &library);
    ASSERT_TRUE(snapshots->snapshotDirectory().has_value());
    // The snapshot folder lies two levels below the bundles folder, while the template folder lies
    // directly in it.
    EXPECT_EQ(snapshots->snapshotDirectory()->parent_path().parent_path(), bundles.path());
    // Each window gets a store of its own.
    EXPECT_NE(stores.snapshotManager(library.openedTarget("alpha")), snapshots);

    const auto checkpoints = stores.checkpointManager(library.openedTarget("alpha"));
    EXPECT_EQ(checkpoints->vmName(), "alpha");
    EXPECT_EQ(&checkpoints->configManager(), &library);
    // No checkpoint has been made in this test, and reading the list must still not count as a
    // failure.
    EXPECT_FALSE(checkpoints->checkpoints().failureMessage().has_value());

    const auto stats = stores.statsManager("alpha");
    ASSERT_TRUE(stats->statsFileURL().has_value());
    EXPECT_EQ(stats->statsFileURL()->parent_path(), bundles.path() / "alpha.zelk");
    // The stores date their records by the clock the access was given.
    stats->recordStart();
    EXPECT_EQ(stats->vmStartTime(), fixedNow);

    const auto templates = stores.templateManager();
    ASSERT_TRUE(templates->templateDirectory().has_value());
    EXPECT_EQ(templates->templateDirectory()->parent_path(), bundles.path());

    EXPECT_EQ(&stores.networkStore(), &networks);
    // Without a network store given, the access falls back to the shared one. Addresses are
    // compared because it has to be the same object, not an equal one.
    EXPECT_EQ(&StoreAccess(library).networkStore(), &NetworkStore::shared());
}

}  // namespace
}  // namespace brennix::test
