/*
 * Turns one machine's stored checkpoint chain into the rows a window lists, and works out a
 * checkpoint's overlay size and the file to reveal for it. The store is the source: its change
 * signal, a changed filter setting and a new sort order all end in recompute(), which reads the
 * chain again, keeps copies of the shown records, drops a selection whose record is gone and emits
 * listChanged. Lookups by name go to the store and not to those copies, so they also find records
 * that a filter hides. The free functions keep no state between calls.
 */
#include "ui/checkpoints/model/CheckpointsModel.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/BundleLayout.h"
#include "stores/CheckpointManager.h"
#include "ui/components/model/NameOrder.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

namespace {

// A checkpoint with its place in the stored chain, for the list engine.
struct ChainEntry {
    std::size_t index = 0;
    // Points into the store's answer held by computeListItems, so an entry must not outlive that
    // answer.
    const Checkpoint* checkpoint = nullptr;
};

// Keys are chain positions as decimal text, not names, so two records with the same name stay
// apart in the query and a key turns straight back into an index.
class CheckpointChainTraits {
public:
    using Entry = ChainEntry;
    using Order = CheckpointSortOption;

    std::string key(const Entry& entry) const { return std::to_string(entry.index); }
    bool isFavorite(const Entry& entry) const { return entry.checkpoint->favorite; }
    std::optional<std::string> tagColor(const Entry& entry) const {
        return entry.checkpoint->tagColor;
    }
    std::optional<std::string> group(const Entry&) const { return std::nullopt; }
    std::vector<std::string> recents() const { return {}; }
    bool matches(const Entry& entry, const std::string& search) const {
        return NameOrder::matches(entry.checkpoint->name, search);
    }
    // Positions are unique, so two different entries never tie, and newest first is the exact
    // reverse of the chain.
    bool less(CheckpointSortOption order, const Entry& a, const Entry& b) const {
        return order == CheckpointSortOption::oldestFirst ? a.index < b.index : a.index > b.index;
    }
};

}  // namespace

std::string_view toText(CheckpointSortOption option) {
    return option == CheckpointSortOption::newestFirst ? "newestFirst" : "oldestFirst";
}

// The match is exact, case included. Unknown text gives none, which leaves the fallback to the
// caller.
std::optional<CheckpointSortOption> checkpointSortOptionFromText(std::string_view text) {
    if (text == "oldestFirst") return CheckpointSortOption::oldestFirst;
    if (text == "newestFirst") return CheckpointSortOption::newestFirst;
    return std::nullopt;
}

std::int64_t checkpointOverlayBytes(const Checkpoint& checkpoint, bool isLatest,
                                    const std::vector<Disk>& bundleDisks,
                                    const std::filesystem::path& checkpointsFolder,
                                    const OverlaySizeFunction& overlaySize) {
    std::int64_t total = 0;
    const auto add = [&](const std::filesystem::path& file) {
        if (const auto size = overlaySize(file)) total += *size;
    };
    for (const auto& layer : checkpoint.layers) {
        // The stored list is outside input: only a plain layer file name is joined to the folder.
        if (!isValidLayerFileName(layer.overlayFilename)) continue;
        add(checkpointsFolder / layer.overlayFilename);
    }
    // A checkpoint without layers counts the running overlays even when it is not the latest.
    // Example: the latest checkpoint has one layer of 5 MB and two disks with running overlays of
    // 2 MB and 3 MB, so the total is 10 MB.
    if (isLatest || checkpoint.layers.empty()) {
        for (const auto& disk : bundleDisks) add(checkpointsFolder / activeOverlayFileName(disk.id));
    }
    return total;
}

std::string overlaySizeLabel(std::int64_t bytes) {
    const double megabytes = static_cast<double>(bytes) / 1'000'000.0;
    char text[64];
    // Units are decimal: 1,500,000,000 bytes are 1500 MB and read "1.50 GB overlay".
    if (megabytes < 1000) {
        std::snprintf(text, sizeof text, "%.1f MB overlay", megabytes);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB overlay", megabytes / 1000);
    }
    return text;
}

