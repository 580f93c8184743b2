#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "core/SortOption.h"
#include "ui/components/model/ListChoices.h"
#include "ui/components/model/ListQuery.h"

namespace brennix {

class BrennixManager;
class SettingsKeys;

// The toolbar's items, in the order they can appear.
enum class ToolbarItemId {
    favorite,
    tagColor,
    dashboard,
    quickInfo,
    snapshots,
    checkpoints,
    configuration,
    templates,
    create,
    quickCreate,
    help,
};

struct ToolbarItem {
    ToolbarItemId id;
    QString symbol;
    int size = 20;
    QString help;
    // Drawn in the favourites colour rather than the text colour.
    bool favoriteColor = false;
    // A disabled button's `help` says why it is disabled.
    bool enabled = true;
    bool operator==(const ToolbarItem&) const = default;
};

// What the toolbar depends on: the selection and what the library says of it.
struct ToolbarInput {
    std::optional<std::string> selected;
    bool favoritesSetting = true;
    bool tagColorsSetting = true;
    bool checkpointsOffered = true;
    bool favorite = false;
    bool locked = false;
    // 0 is stopped (also without a run-time manager).
    int machineState = 0;
    // Each: whether it is allowed, or why that cannot be told.
    common::StoredRead<bool> snapshotAllowed = false;
    common::StoredRead<bool> supportsCheckpoints = false;
};

// The toolbar's items for a selection, in order.
std::vector<ToolbarItem> toolbarItems(const ToolbarInput& input);

// One machine of a group or of the multiple selection, as its buttons see it.
struct MemberState {
    std::string name;
    // 0 stopped (also without a run-time manager), 1 running, 2 paused, ...
    int machineState = 0;
    bool locked = false;
};

// Which buttons a group's header shows: rename for a named group, start all while a stopped
// machine that is not protected is in it, stop and shut down all while one runs.
struct GroupHeaderButtons {
    bool rename = false;
    bool startAll = false;
    bool stopAll = false;
    bool operator==(const GroupHeaderButtons&) const = default;
};
GroupHeaderButtons groupHeaderButtons(const ListSection& section,
                                      const std::vector<MemberState>& members);
// The names the group's start-all starts (stopped, not protected) and its stop-all and
// shut-down-all act on (running), in the group's order.
std::vector<std::string> groupStartNames(const std::vector<MemberState>& members);
std::vector<std::string> runningNames(const std::vector<MemberState>& members);
// The names "Start selected VMs" starts: every one that is not running.
std::vector<std::string> notRunningNames(const std::vector<MemberState>& members);

// Which buttons the batch bar shows for a multiple selection.
struct BatchBarButtons {
    bool start = false;
    bool stop = false;
    bool group = false;
    bool operator==(const BatchBarButtons&) const = default;
};
BatchBarButtons batchBarButtons(const std::vector<MemberState>& selected, bool groupsOn);

// The flags and texts of the window's popovers and sheets; none of them is stored.
struct MainWindowFlags {
    bool showCloneSheet = false;
    bool showPasswordSheet = false;
    bool showTemplateSheet = false;
    bool showSnapshotSheet = false;
    bool showCheckpointSheet = false;
    bool showLinkedCloneSheet = false;
    bool showTagColorPopover = false;
    bool showBalloonPopover = false;
    bool showGroupPickerPopover = false;
    bool showBatchGroupPopover = false;
    std::string batchGroupName;
    bool showGroupRenamePopover = false;
    std::optional<std::string> groupRenameTarget;
    bool showExportingSheet = false;
    bool showDiagnosticsSheet = false;
    bool showRenameSheet = false;
    std::string renameText;
    bool showInfoPopover = false;
    bool showOnboarding = false;
    bool showWhatsNew = false;
    bool showTagColorFilterPopover = false;
    bool showSortPopover = false;
    bool isSearchFocused = false;
};

// The main window's state: which machines it shows and in what order, the sections when groups
// are on, the single and the multiple selection, the search with its delay, the sort order
// and the reactions that tie them together. The stored choices (filter, groups, favourites and
// tags first) are read from the settings; the sort order is read once, when the model is made,
// and written back on every change. Main thread.
class SheetRecords;

class MainWindowModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kSearchDelayMs = 300;

