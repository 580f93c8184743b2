#pragma once

#include <QPixmap>
#include <QPointer>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/model/UiContext.h"
#include "ui/components/view/ListMainWindow.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/Sheets.h"
#include "ui/main/model/VMExtras.h"
#include "ui/snapshots/model/SnapshotActions.h"
#include "ui/snapshots/model/SnapshotsModel.h"

class QLineEdit;
class QMenu;
class QToolBar;

namespace brennix {

class ControlBar;
class ExtrasPass;
class IconButtonView;
class MenuBinder;
class SectionedItemView;
class WindowRouter;
struct SnapshotItemState;

// Registers "snapshots-view" (the machine's name as value; each window gets its own store).
void registerSnapshotWindows(WindowRouter& router, UiContext& context);

// The template and new-machine sheets for a snapshot of `machine`, opened over `window` while it
// lives.
void bindSnapshotCreationSheets(SnapshotActions::Hooks& hooks, UiContext& context, QWidget& window,
                                const MachineTarget& machine);

// The restore question of the snapshot windows: a warning with "OK", "Cancel" and the box
// "Create Safety Snapshot Before Restore", clear every time.
RestoreChoice askSnapshotRestore(QWidget& parent, const std::string& message);

// The toolbar's items, in the order they can appear.
enum class SnapshotToolbarItem {
    favorite,
    tagColor,
    quickInfo,
    configuration,
    edit,
    remove,
    timeline,
    create,
    help,
};

// The toolbar for a selection: the selected snapshot's buttons (favourite and tag colour only
// while their settings are on), then timeline, new snapshot and help.
std::vector<SnapshotToolbarItem> snapshotToolbarItems(bool hasSelection, bool favorites,
                                                      bool tagColors);

// The snapshots of one machine ("Snapshots <machine>"): a list or grid of rows and cards, in
// group sections when groups are on, with the selection's toolbar, the search bar and the
// control bar, under a bar of "File", "Snapshots", "Tools" and "Help". A window made for no
// machine (an empty name) closes itself when shown. It follows its store, reloads it on
// refreshSnapshots and gives its store to the sheets it opens.
class SnapshotsWindow : public ListMainWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 600;
    static constexpr int kHeight = 600;

    SnapshotsWindow(UiContext& context, std::shared_ptr<SnapshotManager> store,
                    QWidget* parent = nullptr);
    ~SnapshotsWindow() override;

    SnapshotsModel& model() const { return *model_; }
    SnapshotActions& actions() const { return *actions_; }
    // The restore confirmation: a warning with "OK", "Cancel" and the safety-snapshot box.
    // Tests replace it.
    std::function<RestoreChoice(const std::string& message)> confirmRestore;
    // The "Please wait..." sheet while a restore runs; none otherwise.
    BusySheet* busySheet() const { return busy_; }
    // The context menu of a snapshot (rows and cards), built as the settings stand now.
    QMenu* makeContextMenu(const std::string& name, QWidget* parent);
    std::vector<SnapshotToolbarItem> toolbarIds() const { return toolbarIds_; }
    IconButtonView* toolbarButton(SnapshotToolbarItem item) const;

    // What a snapshot's row or card shows now.
    SnapshotItemState itemState(const Snapshot& snapshot) const;
    const std::map<std::string, VMExtras>& allSnapshotExtras() const { return extras_; }
    void setAllSnapshotExtras(std::map<std::string, VMExtras> extras);
    // Measures every snapshot off the main thread; the map is replaced once all are done.
    void loadExtras();

    void toggleFavorite(const std::string& name);
    // The tag colour picker of a snapshot, on its row (or `fallback`).
    void showTagColorPopover(const std::string& name, QWidget* fallback = nullptr);
    // "Assign Group" on the snapshot's row, and "Rename Group" on a section header.
    void showGroupPicker(const std::string& name);
    void showGroupRenamePopover(QWidget& anchor, const std::string& group);
    // The selected snapshot's configuration below `anchor`.
    void showQuickInfo(QWidget& anchor, const std::string& name);
    void openHelp();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildContent();
    void connectModel();
    void settingChanged(const QString& key);
    void showSections();
    void showSelection();
    void updateRow(QWidget& row, const std::string& name);
    void rebuildToolbar();
    void applyPresentation(bool resizeForList);
    void updateSearchBar();
    void bindMenus();
    QPixmap machineIcon() const;
    RestoreChoice askRestore(const std::string& message);

    UiContext& context_;
    SnapshotsModel* model_;
    SnapshotActions* actions_ = nullptr;
    QPointer<BusySheet> busy_;
    std::vector<SnapshotToolbarItem> toolbarIds_;
    std::map<SnapshotToolbarItem, IconButtonView*> toolbarButtons_;
    std::map<std::string, VMExtras> extras_;
    std::unique_ptr<ExtrasPass> extrasPass_;
    boost::signals2::scoped_connection storeChanged_;
    mutable std::optional<QPixmap> icon_;
};

}  // namespace brennix