std::filesystem::path overlayRevealTarget(const Checkpoint& checkpoint,
                                          const std::vector<Disk>& bundleDisks,
                                          const std::filesystem::path& checkpointsFolder) {
    if (checkpoint.layers.size() == 1) {
        const auto& name = checkpoint.layers.front().overlayFilename;
        // A single layer whose name fails the check reveals the folder; the name is not joined to
        // a path.
        return isValidLayerFileName(name) ? checkpointsFolder / name : checkpointsFolder;
    }
    if (checkpoint.layers.empty() && bundleDisks.size() == 1) {
        const auto active = checkpointsFolder / activeOverlayFileName(bundleDisks.front().id);
        std::error_code error;
        // This overload reports through error instead of throwing, so a check that fails counts as
        // a missing file and the folder is revealed.
        if (std::filesystem::exists(active, error)) return active;
    }
    return checkpointsFolder;
}

// The list is not filled here: listItems_ stays empty until the first recompute(). The callback
// captures this, and storeChanged_ is declared after store_, so it is disconnected before the
// model lets go of the store.
CheckpointsModel::CheckpointsModel(std::shared_ptr<CheckpointManager> store,
                                   SettingsKeys& settings, QObject* parent)
    : ListWindowModel(std::nullopt, parent), store_(std::move(store)), settings_(settings) {
    // The store notifies on the main thread; the connection ends with the model.
    storeChanged_ = store_->changed.connect([this] { recompute(); });
}

CheckpointsModel::~CheckpointsModel() = default;

const std::string& CheckpointsModel::machineName() const { return store_->vmName(); }

FilterType CheckpointsModel::filter() const { return settings_.filter(ListWindow::checkpoints); }

bool CheckpointsModel::isFiltering() const {
    return isFilteringWith(filter());
}

std::vector<Checkpoint> CheckpointsModel::computeListItems() const {
    // A list that does not read shows no records; the window says why.
    const auto read = store_->checkpoints();
    if (!read) return {};
    const auto& stored = *read;
    std::vector<ChainEntry> entries;
    for (std::size_t i = 0; i < stored.size(); ++i) entries.push_back({i, &stored[i]});
    // This window offers no recents: a stored "recents" keeps every checkpoint.
    ListQueryOptions options =
        queryOptions(filter() == FilterType::favorites ? FilterType::favorites : FilterType::all);
    // The chain order alone decides.
    options.favoritesFirst = false;
    options.tagsFirst = false;
    const auto sections = queryList(entries, CheckpointChainTraits{}, options, sortOption_);
    std::vector<Checkpoint> shown;
    if (sections.empty()) return shown;
    // Each key is a position in stored, still the same list the entries were made from, so the
    // index is in range.
    for (const auto& key : sections.front().keys) shown.push_back(stored[std::stoul(key)]);
    return shown;
}

std::vector<ListSection> CheckpointsModel::shownSections() const {
    if (listItems_.empty()) return {};
    ListSection all;
    // The view keys rows by name; the store keeps names unique, a duplicate read from a
    // hand-edited file is shown once.
    std::set<std::string> seen;
    for (const auto& checkpoint : listItems_) {
        if (seen.insert(checkpoint.name).second) all.keys.push_back(checkpoint.name);
    }
    return {all};
}

// The selection is checked against the whole store, not the shown rows, so a checkpoint hidden by
// a search stays selected. A store that does not read finds nothing, which also clears the
// selection. The signal comes last so that listeners read the new rows.
void CheckpointsModel::recompute() {
    listItems_ = computeListItems();
    if (selectedItem() && !findCheckpoint(*selectedItem())) setSelectedItem(std::nullopt);
    emit listChanged();
}

void CheckpointsModel::settingChanged(const QString& key) {
    const std::string name = key.toStdString();
    if (name == SettingsKeys::filterKey(ListWindow::checkpoints)) recompute();
}

bool CheckpointsModel::isLatestCheckpoint(const std::string& name) const {
    const auto stored = store_->checkpoints();
    // An empty or unreadable chain answers false before back() is reached, which needs at least
    // one record.
    return stored && !stored->empty() && stored->back().name == name;
}

std::optional<Checkpoint> CheckpointsModel::findCheckpoint(const std::string& name) const {
    const auto stored = store_->checkpoints();
    if (!stored) return std::nullopt;
    return firstRecordNamed(*stored, name);
}

void CheckpointsModel::setSortOption(CheckpointSortOption option) {
    // Choosing the current order again neither rebuilds the list nor emits listChanged.
    if (option == sortOption_) return;
    sortOption_ = option;
    recompute();
}

}  // namespace brennix
