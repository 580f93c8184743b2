/*
 * Connects the run-time manager's store interface to the real statistics and snapshot stores.
 * Statistics calls pass straight through to a StatsManager owned by the recorder. Snapshot calls
 * create a SnapshotManager for the one operation and hand it the finishing callables, so from then
 * on the store decides when they run. No state is kept here between calls.
 */
#include "runtime/StoreRuntimeStores.h"

#include <utility>

#include "stores/SnapshotManager.h"
#include "stores/StatsManager.h"

namespace brennix {

namespace {

// Adds no checks of its own: the `log` and `vmStartTime` tests that callers make before recordStop
// are answered by the same StatsManager that then records the stop.
class StoreStatistics : public MachineStatistics {
public:
    StoreStatistics(const std::string& name, BrennixManager& library) : stats_(name, library) {}

    bool log() const override { return stats_.log(); }
    void setLog(bool on) override { stats_.setLog(on); }
    std::optional<std::chrono::system_clock::time_point> vmStartTime() const override {
        return stats_.vmStartTime();
    }
    void recordStart() override { stats_.recordStart(); }
    void recordStop(std::chrono::system_clock::time_point date,
                    std::optional<double> uptime) override {
        stats_.recordStop(date, uptime);
    }

private:
    StatsManager stats_;
};

class StoreRuntimeStores : public RuntimeStores {
public:
    std::shared_ptr<MachineStatistics> makeStatistics(BrennixManager& library,
                                                      const std::string& name) override {
        return std::make_shared<StoreStatistics>(name, library);
    }

    void takeStartSnapshot(BrennixManager& library, const std::string& name, AutoSnapshotType type,
                           const AutoSnapshots& settings, StartSnapshotFinish finish) override {
        // The store keeps itself alive until the snapshot has finished.
        auto store = std::make_shared<SnapshotManager>(library.openedTarget(name), library);
        // Each start kind must return from its case. Its callables have been moved into the store
        // by then, and running on past the switch would test and call moved-from functions.
        switch (type) {
            case AutoSnapshotType::onStart:
                store->takeAutoSnapshotOnStart(settings, std::move(finish.first),
                                               std::move(finish.second),
                                               std::move(finish.startMachine));
                return;
            case AutoSnapshotType::daily:
                store->takeAutoSnapshotDaily(settings, std::move(finish.first),
                                             std::move(finish.second),
                                             std::move(finish.startMachine));
                return;
            case AutoSnapshotType::weekly:
                store->takeAutoSnapshotWeekly(settings, std::move(finish.first),
                                              std::move(finish.second),
                                              std::move(finish.startMachine));
                return;
            case AutoSnapshotType::monthly:
                store->takeAutoSnapshotMonthly(settings, std::move(finish.first),
                                               std::move(finish.second),
                                               std::move(finish.startMachine));
                return;
            case AutoSnapshotType::onShutdown:
                // Leaves the switch with `finish` untouched, since no case has moved from it, so
                // the callables can still be run below. A value without a case would take the same
                // path.
                break;
        }
        // Not a start kind: nothing is taken, the start goes on.
        if (finish.first) finish.first();
        // The order is part of the contract: `first`, `second`, then startMachine. Any of them may
        // be empty, and calling an empty std::function throws, hence the tests.
        if (finish.second) finish.second();
        if (finish.startMachine) finish.startMachine();
    }

    void takeShutdownSnapshot(BrennixManager& library, const std::string& name,
                              const AutoSnapshots& settings,
                              ShutdownSnapshotFinish finish) override {
        // Held by a shared_ptr for the same reason as in takeStartSnapshot: this local pointer
        // goes when the call returns, while the snapshot may still be under way.
        auto store = std::make_shared<SnapshotManager>(library.openedTarget(name), library);
        // Both callables are handed over here, so nothing may use `finish` after this call.
        store->takeAutoSnapshotOnShutdown(settings, std::move(finish.action),
                                          std::move(finish.finalAction));
    }
};

}  // namespace

std::shared_ptr<RuntimeStores> makeStoreRuntimeStores() {
    return std::make_shared<StoreRuntimeStores>();
}

}  // namespace brennix
