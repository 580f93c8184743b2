/*
 * Draws the cards of the network diagram: host, network, machine and port forwarding. The shared
 * base centres a card on its item's position, turns setLook into two animated values, fade and
 * emphasis, applies the fade in paint and then calls the card's own paintCard. The network,
 * machine and port-forwarding cards work out their height in cardHeight with the same fonts, gaps
 * and row lists that paintCard walks through, so a change to a gap in one must be made in the
 * other too. Otherwise the content runs out of the frame or leaves a hole at the bottom.
 */
#include "ui/networks/view/NetworkTopologyItems.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QStyleOptionGraphicsItem>
#include <QWidget>

#include "library/ConfigUnreadable.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {

const QColor kOrange(255, 149, 0);
const QColor kGreen(52, 199, 89);

// Sizes are in pixels, not points, so they fit the fixed pixel offsets used throughout the cards.
// The style hint lets Qt choose another fixed-width font when "monospace" does not resolve.
QFont cardFont(int pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false) {
    QFont font = monospaced ? QFont("monospace") : QApplication::font();
    if (monospaced) font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Scales the alpha the colour already has: 0.5 applied to a half-transparent colour gives 0.25.
// paintFrame relies on this to split a shadow that is already faint.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha * color.alphaF()));
    return color;
}

double blend(double from, double to, double t) { return from + (to - from) * t; }

// Mixes alpha along with the three colour channels, so a faint border can grow into a solid one.
QColor blendColor(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(static_cast<float>(blend(from.redF(), to.redF(), t)),
                            static_cast<float>(blend(from.greenF(), to.greenF(), t)),
                            static_cast<float>(blend(from.blueF(), to.blueF(), t)),
                            static_cast<float>(blend(from.alphaF(), to.alphaF(), t)));
}

QColor secondaryOf(const QPalette& palette) { return secondaryTextColor(palette); }

// Draws the symbol as a square in the middle of the box, its side being the shorter edge rounded
// up. A box of 12 by 9 gives a 9-px symbol with 1.5 px free on the left and right.
void drawSymbol(QPainter& painter, const QString& name, const QColor& color, QRectF box) {
    const int side = static_cast<int>(std::ceil(std::min(box.width(), box.height())));
    const QPixmap symbol = SymbolIcon::tinted(name, color, side).pixmap(side, side);
    painter.drawPixmap(QRectF(box.center() - QPointF(side / 2.0, side / 2.0), QSizeF(side, side)),
                       symbol, symbol.rect());
}

// Rounded up to whole pixels. Measuring and painting both go through here, so their sums agree.
double lineHeight(const QFont& font) { return std::ceil(QFontMetricsF(font).height()); }

// The network rows of a highlighted network card: a label line, then the wrapped value.
constexpr double kDetailValueIndent = 16;
// The rows start 22 px in from each side of the card. With the further indent of 16, a value has
// kWidth - 60 to wrap in.
constexpr double kDetailInset = 12 + 10;

// Wraps at any character, since an address or interface name may have no space to break at. Width,
// font and flags must be the same as in the drawText call for the value, or the measured height
// will not fit the drawn text.
double wrappedHeight(const QString& text, const QFont& font, double width) {
    return QFontMetricsF(font)
        .boundingRect(QRectF(0, 0, width, 1000), Qt::TextWrapAnywhere | Qt::AlignLeft, text)
        .height();
}

}  // namespace

// The animations drive the "fade" and "emphasis" properties by name, so those names must match the
// declared properties. Both are children of the item and are deleted with it.
NetworkCardItem::NetworkCardItem(QString key, double width, double dimmedOpacity,
                                 int emphasisMs)
    : TopologyNodeItem(std::move(key)),
      width_(width),
      dimmedOpacity_(dimmedOpacity),
      fadeAnimation_(new QPropertyAnimation(this, "fade", this)),
      emphasisAnimation_(new QPropertyAnimation(this, "emphasis", this)) {
    fadeAnimation_->setDuration(200);
    fadeAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    emphasisAnimation_->setDuration(emphasisMs);
    emphasisAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
}

