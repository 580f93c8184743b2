#pragma once

#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <functional>
#include <string>

#include "ui/main/model/MachineRowState.h"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace brennix {

class BrennixManager;

class IconButtonView;
class WarningBadgeView;

// What the buttons of a row or card do, by machine name.
struct MachineRowActions {
    std::function<void(const std::string&)> start;
    std::function<void(const std::string&)> stop;
    std::function<void(const std::string&)> shutdown;
    std::function<void(const std::string&)> unlock;
    std::function<void(const std::string&)> toggleFavorite;
    std::function<void(const std::string&)> selectCloneParent;
    std::function<void()> openSchedulerSettings;
};

// A decoded picture as a QImage (null for an empty or broken one).
QImage imageOfRaster(const RasterImage& image);

// A library machine's icon: its bundle's own picture, else our asset of its system icon
// ("mac-white" for "mac" in the dark appearance).
QPixmap libraryMachineIcon(BrennixManager& library, const std::string& name, QSize size);

// The picture of a machine at `size` pixels: the thumbnail when `useThumbnail` and there is
// one, else the bundle's icon, else our asset of the icon name.
QPixmap machinePicture(const MachineRowState& state, QSize size, bool useThumbnail);

// "Installing 42%".
QString installingText(int percent);

// One machine in the list: tag bar, icon, star, name with notes as tooltip, the extra-details
// line with the next scheduled event, warning badge, linked-clone parent and the run-state
// controls. It shows a `MachineRowState`; the list paints the selection behind it.
class MachineRow : public QFrame {
    Q_OBJECT
public:
    explicit MachineRow(MachineRowActions actions, QWidget* parent = nullptr);

    void update(const MachineRowState& state, bool selected, bool multipleMark);
    const MachineRowState& state() const { return state_; }

    // The state controls now shown, in order (for tests and the keyboard).
    std::vector<RowControl> shownControls() const { return state_.listControls; }
    QWidget* controlWidget(RowControl control) const;
    IconButtonView* star() const { return star_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* detailsLabel() const { return details_; }
    QLabel* nextEventLabel() const { return nextEvent_; }
    QToolButton* cloneParentButton() const { return cloneParent_; }
    WarningBadgeView* warningBadge() const { return warning_; }

private:
    void rebuildControls();

    MachineRowActions actions_;
    MachineRowState state_;
    bool selected_ = false;
    QFrame* tagBar_;
    QLabel* icon_;
    IconButtonView* star_;
    QLabel* name_;
    QLabel* details_;
    QToolButton* schedulerWarning_;
    QLabel* nextEventMark_;
    QLabel* nextEvent_;
    QLabel* mark_;
    WarningBadgeView* warning_ = nullptr;
    QHBoxLayout* layout_;
    QToolButton* cloneParent_;
    QWidget* controls_;
    QHBoxLayout* controlsLayout_;
    std::vector<std::pair<RowControl, QWidget*>> controlWidgets_;
};

}  // namespace brennix
