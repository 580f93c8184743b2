#pragma once

#include <QObject>
#include <QString>
#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/Checkpoint.h"
#include "model/Disk.h"
#include "ui/components/model/ListChoices.h"
#include "ui/components/model/ListQuery.h"
#include "ui/components/model/ListWindowModel.h"

namespace brennix {

class CheckpointManager;
class SettingsKeys;

// The order of the checkpoint list: the chain as stored, or reversed. Never stored.
enum class CheckpointSortOption { oldestFirst, newestFirst };

std::string_view toText(CheckpointSortOption option);
std::optional<CheckpointSortOption> checkpointSortOptionFromText(std::string_view text);

// The size an overlay file counts with; none when it cannot be measured. The window measures
// logical sizes (regularFileLogicalSize), as the disk analyzer does.
using OverlaySizeFunction =
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

// The space one checkpoint's overlays take in the machine's "checkpoints" folder: the files its
// layers name (a name that is no layer file's is skipped, never made a path), and for the newest
// checkpoint the running overlays of the bundle disks on top. Files that cannot be measured add
// nothing.
std::int64_t checkpointOverlayBytes(const Checkpoint& checkpoint, bool isLatest,
                                    const std::vector<Disk>& bundleDisks,
                                    const std::filesystem::path& checkpointsFolder,
                                    const OverlaySizeFunction& overlaySize);

// "12.3 MB overlay" below 1000 MB, "1.00 GB overlay" from there (decimal units).
std::string overlaySizeLabel(std::int64_t bytes);

// What "Show Overlay" reveals: the one layer's file, the folder for several layers, and for a
// checkpoint without layers the single bundle disk's running overlay when it exists, else the
// folder.
std::filesystem::path overlayRevealTarget(const Checkpoint& checkpoint,
                                          const std::vector<Disk>& bundleDisks,
                                          const std::filesystem::path& checkpointsFolder);

// The checkpoints window's state over one machine's checkpoint store: the shown list with its
// filter (all or favourites; a stored "recents" filters nothing), tag colour, search (the name,
// without case) and order, and the selection (a checkpoint name), dropped when the store no
// longer has it. The filter is the "checkpointFilter" setting; the order starts oldest first for
// every window. The list follows the store's `changed`. Main thread.
class CheckpointsModel : public ListWindowModel {
    Q_OBJECT
public:
    CheckpointsModel(std::shared_ptr<CheckpointManager> store, SettingsKeys& settings,
                     QObject* parent = nullptr);
    ~CheckpointsModel() override;

    CheckpointManager& store() const { return *store_; }
    const std::shared_ptr<CheckpointManager>& storePointer() const { return store_; }
    const std::string& machineName() const;

    // What is shown, in display order.
    const std::vector<Checkpoint>& listItems() const { return listItems_; }
    std::vector<ListSection> shownSections() const;
    // Whether a filter, tag colour or search narrows the list.
    bool isFiltering() const;
    std::vector<Checkpoint> computeListItems() const;
    void recompute() override;
    void settingChanged(const QString& key);

    // The newest checkpoint is the last of the store's list, whatever the dates say.
    bool isLatestCheckpoint(const std::string& name) const;
    // The first stored checkpoint with exactly this name.
    std::optional<Checkpoint> findCheckpoint(const std::string& name) const;

    // The tag colour, search (applied at once) and selection are the base's.
    FilterType filter() const;
    CheckpointSortOption sortOption() const { return sortOption_; }
    void setSortOption(CheckpointSortOption option);

private:
    std::shared_ptr<CheckpointManager> store_;
    SettingsKeys& settings_;
    boost::signals2::scoped_connection storeChanged_;
    std::vector<Checkpoint> listItems_;
    CheckpointSortOption sortOption_ = CheckpointSortOption::oldestFirst;
};

}  // namespace brennix