// Returns early when nothing changes, except on the first call, which always applies its look.
// Both values are then sent to their targets independently of each other.
void NetworkCardItem::setLook(bool emphasised, bool dimmed, bool animate) {
    if (hasLook_ && emphasised == emphasised_ && dimmed == dimmed_) return;
    // Must run before emphasised_ changes, because the card's height, and with it the bounding
    // rectangle, may depend on it.
    if (emphasised != emphasised_) prepareGeometryChange();
    emphasised_ = emphasised;
    dimmed_ = dimmed;
    // Starts from the present value, not from the old target, so a change of mind halfway does not
    // jump: a card caught at 0.6 on its way to 0.35 goes from 0.6 back to 1. The first look, a
    // look without animation and a value already at its target are set directly.
    const auto follow = [&](QPropertyAnimation* animation, qreal from, qreal to, auto set) {
        animation->stop();
        if (animate && hasLook_ && from != to) {
            animation->setStartValue(from);
            animation->setEndValue(to);
            animation->start();
        } else {
            (this->*set)(to);
        }
    };
    follow(fadeAnimation_, fade_, dimmed ? dimmedOpacity_ : 1.0, &NetworkCardItem::setFade);
    follow(emphasisAnimation_, emphasis_, emphasised ? 1.0 : 0.0, &NetworkCardItem::setEmphasis);
    hasLook_ = true;
    update();
}

void NetworkCardItem::setFade(qreal fade) {
    fade_ = fade;
    update();
}

void NetworkCardItem::setEmphasis(qreal emphasis) {
    emphasis_ = emphasis;
    update();
}

// The origin is the card's centre, so a card that grows does so equally up and down: from a height
// of 120 to 160 its top moves from -60 to -80.
QRectF NetworkCardItem::cardRect() const {
    const double height = cardHeight();
    return QRectF(-width_ / 2, -height / 2, width_, height);
}

// The margin leaves room for the shadow. The widest one here, a highlighted machine's, has radius
// 14 and offset 3 and so reaches 14 / 2 + 3 = 10 px below the card. A larger shadow needs a larger
// margin, or traces of it stay behind on repaint.
QRectF NetworkCardItem::boundingRect() const { return cardRect().adjusted(-16, -16, 16, 20); }

void NetworkCardItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget* widget) {
    painter->setRenderHint(QPainter::Antialiasing);
    // Multiplies into the opacity the painter arrives with, so an opacity set on the item itself
    // still counts.
    painter->setOpacity(painter->opacity() * fade_);
    const QPalette palette = widget != nullptr ? widget->palette() : QApplication::palette();
    paintCard(*painter, palette);
}

