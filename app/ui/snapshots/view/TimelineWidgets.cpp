/*
 * Draws a snapshot timeline out of three widgets: a card for a snapshot, a row that places the
 * card beside the spine, and a label for the time between two rows. Data enters through the
 * setters, which store it and ask for a repaint; painting then works from the stored state alone.
 * The row's setter is the centre: it eases the disk bar towards its new share, hands the card its
 * content, updates the fade-in and places the card. Heights are worked out separately from
 * painting, so the sums in the heightForWidth methods have to agree with the steps in the paint
 * methods. User input leaves through the callbacks of the row, which changes no snapshot itself.
 */
#include "ui/snapshots/view/TimelineWidgets.h"

#include <QContextMenuEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolButton>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "common/HostWords.h"
#include "core/Color.h"
#include "core/DiskUsage.h"
#include "ui/components/FavoritesColor.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/snapshots/model/TimelineText.h"

namespace brennix {
namespace {

// Scales the alpha the colour already has instead of replacing it, so fades add up: a colour with
// alpha 0.5 faded by 0.3 ends at 0.15.
QColor faded(QColor color, double opacity) {
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

// The dimmed foreground of the window's palette, still readable on the window and on the cards.
QColor secondaryOf(const QPalette& palette) { return secondaryTextColor(palette, 0.55); }

QColor accentOf(const QPalette& palette) { return palette.color(QPalette::Highlight); }

// The tag colour, or the accent without a readable one.
QColor timelineTint(const Snapshot& snapshot, const QPalette& palette) {
    if (snapshot.tagColor) {
        if (const auto rgb = Color::fromHex(*snapshot.tagColor)) {
            return QColor::fromRgbF(float(rgb->red), float(rgb->green), float(rgb->blue));
        }
    }
    return accentOf(palette);
}

QColor barColor(const TimelineUsageColor& color, const QPalette& palette) {
    switch (color.base) {
        case TimelineUsageColor::Base::red:
            return faded(QColor(0xFF, 0x3B, 0x30), color.opacity);
        case TimelineUsageColor::Base::orange:
            return faded(QColor(0xFF, 0x95, 0x00), color.opacity);
        // The accent comes from the palette and so follows the theme, unlike the two fixed
        // colours. Breaking out to the shared return also gives a value outside the enum a colour.
        case TimelineUsageColor::Base::accent:
            break;
    }
    return faded(accentOf(palette), color.opacity);
}

// Sizes are set in pixels because the card and row layouts reckon in pixels; a size in points
// would drift away from the fixed line heights. Family and the other traits come from the base
// font.
QFont sizedFont(const QFont& base, int pixels, QFont::Weight weight) {
    QFont font(base);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// A small clock face: the automatic snapshots' mark.
void paintClock(QPainter& painter, const QPointF& centre, qreal radius, const QColor& color) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(centre, radius, radius);
    // The hands take black or white, whichever stands out from the face: a lightness above 128
    // gets black. Alpha plays no part in the choice.
    QPen hands(painter.brush().color().lightness() > 128 ? Qt::black : Qt::white);
    // A radius of 4.5 gives hands 1.125 wide; a radius of 2.5 would give 0.625 and is raised to 1
    // so that the hands stay visible.
    hands.setWidthF(std::max(1.0, radius / 4));
    hands.setCapStyle(Qt::RoundCap);
    painter.setPen(hands);
    painter.drawLine(centre, centre + QPointF(0, -radius * 0.6));
    painter.drawLine(centre, centre + QPointF(radius * 0.45, 0));
    painter.restore();
}

// Builds five points from ten corners that alternate between an outer and an inner radius, 36
// degrees apart. Only the width of the box sets the size, so callers pass a square: a 12 px box
// gives radii of 6 and 2.7.
void paintStar(QPainter& painter, const QRectF& box, bool filled, const QColor& color) {
    QPolygonF star;
    const QPointF centre = box.center();
    const qreal outer = box.width() / 2;
    for (int i = 0; i < 10; ++i) {
        const qreal radius = i % 2 == 0 ? outer : outer * 0.45;
        // Starting at minus a quarter turn puts the first tip at the top, since y grows downwards.
        const qreal angle = -M_PI / 2 + i * M_PI / 5;
        star << centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
    }
    painter.save();
    painter.setPen(QPen(color, 1.1));
    painter.setBrush(filled ? QBrush(color) : Qt::NoBrush);
    painter.drawPolygon(star);
    painter.restore();
}

// The card's height is summed from these values, while painting and the button's position spend
// the same space. The literal gaps of 5 and 2 in those methods belong to the same sum.
constexpr int kCardPadding = 10;
constexpr int kStripeWidth = 3;
constexpr int kTitleHeight = 18;
constexpr int kCaptionPixels = 11;
constexpr int kButtonHeight = 22;

}  // namespace

// --- TimelineCard

TimelineCard::TimelineCard(std::function<void()> onRestore, QWidget* parent)
    : QWidget(parent), restore_(new QToolButton(this)) {
    setObjectName("timelineCard");
    restore_->setObjectName("timelineRestore");
    restore_->setText("Restore");
    restore_->setIcon(SymbolIcon::icon("arrow.clockwise.circle"));
    restore_->setIconSize(QSize(12, 12));
    restore_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    restore_->setToolTip("Restore this snapshot");
    restore_->setFont(sizedFont(font(), 11, QFont::Normal));
    restore_->setFixedHeight(kButtonHeight);
    restore_->setCursor(Qt::PointingHandCursor);
    // The callback moves into the connection and is not kept as a member. An empty one makes the
    // click do nothing.
    connect(restore_, &QToolButton::clicked, this, [onRestore = std::move(onRestore)] {
        if (onRestore) onRestore();
    });
    // A widget holds one graphics effect and owns it. The shadow takes the card's place for it,
    // which is why the row puts its fade on itself. Colour and blur follow in setContent.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 2);
    setGraphicsEffect(shadow);
}

// Replaces all that the card shows. The picture and the notes change the height the card needs,
// but the card doesn't resize itself: the row has to place it again afterwards.
void TimelineCard::setContent(const Snapshot& snapshot, std::optional<QPixmap> thumbnail,
                              bool selected, bool favorites, QString dateText) {
    snapshot_ = snapshot;
    thumbnail_ = std::move(thumbnail);
    selected_ = selected;
    favorites_ = favorites;
    date_ = std::move(dateText);
    // A softer, tighter shadow for an automatic snapshot.
    if (auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect())) {
        shadow->setColor(QColor::fromRgbF(0, 0, 0, snapshot_.auto_ ? 0.04f : 0.08f));
        shadow->setBlurRadius(snapshot_.auto_ ? 3 : 6);
    }
    updateGeometry();
    update();
}

// Estimates the space for the notes without laying them out: none for empty notes, otherwise a 5
// px gap and one or two lines. The text width must equal the one paintEvent wraps to. At a card
// width of 200 it is 200 - 3 - 20 = 177, so notes 178 px wide count as two lines.
int TimelineCard::notesHeight(int width) const {
    if (snapshot_.notes.empty()) return 0;
    const QFontMetrics metrics(sizedFont(font(), kCaptionPixels, QFont::Normal));
    const int textWidth = std::max(1, width - kStripeWidth - 2 * kCardPadding);
    const int lines =
        metrics.horizontalAdvance(QString::fromStdString(snapshot_.notes)) > textWidth ? 2 : 1;
    return 5 + lines * metrics.lineSpacing();
}

// Adds up the card from top to bottom in the order paintEvent walks it, with the button row last.
// The fixed parts come to 72 px: with a caption 14 px high and no notes the card needs 86 px, and
// 176 px with a preview above.
int TimelineCard::heightForWidth(int width) const {
    const QFontMetrics caption(sizedFont(font(), kCaptionPixels, QFont::Normal));
    return topOfBody() + kCardPadding + kTitleHeight + 5 + caption.height() + notesHeight(width) +
           5 + 2 + kButtonHeight + kCardPadding;
}

// The button hangs from the bottom right corner while the text runs down from the top. They stay
// apart only because heightForWidth reserves the button's row below the notes.
void TimelineCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    restore_->adjustSize();
    restore_->move(width() - kCardPadding - restore_->width(),
                   height() - kCardPadding - kButtonHeight);
}

void TimelineCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    const QColor secondary = secondaryOf(colours);
    const QColor tint = timelineTint(snapshot_, colours);
    const bool automatic = snapshot_.auto_;
    // The inset of 1 px leaves room for the outer half of the 2 px selection border, which is
    // centred on this outline.
    const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath shape;
    shape.addRoundedRect(frame, 10, 10);

    painter.save();
    // Without the clip, the square corners of the preview and the stripe would stick out of the
    // rounded card.
    painter.setClipPath(shape);
    painter.fillPath(shape, faded(colours.color(QPalette::Base), automatic ? 0.7 : 1.0));
    if (thumbnail_ && !thumbnail_->isNull()) {
        const QRect area(0, 0, width(), kPreviewHeight);
        // The picture is scaled to cover the area and then cropped evenly around its centre. For
        // an area of 300 x 90, a 600 x 400 picture becomes 300 x 200 and loses 55 px at the top
        // and at the bottom.
        const QPixmap scaled = thumbnail_->scaled(area.size(), Qt::KeepAspectRatioByExpanding,
                                                  Qt::SmoothTransformation);
        painter.setOpacity(0.6);
        painter.drawPixmap(area, scaled,
                           QRect((scaled.width() - area.width()) / 2,
                                 (scaled.height() - area.height()) / 2, area.width(),
                                 area.height()));
        painter.setOpacity(1);
        QLinearGradient shade(area.topLeft(), area.bottomLeft());
        shade.setColorAt(0, Qt::transparent);
        shade.setColorAt(1, faded(colours.color(QPalette::Base), 0.5));
        painter.fillRect(area, shade);
    }
    const int top = topOfBody();
    painter.fillRect(QRect(0, top, kStripeWidth, height() - top),
                     automatic ? faded(secondary, 0.3) : tint);
    // The clip has to end before the border is drawn, or the border would lose the half that lies
    // outside the outline.
    painter.restore();

    const int left = kStripeWidth + kCardPadding;
    const int right = width() - kCardPadding;
    int y = top + kCardPadding;

    // Title line: name, then the badge or the star.
    const QFont titleFont = sizedFont(font(), 13, automatic ? QFont::Normal : QFont::DemiBold);
    int markerWidth = 0;
    const QFont badgeFont = sizedFont(font(), 10, QFont::Medium);
    if (automatic) {
        // The badge is padding, a 9 px clock, a gap, the word and padding again: with a word 20 px
        // wide that makes 5 + 9 + 3 + 20 + 5 = 42. The offsets used to draw it below repeat these
        // numbers.
        markerWidth = 5 + 9 + 3 + QFontMetrics(badgeFont).horizontalAdvance("Auto") + 5;
    } else if (favorites_) {
        markerWidth = 12;
    }
    const QFontMetrics titleMetrics(titleFont);
    // The marker and a gap of 6 px are taken off before the name is shortened, so a long name
    // gives way to the marker instead of pushing it off the card.
    const int nameRoom = std::max(0, right - left - (markerWidth ? markerWidth + 6 : 0));
    const QString name =
        titleMetrics.elidedText(QString::fromStdString(snapshot_.name), Qt::ElideRight, nameRoom);
    painter.setFont(titleFont);
    painter.setPen(colours.color(QPalette::WindowText));
    painter.drawText(QRect(left, y, nameRoom, kTitleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     name);
    // Measured from the shortened name, so the marker follows right behind a short name instead of
    // sitting at the card's edge.
    const int markerX = left + titleMetrics.horizontalAdvance(name) + 6;
    if (automatic) {
        const QRectF badge(markerX, y + 1, markerWidth, kTitleHeight - 2);
        QPainterPath capsule;
        capsule.addRoundedRect(badge, 4, 4);
        painter.fillPath(capsule, faded(secondary, 0.1));
        paintClock(painter, QPointF(badge.left() + 5 + 4.5, badge.center().y()), 4.5, secondary);
        painter.setFont(badgeFont);
        painter.setPen(secondary);
        painter.drawText(QRectF(badge.left() + 5 + 9 + 3, badge.top(), badge.width(),
                                badge.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, "Auto");
    } else if (favorites_) {
        // Reached only for a snapshot that isn't automatic, so automatic ones show no star even
        // with favourites on. A hollow star in the dimmed colour marks one that is not a
        // favourite.
        paintStar(painter, QRectF(markerX, y + 3, 12, 12), snapshot_.favorite,
                  snapshot_.favorite ? kFavoritesColor : secondary);
    }
    y += kTitleHeight + 5;

    const QFont caption = sizedFont(font(), kCaptionPixels, QFont::Normal);
    const QFontMetrics captionMetrics(caption);
    painter.setFont(caption);
    painter.setPen(secondary);
    painter.drawText(QRect(left, y, right - left, captionMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, date_);
    y += captionMetrics.height();

    if (!snapshot_.notes.empty()) {
        y += 5;
        // At most two lines; the second ends in an ellipsis when the text goes on.
        const QString notes = QString::fromStdString(snapshot_.notes).simplified();
        // The notes were simplified first, which turns line breaks into spaces; wrapping therefore
        // depends on the width alone.
        QTextLayout layout(notes, caption);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        first.setLineWidth(right - left);
        // Only the start of this line is used, so it gets no width. It is invalid when the first
        // line has taken the whole text; otherwise everything from its start on is shortened by
        // hand below.
        QTextLine second = layout.createLine();
        layout.endLayout();
        // Drawing at a point sets the baseline, hence the ascent on top of y.
        painter.drawText(QPointF(left, y + captionMetrics.ascent()),
                         notes.mid(first.textStart(), first.textLength()));
        if (second.isValid()) {
            const QString rest = captionMetrics.elidedText(notes.mid(second.textStart()),
                                                           Qt::ElideRight, right - left);
            painter.drawText(QPointF(left, y + captionMetrics.lineSpacing() +
                                               captionMetrics.ascent()),
                             rest);
        }
    }

    QColor border = faded(tint, 0.25);
    qreal line = 1.5;
    // Selection is tested first, so a selected automatic snapshot gets the full accent border and
    // not the quiet one.
    if (selected_) {
        border = accentOf(colours);
        line = 2;
    } else if (automatic) {
        border = faded(secondary, 0.15);
        line = 1;
    }
    painter.setPen(QPen(border, line));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
}

// --- TimelineRow

TimelineRow::TimelineRow(TimelineRowActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName("timelineRow");
    // The button reports a restore without selecting the row first, unlike the "Restore" entry of
    // the context menu. The callback is looked up in actions_ at the click.
    card_ = new TimelineCard(
        [this] {
            if (actions_.onRestore) actions_.onRestore();
        },
        this);
    // The card handles no clicks of its own; the row catches them in eventFilter. Presses on the
    // row outside the card select nothing.
    card_->installEventFilter(this);
    barAnimation_ = new QVariantAnimation(this);
    barAnimation_->setDuration(400);
    barAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    // Only a running animation draws: setting up the next one also reports values.
    connect(barAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (barAnimation_->state() != QAbstractAnimation::Running) return;
        barShare_ = value.toReal();
        update();
    });
    connect(barAnimation_, &QVariantAnimation::finished, this, [this] {
        // Ends on the exact target rather than on the last value the animation reported.
        barShare_ = barTarget_.value_or(barShare_);
        update();
    });
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Takes the complete new state of the row and can be called again at any time, also while the bar
// or the fade-in is moving. The stored fields are replaced first because the offset and the card's
// side are read from them.
void TimelineRow::setFields(const TimelineRowFields& fields, std::optional<QPixmap> thumbnail,
                            QPixmap icon, bool favorites, QString dateText) {
    fields_ = fields;
    icon_ = std::move(icon);
    const auto ratio = timelineUsageRatio(fields.diskUsage, fields.maxDiskBytes);
    // Without a measure the share is 0, and a ratio of 1.3 is capped at 1 so the bar stays inside
    // its track. The colour is chosen in paintEvent from the uncapped ratio.
    const qreal share = ratio ? std::min(*ratio, 1.0) : 0.0;
    // An empty target means that nothing has been shown yet, so the first share is taken over
    // without animation.
    if (!barTarget_) {
        barShare_ = share;
    } else if (*barTarget_ != share) {
        // Starts again from the share drawn at this moment, so a change midway causes no jump.
        // Going from 0.2 to 0.6, the bar stands at 0.55 after half the time, and the next run
        // begins there. An unchanged target skips this branch and lets a running animation finish.
        barAnimation_->stop();
        barAnimation_->setStartValue(barShare_);
        barAnimation_->setEndValue(share);
        barAnimation_->start();
    }
    barTarget_ = share;
    // The card needs its content before it is placed, because its height is computed from the
    // picture and the notes.
    card_->setContent(fields.snapshot, std::move(thumbnail), fields.isSelected, favorites,
                      std::move(dateText));
    // A row that has appeared is shown in full. One that hasn't starts at 0 if it stands at
    // exactly 1, the initial value; any value in between is kept, so new fields during a fade-in
    // don't restart it.
    setAppearProgress(fields.appeared ? 1.0 : progress_ == 1.0 ? 0.0 : progress_);
    placeCard();
    updateGeometry();
    update();
}

void TimelineRow::setAppearProgress(qreal progress) {
    progress_ = std::clamp<qreal>(progress, 0, 1);
    if (progress_ >= 1) {
        // At full progress the effect is removed, which also deletes it, so a finished row is
        // painted directly and not through an opacity layer. A later value below 1 creates a new
        // one.
        setGraphicsEffect(nullptr);
    } else {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(effect);
        }
        effect->setOpacity(progress_);
    }
    placeCard();
    update();
}

// The shift points away from the spine and shrinks to 0 with progress: at 0.25 it is 15 px, to the
// left for a left row and to the right otherwise. The card and the row's own painting both use it,
// so they move as one.
int TimelineRow::offset() const {
    const int shift = static_cast<int>(std::lround((1 - progress_) * 20));
    return fields_.isLeft ? -shift : shift;
}

// For a row 640 wide, a side is 294 and the card 216. On the left it covers 0 to 216, followed by
// 6 px of gap, the disk column from 222 to 286 and 8 px up to the spine; on the right it runs from
// 424 to 640. Below a row width of 448 the card keeps its minimum of 120.
QRect TimelineRow::cardGeometry() const {
    const int side = sideWidth(width());
    const int cardWidth = std::max(120, side - 8 - 6 - kDiskColumnWidth);
    const int x = fields_.isLeft ? 0 : side + kSpineColumnWidth + 8 + kDiskColumnWidth + 6;
    return QRect(x + offset(), 4, cardWidth, card_->heightForWidth(cardWidth));
}

void TimelineRow::placeCard() { card_->setGeometry(cardGeometry()); }

// Uses the same card width as cardGeometry; the two formulas must stay equal or the row reserves
// the wrong height. The disk column needs 104 px, so no row is lower than 112: a card of 86 px
// gives 4 + 104 + 4, one of 176 px gives 4 + 188 + 4.
int TimelineRow::heightForWidth(int width) const {
    const int side = sideWidth(width);
    const int cardWidth = std::max(120, side - 8 - 6 - kDiskColumnWidth);
    const int diskColumn = 8 + kDiskBarMaxHeight + 4 + 12 + 4 + 24;
    return 4 + std::max(card_->heightForWidth(cardWidth) + 12, diskColumn) + 4;
}

QSize TimelineRow::sizeHint() const { return QSize(640, heightForWidth(640)); }

void TimelineRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCard();
}

