/*
 * A gear and a text are stacked in the middle of the widget, and an endless animation turns the
 * gear. Each animation step stores the new angle in the view and asks the gear to repaint; the
 * gear then reads that angle back from its owner while painting. Show and hide events start and
 * stop the animation, so no steps run while the view is hidden.
 */
#include "ui/components/LoaderView.h"

#include <QPainter>
#include <QVBoxLayout>

#include "ui/components/view/SymbolIcon.h"

namespace brennix {

class LoaderView::Gear : public QWidget {
public:
    explicit Gear(LoaderView& owner) : QWidget(&owner), owner_(owner) {
        setFixedSize(kGearSide, kGearSide);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Moves the origin to the centre, turns, then moves it back, so the gear spins about its
        // middle rather than its top left corner.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(owner_.rotation());
        painter.translate(-width() / 2.0, -height() / 2.0);
        const QIcon icon =
            SymbolIcon::tinted("gearshape", palette().color(QPalette::WindowText), kGearSide);
        icon.paint(&painter, rect());
    }

private:
    LoaderView& owner_;
};

LoaderView::LoaderView(const QString& text, QWidget* parent)
    : QWidget(parent),
      label_(new QLabel(text, this)),
      gear_(new Gear(*this)),
      animation_(new QVariantAnimation(this)) {
    QFont headline = label_->font();
    headline.setBold(true);
    label_->setFont(headline);
    label_->setAlignment(Qt::AlignHCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->addStretch();
    layout->addWidget(gear_, 0, Qt::AlignHCenter);
    layout->addWidget(label_);
    layout->addStretch();
    animation_->setStartValue(0.0);
    animation_->setEndValue(360.0);
    animation_->setDuration(kTurnMs);
    // Loops until stopped; at 2000 ms a turn, 500 ms in gives 90 degrees.
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        rotation_ = value.toReal();
        gear_->update();
    });
}

void LoaderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (animation_->state() != QAbstractAnimation::Running) animation_->start();
}

void LoaderView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The next start begins again at 0 degrees.
    animation_->stop();
}

}  // namespace brennix