// Each ring is a filled shape with an equal share of the shadow's alpha, and the shares add up
// where the shapes overlap, which makes the shadow densest next to the card. Radius 8 gives 4
// steps with spreads of 8, 6, 4 and 2, each at a quarter of the alpha.
void NetworkCardItem::paintFrame(QPainter& painter, const QPalette& palette, double radius,
                                 QColor shadow, double shadowRadius, double shadowOffset,
                                 QColor border, double borderWidth) const {
    const QRectF card = cardRect();
    // The shadow as rings growing outwards, fainter each step.
    const int steps = std::max(1, static_cast<int>(shadowRadius / 2));
    for (int i = steps; i > 0; --i) {
        const double spread = shadowRadius * i / steps;
        QPainterPath ring;
        ring.addRoundedRect(card.translated(0, shadowOffset).adjusted(-spread / 2, -spread / 2,
                                                                      spread / 2, spread / 2),
                            radius + spread / 2, radius + spread / 2);
        painter.fillPath(ring, withAlpha(shadow, 1.0 / steps));
    }
    QPainterPath shape;
    shape.addRoundedRect(card, radius, radius);
    // The solid fill hides the stacked shadow shapes under the card, so it has to come after them.
    painter.fillPath(shape, palette.color(QPalette::Window));
    // A stroke is centred on its path. Moving the path in by half the border width, with the
    // corner radius reduced to match, keeps the whole border inside the card.
    const double inset = borderWidth / 2;
    QPainterPath inner;
    inner.addRoundedRect(card.adjusted(inset, inset, -inset, -inset), radius - inset,
                         radius - inset);
    painter.setPen(QPen(border, borderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(inner);
}

// Host ---------------------------------------------------------------------------------------

HostNodeItem::HostNodeItem() : NetworkCardItem("host", 160, 1.0) {
    setToolTip("This computer");
}

void HostNodeItem::paintCard(QPainter& painter, const QPalette& palette) {
    const QColor primary = palette.color(QPalette::WindowText);
    paintFrame(painter, palette, 12, withAlpha(primary, 0.1), 8, 3, withAlpha(primary, 0.12), 1);
    const QRectF card = cardRect();
    drawSymbol(painter, "desktopcomputer", primary,
               QRectF(card.left() + 18, card.center().y() - 10, 20, 20));
    // 18 px margin, 20 px symbol and 10 px gap: the text starts 48 px in, which leaves 112 of the
    // 160 px.
    const double textLeft = card.left() + 18 + 20 + 10;
    painter.setPen(primary);
    painter.setFont(cardFont(12, QFont::DemiBold));
    painter.drawText(QRectF(textLeft, card.top() + 8, card.right() - textLeft, 16),
                     Qt::AlignLeft | Qt::AlignVCenter, "Linux Host");
    painter.setPen(secondaryOf(palette));
    painter.setFont(cardFont(10));
    painter.drawText(QRectF(textLeft, card.top() + 24, card.right() - textLeft, 14),
                     Qt::AlignLeft | Qt::AlignVCenter, "Brennix");
}

// Network ------------------------------------------------------------------------------------

NetworkNodeItem::NetworkNodeItem(TopologyNetworkInfo network)
    : NetworkCardItem("net:" + QString::fromStdString(network.id.toString()), kWidth, 0.35, 250),
      network_(std::move(network)) {
    setToolTip(QString::fromStdString(network_.name));
}

// The order of the tests decides: the default network is "Shared NAT" whatever else is set, and a
// bridged one is "Bridged" even if it also has a type. Only after these two does a missing type
// mean "Custom".
QString NetworkNodeItem::typeLabel() const {
    if (network_.isDefaultNAT) return "Shared NAT";
    if (network_.isBridged) return "Bridged";
    if (network_.networkType == NetworkType::hostOnly) return "Host";
    if (!network_.networkType) return "Custom";
    return "Shared";
}

// Each row is a title, a symbol name and a value; fields that are not set give no row. IPv6
// without a prefix still gets a row, reading "Enabled". cardHeight and paintCard both take their
// rows from here, so they cannot differ in number or order.
std::vector<std::tuple<QString, QString, QString>> NetworkNodeItem::detailRows() const {
    std::vector<std::tuple<QString, QString, QString>> rows;
    if (network_.mask) {
        rows.emplace_back("Mask", "square.grid.3x3.fill", QString::fromStdString(*network_.mask));
    }
    if (network_.mtu) rows.emplace_back("MTU", "arrow.left.and.right", QString::number(*network_.mtu));
    if (network_.externalInterface) {
        rows.emplace_back("Interface", "cable.connector",
                          QString::fromStdString(*network_.externalInterface));
    }
    if (network_.ipv6Enabled) {
        rows.emplace_back("IPv6", "6.circle.fill",
                          network_.ipv6Prefix ? QString::fromStdString(*network_.ipv6Prefix)
                                              : QString("Enabled"));
    }
    return rows;
}

// Measured from the top of the card; badgeRect and paintCard repeat the same steps. If the name
// line is 15 px high and both 10-px fonts give 12, the badge ends at 10 + 52 + 6 + 15 + 2 + 12 + 4
// = 101, and the subnet line brings it to 115. The default network has no subnet line and stays at
// 101.
double NetworkNodeItem::titleBlockBottom() const {
    // Margin, circle, name, badge and the subnet line.
    double y = 10 + 52 + 6 + lineHeight(cardFont(12, QFont::DemiBold)) + 2 +
               lineHeight(cardFont(10)) + 4;
    if (!network_.isDefaultNAT) y += 2 + lineHeight(cardFont(10, QFont::Normal, true));
    return y;
}

// With a title block of 115 the plain card is 125 high. Details add 13 for the dividing line and
// its gaps, then the rows with 4 px between them, then 4 more. Two rows of an 11-px label and an
// 11-px value take 23 each, so the card becomes 115 + 13 + 23 + 4 + 23 + 4 + 10 = 192.
double NetworkNodeItem::cardHeight() const {
    double y = titleBlockBottom();
    if (showsDetails()) {
        const QFont label = cardFont(9);
        const QFont value = cardFont(9, QFont::Normal, true);
        const double valueWidth = kWidth - 2 * kDetailInset - kDetailValueIndent;
        y += 6 + 1 + 6;
        const auto rows = detailRows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) y += 4;
            y += lineHeight(label) + 1 + wrappedHeight(std::get<2>(rows[i]), value, valueWidth);
        }
        y += 4;
    }
    return y + 10;
}

