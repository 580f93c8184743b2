/*
 * Supplies run-time stores that write nothing: a recorder that remembers just the latest start
 * time, and snapshot calls that take no snapshot yet still run their finishing callables, so a
 * start or shutdown waiting on them goes on. Each makeStatistics call gives a fresh recorder, so
 * machines share no state.
 */
#include "runtime/RuntimeStores.h"

#include <utility>

#include "core/MainQueue.h"

namespace brennix {

namespace {

class InMemoryStatistics : public MachineStatistics {
public:
    bool log() const override { return log_; }
    void setLog(bool on) override { log_ = on; }
    std::optional<std::chrono::system_clock::time_point> vmStartTime() const override {
        return vmStartTime_;
    }
    void recordStart() override {
        if (log_) vmStartTime_ = std::chrono::system_clock::now();
    }
    // Leaves vmStartTime_ alone: after a stop, vmStartTime still gives the last recorded start
    // until another replaces it.
    void recordStop(std::chrono::system_clock::time_point, std::optional<double>) override {}

private:
    bool log_ = true;
    std::optional<std::chrono::system_clock::time_point> vmStartTime_;
};

class StandInRuntimeStores : public RuntimeStores {
public:
    std::shared_ptr<MachineStatistics> makeStatistics(BrennixManager&,
                                                      const std::string&) override {
        return std::make_shared<InMemoryStatistics>();
    }

    void takeStartSnapshot(BrennixManager&, const std::string&, AutoSnapshotType,
                           const AutoSnapshots&, StartSnapshotFinish finish) override {
        // Posted rather than called here, so that the caller's own step ends before startMachine
        // runs. The task owns the callables until then.
        MainQueue::shared().post([finish = std::move(finish)] {
            if (finish.first) finish.first();
            if (finish.second) finish.second();
            if (finish.startMachine) finish.startMachine();
        });
    }

    void takeShutdownSnapshot(BrennixManager&, const std::string&, const AutoSnapshots&,
                              ShutdownSnapshotFinish finish) override {
        MainQueue::shared().post([finish = std::move(finish)] {
            if (finish.action) finish.action();
            if (finish.finalAction) finish.finalAction();
        });
    }
};

}  // namespace

std::shared_ptr<RuntimeStores> makeStandInRuntimeStores() {
    return std::make_shared<StandInRuntimeStores>();
}

}  // namespace brennix