// The parent given here owns the menu. Entries are tied to this row as the receiver, so they are
// disconnected if the row goes away first.
QMenu* TimelineRow::makeContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("timelineRowMenu");
    const auto add = [this, menu](const QString& text, const QString& symbol,
                                  std::function<void()> TimelineRowActions::*action) {
        menu->addAction(SymbolIcon::icon(symbol), text, this, [this, action] {
            // Selecting comes first, so that the action finds its snapshot already selected. The
            // member pointer is resolved when the entry is chosen, and an empty callback is
            // skipped.
            if (actions_.onSelect) actions_.onSelect();
            if (actions_.*action) (actions_.*action)();
        });
    };
    add("Edit", "pencil", &TimelineRowActions::onEdit);
    add("Delete", "trash", &TimelineRowActions::onDelete);
    menu->addSeparator();
    add("Restore", "arrow.clockwise.circle", &TimelineRowActions::onRestore);
    menu->addSeparator();
    add("Create Template", "text.document", &TimelineRowActions::onCreateTemplate);
    add("Create Virtual Machine", "desktopcomputer.and.arrow.down",
        &TimelineRowActions::onCreateVM);
    menu->addSeparator();
    add(common::kShowInFolder, "folder", &TimelineRowActions::onShowInFinder);
    menu->addSeparator();
    add("Configuration", "gearshape", &TimelineRowActions::onOpenConfig);
    return menu;
}