QRectF NetworkNodeItem::symbolCircle() const {
    const QRectF card = cardRect();
    return QRectF(card.center().x() - 26, card.top() + 10, 52, 52);
}

// The pill is as wide as its label plus 6 px on each side, and is centred on the card whatever the
// label's length.
QRectF NetworkNodeItem::badgeRect() const {
    const QFont badgeFont = cardFont(10);
    const double top = symbolCircle().bottom() + 6 + lineHeight(cardFont(12, QFont::DemiBold)) + 2;
    const double height = lineHeight(badgeFont) + 4;
    const double width = QFontMetricsF(badgeFont).horizontalAdvance(typeLabel()) + 12;
    return QRectF(cardRect().center().x() - width / 2, top, width, height);
}

// Emphasis runs from 0 to 1 and mixes the plain frame with the highlighted one. Halfway, the
// shadow has radius 9 and the border is 1.25 px wide. The detail rows do not fade in with it;
// showsDetails switches them on or off as a whole.
void NetworkNodeItem::paintCard(QPainter& painter, const QPalette& palette) {
    const QColor colour = networkColor(network_.colorIndex);
    const QColor primary = palette.color(QPalette::WindowText);
    const double e = emphasis();
    paintFrame(painter, palette, 14, withAlpha(colour, blend(0.15, 0.4, e)), blend(6, 12, e), 3,
               blendColor(withAlpha(primary, 0.08), colour, e), blend(1, 1.5, e));
    const QRectF card = cardRect();

    // Symbol in its circle, with a ring while highlighted: the network's colour, deepened where
    // needed to stand 3:1 apart from the circle's tint.
    const QRectF circle = symbolCircle();
    const QColor circleTint = withAlpha(colour, 0.18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(circleTint);
    painter.drawEllipse(circle);
    if (e > 0) {
        painter.setPen(QPen(withAlpha(colour, e), 2.5));
        painter.setBrush(Qt::NoBrush);
        // Moved in by half of the 2.5-px pen, so the ring stays within the tinted circle.
        painter.drawEllipse(circle.adjusted(1.25, 1.25, -1.25, -1.25));
    }
    drawSymbol(painter, QString::fromStdString(network_.iconName()),
               readableTone(colour, circleTint, palette, kControlContrast),
               QRectF(circle.center() - QPointF(11, 11), QSizeF(22, 22)));
    // Name, badge, subnet.
    const double y0 = circle.bottom() + 6;
    // Only the left edge and the width of this rectangle are used; its top and height mean
    // nothing.
    const QRectF inner(card.left() + 12, 0, card.width() - 24, 0);
    const QFont nameFont = cardFont(12, QFont::DemiBold);
    painter.setFont(nameFont);
    painter.setPen(primary);
    const double nameHeight = lineHeight(nameFont);
    painter.drawText(QRectF(inner.left(), y0, inner.width(), nameHeight), Qt::AlignCenter,
                     QFontMetricsF(nameFont).elidedText(QString::fromStdString(network_.name),
                                                        Qt::ElideRight, inner.width()));
    const QRectF badge = badgeRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(colour, 0.12));
    painter.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    painter.setFont(cardFont(10));
    // Small text: its smoothed edges read lighter than its colour, hence the margin.
    painter.setPen(readableTone(colour, withAlpha(colour, 0.12), palette, kTextContrast + 0.5));
    painter.drawText(badge, Qt::AlignCenter, typeLabel());
    double y = badge.bottom();
    if (!network_.isDefaultNAT) {
        const QFont mono = cardFont(10, QFont::Normal, true);
        y += 2;
        painter.setFont(mono);
        painter.setPen(secondaryOf(palette));
        painter.drawText(QRectF(inner.left(), y, inner.width(), lineHeight(mono)),
                         Qt::AlignCenter,
                         QFontMetricsF(mono).elidedText(QString::fromStdString(network_.subnet),
                                                        Qt::ElideMiddle, inner.width()));
    }

    if (!showsDetails()) return;
    // Starts again from titleBlockBottom, the value cardHeight builds on, so the rows begin where
    // the height calculation placed them.
    y = card.top() + titleBlockBottom() + 6;
    painter.setPen(QPen(withAlpha(primary, 0.15), 1));
    // The extra half pixel centres the 1-px pen between y and y + 1, the pixel reserved for the
    // line.
    painter.drawLine(QPointF(inner.left() + 4, y + 0.5), QPointF(inner.right() - 4, y + 0.5));
    y += 1 + 6;
    const QFont label = cardFont(9);
    const QFont value = cardFont(9, QFont::Normal, true);
    const double left = card.left() + kDetailInset;
    const double valueWidth = kWidth - 2 * kDetailInset - kDetailValueIndent;
    bool first = true;
    for (const auto& [title, symbol, text] : detailRows()) {
        if (!first) y += 4;
        first = false;
        const double labelHeight = lineHeight(label);
        drawSymbol(painter, symbol, colour, QRectF(left, y + (labelHeight - 9) / 2, 12, 9));
        painter.setFont(label);
        painter.setPen(secondaryOf(palette));
        painter.drawText(QRectF(left + 16, y, valueWidth, labelHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, title);
        y += labelHeight + 1;
        // The value may take several lines, so the next row's position depends on its measured
        // height and not on a fixed row size.
        const double height = wrappedHeight(text, value, valueWidth);
        painter.setFont(value);
        painter.setPen(primary);
        painter.drawText(QRectF(left + kDetailValueIndent, y, valueWidth, height),
                         Qt::TextWrapAnywhere | Qt::AlignLeft, text);
        y += height;
    }
}

// Machine ------------------------------------------------------------------------------------

namespace {

// The header is 10 px of margin, the 34-px icon and 8 px below it.
constexpr double kMachineHeader = 52;
// An adapter row holds two 13-px text lines, at 2 and at 16, and ends 2 px below the second.
constexpr double kAdapterRow = 31;
// Used both to measure and to draw the text about an unreadable configuration, so the two wrap
// alike.
constexpr int kUnreadableFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

}  // namespace

// The item keeps its own copies of the machine and of the networks, which the rows and colours are
// looked up in later. The tooltip gets a second line when the configuration does not read.
VMNodeItem::VMNodeItem(TopologyVMInfo vm, std::vector<TopologyNetworkInfo> networks,
                       QPixmap icon, bool customIcon)
    : NetworkCardItem("vm:" + QString::fromStdString(vm.id.toString()), kWidth, 0.3),
      vm_(std::move(vm)),
      networks_(std::move(networks)),
      icon_(std::move(icon)),
      customIcon_(customIcon) {
    std::string tip = vm_.name;
    if (vm_.configUnreadable) tip += "\n" + configUnreadableLine(*vm_.configUnreadable);
    setToolTip(QString::fromStdString(tip));
}

// A connection whose network is unknown gets no row and no dot. The pointers lead into
// vm_.connections, so they hold only while the item lives and that list is not changed.
std::vector<std::pair<const TopologyConnection*, QColor>> VMNodeItem::adapterRows() const {
    std::vector<std::pair<const TopologyConnection*, QColor>> rows;
    for (const auto& connection : vm_.connections) {
        for (const auto& network : networks_) {
            if (network.id == connection.networkId) {
                rows.emplace_back(&connection, networkColor(network.colorIndex));
                break;
            }
        }
    }
    return rows;
}

// Only the first connection counts. If its network is unknown there is no accent, even when a
// later connection's network is known; paintCard then falls back to palette colours.
std::optional<QColor> VMNodeItem::accentColor() const {
    if (vm_.connections.empty()) return std::nullopt;
    for (const auto& network : networks_) {
        if (network.id == vm_.connections.front().networkId) {
            return networkColor(network.colorIndex);
        }
    }
    return std::nullopt;
}

QString VMNodeItem::unreadableText() const {
    return vm_.configUnreadable
               ? QString::fromStdString(configUnreadableTitle(*vm_.configUnreadable))
               : QString();
}

// Zero when the configuration reads. The width of kWidth - 24 must match the rectangle statusTexts
// gives this text.
double VMNodeItem::unreadableHeight() const {
    if (!vm_.configUnreadable) return 0;
    return std::ceil(QFontMetricsF(cardFont(10))
                         .boundingRect(QRectF(0, 0, kWidth - 24, 1000), kUnreadableFlags,
                                       unreadableText())
                         .height());
}

// Three adapters give 52 + 3 * 31 + 2 * 4 + 10 = 163. With none the card is 62 high; the max keeps
// the count of gaps from becoming -1 and taking 4 px away.
double VMNodeItem::cardHeight() const {
    const auto rows = static_cast<double>(adapterRows().size());
    double height = kMachineHeader + rows * kAdapterRow + std::max(0.0, rows - 1) * 4 + 10;
    // The line that says why the configuration does not read.
    if (vm_.configUnreadable) height += unreadableHeight() + 2;
    return height;
}

// A machine with fewer than two connections shows no dots. Otherwise each dot takes 7 px with 3 px
// between them, so three need 27. The count comes from the rows, so connections with unknown
// networks take no space.
double VMNodeItem::networkDotsWidth() const {
    if (vm_.connections.size() < 2) return 0;
    const double count = static_cast<double>(adapterRows().size());
    return count * 7 + std::max(0.0, count - 1) * 3;
}

// Returns the texts with their final fonts and rectangles, and paintCard draws them as they are.
// The state text starts 11 px to the right of the name, past the 7-px dot and a 4-px gap, and is
// shortened so it does not run into the network dots.
std::vector<VMNodeItem::CardText> VMNodeItem::statusTexts() const {
    const QRectF card = cardRect();
    const double textLeft = card.left() + 12 + 34 + 8;
    const double dotsWidth = networkDotsWidth();
    const double textWidth = card.right() - 12 - (dotsWidth > 0 ? dotsWidth + 8 : 0) - textLeft;
    const QFont stateFont = cardFont(10);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter;
    const QString stateText = vm_.isRunning ? "Running" : "Stopped";
    std::vector<CardText> texts{
        {QFontMetricsF(stateFont).elidedText(stateText, Qt::ElideRight, textWidth - 11), stateFont,
         QRectF(textLeft + 11, card.top() + 10 + 18, textWidth - 11, 14), flags}};
    // Without its configuration the card has no adapters to show: it says why, under the
    // header across the card, wrapped at words (the tooltip names the file).
    if (vm_.configUnreadable) {
        texts.push_back({unreadableText(), stateFont,
                         QRectF(card.left() + 12, card.top() + kMachineHeader, kWidth - 24,
                                unreadableHeight()),
                         kUnreadableFlags});
    }
    return texts;
}

// The dot's centre lies 21.5 + 3.5 = 25 px below the icon's top, the same as the middle of the
// 14-px state line that starts at 18.
QRectF VMNodeItem::stateDot() const {
    const QRectF card = cardRect();
    return QRectF(card.left() + 12 + 34 + 8, card.top() + 10 + 21.5, 7, 7);
}

// Without an accent colour the shadow takes the secondary text colour, and the border moves
// towards the palette's highlight instead.
void VMNodeItem::paintCard(QPainter& painter, const QPalette& palette) {
    const QColor primary = palette.color(QPalette::WindowText);
    const QColor secondary = secondaryOf(palette);
    const auto accent = accentColor();
    const double e = emphasis();
    const QColor shadow = accent.value_or(secondary);
    paintFrame(painter, palette, 14, withAlpha(shadow, blend(0.12, 0.4, e)), blend(6, 14, e), 3,
               blendColor(withAlpha(primary, 0.08),
                          accent.value_or(palette.color(QPalette::Highlight)), e),
               blend(1, 2, e));
    const QRectF card = cardRect();

    // Header: icon, name and state, the networks' dots.
    const QRectF iconRect(card.left() + 12, card.top() + 10, 34, 34);
    if (!icon_.isNull()) {
        // The rounded clip for a custom icon must not reach the text and rows drawn afterwards,
        // hence the save and restore around it.
        painter.save();
        if (customIcon_) {
            QPainterPath clip;
            clip.addRoundedRect(iconRect, 7, 7);
            painter.setClipPath(clip);
        }
        // Fits the icon into the square without distorting it: a pixmap of 68 by 34 becomes 34 by
        // 17 and is centred with 8.5 px free above and below.
        const QSizeF fitted = QSizeF(icon_.size()).scaled(iconRect.size(), Qt::KeepAspectRatio);
        painter.drawPixmap(
            QRectF(iconRect.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted),
            icon_, icon_.rect());
        painter.restore();
    }
    const auto rows = adapterRows();
    const double dotsWidth = networkDotsWidth();
    if (dotsWidth > 0) {
        // The dots are aligned to the right, 12 px from the edge. The step of 10 further down is
        // one dot and one gap as counted by networkDotsWidth.
        double x = card.right() - 12 - dotsWidth;
        painter.setPen(Qt::NoPen);
        for (const auto& [connection, colour] : rows) {
            painter.setBrush(colour);
            painter.drawEllipse(QRectF(x, iconRect.center().y() - 3.5, 7, 7));
            x += 10;
        }
    }
    const double textLeft = iconRect.right() + 8;
    const double textWidth = card.right() - 12 - (dotsWidth > 0 ? dotsWidth + 8 : 0) - textLeft;
    const QFont nameFont = cardFont(12, QFont::DemiBold);
    painter.setFont(nameFont);
    painter.setPen(primary);
    painter.drawText(QRectF(textLeft, iconRect.top() + 1, textWidth, 16),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(nameFont).elidedText(QString::fromStdString(vm_.name),
                                                        Qt::ElideRight, textWidth));
    const QColor stateColour =
        vm_.isRunning ? readableTone(kGreen, Qt::transparent, palette) : secondary;
    // A running machine's dot: green, deepened where needed; a stopped machine's: the text
    // colour at half strength. Either stands 3:1 apart from the card.
    painter.setPen(Qt::NoPen);
    painter.setBrush(vm_.isRunning ? readableTone(kGreen, Qt::transparent, palette, kControlContrast)
                                   : withAlpha(primary, 0.5));
    painter.drawEllipse(stateDot());
    painter.setPen(stateColour);
    for (const CardText& line : statusTexts()) {
        painter.setFont(line.font);
        painter.drawText(line.rect, line.flags, line.text);
    }

    // Adapter rows.
    double y = card.top() + kMachineHeader;
    const QFont nameSmall = cardFont(10);
    const QFont mono = cardFont(10, QFont::Normal, true);
    for (const auto& [connection, colour] : rows) {
        // The colour strip is centred in the row: the middle is at 15.5, so its 14 px run from 8.5
        // to 22.5.
        const double middle = y + kAdapterRow / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(card.left() + 12, middle - 7, 3, 14), 1.5, 1.5);
        const double left = card.left() + 12 + 3 + 6;
        const double width = card.right() - 12 - left;
        painter.setFont(nameSmall);
        painter.setPen(secondary);
        painter.drawText(QRectF(left, y + 2, width, 13), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(nameSmall).elidedText(
                             QString::fromStdString(connection->adapterName), Qt::ElideRight,
                             width));
        painter.setFont(mono);
        painter.setPen(primary);
        painter.drawText(QRectF(left, y + 16, width, 13), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(connection->ipAddress));
        // The 4 px are the gap between rows that cardHeight counts.
        y += kAdapterRow + 4;
    }
}

