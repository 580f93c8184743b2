/*
 * Decides what the main window offers and keeps its machine list, grouping and selection in step.
 * The free functions work from their arguments alone and choose toolbar items and group or batch
 * buttons. In the model, a change of search text, filter, sort order or tag colour leads to a
 * rebuild of the list, with typing held back by a timer. The rebuild prunes selected names that
 * are no longer listed, then derives the groups from the new list. There are two selections, a
 * single current item and a set for batch actions, and the click handlers keep them in agreement.
 */
#include "ui/main/model/MainWindowModel.h"

#include <algorithm>
#include <map>

#include "library/BrennixManager.h"
#include "model/EnumText.h"
#include "ui/components/model/MenuSpec.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/main/model/MachineListTraits.h"
#include "ui/main/model/SheetRecords.h"

namespace brennix {

namespace {

// The item as it is offered under `allowed`: disabled, saying why, when that cannot be told.
ToolbarItem gatedItem(ToolbarItem item, const common::StoredRead<bool>& allowed) {
    // Whether the item is listed at all is settled before by gateOffers; a gate that could be read
    // leaves the item as it was passed in.
    if (!allowed) {
        item.enabled = false;
        item.help = QString::fromStdString(allowed.message());
    }
    return item;
}

}  // namespace

// Dashboard and the last four items are there without a selection; the rest need a selected
// machine.
std::vector<ToolbarItem> toolbarItems(const ToolbarInput& input) {
    using Id = ToolbarItemId;
    std::vector<ToolbarItem> items;
    if (input.selected && input.favoritesSetting) {
        items.push_back({Id::favorite, input.favorite ? "star.fill" : "star", 20,
                         input.favorite ? "Remove from Favorites" : "Add to Favorites",
                         input.favorite});
    }
    if (input.selected && input.tagColorsSetting) {
        items.push_back({Id::tagColor, "tag", 20, "Tag Colors"});
    }
    items.push_back({Id::dashboard, "chart.bar", 20, "Dashboard"});
    if (input.selected) {
        if (!input.locked) items.push_back({Id::quickInfo, "info.circle", 20, "Quick Info"});
        // Snapshots, checkpoints and configuration are offered only for a stopped machine that is
        // not locked.
        if (input.machineState == 0 && !input.locked) {
            if (gateOffers(input.snapshotAllowed)) {
                items.push_back(gatedItem(
                    {Id::snapshots, "arrow.clockwise.circle", 20, "Manage Snapshots"},
                    input.snapshotAllowed));
            }
            if (input.checkpointsOffered && gateOffers(input.supportsCheckpoints)) {
                items.push_back(gatedItem({Id::checkpoints, "checklist", 20, "Checkpoints"},
                                          input.supportsCheckpoints));
            }
            items.push_back({Id::configuration, "gearshape", 20, "Configure Virtual Machine"});
        }
    }
    items.push_back({Id::templates, "document.badge.plus", 18, "Templates"});
    items.push_back({Id::create, "plus", 24, "Create Virtual Machine"});
    items.push_back({Id::quickCreate, "bolt", 20, "Quick Create Virtual Machine"});
    items.push_back({Id::help, "questionmark.circle", 20, "Help"});
    return items;
}

namespace {
// The two states tested here. Any other value counts as not running, yet is not stopped either.
constexpr int kStopped = 0;
constexpr int kRunning = 1;
}  // namespace

// Only stopped, unlocked members can be started as a group. Of one stopped, one stopped but locked
// and one running member, this names the first alone, while notRunningNames names the first two.
std::vector<std::string> groupStartNames(const std::vector<MemberState>& members) {
    std::vector<std::string> names;
    for (const auto& member : members) {
        if (member.machineState == kStopped && !member.locked) names.push_back(member.name);
    }
    return names;
}

std::vector<std::string> runningNames(const std::vector<MemberState>& members) {
    std::vector<std::string> names;
    for (const auto& member : members) {
        if (member.machineState == kRunning) names.push_back(member.name);
    }
    return names;
}

std::vector<std::string> notRunningNames(const std::vector<MemberState>& members) {
    std::vector<std::string> names;
    for (const auto& member : members) {
        if (member.machineState != kRunning) names.push_back(member.name);
    }
    return names;
}

// An empty id marks the section of machines without a group, so the first value is false for it.
GroupHeaderButtons groupHeaderButtons(const ListSection& section,
                                      const std::vector<MemberState>& members) {
    return {!section.id.empty(), !groupStartNames(members).empty(),
            !runningNames(members).empty()};
}

// The first value goes by notRunningNames, so a selection of only locked, stopped machines still
// sets it, unlike the start button of a group header.
BatchBarButtons batchBarButtons(const std::vector<MemberState>& selected, bool groupsOn) {
    return {!notRunningNames(selected).empty(), !runningNames(selected).empty(), groupsOn};
}

// A stored sort text that matches no option falls back to ascending names.
MainWindowModel::MainWindowModel(BrennixManager& library, SettingsKeys& settings,
                                 QObject* parent)
    : QObject(parent),
      library_(library),
      settings_(settings),
      sheetRecords_(std::make_unique<SheetRecords>()),
      sortOption_(fromText<SortOption>(settings.value(SettingsKeys::vmSortOption))
                      .value_or(SortOption::nameAscending)) {
    searchTimer_.setSingleShot(true);
    searchTimer_.setInterval(kSearchDelayMs);
    connect(&searchTimer_, &QTimer::timeout, this, [this] { recompute(); });
}

// Defined where SheetRecords is a complete type, as destroying the unique_ptr to it requires.
MainWindowModel::~MainWindowModel() = default;

FilterType MainWindowModel::filter() const { return settings_.filter(ListWindow::machines); }

// Looks at the search text as typed, so it can turn true before the delayed rebuild has applied
// that text to the list.
bool MainWindowModel::isFiltering() const {
    return !searchText_.isEmpty() || filter() != FilterType::all || selectedTagColor_.has_value();
}

std::vector<std::string> MainWindowModel::computeListItems() const {
    const FilterType current = filter();
    // The recents come in their stored order; the other filters start from the library's.
    const auto names = library_.items();
    // Built again once the configurations being read are in.
    const BrennixManager::ShowingWithoutWaiting showing;
    MachineListTraits traits(current == FilterType::recents ? library_.recentItems()
                                                            : std::vector<std::string>{});
    ListQueryOptions options;
    options.filter = current;
    options.tagColor = selectedTagColor_;
    options.search = searchText_.toStdString();
    options.favoritesFirst = settings_.value(SettingsKeys::favorites);
    options.tagsFirst = settings_.value(SettingsKeys::tagColors);
    // The order of the names passed in is the library's; the query filters and sorts the entries
    // made from them.
    const auto sections =
        queryList(loadMachineListEntries(library_, names), traits, options, sortOption_);
    // Only the first section is used, and a query without sections gives an empty list.
    return sections.empty() ? std::vector<std::string>{} : sections.front().keys;
}

std::vector<ListSection> MainWindowModel::computeGroupedItems() const {
    if (!settings_.value(SettingsKeys::groups)) return {};
    // std::map orders the group names by code point; machines without a group go to
    // "Default", last and only when it has members, and so do those whose configuration does
    // not read (their rows say why).
    const BrennixManager::ShowingWithoutWaiting showing;
    std::map<std::string, ListSection> groups;
    ListSection ungrouped{"", "Default", {}};
    // Walks the list as already filtered and sorted, so each group keeps that order. For the list
    // c, a, b with a and c in group "x", the result is "x" with c, a and then "Default" with b.
    for (const auto& name : listItems_) {
        const auto config = library_.configRead(name, true);
        if (!config || !config->group) {
            ungrouped.keys.push_back(name);
            continue;
        }
        const std::string group = *config->group;
        auto& section = groups[group];
        section.id = group;
        section.name = group;
        section.keys.push_back(name);
    }
    std::vector<ListSection> sections;
    for (auto& [group, section] : groups) sections.push_back(std::move(section));
    if (!ungrouped.keys.empty()) sections.push_back(std::move(ungrouped));
    return sections;
}

std::vector<ListSection> MainWindowModel::shownSections() const {
    if (settings_.value(SettingsKeys::groups)) return groupedItems_;
    // With groups off the whole list is one unnamed section; an empty list gives no section rather
    // than an empty one.
    if (listItems_.empty()) return {};
    return {ListSection{"", "", listItems_}};
}

void MainWindowModel::recompute() { assignListItems(computeListItems()); }

void MainWindowModel::refresh() { assignListItems(computeListItems()); }

// The new list is stored first, because the checks below and the grouping read it.
// selectionUpdated may be emitted while groupedItems_ still holds the former groups; listChanged
// follows once they are rebuilt.
void MainWindowModel::assignListItems(std::vector<std::string> items) {
    listItems_ = std::move(items);
    if (selectedItem_ &&
        std::find(listItems_.begin(), listItems_.end(), *selectedItem_) == listItems_.end()) {
        // Clearing the current item leaves the multiple selection alone, which is why that is
        // pruned separately below.
        setSelectedItem(std::nullopt);
    }
    // A machine no longer listed (deleted or renamed elsewhere) leaves the multiple selection
    // too, so that nothing acts on a name it no longer bears.
    const auto gone = std::erase_if(selectedItems_, [this](const std::string& name) {
        return std::find(listItems_.begin(), listItems_.end(), name) == listItems_.end();
    });
    // Emitted only if names were dropped, as clearing the current item has sent its own signal.
    if (gone > 0) emit selectionUpdated();
    assignGroupedItems();
}

void MainWindowModel::assignGroupedItems() {
    groupedItems_ = computeGroupedItems();
    emit listChanged();
}

void MainWindowModel::settingChanged(const QString& key) {
    const std::string name = key.toStdString();
    if (name == SettingsKeys::filterKey(ListWindow::machines)) {
        recompute();
    } else if (name == SettingsKeys::groups.name) {
        // Grouping does not change which machines are listed or their order, so the list itself is
        // not queried again.
        assignGroupedItems();
    }
    // "favorites" and "tagColors" take effect at the next recomputation.
}

void MainWindowModel::selectTagColorFilter(const std::optional<std::string>& color) {
    selectedTagColor_ = color;
    flags.showTagColorFilterPopover = false;
    recompute();
}

void MainWindowModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    // Starting a running timer begins its wait anew, so the list is rebuilt once, kSearchDelayMs
    // after the last change of the text.
    searchTimer_.start();
}

