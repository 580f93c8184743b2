/*
 * Shows one checkpoint in two forms, as a list row and as a card with a picture. Both create their
 * child widgets once, in the constructor, and take their content from update(), so one widget can
 * be filled again with another record. A click goes to the callbacks given at construction, with
 * the name that update() stored last; neither form changes a checkpoint itself. Only the row
 * offers restore, and only the card paints its own selection.
 */
#include "ui/checkpoints/view/CheckpointItemViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListItemLayout.h"
#include "ui/components/view/Painters.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/main/view/ListItemParts.h"

namespace brennix {

namespace {

constexpr int kCheckpointRowIcon = 30;
// Used both as the fixed height of the picture label and as the side of the square that the
// picture is made for.
constexpr int kCheckpointPictureHeight = 140;

QLabel* makeCurrentBadge(QWidget* parent, bool onPicture) {
    auto* badge = new QLabel("Current", parent);
    badge->setObjectName("currentBadge");
    badge->setFont(scaledFont(*parent, 0.75));
    // The accent of the palette shown, kept current; on a picture, the selection's own colours.
    setPaletteStyleSheet(*badge, [onPicture](const QPalette& palette) {
        QColor accent = palette.color(QPalette::Highlight);
        // On a row the accent is a light tint and the text keeps its usual colour, because the
        // last placeholder stays empty. On a picture the badge is nearly opaque and takes the
        // highlighted text colour, so it stays readable over the image.
        accent.setAlphaF(onPicture ? 0.9f : 0.15f);
        return QString("background: rgba(%1,%2,%3,%4); border-radius: 4px; padding: 3px 6px; %5")
            .arg(accent.red())
            .arg(accent.green())
            .arg(accent.blue())
            .arg(accent.alphaF())
            .arg(onPicture ? textColorStyle(palette.color(QPalette::HighlightedText)) : QString());
    });
    return badge;
}

}  // namespace

CheckpointRow::CheckpointRow(CheckpointItemActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      tag_(new QFrame(this)),
      icon_(new QLabel(this)),
      star_(new IconButtonView(
          [this] {
              // Calling an empty std::function throws, so a callback that was not supplied makes
              // the click do nothing. The name is read at the time of the click and follows the
              // latest update().
              if (actions_.toggleFavorite) actions_.toggleFavorite(name_text);
          },
          "star", 0, 10, QColor(Qt::transparent), this)),
      name_(new QLabel(this)),
      size_(new QLabel(this)),
      date_(new QLabel(this)),
      current_(makeCurrentBadge(this, false)),
      restore_(new IconButtonView(
          [this] {
              if (actions_.restore) actions_.restore(name_text);
          },
          "arrow.clockwise.circle", 4, 24, QColor(), this)) {
    setObjectName("checkpointRow");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layoutListRowStart(*layout, *tag_, *icon_, "machineIcon", kCheckpointRowIcon, *star_, *name_,
                       "checkpointName", *size_, "overlaySize");

    date_->setObjectName("checkpointDate");
    layout->addWidget(date_);
    layout->addWidget(current_);
    restore_->setObjectName("restoreButton");
    layout->addWidget(restore_);
}

void CheckpointRow::update(const CheckpointItemState& state, bool selected) {
    (void)selected;  // the list draws the selection behind the row
    // The buttons act on this name, so it must change together with the record shown; otherwise a
    // click would reach the previous checkpoint.
    name_text = state.checkpoint.name;
    showTagStripe(*tag_, state.tagColors, swatchTagColor(state.checkpoint.tagColor));
    // The icon keeps its proportions inside the square: one of 60 by 40 becomes 30 by 20.
    icon_->setPixmap(state.icon.scaled(kCheckpointRowIcon, kCheckpointRowIcon,
                                       Qt::KeepAspectRatio, Qt::SmoothTransformation));
    showFavoriteStar(*star_, state.favorites, state.checkpoint.favorite, QColor(Qt::transparent));
    name_->setText(QString::fromStdString(state.checkpoint.name));
    name_->setToolTip(QString::fromStdString(state.checkpoint.notes));
    // Without a size line the label is hidden and its text emptied, so no size from an earlier
    // record remains.
    size_->setVisible(state.sizeLine.has_value());
    size_->setText(state.sizeLine.value_or(QString()));
    setSecondaryTextStyle(*size_);
    date_->setText(state.date);
    current_->setVisible(state.isLatest);
    // Set in both directions on each update, so a row that showed the latest checkpoint gets its
    // button back when it is filled with an older one.
    restore_->setEnabled(!state.isLatest);
    restore_->setToolTip(state.isLatest ? "This is the current state"
                                        : "Restore to this Checkpoint");
}

CheckpointCard::CheckpointCard(CheckpointItemActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      picture_(new QLabel(this)),
      current_(nullptr),
      star_(new IconButtonView(
          [this] {
              if (actions_.toggleFavorite) actions_.toggleFavorite(name_text);
          },
          "star", 0, 14, QColor(Qt::gray), this)),
      name_(new QLabel(this)),
      dot_(new QLabel(this)),
      size_(new QLabel(this)),
      date_(new QLabel(this)) {
    setObjectName("checkpointCard");
    setMinimumWidth(kMinimumWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    picture_->setObjectName("picture");
    picture_->setAlignment(Qt::AlignCenter);
    // A fixed height keeps the text below at the same place whatever the size of the picture.
    picture_->setFixedHeight(kCheckpointPictureHeight);
    // The badge sits over the picture's top right corner.
    auto* pictureLayout = new QHBoxLayout(picture_);
    pictureLayout->setContentsMargins(6, 6, 6, 6);
    pictureLayout->addStretch();
    // The badge is a child of the picture label, not of the card, so the label's own layout can
    // place it over the image. Until here current_ is null.
    current_ = makeCurrentBadge(picture_, true);
    pictureLayout->addWidget(current_, 0, Qt::AlignTop);
    column->addWidget(picture_);

    auto* titleRow = new QHBoxLayout;
    layoutCardTitle(*column, *titleRow, *star_, *name_, "checkpointName", *dot_);
    layoutCardInfo(*column, *size_, "overlaySize", *date_, "checkpointDate");
}

void CheckpointCard::update(const CheckpointItemState& state, bool selected) {
    name_text = state.checkpoint.name;
    // Kept for paintEvent, which runs later and has no access to the state passed in here.
    selected_ = selected;
    picture_->setPixmap(fadedPicture(
        state.icon, QSize(kCheckpointPictureHeight, kCheckpointPictureHeight), 0.4, false));
    current_->setVisible(state.isLatest);
    showFavoriteStar(*star_, state.favorites, state.checkpoint.favorite, QColor(Qt::gray));
    name_->setText(QString::fromStdString(state.checkpoint.name));
    name_->setToolTip(QString::fromStdString(state.checkpoint.notes));
    // When tag colours are switched off none is passed on, even if the checkpoint has one stored.
    showTagDot(*dot_, state.tagColors ? swatchTagColor(state.checkpoint.tagColor) : std::nullopt);
    size_->setVisible(state.sizeLine.has_value());
    size_->setText(state.sizeLine.value_or(QString()));
    setSecondaryTextStyle(*size_);
    date_->setText(state.date);
    // The two-argument update() above hides the one inherited from QWidget, so the base class is
    // named to request a repaint. A change of selection alone alters no child widget, and without
    // this call the old frame could stay on screen.
    QFrame::update();
}

// The base class paints first and the card's frame goes over it; child widgets are painted after
// their parent and stay on top. The highlight colour is taken from the palette at each paint, so
// it follows a palette change.
void CheckpointCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    paintCardFrame(painter, QRectF(rect()), selected_, palette().color(QPalette::Highlight));
}

}  // namespace brennix
