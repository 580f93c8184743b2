#pragma once

#include <QFrame>

#include "ui/main/view/MachineRow.h"

class QGridLayout;

namespace brennix {

// One machine in the grid: a 140-point preview (screen thumbnail or icon, dimmed) with the
// run-state buttons in its middle and the installation badge at its bottom, over an
// information bar of star, name, linked-clone parent, warning badge, disk text, next event,
// state symbols and tag dot.
class MachineCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kPreviewHeight = 140;
    // The grid lays out as many columns of at least this width as fit.
    static constexpr int kMinimumWidth = 250;

    explicit MachineCard(MachineRowActions actions, QWidget* parent = nullptr);

    void update(const MachineRowState& state, bool selected);
    const MachineRowState& state() const { return state_; }
    QWidget* controlWidget(RowControl control) const;
    QLabel* nameLabel() const { return name_; }
    QWidget* tagDot() const { return tagDot_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Preview;
    void rebuildControls();
    void rebuildSymbols();

    MachineRowActions actions_;
    MachineRowState state_;
    bool built_ = false;
    Preview* preview_;
    QWidget* controls_;
    QLabel* installing_;
    IconButtonView* star_;
    QLabel* name_;
    QToolButton* cloneParent_;
    QWidget* warningSlot_;
    WarningBadgeView* warning_ = nullptr;
    QLabel* disk_;
    QLabel* nextEventMark_;
    QLabel* nextEvent_;
    QWidget* symbols_;
    QWidget* tagDot_;
    std::vector<std::pair<RowControl, QWidget*>> controlWidgets_;
};

}  // namespace brennix