void MainWindowModel::setSortOption(SortOption option) {
    // Done before the early return, so choosing the option already in use closes the popover too.
    flags.showSortPopover = false;
    if (option == sortOption_) return;
    sortOption_ = option;
    settings_.set(SettingsKeys::vmSortOption, toText(option));
    recompute();
}

void MainWindowModel::setSelectedItem(const std::optional<std::string>& name,
                                      Qt::KeyboardModifiers modifiers) {
    // An unchanged item sends no signal; callers that altered the multiple selection beforehand
    // have to emit one themselves.
    if (name == selectedItem_) return;
    const auto old = selectedItem_;
    selectedItem_ = name;
    selectionChanged(old, name, modifiers);
}

void MainWindowModel::selectionChanged(const std::optional<std::string>& old,
                                       const std::optional<std::string>& now,
                                       Qt::KeyboardModifiers modifiers) {
    if (now) {
        // The former item joins the set and the new one is toggled: going from a to b with an
        // empty set gives a and b, and with b already in the set b leaves it.
        if (modifiers.testFlag(Qt::ControlModifier)) {
            if (old) selectedItems_.insert(*old);
            if (!selectedItems_.erase(*now)) selectedItems_.insert(*now);
        } else {
            selectedItems_.clear();
        }
        if (flags.isSearchFocused) {
            flags.isSearchFocused = false;
            emit searchFocusReleased();
        }
    }
    emit selectionUpdated();
}

