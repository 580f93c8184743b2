#include "ui/templates/view/TemplateItemViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/components/FavoritesColor.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/view/ListItemParts.h"

namespace brennix {

namespace {

constexpr int kTemplateRowIcon = 30;
constexpr int kTemplatePictureHeight = 140;

// The card's picture: a preview filling the area at 60 %, or the icon fitted at 40 %.
QPixmap cardPicture(const QPixmap& source, QSize size, bool preview) {
    return preview ? fadedPicture(source, size, 0.6, true)
                   : fadedPicture(source, QSize(kTemplatePictureHeight, kTemplatePictureHeight),
                                  0.4, false);
}

// A tag colour text that names a colour, or none.
std::optional<QColor> parsedTag(const std::optional<std::string>& tag) {
    if (!tag || !QColor::isValidColorName(QString::fromStdString(*tag))) return std::nullopt;
    return QColor(QString::fromStdString(*tag));
}

void showStar(IconButtonView& star, const TemplateItemState& state, const QColor& plain) {
    star.setVisible(state.favorites);
    star.setSymbol(state.record.favorite ? "star.fill" : "star",
                   state.record.favorite ? kFavoritesColor : plain);
    star.setToolTip(state.record.favorite ? "Remove from Favorites" : "Add to Favorites");
}

}  // namespace

std::optional<QString> TemplateItemState::detailLine() const {
    return extrasDetailLine(showExtraDetails, extras);
}

TemplateRow::TemplateRow(TemplateItemActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      tag_(new QFrame(this)),
      icon_(new QLabel(this)),
      star_(new IconButtonView(
          [this] {
              if (actions_.toggleFavorite) actions_.toggleFavorite(name_text_);
          },
          "star", 0, 10, QColor(Qt::transparent), this)),
      name_(new QLabel(this)),
      details_(new QLabel(this)),
      date_(new QLabel(this)),
      create_(new IconButtonView(
          [this] {
              if (actions_.createMachine) actions_.createMachine(name_text_);
          },
          "document.badge.plus", 0, 24, QColor(), this)),
      layout_(new QHBoxLayout(this)) {
    setObjectName("templateRow");
    layout_->setContentsMargins(0, 8, 10, 8);
    tag_->setObjectName("tagStripe");
    tag_->setFixedWidth(5);
    layout_->addWidget(tag_);
    icon_->setObjectName("templateIcon");
    icon_->setFixedSize(kTemplateRowIcon, kTemplateRowIcon);
    layout_->addWidget(icon_);
    auto* starColumn = new QVBoxLayout;
    star_->setObjectName("star");
    starColumn->addWidget(star_);
    starColumn->addStretch();
    layout_->addLayout(starColumn);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_->setObjectName("templateName");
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

    date_->setObjectName("templateDate");
    layout_->addWidget(date_);
    create_->setObjectName("createMachineButton");
    create_->setToolTip("Create Virtual Machine from Template");
    layout_->addWidget(create_);
}

void TemplateRow::update(const TemplateItemState& state, bool selected) {
    name_text_ = state.record.name;
    tag_->setVisible(state.tagColors);
    const auto tag = parsedTag(state.record.tagColor);
    tag_->setStyleSheet(tag ? QString("background: %1;").arg(tag->name())
                            : QString("background: transparent;"));
    icon_->setPixmap(state.icon.scaled(kTemplateRowIcon, kTemplateRowIcon, Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation));
    showStar(*star_, state, QColor(Qt::transparent));

    elideName();
    name_->setToolTip(QString::fromStdString(state.record.notes));
    const auto line = state.detailLine();
    details_->setVisible(line.has_value());
    details_->setText(line.value_or(QString()));
    // The list draws the selection as a tint behind the row; the texts keep their colours.
    (void)selected;
    details_->setStyleSheet(secondaryTextStyle(*this, 0.6));
    date_->setText(state.date);

    warning_ = replaceWarningBadge(warning_, state.extras, this);
    if (warning_ != nullptr) layout_->insertWidget(layout_->indexOf(create_), warning_);
}

void TemplateRow::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    elideName();
}

void TemplateRow::elideName() {
    const QString full = QString::fromStdString(name_text_);
    name_->setText(name_->width() > 0
                       ? name_->fontMetrics().elidedText(full, Qt::ElideRight, name_->width())
                       : full);
}

TemplateCard::TemplateCard(TemplateItemActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      picture_(new QLabel),
      create_(new IconButtonView(
          [this] {
              if (actions_.createMachine) actions_.createMachine(name_text_);
          },
          "document.badge.plus.fill", 8, 35, QColor())),
      star_(new IconButtonView(
          [this] {
              if (actions_.toggleFavorite) actions_.toggleFavorite(name_text_);
          },
          "star", 0, 14, QColor(Qt::gray), this)),
      name_(new QLabel(this)),
      dot_(new QLabel(this)),
      titleRow_(new QHBoxLayout),
      disk_(new QLabel(this)),
      date_(new QLabel(this)) {
    setObjectName("templateCard");
    setMinimumWidth(kMinimumWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    // The picture with the create-machine button centred on it.
    auto* pictureArea = new QWidget(this);
    pictureArea->setFixedHeight(kTemplatePictureHeight);
    auto* stack = new QStackedLayout(pictureArea);
    stack->setStackingMode(QStackedLayout::StackAll);
    picture_->setObjectName("picture");
    picture_->setAlignment(Qt::AlignCenter);
    auto* buttonLayer = new QWidget;
    auto* centre = new QHBoxLayout(buttonLayer);
    create_->setObjectName("createMachineButton");
    create_->setToolTip("Create Virtual Machine from Template");
    centre->addWidget(create_, 0, Qt::AlignCenter);
    stack->addWidget(buttonLayer);
    stack->addWidget(picture_);
    column->addWidget(pictureArea);

    star_->setObjectName("star");
    titleRow_->addWidget(star_);
    name_->setObjectName("templateName");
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
    date_->setObjectName("templateDate");
    date_->setFont(scaledFont(*this, 0.85));
    info->addWidget(date_);
    column->addLayout(info);
}

void TemplateCard::update(const TemplateItemState& state, bool selected) {
    name_text_ = state.record.name;
    selected_ = selected;
    const QSize pictureSize(std::max(width() - 24, kMinimumWidth - 24), kTemplatePictureHeight);
    picture_->setPixmap(!state.preview.isNull() ? cardPicture(state.preview, pictureSize, true)
                                                : cardPicture(state.icon, pictureSize, false));
    showStar(*star_, state, QColor(Qt::gray));
    name_->setText(QString::fromStdString(state.record.name));
    name_->setToolTip(QString::fromStdString(state.record.notes));

    const auto tag = state.tagColors ? parsedTag(state.record.tagColor) : std::nullopt;
    dot_->setVisible(tag.has_value());
    if (tag) dot_->setStyleSheet(QString("background: %1; border-radius: 5px;").arg(tag->name()));
    warning_ = replaceWarningBadge(warning_, state.extras, this);
    if (warning_ != nullptr) titleRow_->insertWidget(titleRow_->indexOf(dot_), warning_);

    const bool disk = state.showExtraDetails && state.extras && !state.extras->disk.empty();
    disk_->setVisible(disk);
    disk_->setText(disk ? QString::fromStdString(state.extras->disk) : QString());
    disk_->setStyleSheet(secondaryTextStyle(*this, 0.6));
    date_->setText(state.date);
    QFrame::update();
}

void TemplateCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor border(Qt::gray);
    border.setAlphaF(0.2);
    painter.setPen(QPen(border, 1));
    painter.drawRoundedRect(frame, 12, 12);
    if (selected_) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 11, 11);
    }
}

}  // namespace brennix
