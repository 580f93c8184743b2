#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/SortOptionBasic.h"
#include "model/Snapshot.h"
#include "ui/components/model/ListChoices.h"
#include "ui/components/model/ListQuery.h"
#include "ui/components/model/BasicListTraits.h"

namespace brennix {

class SettingsKeys;
class SnapshotManager;

// The snapshot list for the shared list engine: known by name, ordered by name or date.
using SnapshotListTraits = BasicListTraits<Snapshot>;

// One group section of the snapshot list. Every group text is a section, the empty text
// included; the snapshots without a group form "Default", last.
struct SnapshotSection {
    std::string name;
    bool isDefault = false;
    std::vector<std::string> names;
    bool operator==(const SnapshotSection&) const = default;

    // The section as the list view keys it: "" for "Default", "group:" + the text otherwise.
    std::string viewId() const { return isDefault ? std::string() : "group:" + name; }
    // Only named groups can be renamed.
    bool renamable() const { return !isDefault && !name.empty(); }
};

// Cuts an ordered list into its group sections: the group texts in code-point order, each
// with its snapshots in list order, then "Default" when any snapshot has no group.
std::vector<SnapshotSection> snapshotSections(const std::vector<Snapshot>& listItems);

// The snapshots window's state over one machine's snapshot store: the shown list with its
// filter, tag colour, search (applied 0.3 s after the last change) and order, the group
// sections, and the selection (a snapshot name), dropped when the list no longer shows it. The
// filter and presentation are the settings' ("snapshotFilter", "snapshotContentViewMode"); the
// order is read once from "snapshotSortOption" and written back on every change. The list
// follows the store's `changed`. Main thread.
class SnapshotsModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kSearchDelayMs = 300;

    SnapshotsModel(std::shared_ptr<SnapshotManager> store, SettingsKeys& settings,
                   QObject* parent = nullptr);
    ~SnapshotsModel() override;

    SnapshotManager& store() const { return *store_; }
    const std::shared_ptr<SnapshotManager>& storePointer() const { return store_; }
    // The machine whose snapshots are shown.
    const std::string& machineName() const;

    // --- What is shown.
    const std::vector<Snapshot>& listItems() const { return listItems_; }
    // The sections while groups are on; empty otherwise.
    const std::vector<SnapshotSection>& groupedItems() const { return groupedItems_; }
    // What the list or grid draws: the group sections, or one section of every shown name.
    std::vector<ListSection> shownSections() const;
    // Whether a filter, tag colour or search narrows the list.
    bool isFiltering() const;
    std::vector<Snapshot> computeListItems() const;
    // Recomputes the list and its sections, dropping a selection the list no longer shows.
    void recompute();
    // The window's reaction to a changed setting.
    void settingChanged(const QString& key);

    // The first snapshot of the store with exactly this name.
    std::optional<Snapshot> snapshotNamed(const std::string& name) const;

    // --- Filter, tag, search, sort.
    FilterType filter() const;
    const std::optional<std::string>& selectedTagColor() const { return selectedTagColor_; }
    void selectTagColorFilter(const std::optional<std::string>& color);
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    QTimer& searchTimer() { return searchTimer_; }
    SortOptionBasic sortOption() const { return sortOption_; }
    void setSortOption(SortOptionBasic option);

    // --- Selection.
    const std::optional<std::string>& selectedItem() const { return selectedItem_; }
    void setSelectedItem(const std::optional<std::string>& name);

signals:
    void listChanged();
    void selectionUpdated();

private:
    std::shared_ptr<SnapshotManager> store_;
    SettingsKeys& settings_;
    boost::signals2::scoped_connection storeChanged_;
    std::vector<Snapshot> listItems_;
    std::vector<SnapshotSection> groupedItems_;
    std::optional<std::string> selectedTagColor_;
    QString searchText_;
    QTimer searchTimer_;
    SortOptionBasic sortOption_;
    std::optional<std::string> selectedItem_;
};

}  // namespace brennix