    MainWindowModel(BrennixManager& library, SettingsKeys& settings, QObject* parent = nullptr);
    ~MainWindowModel() override;

    // --- What is shown.
    const std::vector<std::string>& listItems() const { return listItems_; }
    // The group sections; empty while groups are off.
    const std::vector<ListSection>& groupedItems() const { return groupedItems_; }
    // The sections the list or grid draws: the groups, or one section of every shown name.
    std::vector<ListSection> shownSections() const;
    // Whether a filter, tag colour or search narrows the list (the empty state says so).
    bool isFiltering() const;

    // The filtered and ordered names, and the sections of `listItems`, as they are now.
    std::vector<std::string> computeListItems() const;
    std::vector<ListSection> computeGroupedItems() const;
    // Recomputes the list and with it the sections, dropping a selection the list no longer
    // shows.
    void recompute();
    // The same, after a change of a group, tag or favourite.
    void refresh();
    // The window's reaction to a changed setting.
    void settingChanged(const QString& key);

    // --- Filter, tag, search, sort.
    FilterType filter() const;
    const std::optional<std::string>& selectedTagColor() const { return selectedTagColor_; }
    void selectTagColorFilter(const std::optional<std::string>& color);
    const QString& searchText() const { return searchText_; }
    // Narrows the list once no new text came for the search delay.
    void setSearchText(const QString& text);
    QTimer& searchTimer() { return searchTimer_; }
    SortOption sortOption() const { return sortOption_; }
    void setSortOption(SortOption option);

    // --- Selection.
    const std::optional<std::string>& selectedItem() const { return selectedItem_; }
    const std::set<std::string>& selectedItems() const { return selectedItems_; }
    // Changes the single selection; `modifiers` are those of the event that caused it.
    void setSelectedItem(const std::optional<std::string>& name,
                         Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // The multiple selection's reaction to a new single selection.
    void selectionChanged(const std::optional<std::string>& old,
                          const std::optional<std::string>& now, Qt::KeyboardModifiers modifiers);
    // A click on a machine: Ctrl toggles it in the multiple selection, else it is selected.
    void handleMachineClick(const std::string& name, Qt::KeyboardModifiers modifiers);
    // A double click: selects the machine (in the grid also empties the multiple selection);
    // answers whether it should be started (false for a protected machine).
    bool handleMachineDoubleClick(const std::string& name, ViewType view,
                                  Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void clearMultipleSelection();
    // Puts every selected machine into `group` (stored as given), or takes each out of its
    // group; a machine whose configuration cannot be loaded is passed over. Closes the batch
    // group popover and refreshes the list.
    void assignGroupToSelected(const std::string& group);
    void removeGroupFromSelected();
    // Whether a selected machine whose configuration loads has a group.
    bool selectionHasGroup() const;
    // Whether a name is drawn as selected.
    bool isSelected(const std::string& name) const;

    MainWindowFlags flags;
    // The records the snapshot, checkpoint and template sheets edit.
    SheetRecords& sheetRecords() { return *sheetRecords_; }

signals:
    // `listItems` or `groupedItems` changed.
    void listChanged();
    // `selectedItem` or `selectedItems` changed.
    void selectionUpdated();
    // A machine was selected while the search field had the focus.
    void searchFocusReleased();

private:
    void assignListItems(std::vector<std::string> items);
    void assignGroupedItems();
    void setGroupOfSelected(const std::optional<std::string>& group);

    BrennixManager& library_;
    SettingsKeys& settings_;
    std::unique_ptr<SheetRecords> sheetRecords_;
    std::vector<std::string> listItems_;
    std::vector<ListSection> groupedItems_;
    std::optional<std::string> selectedTagColor_;
    QString searchText_;
    QTimer searchTimer_;
    SortOption sortOption_;
    std::optional<std::string> selectedItem_;
    std::set<std::string> selectedItems_;
};

}  // namespace brennix
