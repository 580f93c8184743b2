/*
 * Turns one machine's stored snapshots into the list, sections and selection that a window draws.
 * The store's change signal, a new sort order and certain settings lead to recompute, which
 * queries the store, drops a selection no longer shown, rebuilds the sections and then emits
 * listChanged. The drawn sections come from that last result, while lookups by name go to the
 * store itself.
 */
#include "ui/snapshots/model/SnapshotsModel.h"

#include <algorithm>
#include <map>

#include "core/UserDefaultManager.h"
#include "model/EnumText.h"
#include "stores/SnapshotManager.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

// The order inside a section is that of the input. For a (Work), b (no group), c (Home), d (Work)
// the result is Home with c, Work with a and d, then Default with b.
std::vector<SnapshotSection> snapshotSections(const std::vector<Snapshot>& listItems) {
    // std::map orders the group texts by code point.
    std::map<std::string, SnapshotSection> groups;
    SnapshotSection ungrouped{"Default", true, {}};
    for (const auto& snapshot : listItems) {
        if (!snapshot.group) {
            ungrouped.names.push_back(snapshot.name);
            continue;
        }
        // The first use of a group text creates an empty section, so its name is set here; later
        // snapshots of the group set the same text again.
        auto& section = groups[*snapshot.group];
        section.name = *snapshot.group;
        section.names.push_back(snapshot.name);
    }
    std::vector<SnapshotSection> sections;
    for (auto& [text, section] : groups) sections.push_back(std::move(section));
    if (!ungrouped.names.empty()) sections.push_back(std::move(ungrouped));
    return sections;
}

// A stored sort text that matches no option falls back to ascending names. The list itself stays
// empty until the first recompute.
SnapshotsModel::SnapshotsModel(std::shared_ptr<SnapshotManager> store, SettingsKeys& settings,
                               QObject* parent)
    : ListWindowModel(kSearchDelayMs, parent),
      store_(std::move(store)),
      settings_(settings),
      sortOption_(fromText<SortOptionBasic>(settings.value(SettingsKeys::snapshotSortOption))
                      .value_or(SortOptionBasic::nameAscending)) {
    // The store notifies on the main thread; the connection ends with the model.
    storeChanged_ = store_->changed.connect([this] { recompute(); });
}

SnapshotsModel::~SnapshotsModel() = default;

const std::string& SnapshotsModel::machineName() const { return store_->name(); }

FilterType SnapshotsModel::filter() const { return settings_.filter(ListWindow::snapshots); }

bool SnapshotsModel::isFiltering() const {
    return isFilteringWith(filter());
}

std::vector<Snapshot> SnapshotsModel::computeListItems() const {
    const FilterType current = filter();
    // A list that does not read shows no records; the window says why.
    const auto read = store_->snapshots();
    if (!read) return {};
    const auto& snapshots = read.value();
    // The recent names are fetched only for the recents filter; under other filters the traits get
    // an empty list.
    SnapshotListTraits traits(current == FilterType::recents
                                  ? settings_.store().recentSnapshots(machineName())
                                  : std::vector<std::string>{});
    ListQueryOptions options = queryOptions(current);
    options.favoritesFirst = settings_.value(SettingsKeys::favorites);
    options.tagsFirst = settings_.value(SettingsKeys::tagColors);
    // The engine answers names; the first record of each name stands for it.
    return recordsNamed(snapshots, queryList(snapshots, traits, options, sortOption_));
}

std::vector<ListSection> SnapshotsModel::shownSections() const {
    // The setting is read now, but groupedItems_ dates from the last recompute. After groups are
    // switched on, recompute must run before drawing or no section appears.
    if (!settings_.value(SettingsKeys::groups)) return singleSection(listItems_);
    std::vector<ListSection> sections;
    for (const auto& group : groupedItems_) {
        sections.push_back(ListSection{group.viewId(), group.name, group.names});
    }
    return sections;
}

void SnapshotsModel::recompute() {
    listItems_ = computeListItems();
    // The selection is checked against the new list, so a snapshot that a filter or search hides
    // loses it even though the store still has it.
    if (selectedItem() && !hasRecordNamed(listItems_, *selectedItem())) setSelectedItem(std::nullopt);
    groupedItems_ = settings_.value(SettingsKeys::groups) ? snapshotSections(listItems_)
                                                          : std::vector<SnapshotSection>{};
    // Emitted last, so listeners find list, selection and sections in agreement.
    emit listChanged();
}

void SnapshotsModel::settingChanged(const QString& key) {
    const std::string name = key.toStdString();
    // The filter decides which records are listed, and the sections are built only in recompute,
    // so both settings need it at once.
    if (name == SettingsKeys::filterKey(ListWindow::snapshots) ||
        name == SettingsKeys::groups.name) {
        recompute();
    }
    // "favorites" and "tagColors" change the order at the next recomputation.
}

// Searches the store rather than the shown list, so a snapshot hidden by a filter is still found.
// A store that cannot be read gives none.
std::optional<Snapshot> SnapshotsModel::snapshotNamed(const std::string& name) const {
    const auto list = store_->snapshots();
    if (!list) return std::nullopt;
    return firstRecordNamed(*list, name);
}

void SnapshotsModel::setSortOption(SortOptionBasic option) {
    // Choosing the current order again neither writes the setting nor redraws the list.
    if (option == sortOption_) return;
    sortOption_ = option;
    settings_.store().setSnapshotSortOption(option);
    recompute();
}

}  // namespace brennix
