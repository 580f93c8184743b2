#include "ui/snapshots/model/SnapshotsModel.h"

#include <algorithm>
#include <map>

#include "core/UserDefaultManager.h"
#include "model/EnumText.h"
#include "stores/SnapshotManager.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

std::vector<SnapshotSection> snapshotSections(const std::vector<Snapshot>& listItems) {
    // std::map orders the group texts by code point.
    std::map<std::string, SnapshotSection> groups;
    SnapshotSection ungrouped{"Default", true, {}};
    for (const auto& snapshot : listItems) {
        if (!snapshot.group) {
            ungrouped.names.push_back(snapshot.name);
            continue;
        }
        auto& section = groups[*snapshot.group];
        section.name = *snapshot.group;
        section.names.push_back(snapshot.name);
    }
    std::vector<SnapshotSection> sections;
    for (auto& [text, section] : groups) sections.push_back(std::move(section));
    if (!ungrouped.names.empty()) sections.push_back(std::move(ungrouped));
    return sections;
}

SnapshotsModel::SnapshotsModel(std::shared_ptr<SnapshotManager> store, SettingsKeys& settings,
                               QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      settings_(settings),
      sortOption_(fromText<SortOptionBasic>(settings.value(SettingsKeys::snapshotSortOption))
                      .value_or(SortOptionBasic::nameAscending)) {
    searchTimer_.setSingleShot(true);
    searchTimer_.setInterval(kSearchDelayMs);
    connect(&searchTimer_, &QTimer::timeout, this, [this] { recompute(); });
    // The store notifies on the main thread; the connection ends with the model.
    storeChanged_ = store_->changed.connect([this] { recompute(); });
}

SnapshotsModel::~SnapshotsModel() = default;

const std::string& SnapshotsModel::machineName() const { return store_->name(); }

FilterType SnapshotsModel::filter() const { return settings_.filter(ListWindow::snapshots); }

bool SnapshotsModel::isFiltering() const {
    return !searchText_.isEmpty() || filter() != FilterType::all || selectedTagColor_.has_value();
}

std::vector<Snapshot> SnapshotsModel::computeListItems() const {
    const FilterType current = filter();
    const auto snapshots = store_->snapshots();
    SnapshotListTraits traits(current == FilterType::recents
                                  ? settings_.store().recentSnapshots(machineName())
                                  : std::vector<std::string>{});
    ListQueryOptions options;
    options.filter = current;
    options.tagColor = selectedTagColor_;
    options.search = searchText_.toStdString();
    options.favoritesFirst = settings_.value(SettingsKeys::favorites);
    options.tagsFirst = settings_.value(SettingsKeys::tagColors);
    const auto sections = queryList(snapshots, traits, options, sortOption_);
    std::vector<Snapshot> shown;
    if (sections.empty()) return shown;
    // The engine answers names; the first record of each name stands for it.
    for (const auto& name : sections.front().keys) {
        const auto found = std::find_if(snapshots.begin(), snapshots.end(),
                                        [&](const Snapshot& s) { return s.name == name; });
        if (found != snapshots.end()) shown.push_back(*found);
    }
    return shown;
}

std::vector<ListSection> SnapshotsModel::shownSections() const {
    std::vector<ListSection> sections;
    if (settings_.value(SettingsKeys::groups)) {
        for (const auto& group : groupedItems_) {
            sections.push_back(ListSection{group.viewId(), group.name, group.names});
        }
        return sections;
    }
    if (listItems_.empty()) return sections;
    ListSection all;
    for (const auto& snapshot : listItems_) all.keys.push_back(snapshot.name);
    sections.push_back(std::move(all));
    return sections;
}

void SnapshotsModel::recompute() {
    listItems_ = computeListItems();
    if (selectedItem_ &&
        std::none_of(listItems_.begin(), listItems_.end(),
                     [this](const Snapshot& s) { return s.name == *selectedItem_; })) {
        setSelectedItem(std::nullopt);
    }
    groupedItems_ = settings_.value(SettingsKeys::groups) ? snapshotSections(listItems_)
                                                          : std::vector<SnapshotSection>{};
    emit listChanged();
}

void SnapshotsModel::settingChanged(const QString& key) {
    const std::string name = key.toStdString();
    if (name == SettingsKeys::filterKey(ListWindow::snapshots) ||
        name == SettingsKeys::groups.name) {
        recompute();
    }
    // "favorites" and "tagColors" change the order at the next recomputation.
}

std::optional<Snapshot> SnapshotsModel::snapshotNamed(const std::string& name) const {
    for (const auto& snapshot : store_->snapshots()) {
        if (snapshot.name == name) return snapshot;
    }
    return std::nullopt;
}

void SnapshotsModel::selectTagColorFilter(const std::optional<std::string>& color) {
    selectedTagColor_ = color;
    recompute();
}

void SnapshotsModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    searchTimer_.start();
}

void SnapshotsModel::setSortOption(SortOptionBasic option) {
    if (option == sortOption_) return;
    sortOption_ = option;
    settings_.store().setSnapshotSortOption(option);
    recompute();
}

void SnapshotsModel::setSelectedItem(const std::optional<std::string>& name) {
    if (name == selectedItem_) return;
    selectedItem_ = name;
    emit selectionUpdated();
}

}  // namespace brennix