// Port forwarding ----------------------------------------------------------------------------

namespace {

// Follows the steps paintCard takes for one rule. With a 12-px port line and an 11-px name line, a
// rule without a name is 2 + 12 + 2 = 16 high and a named one 16 + 11 + 2 = 29.
double portForwardRuleHeight(const PortForwardingRule& rule) {
    double height = 2 + lineHeight(cardFont(10, QFont::Normal, true)) + 2;
    if (!rule.name.empty()) height += lineHeight(cardFont(9)) + 2;
    return height;
}

QString protocolText(const PortForwardingRule& rule) {
    return rule.protocol == PortForwardingProtocol::udp ? "UDP" : "TCP";
}

}  // namespace

PortForwardNodeItem::PortForwardNodeItem(QString key, Rules rules)
    : NetworkCardItem(std::move(key), kWidth, 0.3), rules_(std::move(rules)) {}

// Gives each rule as one line, such as "web: 8080 → 80 TCP", or without the "web: " when the rule
// has no name. paintCard does not use these; it places the parts of a rule one by one.
QStringList PortForwardNodeItem::ruleTexts() const {
    QStringList texts;
    for (const auto& [rule, colour] : rules_) {
        QString text = QString::number(rule.hostPort) + QString::fromUtf8(" \u2192 ") +
                       QString::number(rule.guestPort) + " " + protocolText(rule);
        if (!rule.name.empty()) text = QString::fromStdString(rule.name) + ": " + text;
        texts.push_back(text);
    }
    return texts;
}

