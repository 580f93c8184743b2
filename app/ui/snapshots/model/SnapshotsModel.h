#pragma once

#include <QString>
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
#include "ui/components/model/ListWindowModel.h"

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
class SnapshotsModel : public ListWindowModel {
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
    void recompute() override;
    // The window's reaction to a changed setting.
    void settingChanged(const QString& key);

    // The first snapshot of the store with exactly this name.
    std::optional<Snapshot> snapshotNamed(const std::string& name) const;

    // --- Filter and sort (the tag colour, search and selection are the base's).
    FilterType filter() const;
    SortOptionBasic sortOption() const { return sortOption_; }
    void setSortOption(SortOptionBasic option);

private:
    std::shared_ptr<SnapshotManager> store_;
    SettingsKeys& settings_;
    boost::signals2::scoped_connection storeChanged_;
    std::vector<Snapshot> listItems_;
    std::vector<SnapshotSection> groupedItems_;
    SortOptionBasic sortOption_;
};

}  // namespace brennix