void MainWindowModel::handleMachineClick(const std::string& name,
                                         Qt::KeyboardModifiers modifiers) {
    if (modifiers.testFlag(Qt::ControlModifier)) {
        // The first Control click brings the current item into the set, which would otherwise be
        // left out of a batch action. With a current, Control and b gives a and b; Control and b
        // again leaves a. The current item itself does not move.
        if (selectedItems_.empty() && selectedItem_) selectedItems_.insert(*selectedItem_);
        if (!selectedItems_.erase(name)) selectedItems_.insert(name);
        emit selectionUpdated();
        return;
    }
    selectedItems_.clear();
    // setSelectedItem would return without a signal for the same name, and the cleared set has to
    // be announced.
    if (selectedItem_ == name) {
        emit selectionUpdated();
        return;
    }
    setSelectedItem(name, modifiers);
}

bool MainWindowModel::handleMachineDoubleClick(const std::string& name, ViewType view,
                                               Qt::KeyboardModifiers modifiers) {
    if (view == ViewType::grid) {
        // The grid's double click always ends a multiple selection.
        selectedItems_.clear();
        modifiers = Qt::NoModifier;
        // Needed for the same reason as in handleMachineClick: the item is unchanged but the set
        // was cleared.
        if (selectedItem_ == name) emit selectionUpdated();
    }
    setSelectedItem(name, modifiers);
    // False for a locked machine, though it has been selected all the same.
    return !library_.isLocked(name);
}

void MainWindowModel::clearMultipleSelection() {
    if (selectedItems_.empty()) return;
    selectedItems_.clear();
    emit selectionUpdated();
}

void MainWindowModel::assignGroupToSelected(const std::string& group) {
    setGroupOfSelected(group);
}

void MainWindowModel::removeGroupFromSelected() { setGroupOfSelected(std::nullopt); }

// Acts on the multiple selection only, not on a current item outside it. The refresh comes after
// the loop, so the list is queried and grouped with the new groups.
void MainWindowModel::setGroupOfSelected(const std::optional<std::string>& group) {
    // The library loads each configuration unquietly, so a failure is reported, and skips it.
    for (const std::string& name : selectedItems_) library_.setGroup(name, group);
    flags.showBatchGroupPopover = false;
    refresh();
}

bool MainWindowModel::selectionHasGroup() const {
    const BrennixManager::ShowingWithoutWaiting showing;
    return std::any_of(selectedItems_.begin(), selectedItems_.end(), [this](const auto& name) {
        const auto config = library_.configRead(name, true);
        // A configuration that does not read counts as having no group.
        return config && config->group;
    });
}

bool MainWindowModel::isSelected(const std::string& name) const {
    return selectedItem_ == name || selectedItems_.contains(name);
}

}  // namespace brennix
