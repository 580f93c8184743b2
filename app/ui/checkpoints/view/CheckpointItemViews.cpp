#include "ui/checkpoints/view/CheckpointItemViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/components/FavoritesColor.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Painters.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

namespace {

constexpr int kCheckpointRowIcon = 30;
constexpr int kCheckpointPictureHeight = 140;

QString checkpointTextColor(const QWidget& widget, qreal alpha) {
    const QColor color = widget.palette().color(QPalette::WindowText);
    return QString("color: rgba(%1,%2,%3,%4);")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(alpha);
}

QFont checkpointFont(const QWidget& widget, qreal factor) {
    QFont font = widget.font();
    font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

// The machine's picture, fitted and faded, in a rounded frame.
QPixmap fadedPicture(const QPixmap& source, QSize size, qreal opacity) {
    if (source.isNull()) return {};
    const QPixmap scaled = source.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap result(size);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 10, 10);
    painter.setClipPath(clip);
    painter.setOpacity(opacity);
    painter.drawPixmap((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2,
                       scaled);
    return result;
}

// The tag colour of a checkpoint, none for no colour or a text that is no colour.
std::optional<QColor> tagColorOf(const Checkpoint& checkpoint) {
    if (!checkpoint.tagColor) return std::nullopt;
    const QString text = QString::fromStdString(*checkpoint.tagColor);
    if (!QColor::isValidColorName(text)) return std::nullopt;
    return TagColorPickerView::swatchColor(text);
}

QLabel* makeCurrentBadge(QWidget* parent, bool onPicture) {
    auto* badge = new QLabel("Current", parent);
    badge->setObjectName("currentBadge");
    badge->setFont(checkpointFont(*parent, 0.75));
    QColor accent = parent->palette().color(QPalette::Highlight);
    accent.setAlphaF(onPicture ? 0.9 : 0.15);
    badge->setStyleSheet(QString("background: rgba(%1,%2,%3,%4); border-radius: 4px; "
                                 "padding: 3px 6px;%5")
                             .arg(accent.red())
                             .arg(accent.green())
                             .arg(accent.blue())
                             .arg(accent.alphaF())
                             .arg(onPicture ? " color: white;" : ""));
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
    tag_->setObjectName("tagStripe");
    tag_->setFixedWidth(5);
    layout->addWidget(tag_);
    icon_->setObjectName("machineIcon");
    icon_->setFixedSize(kCheckpointRowIcon, kCheckpointRowIcon);
    layout->addWidget(icon_);
    auto* starColumn = new QVBoxLayout;
    star_->setObjectName("star");
    starColumn->addWidget(star_);
    starColumn->addStretch();
    layout->addLayout(starColumn);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_->setObjectName("checkpointName");
    QFont nameFont = font();
    nameFont.setPixelSize(20);
    name_->setFont(nameFont);
    name_->setTextFormat(Qt::PlainText);
    name_->setMinimumWidth(60);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(name_);
    size_->setObjectName("overlaySize");
    size_->setFont(checkpointFont(*this, 0.85));
    size_->setTextFormat(Qt::PlainText);
    texts->addWidget(size_);
    layout->addLayout(texts, 1);

    date_->setObjectName("checkpointDate");
    layout->addWidget(date_);
    layout->addWidget(current_);
    restore_->setObjectName("restoreButton");
    layout->addWidget(restore_);
}

void CheckpointRow::update(const CheckpointItemState& state, bool selected) {
    (void)selected;  // the list draws the selection behind the row
    name_text = state.checkpoint.name;
    tag_->setVisible(state.tagColors);
    const auto tag = tagColorOf(state.checkpoint);
    tag_->setStyleSheet(tag ? QString("background: %1;").arg(tag->name())
                            : QString("background: transparent;"));
    icon_->setPixmap(state.icon.scaled(kCheckpointRowIcon, kCheckpointRowIcon,
                                       Qt::KeepAspectRatio, Qt::SmoothTransformation));
    star_->setVisible(state.favorites);
    star_->setSymbol(state.checkpoint.favorite ? "star.fill" : "star",
                     state.checkpoint.favorite ? kFavoritesColor : QColor(Qt::transparent));
    star_->setToolTip(state.checkpoint.favorite ? "Remove from Favorites" : "Add to Favorites");
    name_->setText(QString::fromStdString(state.checkpoint.name));
    name_->setToolTip(QString::fromStdString(state.checkpoint.notes));
    size_->setVisible(state.sizeLine.has_value());
    size_->setText(state.sizeLine.value_or(QString()));
    size_->setStyleSheet(checkpointTextColor(*this, 0.6));
    date_->setText(state.date);
    current_->setVisible(state.isLatest);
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
    picture_->setFixedHeight(kCheckpointPictureHeight);
    // The badge sits over the picture's top right corner.
    auto* pictureLayout = new QHBoxLayout(picture_);
    pictureLayout->setContentsMargins(6, 6, 6, 6);
    pictureLayout->addStretch();
    current_ = makeCurrentBadge(picture_, true);
    pictureLayout->addWidget(current_, 0, Qt::AlignTop);
    column->addWidget(picture_);

    auto* titleRow = new QHBoxLayout;
    star_->setObjectName("star");
    titleRow->addWidget(star_);
    name_->setObjectName("checkpointName");
    QFont headline = font();
    headline.setBold(true);
    name_->setFont(headline);
    name_->setTextFormat(Qt::PlainText);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleRow->addWidget(name_, 1);
    dot_->setObjectName("tagDot");
    dot_->setFixedSize(10, 10);
    titleRow->addWidget(dot_);
    column->addLayout(titleRow);

    auto* info = new QHBoxLayout;
    size_->setObjectName("overlaySize");
    size_->setFont(checkpointFont(*this, 0.75));
    info->addWidget(size_);
    info->addStretch();
    date_->setObjectName("checkpointDate");
    date_->setFont(checkpointFont(*this, 0.85));
    info->addWidget(date_);
    column->addLayout(info);
}

void CheckpointCard::update(const CheckpointItemState& state, bool selected) {
    name_text = state.checkpoint.name;
    selected_ = selected;
    picture_->setPixmap(fadedPicture(
        state.icon, QSize(kCheckpointPictureHeight, kCheckpointPictureHeight), 0.4));
    current_->setVisible(state.isLatest);
    star_->setVisible(state.favorites);
    star_->setSymbol(state.checkpoint.favorite ? "star.fill" : "star",
                     state.checkpoint.favorite ? kFavoritesColor : QColor(Qt::gray));
    star_->setToolTip(state.checkpoint.favorite ? "Remove from Favorites" : "Add to Favorites");
    name_->setText(QString::fromStdString(state.checkpoint.name));
    name_->setToolTip(QString::fromStdString(state.checkpoint.notes));
    const auto tag = state.tagColors ? tagColorOf(state.checkpoint) : std::nullopt;
    dot_->setVisible(tag.has_value());
    if (tag) dot_->setStyleSheet(QString("background: %1; border-radius: 5px;").arg(tag->name()));
    size_->setVisible(state.sizeLine.has_value());
    size_->setText(state.sizeLine.value_or(QString()));
    size_->setStyleSheet(checkpointTextColor(*this, 0.6));
    date_->setText(state.date);
    QFrame::update();
}

void CheckpointCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    paintCardFrame(painter, QRectF(rect()), selected_, palette().color(QPalette::Highlight));
}

}  // namespace brennix
