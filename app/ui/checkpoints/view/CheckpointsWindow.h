#pragma once

#include <QPixmap>
#include <QPointer>
#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "core/DiskUsage.h"
#include "ui/checkpoints/model/CheckpointActions.h"
#include "ui/checkpoints/model/CheckpointsModel.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/ListMainWindow.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/Sheets.h"

class QLabel;
class QLineEdit;
class QMenu;
class QToolBar;

namespace brennix {

class ControlBar;
class IconButtonView;
class MenuBinder;
class SectionedItemView;
class WindowRouter;
struct CheckpointItemState;

// Registers "checkpoints-view" (the machine's name as value; each window gets its own store).
void registerCheckpointWindows(WindowRouter& router, UiContext& context);

// The toolbar's items, in the order they can appear.
enum class CheckpointToolbarItem {
    favorite,
    tagColor,
    quickInfo,
    edit,
    restore,
    linkedClone,
    remove,
    takeSnapshot,
    create,
    help,
};

// The toolbar for a selection: the selected checkpoint's buttons (favourite and tag colour while
// their settings are on, the linked clone while the machine supports one), then take snapshot,
// create and help.
std::vector<CheckpointToolbarItem> checkpointToolbarItems(bool hasSelection, bool favorites,
                                                          bool tagColors, bool linkedClones);

// The disk checkpoints of one machine ("Checkpoints <machine>"): a list or grid with "Current" on
// the newest, the selection's toolbar, the search bar and the control bar, under a bar of
// "Checkpoints", "Tools" and "Help". A window made for no machine closes itself when shown. It
// follows its store, reloads it on refreshCheckpoints and measures the overlays while extra
// details show.
class CheckpointsWindow : public ListMainWindow {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 650;
    static constexpr int kMinimumHeight = 500;
    // The content size of the list.
    static constexpr int kListWidth = 620;
    static constexpr int kListHeight = 600;

    CheckpointsWindow(UiContext& context, std::shared_ptr<CheckpointManager> store,
                      QWidget* parent = nullptr);
    ~CheckpointsWindow() override;

    CheckpointsModel& model() const { return *model_; }
    CheckpointActions& actions() const { return *actions_; }
    BusySheet* busySheet() const { return busy_; }
    QMenu* makeContextMenu(const std::string& name, QWidget* parent);
    QWidget* externalDiskNote() const { return externalNote_; }
    std::vector<CheckpointToolbarItem> toolbarIds() const { return toolbarIds_; }
    IconButtonView* toolbarButton(CheckpointToolbarItem item) const;

    CheckpointItemState itemState(const Checkpoint& checkpoint) const;
    // Overlay sizes by checkpoint id, while extra details show.
    const std::map<common::UUID, std::int64_t>& allCheckpointExtras() const { return extras_; }
    // Measures every checkpoint's overlays on the stores' workers; the map is replaced once all
    // are done. `overlaySize` is the measure (tests replace it): the logical size, as in the disk
    // analyzer.
    void loadCheckpointExtras();
    OverlaySizeFunction overlaySize = regularFileLogicalSize;

    void showTagColorPopover(const std::string& name, QWidget* fallback = nullptr);
    void showQuickInfo(QWidget& anchor);
    void openHelp();

protected:
    void showEvent(QShowEvent* event) override;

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
    void updateExternalNote();
    void bindMenus();
    QPixmap machineIcon() const;
    void setExtras(std::uint64_t pass, std::map<common::UUID, std::int64_t> extras);

    UiContext& context_;
    CheckpointsModel* model_;
    CheckpointActions* actions_ = nullptr;
    QPointer<BusySheet> busy_;
    QWidget* externalNote_ = nullptr;
    std::vector<CheckpointToolbarItem> toolbarIds_;
    std::map<CheckpointToolbarItem, IconButtonView*> toolbarButtons_;
    std::map<common::UUID, std::int64_t> extras_;
    // Each measuring pass has a number; a pass older than the last forgotten one is dropped.
    std::uint64_t extrasPass_ = 0;
    std::uint64_t extrasForgotten_ = 0;
    mutable std::optional<QPixmap> icon_;
};

}  // namespace brennix
