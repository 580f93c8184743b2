#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "model/Template.h"
#include "ui/stats/model/UptimeStats.h"

namespace brennix {

class BrennixManager;
class SnapshotManager;
class StatsManager;
class StoreAccess;
class TemplateManager;

// The stores of the all-machines dashboard, made once: a statistics and a snapshot store for
// every machine the library lists, in its order, and the template store. Without a bundles
// folder it holds no store at all. Main thread.
class StatsAllViewModel {
public:
    StatsAllViewModel(BrennixManager& configManager, const StoreAccess& stores);

    BrennixManager& configManager() const { return configManager_; }
    const std::vector<std::shared_ptr<StatsManager>>& statsManagers() const { return stats_; }
    const std::vector<std::shared_ptr<SnapshotManager>>& snapshotManagers() const {
        return snapshots_;
    }
    // None without a bundles folder.
    const std::shared_ptr<TemplateManager>& templateManager() const { return templates_; }

    // What the dashboard and its exports read, afresh on each call.
    std::vector<VMUptimeStat> vmUptimeStats() const;
    // In the library's order (unsorted); the first list that does not read fails them all.
    common::StoredRead<std::vector<SnapshotCount>> snapshotCounts() const;
    common::StoredRead<std::vector<Template>> templates() const;
    // Why a list the dashboard shows did not read, for an export that refuses; none when all did.
    std::optional<std::string> unreadableList() const;

private:
    BrennixManager& configManager_;
    std::vector<std::shared_ptr<StatsManager>> stats_;
    std::vector<std::shared_ptr<SnapshotManager>> snapshots_;
    std::shared_ptr<TemplateManager> templates_;
};

}  // namespace brennix
