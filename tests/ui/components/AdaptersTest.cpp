#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"

namespace brennix::test {
namespace {

class AdaptersTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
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
    EXPECT_EQ(heard, std::vector<AppEvent>{AppEvent::vmStop("beta")});
    bus.post(AppEvent::vmPause("alpha"));
    bus.post(AppEvent::vmPause("alpha"));
    mainQueue.runPending();
    EXPECT_EQ(heard.size(), 3u);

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
    library.setMachineBuilder([&handles](BrennixManager&, const std::string& name,
                                         const VirtualMachineConfig&, OperationSource) {
        auto handle = std::make_shared<StateHandle>();
        handles[name] = handle;
        return handle;
    });
    LibraryModel model(library);
    QSignalSpy changes(&model, &LibraryModel::runStateChanged);
    ASSERT_NE(library.makeVirtualMachineManager("alpha", OperationSource::ui), nullptr);
    ASSERT_NE(library.makeVirtualMachineManager("beta", OperationSource::ui), nullptr);
    mainQueue.runPending();
    EXPECT_EQ(changes.count(), 0);  // stopped, as before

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
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0).toString(), "beta");
}

}  // namespace
}  // namespace brennix::test