bool TimelineRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == card_) {
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            if (actions_.onSelect) actions_.onSelect();
            return true;
        }
        if (event->type() == QEvent::ContextMenu) {
            QMenu* menu = makeContextMenu(this);
            // popup returns at once, so the menu has to delete itself on closing; otherwise each
            // right click would leave one behind as a child of the row.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TimelineRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(offset(), 0);
    const QPalette& colours = palette();
    const QColor secondary = secondaryOf(colours);
    const bool automatic = fields_.snapshot.auto_;
    const int side = sideWidth(width());
    const qreal middle = side + kSpineColumnWidth / 2.0;
    // The node's centre lies at 4 + 12 + 8 = 24, a fixed distance from the top, so it stays level
    // with the card's title area however tall the row grows.
    const qreal nodeY = 4 + 12 + kNodeSize / 2.0;

    // Spine above and below the node.
    QPen spine(faded(secondary, 0.3), 2);
    if (!fields_.isFirst) {
        // A stretch of spine is fainter only when the snapshots at both its ends are automatic.
        // TimelineGapLabel applies the same rule, so the line keeps its strength from a row into
        // the label.
        spine.setColor(faded(secondary, fields_.prevIsAuto && automatic ? 0.15 : 0.3));
        painter.setPen(spine);
        painter.drawLine(QPointF(middle, 0), QPointF(middle, nodeY - kNodeSize / 2.0));
    }
    if (!fields_.isLast) {
        spine.setColor(faded(secondary, automatic && fields_.nextIsAuto ? 0.15 : 0.3));
        painter.setPen(spine);
        painter.drawLine(QPointF(middle, nodeY + kNodeSize / 2.0), QPointF(middle, height()));
    }
    // Connector towards the card, then the node masking it.
    painter.setPen(QPen(faded(secondary, 0.25), 1.5));
    painter.drawLine(QPointF(middle, nodeY),
                     QPointF(fields_.isLeft ? side : side + kSpineColumnWidth, nodeY));
    const QColor background = colours.color(QPalette::Window);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    // A disc in the window colour, 2 px wider all round than the node, hides the start of the
    // connector, which is drawn from the very centre. The node therefore has to be painted after
    // the lines.
    const qreal mask = (automatic ? kAutoNodeSize : kNodeSize) + 4;
    painter.drawEllipse(QPointF(middle, nodeY), mask / 2, mask / 2);
    if (automatic) {
        painter.setPen(QPen(secondary, 2));
        painter.setBrush(Qt::NoBrush);
        // The radius is 1 px smaller because half of the 2 px pen lies outside it; the ring then
        // measures exactly kAutoNodeSize across.
        painter.drawEllipse(QPointF(middle, nodeY), kAutoNodeSize / 2.0 - 1,
                            kAutoNodeSize / 2.0 - 1);
        paintClock(painter, QPointF(middle, nodeY), 2.5, secondary);
    } else {
        const QColor tint = timelineTint(fields_.snapshot, colours);
        painter.setPen(Qt::NoPen);
        // The node's blurred shadow, 2 px down: the disc's edge softened over 5 px each way.
        constexpr qreal kBlur = 5;
        const qreal radius = kNodeSize / 2.0;
        // With a radius of 8 and a blur of 5 the glow reaches 13 px: full strength up to 3 px,
        // half at the disc's edge at 8 px, nothing at 13. The radius must not be smaller than
        // kBlur, or the inner stop would turn negative.
        QRadialGradient glow(QPointF(middle, nodeY + 2), radius + kBlur);
        glow.setColorAt(0, faded(tint, 0.4));
        glow.setColorAt((radius - kBlur) / (radius + kBlur), faded(tint, 0.4));
        glow.setColorAt(radius / (radius + kBlur), faded(tint, 0.2));
        glow.setColorAt(1, faded(tint, 0));
        painter.setBrush(glow);
        painter.drawEllipse(QPointF(middle, nodeY + 2), radius + kBlur, radius + kBlur);
        painter.setBrush(tint);
        painter.drawEllipse(QPointF(middle, nodeY), kNodeSize / 2.0, kNodeSize / 2.0);
    }

    // Disk column beside the spine: bar, size text, machine icon.
    const int columnX =
        fields_.isLeft ? side - 8 - kDiskColumnWidth : side + kSpineColumnWidth + 8;
    // From here y walks down the disk column; its steps must add up to the diskColumn sum in
    // heightForWidth.
    int y = 4 + 8;
    const qreal barX = columnX + (kDiskColumnWidth - 24) / 2.0;
    QPainterPath track;
    track.addRoundedRect(QRectF(barX, y, 24, kDiskBarMaxHeight), 3, 3);
    painter.fillPath(track, faded(secondary, 0.1));
    const auto ratio = timelineUsageRatio(fields_.diskUsage, fields_.maxDiskBytes);
    // The fill uses the animated share and grows from the bottom of the track. It is at least 4 px
    // high, so a sliver remains even without a measure: a share of 0.5 gives 26 px, while 0.05
    // gives 2.6 and is raised to 4.
    const qreal fill = std::max(kDiskBarMaxHeight * barShare_, 4.0);
    QPainterPath filled;
    filled.addRoundedRect(QRectF(barX, y + kDiskBarMaxHeight - fill, 24, fill), 3, 3);
    painter.fillPath(filled, barColor(usageColor(ratio, automatic), colours));
    y += kDiskBarMaxHeight + 4;

    const QString size = fields_.diskUsage
                             ? QString::fromStdString(diskUsageLabel(
                                   fields_.diskUsage->configuredGB,
                                   fields_.diskUsage->allocatedBytes))
                             : QString::fromUtf8("\u2013");
    QFont sizeFont = sizedFont(font(), 9, QFont::Medium);
    // Shrunk to fit, down to 70 %.
    for (qreal pixels = 9; pixels > 9 * 0.7 &&
                           QFontMetricsF(sizeFont).horizontalAdvance(size) > kDiskColumnWidth;
         pixels -= 0.5) {
        // Pixel sizes are whole numbers, so the half steps from 9 down to 6.5 come out as 9, 8, 8,
        // 7, 7 and 6. A text that is still too wide is shortened when drawn.
        sizeFont.setPixelSize(static_cast<int>(pixels));
    }
    painter.setFont(sizeFont);
    painter.setPen(secondary);
    painter.drawText(QRect(columnX, y, kDiskColumnWidth, 12), Qt::AlignCenter,
                     QFontMetrics(sizeFont).elidedText(size, Qt::ElideRight, kDiskColumnWidth));
    y += 12 + 4;

    if (!icon_.isNull()) {
        painter.setOpacity(automatic ? 0.5 : 1.0);
        // Scaled to device pixels and drawn at logical size, which keeps the icon sharp on dense
        // screens. At a ratio of 2, a 96 x 64 icon becomes 48 x 32 pixels, shown as 24 x 16 and
        // centred with 4 px above and below.
        const QPixmap scaled =
            icon_.scaled(QSize(24, 24) * devicePixelRatioF(), Qt::KeepAspectRatio,
                         Qt::SmoothTransformation);
        const QSizeF shown = QSizeF(scaled.size()) / devicePixelRatioF();
        painter.drawPixmap(QRectF(columnX + (kDiskColumnWidth - shown.width()) / 2,
                                  y + (24 - shown.height()) / 2, shown.width(), shown.height()),
                           scaled, QRectF(scaled.rect()));
        painter.setOpacity(1);
    }
}

