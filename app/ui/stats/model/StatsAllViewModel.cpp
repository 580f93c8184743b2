/*
 * Collects the statistics, snapshot and template stores of the listed machines once, then answers
 * each query by reading them again. The results are plain lists, so the dashboard and its exports
 * share one source. A failed read travels on as a StoredRead failure instead of an empty list.
 */
#include "ui/stats/model/StatsAllViewModel.h"

#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "stores/StatsManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

StatsAllViewModel::StatsAllViewModel(BrennixManager& configManager, const StoreAccess& stores)
    : configManager_(configManager) {
    // Returning here leaves both store lists empty and templates_ null, so every query below has
    // to cope with that and gives an empty result.
    if (!configManager.appURL()) return;
    const std::vector<std::string> names = configManager.items();
    for (const std::string& name : names) stats_.push_back(stores.statsManager(name));
    for (const std::string& name : names)
        snapshots_.push_back(stores.snapshotManager(configManager.openedTarget(name)));
    templates_ = stores.templateManager();
}

std::vector<VMUptimeStat> StatsAllViewModel::vmUptimeStats() const {
    std::vector<MachineStats> machines;
    machines.reserve(stats_.size());
    for (const auto& store : stats_) machines.push_back({store->name(), store->stats()});
    return brennix::vmUptimeStats(machines);
}

common::StoredRead<std::vector<SnapshotCount>> StatsAllViewModel::snapshotCounts() const {
    std::vector<SnapshotCount> counts;
    counts.reserve(snapshots_.size());
    for (const auto& store : snapshots_) {
        const auto list = store->snapshots();
        if (!list) return list.failure();
        counts.push_back({store->name(), list->size()});
    }
    return counts;
}

common::StoredRead<std::vector<Template>> StatsAllViewModel::templates() const {
    // A null store counts as a successful read of no templates, not as a failure.
    if (!templates_) return std::vector<Template>{};
    return templates_->templates();
}

std::optional<std::string> StatsAllViewModel::unreadableList() const {
    // A snapshot failure is reported ahead of a template failure; only one message is returned.
    if (auto failure = snapshotCounts().failureMessage()) return failure;
    return templates().failureMessage();
}

}  // namespace brennix
