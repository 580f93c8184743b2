#pragma once

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QWidget>
#include <memory>

#include "ui/components/model/BalloonFigures.h"

namespace brennix {

class VirtualMachineManager;

// The content of the memory balloon popover of a running machine: the guest's and the
// reclaimed memory on a bar, a slider for the target, "Apply" and "Reset to Max". The manager is
// held weakly: when it is gone by the time a button is clicked, the click does nothing. Both
// buttons close the window the view sits in (its popover).
class MemoryBalloonView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 320;

    MemoryBalloonView(const std::shared_ptr<VirtualMachineManager>& manager,
                      QWidget* parent = nullptr);

    const BalloonFigures& figures() const { return figures_; }
    QSlider* slider() const { return slider_; }
    QPushButton* applyButton() const { return apply_; }
    QPushButton* resetButton() const { return reset_; }

    // Paints the bar (also used by its own widget).
    static void paintBar(QPainter& painter, const QRectF& area, const BalloonFigures& figures);

signals:
    void dismissed();

private:
    void setSelected(std::int64_t megabytes);
    void apply(std::int64_t megabytes);

    std::weak_ptr<VirtualMachineManager> manager_;
    BalloonFigures figures_;
    QWidget* bar_;
    QLabel* guest_;
    QLabel* maximum_;
    QSlider* slider_;
    QPushButton* apply_;
    QPushButton* reset_;
};

}  // namespace brennix
