#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/AutoSnapshotType.h"
#include "model/AutoSnapshots.h"

namespace brennix {

class BrennixManager;

// The uptime-statistics recorder of one machine, as the run-time manager uses it. Called on
// the main thread.
class MachineStatistics {
public:
    virtual ~MachineStatistics() = default;

    // Sessions are recorded only while this is on; the manager sets it from security.stats.
    virtual bool log() const = 0;
    virtual void setLog(bool on) = 0;
    // The start of the current run, none before the first recorded start.
    virtual std::optional<std::chrono::system_clock::time_point> vmStartTime() const = 0;
    // The machine has just started or resumed (when `log` is on).
    virtual void recordStart() = 0;
    // The machine stopped at `date`; `uptime` in seconds, none to leave it out. Callers check
    // `log` and `vmStartTime` first.
    virtual void recordStop(std::chrono::system_clock::time_point date,
                            std::optional<double> uptime) = 0;
};

// How an automatic snapshot taken before a start finishes, whatever its outcome: `first`, then
// `second` (each when given), then `startMachine`; when a snapshot was taken the stores then
// post refreshSnapshots.
struct StartSnapshotFinish {
    std::function<void()> first;
    std::function<void()> second;
    std::function<void()> startMachine;
};

// How the automatic snapshot after a shutdown finishes, whatever its outcome: `action` (when
// given), refreshSnapshots when a snapshot was taken, then `finalAction`.
struct ShutdownSnapshotFinish {
    std::function<void()> action;
    std::function<void()> finalAction;
};

// What the run-time manager needs of the machine state stores: a statistics recorder per
// machine and the automatic snapshots around starts and stops. Called on the main thread; the
// snapshot operations return at once and finish later on the main thread.
class RuntimeStores {
public:
    virtual ~RuntimeStores() = default;

    virtual std::shared_ptr<MachineStatistics> makeStatistics(BrennixManager& library,
                                                              const std::string& name) = 0;

    // The automatic snapshot of `type` (on start, daily, weekly or monthly) that is due before
    // the machine `name` starts, with `settings`' prefix and limit.
    virtual void takeStartSnapshot(BrennixManager& library, const std::string& name,
                                   AutoSnapshotType type, const AutoSnapshots& settings,
                                   StartSnapshotFinish finish) = 0;
    // The on-shutdown automatic snapshot of the machine `name`.
    virtual void takeShutdownSnapshot(BrennixManager& library, const std::string& name,
                                      const AutoSnapshots& settings,
                                      ShutdownSnapshotFinish finish) = 0;
};

// Stands in for the stores until they are bound: statistics kept in memory only (the start
// time of the run, nothing written), and snapshot operations that take no snapshot and run the
// finishing callables in their order on the main queue.
std::shared_ptr<RuntimeStores> makeStandInRuntimeStores();

}  // namespace brennix
