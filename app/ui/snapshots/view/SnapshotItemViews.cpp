#include "ui/snapshots/view/SnapshotItemViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ui/components/FavoritesColor.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Painters.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/view/ListItemParts.h"

namespace brennix {

namespace {

constexpr int kSnapshotRowIcon = 30;
constexpr int kCardPictureHeight = 140;

}  // namespace

std::optional<QString> SnapshotItemState::detailLine() const {
    return extrasDetailLine(showExtraDetails, extras);
}

SnapshotRow::SnapshotRow(SnapshotItemActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      tag_(new QFrame(this)),
      icon_(new QLabel(this)),
      star_(new IconButtonView(
          [this] {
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
    tag_->setObjectName("tagStripe");
    tag_->setFixedWidth(5);
    layout_->addWidget(tag_);
    icon_->setObjectName("machineIcon");
    icon_->setFixedSize(kSnapshotRowIcon, kSnapshotRowIcon);
    layout_->addWidget(icon_);
    auto* starColumn = new QVBoxLayout;
    star_->setObjectName("star");
    starColumn->addWidget(star_);
    starColumn->addStretch();
    layout_->addLayout(starColumn);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_->setObjectName("snapshotName");
    QFont nameFont = font();
    nameFont.setPixelSize(20);
    name_->setFont(nameFont);
    name_->setTextFormat(Qt::PlainText);
    name_->setMinimumWidth(60);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(name_);
    details_->setObjectName("extraDetails");
    details_->setFont(scaledFont(*this, 0.85));
    details_->setTextFormat(Qt::PlainText);
    texts->addWidget(details_);
    layout_->addLayout(texts, 1);

    date_->setObjectName("snapshotDate");
    layout_->addWidget(date_);
    restore_->setObjectName("restoreButton");
    restore_->setToolTip("Restore Snapshot");
    layout_->addWidget(restore_);
}

void SnapshotRow::update(const SnapshotItemState& state, bool selected) {
    name = state.snapshot.name;
    tag_->setVisible(state.tagColors);
    const QColor tag = state.snapshot.tagColor
                           ? TagColorPickerView::swatchColor(
                                 QString::fromStdString(*state.snapshot.tagColor))
                           : QColor(Qt::transparent);
    const bool validTag = state.snapshot.tagColor &&
                          QColor::isValidColorName(QString::fromStdString(*state.snapshot.tagColor));
    tag_->setStyleSheet(validTag ? QString("background: %1;").arg(tag.name())
                                 : QString("background: transparent;"));
    icon_->setPixmap(state.icon.scaled(kSnapshotRowIcon, kSnapshotRowIcon, Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation));

    star_->setVisible(state.favorites);
    star_->setSymbol(state.snapshot.favorite ? "star.fill" : "star",
                     state.snapshot.favorite ? kFavoritesColor : QColor(Qt::transparent));
    star_->setToolTip(state.snapshot.favorite ? "Remove from Favorites" : "Add to Favorites");

    elideName();
    name_->setToolTip(QString::fromStdString(state.snapshot.notes));
    const auto line = state.detailLine();
    details_->setVisible(line.has_value());
    details_->setText(line.value_or(QString()));
    // The list draws the selection as a light tint behind the row; the texts keep their colours.
    (void)selected;
    details_->setStyleSheet(secondaryTextStyle(*this, 0.6));
    date_->setText(state.date);

    warning_ = replaceWarningBadge(warning_, state.extras, this);
    if (warning_ != nullptr) layout_->insertWidget(layout_->indexOf(restore_), warning_);
}

void SnapshotRow::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    elideName();
}

void SnapshotRow::elideName() {
    const QString full = QString::fromStdString(name);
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
    setMinimumWidth(kMinimumWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    picture_->setObjectName("picture");
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setFixedHeight(kCardPictureHeight);
    column->addWidget(picture_);

    star_->setObjectName("star");
    titleRow_->addWidget(star_);
    name_->setObjectName("snapshotName");
    QFont headline = font();
    headline.setBold(true);
    name_->setFont(headline);
    name_->setTextFormat(Qt::PlainText);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleRow_->addWidget(name_, 1);
    dot_->setObjectName("tagDot");
    dot_->setFixedSize(10, 10);
    titleRow_->addWidget(dot_);
    column->addLayout(titleRow_);

    auto* info = new QHBoxLayout;
    disk_->setObjectName("diskText");
    disk_->setFont(scaledFont(*this, 0.75));
    info->addWidget(disk_);
    info->addStretch();
    date_->setObjectName("snapshotDate");
    date_->setFont(scaledFont(*this, 0.85));
    info->addWidget(date_);
    column->addLayout(info);
}

void SnapshotCard::update(const SnapshotItemState& state, bool selected) {
    name = state.snapshot.name;
    selected_ = selected;
    const QSize pictureSize(std::max(width() - 24, kMinimumWidth - 24), kCardPictureHeight);
    picture_->setPixmap(!state.preview.isNull()
                            ? fadedPicture(state.preview, pictureSize, 0.6, true)
                            : fadedPicture(state.icon, QSize(kCardPictureHeight, kCardPictureHeight),
                                    0.4, false));

    star_->setVisible(state.favorites);
    star_->setSymbol(state.snapshot.favorite ? "star.fill" : "star",
                     state.snapshot.favorite ? kFavoritesColor : QColor(Qt::gray));
    star_->setToolTip(state.snapshot.favorite ? "Remove from Favorites" : "Add to Favorites");
    name_->setText(QString::fromStdString(state.snapshot.name));
    name_->setToolTip(QString::fromStdString(state.snapshot.notes));

    const bool dot = state.tagColors && state.snapshot.tagColor &&
                     QColor::isValidColorName(QString::fromStdString(*state.snapshot.tagColor));
    dot_->setVisible(dot);
    if (dot) {
        dot_->setStyleSheet(
            QString("background: %1; border-radius: 5px;")
                .arg(QColor(QString::fromStdString(*state.snapshot.tagColor)).name()));
    }
    warning_ = replaceWarningBadge(warning_, state.extras, this);
    if (warning_ != nullptr) titleRow_->insertWidget(titleRow_->indexOf(dot_), warning_);

    const bool disk = state.showExtraDetails && state.extras && !state.extras->disk.empty();
    disk_->setVisible(disk);
    disk_->setText(disk ? QString::fromStdString(state.extras->disk) : QString());
    disk_->setStyleSheet(secondaryTextStyle(*this, 0.6));
    date_->setText(state.date);
    QFrame::update();
}

void SnapshotCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    paintCardFrame(painter, QRectF(rect()), selected_, palette().color(QPalette::Highlight));
}

}  // namespace brennix