// --- TimelineGapLabel

TimelineGapLabel::TimelineGapLabel(const TimelineGap& gap, QWidget* parent)
    : QWidget(parent), gap_(gap), text_(QString::fromStdString(gapText(gap.seconds))) {
    setObjectName("timelineGap");
    // The height is fixed whatever the text, so setGap needs a repaint but no new layout.
    setFixedHeight(32);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TimelineGapLabel::setGap(const TimelineGap& gap) {
    // The text is derived from the gap and cached, so both have to change together.
    gap_ = gap;
    text_ = QString::fromStdString(gapText(gap.seconds));
    update();
}

QSize TimelineGapLabel::sizeHint() const { return QSize(TimelineRow::kSpineColumnWidth, 32); }

void TimelineGapLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    const QColor secondary = secondaryOf(colours);
    // The line meets the spine of the rows only if the label is laid out centred on them, for
    // instance at their full width.
    const qreal middle = width() / 2.0;
    painter.setPen(QPen(faded(secondary, gap_.prevIsAuto && gap_.nextIsAuto ? 0.15 : 0.3), 2));
    painter.drawLine(QPointF(middle, 0), QPointF(middle, height()));
    const QFont font = sizedFont(this->font(), 10, QFont::Medium);
    const QFontMetrics metrics(font);
    // The capsule adds 6 px on either side of the text and 2 px above and below: a text of 40 x 12
    // gets 52 x 16.
    const QRectF capsule(middle - (metrics.horizontalAdvance(text_) + 12) / 2.0,
                         height() / 2.0 - (metrics.height() + 4) / 2.0,
                         metrics.horizontalAdvance(text_) + 12, metrics.height() + 4);
    QPainterPath path;
    path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    // Filled with the window colour over the finished line, so the spine seems to break for the
    // text; drawn in the other order, the line would cross it.
    painter.fillPath(path, colours.color(QPalette::Window));
    painter.setFont(font);
    painter.setPen(secondary);
    painter.drawText(capsule, Qt::AlignCenter, text_);
}

}  // namespace brennix
