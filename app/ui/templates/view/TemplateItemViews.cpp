/*
 * Draws a template as a list row or a grid card. Both are built once and then filled by update,
 * which can be called again with another state, even for another template. Each remembers the
 * shown template's name, and the button callbacks read it at the moment of the click. The warning
 * badge is the one part added to the layout later, when the extras call for it. The card also
 * remembers its selection, because it paints its own frame.
 */
#include "ui/templates/view/TemplateItemViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListItemLayout.h"
#include "ui/components/view/Painters.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/view/ListItemParts.h"

namespace brennix {

namespace {

constexpr int kTemplateRowIcon = 30;
// Serves both as the height of the card's picture area and as the side of the square an icon is
// fitted into.
constexpr int kTemplatePictureHeight = 140;

// The card's picture: a preview filling the area at 60 %, or the icon fitted at 40 %.
QPixmap cardPicture(const QPixmap& source, QSize size, bool preview) {
    return preview ? fadedPicture(source, size, 0.6, true)
                   : fadedPicture(source, QSize(kTemplatePictureHeight, kTemplatePictureHeight),
                                  0.4, false);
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
              // The name is read when the star is clicked, not when the row is built, so the
              // callback follows whatever update showed last. An empty action makes the click do
              // nothing.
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
    layoutListRowStart(*layout_, *tag_, *icon_, "templateIcon", kTemplateRowIcon, *star_, *name_,
                       "templateName", *details_, "extraDetails");

    date_->setObjectName("templateDate");
    layout_->addWidget(date_);
    create_->setObjectName("createMachineButton");
    create_->setToolTip("Create Virtual Machine from Template");
    layout_->addWidget(create_);
}

void TemplateRow::update(const TemplateItemState& state, bool selected) {
    // The name is stored first because elideName below and the button callbacks work from it.
    name_text_ = state.record.name;
    showTagStripe(*tag_, state.tagColors, namedTagColor(state.record.tagColor));
    // The aspect ratio is kept, so a 512 by 256 icon becomes 30 by 15.
    icon_->setPixmap(state.icon.scaled(kTemplateRowIcon, kTemplateRowIcon, Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation));
    showFavoriteStar(*star_, state.favorites, state.record.favorite, QColor(Qt::transparent));

    elideName();
    name_->setToolTip(QString::fromStdString(state.record.notes));
    const auto line = state.detailLine();
    // Without a line the label is hidden and also emptied, so no text of a previously shown
    // template remains in it.
    details_->setVisible(line.has_value());
    details_->setText(line.value_or(QString()));
    // The list draws the selection as a tint behind the row; the texts keep their colours.
    (void)selected;
    setSecondaryTextStyle(*details_);
    date_->setText(state.date);

    WarningBadgeView* badge = updateWarningBadge(warning_, state.extras, this);
    // Only a badge other than the one held is inserted, since the held one already has its place
    // before the create button. The comparison needs the old pointer, so warning_ is assigned
    // afterwards.
    if (badge != nullptr && badge != warning_) {
        layout_->insertWidget(layout_->indexOf(create_), badge);
    }
    warning_ = badge;
}

void TemplateRow::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    elideName();
}

void TemplateRow::elideName() {
    // Shortening starts from the full name each time, not from the label's text, so a row that
    // grows wider gets its letters back. Before the label has a width, the full name is set, as
    // there is nothing to measure against.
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
    // The stack shows both layers and keeps its current widget on top. The first widget added
    // becomes the current one, so the button layer must come before the picture, which would
    // otherwise cover the button and take its clicks.
    stack->addWidget(buttonLayer);
    stack->addWidget(picture_);
    column->addWidget(pictureArea);

    layoutCardTitle(*column, *titleRow_, *star_, *name_, "templateName", *dot_);
    layoutCardInfo(*column, *disk_, "diskText", *date_, "templateDate");
}

void TemplateCard::update(const TemplateItemState& state, bool selected) {
    name_text_ = state.record.name;
    selected_ = selected;
    // The 24 is the column's left and right margin of 12 each: a card 400 wide gets a picture 376
    // wide. The lower bound of 226 covers a card that has not been laid out yet and reports a
    // smaller width.
    const QSize pictureSize(std::max(width() - 24, kMinimumWidth - 24), kTemplatePictureHeight);
    picture_->setPixmap(!state.preview.isNull() ? cardPicture(state.preview, pictureSize, true)
                                                : cardPicture(state.icon, pictureSize, false));
    showFavoriteStar(*star_, state.favorites, state.record.favorite, QColor(Qt::gray));
    name_->setText(QString::fromStdString(state.record.name));
    name_->setToolTip(QString::fromStdString(state.record.notes));

    // With tag colours switched off the dot is given none, just as for a template without a
    // colour.
    showTagDot(*dot_, state.tagColors ? namedTagColor(state.record.tagColor) : std::nullopt);
    WarningBadgeView* badge = updateWarningBadge(warning_, state.extras, this);
    if (badge != nullptr && badge != warning_) {
        // The new badge goes directly before the tag dot, wherever the dot currently stands in the
        // title row.
        titleRow_->insertWidget(titleRow_->indexOf(dot_), badge);
    }
    warning_ = badge;

    // The text needs extra details switched on, known extras and a disk text that is not empty.
    // The extras are dereferenced below only when this holds, as they may be none.
    const bool disk = state.showExtraDetails && state.extras && !state.extras->disk.empty();
    disk_->setVisible(disk);
    disk_->setText(disk ? QString::fromStdString(state.extras->disk) : QString());
    setSecondaryTextStyle(*disk_);
    date_->setText(state.date);
    // This class's own update hides the widget's method of that name, so the base is named
    // explicitly; the repaint it requests lets paintEvent pick up the new selected_.
    QFrame::update();
}

void TemplateCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    // Qt paints child widgets after their parent, so the frame lies beneath the picture, texts and
    // buttons.
    paintCardFrame(painter, QRectF(rect()), selected_, palette().color(QPalette::Highlight));
}

}  // namespace brennix