// With a 14-px header line the part above the rules is 10 + 14 + 7 + 1 + 8 = 40. Rules of 16 and
// 29 with 1 px between them and 8 px below bring the card to 94.
double PortForwardNodeItem::cardHeight() const {
    double height = 10 + lineHeight(cardFont(11, QFont::DemiBold)) + 7 + 1 + 8;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (i > 0) height += 1;
        height += portForwardRuleHeight(rules_[i].first);
    }
    return height + 8;
}

// Moves y down the card by the same amounts cardHeight adds up. The frame is orange for every
// rule, while each protocol badge takes the colour stored with its rule.
void PortForwardNodeItem::paintCard(QPainter& painter, const QPalette& palette) {
    const QColor primary = palette.color(QPalette::WindowText);
    const QColor secondary = secondaryOf(palette);
    paintFrame(painter, palette, 12, withAlpha(kOrange, 0.15), 6, 2, withAlpha(kOrange, 0.25), 1);
    const QRectF card = cardRect();
    const QFont header = cardFont(11, QFont::DemiBold);
    const double headerHeight = lineHeight(header);
    double y = card.top() + 10;
    drawSymbol(painter, "arrow.left.arrow.right", kOrange,
               QRectF(card.left() + 12, y + (headerHeight - 11) / 2, 11, 11));
    painter.setFont(header);
    painter.setPen(primary);
    // The 41 is the 29 px before the text, made up of 12, 11 and 6, plus a 12-px margin on the
    // right.
    painter.drawText(QRectF(card.left() + 12 + 11 + 6, y, card.width() - 41, headerHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, "Port Forwarding");
    y += headerHeight + 7;
    painter.setPen(QPen(withAlpha(primary, 0.15), 1));
    painter.drawLine(QPointF(card.left() + 8, y + 0.5), QPointF(card.right() - 8, y + 0.5));
    y += 1 + 8;

    const QFont nameFont = cardFont(9);
    const QFont mono = cardFont(10, QFont::Normal, true);
    const QFont badgeFont = cardFont(9, QFont::Medium);
    const double left = card.left() + 12;
    bool first = true;
    for (const auto& [rule, colour] : rules_) {
        if (!first) y += 1;
        first = false;
        y += 2;
        if (!rule.name.empty()) {
            painter.setFont(nameFont);
            painter.setPen(secondary);
            const double height = lineHeight(nameFont);
            painter.drawText(QRectF(left, y, card.width() - 24, height),
                             Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetricsF(nameFont).elidedText(
                                 QString::fromStdString(rule.name), Qt::ElideRight,
                                 card.width() - 24));
            y += height + 2;
        }
        const double rowHeight = lineHeight(mono);
        double x = left;
        painter.setFont(mono);
        painter.setPen(primary);
        const QString host = QString::number(rule.hostPort);
        const double hostWidth = QFontMetricsF(mono).horizontalAdvance(host);
        // The port's rectangle gets one spare pixel, so a width that is not a whole number does
        // not cut the last digit. The next position is counted from the measured width without it.
        painter.drawText(QRectF(x, y, hostWidth + 1, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         host);
        x += hostWidth + 4;
        drawSymbol(painter, "arrow.right", secondary,
                   QRectF(x, y + (rowHeight - 8) / 2, 8, 8));
        x += 8 + 4;
        const QString guest = QString::number(rule.guestPort);
        const double guestWidth = QFontMetricsF(mono).horizontalAdvance(guest);
        painter.setFont(mono);
        painter.setPen(primary);
        painter.drawText(QRectF(x, y, guestWidth + 1, rowHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, guest);
        x += guestWidth + 4;
        const QString protocol = protocolText(rule);
        const double badgeWidth = QFontMetricsF(badgeFont).horizontalAdvance(protocol) + 8;
        const double badgeHeight = lineHeight(badgeFont) + 2;
        // The badge is centred on the port line and may be taller than it; the row still advances
        // by the line's height alone, as portForwardRuleHeight expects.
        const QRectF badge(x, y + (rowHeight - badgeHeight) / 2, badgeWidth, badgeHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(colour, 0.12));
        painter.drawRoundedRect(badge, 3, 3);
        painter.setFont(badgeFont);
        painter.setPen(colour);
        painter.drawText(badge, Qt::AlignCenter, protocol);
        y += rowHeight + 2;
    }
}

}  // namespace brennix
