/*
 * Lets the user choose how much memory a virtual machine's guest may use. `figures_` holds the
 * state, and the labels, the bar and the tooltip are refreshed from it in setSelected. Moving the
 * slider only changes that state; the two buttons send a value to the manager through apply, which
 * then emits `dismissed` and closes the enclosing window.
 */
#include "ui/components/view/MemoryBalloonView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

class BalloonBar : public QWidget {
public:
    explicit BalloonBar(const BalloonFigures& figures, QWidget* parent)
        : QWidget(parent), figures_(figures) {
        setFixedHeight(18);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        MemoryBalloonView::paintBar(painter, rect(), figures_);
    }

private:
    // A reference, not a copy: the view changes its figures and calls update(), and the next paint
    // reads the new values.
    const BalloonFigures& figures_;
};

}  // namespace

// Fills the whole area in orange for the reclaimed memory, then lays the guest's share over it in
// green from the left. With a share of 0.75 and a width of 200, green covers the left 150 and
// plain orange stays on the right 50. A share outside 0 to 1 is held to the ends of the bar.
void MemoryBalloonView::paintBar(QPainter& painter, const QRectF& area,
                                 const BalloonFigures& figures) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(area, 4, 4);
    // A very narrow guest part gets smaller corner radii than the bar, so without the clip it
    // would stick out of the rounded left end.
    painter.setClipPath(clip);
    QColor reclaimed(0xFF, 0x95, 0x00);
    reclaimed.setAlphaF(0.25f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(reclaimed);
    painter.drawRoundedRect(area, 4, 4);
    QColor guest(0x34, 0xC7, 0x59);
    guest.setAlphaF(0.65f);
    painter.setBrush(guest);
    QRectF guestPart = area;
    guestPart.setWidth(area.width() * std::clamp(figures.guestShare(), 0.0, 1.0));
    painter.drawRoundedRect(guestPart, 4, 4);
    const std::string text = figures.reclaimedText();
    if (!text.empty()) {
        QFont font = painter.font();
        font.setPointSizeF(9);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(area.adjusted(4, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter,
                         QString::fromStdString(text));
    }
    painter.restore();
}

// `figures_` is declared before `bar_` and so is built first, which the reference kept by the bar
// relies on. Without a manager the figures keep their default values.
MemoryBalloonView::MemoryBalloonView(const std::shared_ptr<VirtualMachineManager>& manager,
                                     QWidget* parent)
    : QWidget(parent),
      manager_(manager),
      figures_(manager ? BalloonFigures::opening(manager->config().cpuMemory.memorySize,
                                                 manager->balloonTargetMB())
                       : BalloonFigures{}),
      bar_(new BalloonBar(figures_, this)),
      guest_(new QLabel(this)),
      maximum_(new QLabel(this)),
      slider_(new QSlider(Qt::Horizontal, this)),
      apply_(new QPushButton("Apply", this)),
      reset_(new QPushButton("Reset to Max", this)) {
    setObjectName("memoryBalloon");
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    auto* title = new QLabel("Memory Balloon", this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);
    layout->addWidget(bar_);

    auto* figuresRow = new QHBoxLayout();
    maximum_->setForegroundRole(QPalette::PlaceholderText);
    figuresRow->addWidget(guest_);
    figuresRow->addStretch();
    figuresRow->addWidget(maximum_);
    layout->addLayout(figuresRow);

    // Steps of 256 MB from 256 to M; empty below 256 MB, where it stays at M, disabled.
    slider_->setEnabled(figures_.sliderEnabled());
    if (figures_.sliderEnabled()) {
        // The slider counts steps, not megabytes: a maximum of 4096 gives positions 1 to 16, and
        // position 8 selects 2048. A remainder is dropped, so a maximum of 1000 gives 3 positions,
        // the highest standing for 768.
        slider_->setRange(1, int(figures_.maximum / BalloonFigures::kStep));
        // The value is set before the signal is connected. Otherwise setSelected would run here
        // and round an opening selection of 1000 down to 768.
        slider_->setValue(
            int(std::max<std::int64_t>(1, figures_.selected / BalloonFigures::kStep)));
        connect(slider_, &QSlider::valueChanged, this,
                [this](int steps) { setSelected(std::int64_t(steps) * BalloonFigures::kStep); });
    }
    layout->addWidget(slider_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    apply_->setDefault(true);
    buttons->addWidget(apply_);
    buttons->addWidget(reset_);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(apply_, &QPushButton::clicked, this, [this] { apply(figures_.applied()); });
    // Sends the maximum itself instead of a slider position, so a size that is no multiple of the
    // step, such as 1000 MB, is restored in full.
    connect(reset_, &QPushButton::clicked, this, [this] {
        setSelected(figures_.maximum);
        apply(figures_.maximum);
    });
    reset_->setToolTip(
        QString::fromUtf8("Deflate the balloon fully \u2014 restore all %1 MB to the guest")
            .arg(figures_.maximum));

    auto* note = new QLabel(
        "Requires virtio_balloon driver in the guest kernel. Changes take effect immediately "
        "without rebooting.",
        this);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = note->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    note->setFont(caption);
    layout->addWidget(note);
    // The labels and the tooltip of "Apply" have no text until this call, which needs every widget
    // to exist already.
    setSelected(figures_.selected);
}

// Changes the selection and refreshes all that shows it in one place. The tooltip names applied(),
// the value that the "Apply" button sends, and not the raw selection.
void MemoryBalloonView::setSelected(std::int64_t megabytes) {
    figures_.selected = megabytes;
    guest_->setText(QString::fromStdString(figures_.guestText()));
    maximum_->setText(QString::fromStdString(figures_.maximumText()));
    apply_->setToolTip(QString("Tell the guest kernel to adjust its memory usage to %1 MB")
                           .arg(figures_.applied()));
    bar_->update();
}

void MemoryBalloonView::apply(std::int64_t megabytes) {
    // The shared pointer keeps the manager alive for the rest of the call. When it is gone,
    // `dismissed` is not emitted and the window stays open.
    auto manager = manager_.lock();
    if (!manager) return;
    manager->setBalloonTarget(megabytes);
    emit dismissed();
    // window() returns the view itself when it has no enclosing window; in that case it is left
    // open.
    if (QWidget* popover = window(); popover != nullptr && popover != this) popover->close();
}

}  // namespace brennix
