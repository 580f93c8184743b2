/*
 * Supplies the token views with their colours, fonts and small widgets, and keeps these legible in
 * light and dark appearance. A colour passed to text(), symbol() or styleBadge() first goes
 * through following(), which turns it into a function of the palette. That function is handed on
 * with the code that applies it, so the colour can be worked out afresh for another palette.
 * Contrast is corrected at that point, or at paint time for Dot, and the colour the caller gave is
 * left as it was.
 */
#include "ui/tokens/view/TokenStyle.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix::tokenstyle {

namespace {

// The application's palette: while the appearance switches, a widget may still hold the old one.
QPalette paletteOf(const QWidget*) { return QApplication::palette(); }

// A fixed colour (a status's green or red) moved towards the text colour until it reads on the
// window; colours of the palette's own (translucent secondary text) are readable already.
QColor readable(const QColor& color, const QPalette& palette, double minimum,
                const QColor& background = Qt::transparent) {
    // Alpha 255 is the sign of a fixed colour here; anything translucent is returned unchanged,
    // whatever the minimum.
    return color.alpha() == 255 ? readableTone(color, background, palette, minimum) : color;
}

}  // namespace

// The colour's own alpha is ignored and `opacity` takes its place, written with two decimals.
// green() at 0.15 gives "rgba(46,160,67,0.15)". QString::number always writes a decimal point,
// whatever the locale, which the style sheet syntax needs.
QString rgba(const QColor& color, double opacity) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(opacity, 'f', 2));
}

// The content is resized to the viewport's width and there is no horizontal bar, so content with a
// larger minimum width would be cut off at the side.
QScrollArea* scrollArea(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

QWidget* permissionToggleLabel(const QString& title, const QString& description, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    column->addWidget(text(title, subheadline(), QColor(), widget));
    column->addWidget(text(description, caption(), secondary(parent), widget));
    return widget;
}

// The position in the returned array is fixed by the table: 0 Templates, 1 Networks, 2 Images.
// Callers that use indexes depend on this order, and the object names are built from the titles,
// so changing a title also changes the name.
std::array<QCheckBox*, 3> addExtendedPermissionRows(QBoxLayout* layout, QWidget* parent,
                                                     const QString& namePrefix) {
    const std::pair<QString, QString> permissions[] = {
        {"Templates", "Browse, deploy, and manage VM templates"},
        {"Networks", "Create, edit, and delete host networks"},
        {"Images", "Download and manage OS images"},
    };
    std::array<QCheckBox*, 3> boxes{};
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout;
        boxes[i] = new QCheckBox(parent);
        boxes[i]->setObjectName(namePrefix + permissions[i].first);
        row->addWidget(boxes[i], 0, Qt::AlignTop);
        row->addWidget(permissionToggleLabel(permissions[i].first, permissions[i].second, parent), 1);
        layout->addLayout(row);
    }
    return boxes;
}

// These six are opaque, which is what makes readable() adjust them to the window.
QColor red() { return QColor(0xE5, 0x3E, 0x35); }
QColor green() { return QColor(0x2E, 0xA0, 0x43); }
QColor orange() { return QColor(0xF0, 0x8C, 0x00); }
QColor purple() { return QColor(0x9B, 0x4D, 0xCA); }
QColor blue() { return QColor(0x1F, 0x75, 0xE0); }
QColor yellow() { return QColor(0xF5, 0xC2, 0x11); }

QColor secondary(const QPalette& palette) { return secondaryTextColor(palette, 0.55); }

// The widget does not affect the result, since paletteOf() answers with the application's palette;
// a null widget works too.
QColor secondary(const QWidget* widget) { return secondary(paletteOf(widget)); }

QColor accent(const QPalette& palette) { return palette.color(QPalette::Highlight); }

QColor accent(const QWidget* widget) { return accent(paletteOf(widget)); }

// Recognises a palette colour by comparing values, so `color` has to come from the current
// palette. One computed before a switch of appearance may match neither test and would then be
// kept as a constant.
std::function<QColor(const QPalette&)> following(const QColor& color, const QWidget* widget) {
    if (color == secondary(widget)) return [](const QPalette& palette) { return secondary(palette); };
    if (color == accent(widget)) return [](const QPalette& palette) { return accent(palette); };
    return [color](const QPalette&) { return color; };
}

