/*
 * Builds and refreshes the widgets that show one snapshot, as a list row or as a grid card. Each
 * constructor lays out fixed child widgets once, and update() then fills them from a state value,
 * so one widget can be reused for another snapshot. The button callbacks look up the stored name
 * when they are clicked, which makes them act on the snapshot of the latest update. The warning
 * badge is the one child that comes later, placed in the layout when an update first yields it.
 */
#include "ui/snapshots/view/SnapshotItemViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListItemLayout.h"
#include "ui/components/view/Painters.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/view/ListItemParts.h"

namespace brennix {

namespace {

constexpr int kSnapshotRowIcon = 30;
constexpr int kCardPictureHeight = 140;

}  // namespace

std::optional<QString> SnapshotItemState::detailLine() const {
    // Both the setting and the extras are passed on, so the row can hide the line when this yields
    // none.
    return extrasDetailLine(showExtraDetails, extras);
}

SnapshotRow::SnapshotRow(SnapshotItemActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      tag_(new QFrame(this)),
      icon_(new QLabel(this)),
      star_(new IconButtonView(
          [this] {
              // Reads the member at click time, not a copy taken at construction, when the name is
              // still empty. An unset action makes the click do nothing.
              if (actions_.toggleFavorite) actions_.toggleFavorite(name);
          },
          "star", 0, 10, QColor(Qt::transparent), this)),
      name_(new QLabel(this)),
      details_(new QLabel(this)),
      date_(new QLabel(this)),
      restore_(new IconButtonView(
          [this] {
              if (actions_.restore) actions_.restore(name);
          },
          "arrow.clockwise.circle", 4, 24, QColor(), this)),
      layout_(new QHBoxLayout(this)) {
    setObjectName("snapshotRow");
    layout_->setContentsMargins(0, 8, 0, 8);
    layoutListRowStart(*layout_, *tag_, *icon_, "machineIcon", kSnapshotRowIcon, *star_, *name_,
                       "snapshotName", *details_, "extraDetails");

    date_->setObjectName("snapshotDate");
    layout_->addWidget(date_);
    restore_->setObjectName("restoreButton");
    restore_->setToolTip("Restore Snapshot");
    layout_->addWidget(restore_);
}

void SnapshotRow::update(const SnapshotItemState& state, bool selected) {
    // Stored before elideName() runs below, because that method and both button callbacks read it.
    name = state.snapshot.name;
    showTagStripe(*tag_, state.tagColors, swatchTagColor(state.snapshot.tagColor));
    icon_->setPixmap(state.icon.scaled(kSnapshotRowIcon, kSnapshotRowIcon, Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation));

    showFavoriteStar(*star_, state.favorites, state.snapshot.favorite, QColor(Qt::transparent));

    // Repeated here as well as on resize, since a new name can arrive while the width stays the
    // same.
    elideName();
    name_->setToolTip(QString::fromStdString(state.snapshot.notes));
    const auto line = state.detailLine();
    details_->setVisible(line.has_value());
    details_->setText(line.value_or(QString()));
    // The list draws the selection as a light tint behind the row; the texts keep their colours.
    (void)selected;
    setSecondaryTextStyle(*details_);
    date_->setText(state.date);

    // The helper is given the current badge and returns the one to show, or null for none. Only a
    // badge that differs from the stored one is new to the layout; inserting at the restore
    // button's index puts it between the date and that button.
    WarningBadgeView* badge = updateWarningBadge(warning_, state.extras, this);
    if (badge != nullptr && badge != warning_) {
        layout_->insertWidget(layout_->indexOf(restore_), badge);
    }
    warning_ = badge;
}

void SnapshotRow::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    elideName();
}

void SnapshotRow::elideName() {
    // Cuts from the full stored name, not from the label's text, so a name that was shortened
    // grows back when the row gets wider.
    const QString full = QString::fromStdString(name);
    // A label without a width yet gets the full text; the first resize shortens it.
    name_->setText(name_->width() > 0
                       ? name_->fontMetrics().elidedText(full, Qt::ElideRight, name_->width())
                       : full);
}

SnapshotCard::SnapshotCard(SnapshotItemActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      picture_(new QLabel(this)),
      star_(new IconButtonView(
          [this] {
              if (actions_.toggleFavorite) actions_.toggleFavorite(name);
          },
          "star", 0, 14, QColor(Qt::gray), this)),
      name_(new QLabel(this)),
      dot_(new QLabel(this)),
      titleRow_(new QHBoxLayout),
      disk_(new QLabel(this)),
      date_(new QLabel(this)) {
    setObjectName("snapshotCard");
    // Matches the lower bound that update() uses for the picture, so the picture has a sensible
    // size even before the card is laid out.
    setMinimumWidth(kMinimumWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    picture_->setObjectName("picture");
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setFixedHeight(kCardPictureHeight);
    column->addWidget(picture_);

    layoutCardTitle(*column, *titleRow_, *star_, *name_, "snapshotName", *dot_);
    layoutCardInfo(*column, *disk_, "diskText", *date_, "snapshotDate");
}

void SnapshotCard::update(const SnapshotItemState& state, bool selected) {
    name = state.snapshot.name;
    // Kept for paintEvent(), which runs later and has no access to the state.
    selected_ = selected;
    // The 24 is the left and right margin of 12 each. A card 300 wide gets a picture 276 wide, and
    // one narrower than 250 still gets 226.
    const QSize pictureSize(std::max(width() - 24, kMinimumWidth - 24), kCardPictureHeight);
    picture_->setPixmap(!state.preview.isNull()
                            ? fadedPicture(state.preview, pictureSize, 0.6, true)
                            : fadedPicture(state.icon, QSize(kCardPictureHeight, kCardPictureHeight),
                                    0.4, false));

    showFavoriteStar(*star_, state.favorites, state.snapshot.favorite, QColor(Qt::gray));
    name_->setText(QString::fromStdString(state.snapshot.name));
    name_->setToolTip(QString::fromStdString(state.snapshot.notes));

    // With tag colours turned off the dot is given no colour, whatever the snapshot's own tag is.
    showTagDot(*dot_, state.tagColors ? namedTagColor(state.snapshot.tagColor) : std::nullopt);
    WarningBadgeView* badge = updateWarningBadge(warning_, state.extras, this);
    // As in the row, only a new badge is inserted, here just before the tag dot.
    if (badge != nullptr && badge != warning_) {
        titleRow_->insertWidget(titleRow_->indexOf(dot_), badge);
    }
    warning_ = badge;

    // The disk text needs the setting, known extras and a text that is not empty; otherwise the
    // label is hidden and cleared.
    const bool disk = state.showExtraDetails && state.extras && !state.extras->disk.empty();
    disk_->setVisible(disk);
    disk_->setText(disk ? QString::fromStdString(state.extras->disk) : QString());
    setSecondaryTextStyle(*disk_);
    date_->setText(state.date);
    // Named with its class because this class's own update() hides the inherited one. It asks for
    // a repaint so that a changed selection shows in the frame.
    QFrame::update();
}

void SnapshotCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    // Child widgets paint after their parent, so the frame lies behind the picture and the texts.
    paintCardFrame(painter, QRectF(rect()), selected_, palette().color(QPalette::Highlight));
}

}  // namespace brennix