QColor toneColor(tokentexts::Tone tone, const QWidget* widget) {
    switch (tone) {
        case tokentexts::Tone::red: return red();
        case tokentexts::Tone::green: return green();
        case tokentexts::Tone::orange: return orange();
        case tokentexts::Tone::secondary: return secondary(widget);
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new tone is not handled.
    return secondary(widget);
}

QColor scopeColor(ScopedToken::Scope scope) {
    return scope == ScopedToken::Scope::admin ? purple() : blue();
}

QFont font(double pointDelta, QFont::Weight weight, bool monospaced) {
    QFont result =
        monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    // pointSizeF() is -1 for a font whose size was set in pixels, hence the fallback of 10.
    const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10;
    // The size comes from the application font for monospaced text too, so both kinds line up. A
    // base of 10 with caption2's -1.5 gives 8.5; a base of 7 would give 5.5 and is raised to 6.
    result.setPointSizeF(std::max(6.0, base + pointDelta));
    result.setWeight(weight);
    return result;
}

QFont caption(QFont::Weight weight) { return font(-1, weight); }
QFont caption2(QFont::Weight weight) { return font(-1.5, weight); }
QFont subheadline(QFont::Weight weight) { return font(0, weight); }
QFont title2(QFont::Weight weight) { return font(4, weight); }

void styleBadge(QLabel* label, const QColor& color, double opacity, int horizontalPadding,
                int verticalPadding, int radius) {
    // The text in the badge's colour, deepened or lightened until it reads on the capsule in
    // either appearance.
    setPaletteStyleSheet(*label, [tint = following(color, label->parentWidget()), opacity,
                                  horizontalPadding, verticalPadding,
                                  radius](const QPalette& palette) {
        // Shadows the parameter on purpose: from here on the colour is the one for the palette
        // passed in, not the one seen when the badge was made.
        const QColor color = tint(palette);
        // The capsule over a chosen row of the token list (the accent, faint), the darkest place
        // a badge stands on.
        QColor capsule = color;
        capsule.setAlphaF(float(opacity));
        QColor chosen = accent(palette);
        chosen.setAlphaF(0.18f);
        // Ordinary source-over blending of two translucent layers. An opacity of 0.15 over 0.18
        // gives 0.15 + 0.18 * 0.85 = 0.303. The sum never falls below 0.18 for opacities from 0 to
        // 1, so layered() can divide by it.
        const float alpha = capsule.alphaF() + chosen.alphaF() * (1 - capsule.alphaF());
        const auto layered = [&](float top, float bottom) {
            return (top * capsule.alphaF() + bottom * chosen.alphaF() * (1 - capsule.alphaF())) /
                   alpha;
        };
        // All three channels are computed from the old capsule before the result replaces it.
        // Dividing by alpha makes them plain, not premultiplied, values: at 0.15 the badge's
        // colour weighs about 0.495 and the accent 0.505.
        capsule = QColor::fromRgbF(layered(capsule.redF(), chosen.redF()),
                                   layered(capsule.greenF(), chosen.greenF()),
                                   layered(capsule.blueF(), chosen.blueF()), alpha);
        // The blended capsule serves only to choose the text colour; the background is still the
        // plain colour at `opacity`. Style sheets take vertical padding first, the reverse of the
        // parameter order.
        return QStringLiteral(
                   "QLabel { color: %1; background: %2; padding: %3px %4px; "
                   "border-radius: %5px; }")
            .arg(rgba(readableTone(color, capsule, palette), 1.0), rgba(color, opacity))
            .arg(verticalPadding)
            .arg(horizontalPadding)
            .arg(radius);
    });
}

QLabel* badge(const QString& text, const QColor& color, double opacity, int horizontalPadding,
              int verticalPadding, int radius, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    styleBadge(label, color, opacity, horizontalPadding, verticalPadding, radius);
    // Holds the badge at its size hint, so a layout neither stretches the capsule nor squeezes its
    // text.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

QLabel* text(const QString& content, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setFont(font);
    // An invalid colour registers nothing, and the label goes on inheriting its text colour from
    // the palette.
    if (color.isValid()) {
        followPalette(*label, "text", [label, tint = following(color, parent)](const QPalette& now) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, readable(tint(now), now, kTextContrast));
            label->setPalette(palette);
        });
    }
    return label;
}

QLabel* symbol(const QString& name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The colour is baked into the pixmap, so another palette means drawing the symbol again. It
    // is held to the contrast for controls, not the one for text.
    followPalette(*label, "symbol",
                  [label, name, size, tint = following(color, parent)](const QPalette& now) {
                      label->setPixmap(
                          SymbolIcon::tinted(name, readable(tint(now), now, kControlContrast), size)
                              .pixmap(size, size));
                  });
    return label;
}

Dot::Dot(const QColor& color, int diameter, QWidget* parent)
    : QWidget(parent), color_(color), diameter_(diameter) {
    setFixedSize(diameter, diameter);
}

void Dot::setColor(const QColor& color) {
    color_ = color;
    update();
}

// The contrast is worked out on every paint, so a repaint after a switch of appearance picks up
// the new palette while color_ keeps the value given. The faint accent is passed as the background
// to judge against.
void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // On the window, or on a chosen row of the token list (the accent, faint).
    const QPalette palette = QApplication::palette();
    QColor chosen = accent(palette);
    chosen.setAlphaF(0.18f);
    painter.setBrush(readable(color_, palette, kControlContrast, chosen));
    painter.drawEllipse(rect());
}

// Only the height is fixed, so the line takes whatever width its layout gives. A plain frame is
// drawn in the widget's foreground role, which is why that role is set to Mid.
QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    line->setFixedHeight(1);
    return line;
}

}  // namespace brennix::tokenstyle
