#include "ui/components/view/ControlStyle.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <memory>

#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

// The outline of a default or focused control Fusion draws in the accent colour darkened by 125 %
// and brought to a lightness of 160 when brighter: on a light window that is too faint (2.65:1).
// The accent given to Fusion is moved towards the text colour until that outline stands 3:1 apart
// from the window and the field colour.
QColor fusionAccentOutline(const QColor& accent) {
    QColor outline = accent.darker(125);
    if (outline.value() > 160) outline.setHsl(outline.hslHue(), outline.hslSaturation(), 160);
    return outline;
}

QColor accentWithVisibleOutline(const QPalette& palette) {
    const QColor accent = palette.color(QPalette::Highlight);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    const QColor base = palette.color(QPalette::Base);
    for (double towards = 0; towards < 1.0; towards += 0.05) {
        const QColor mixed = QColor::fromRgbF(
            float(accent.redF() + (text.redF() - accent.redF()) * towards),
            float(accent.greenF() + (text.greenF() - accent.greenF()) * towards),
            float(accent.blueF() + (text.blueF() - accent.blueF()) * towards));
        const QColor outline = fusionAccentOutline(mixed);
        // A little over the minimum, so that antialiased edges still reach it.
        if (std::min(contrastRatio(outline, window), contrastRatio(outline, base)) >=
            kControlContrast + 0.3) {
            return mixed;
        }
    }
    return text;
}

// Fusion draws its outlines in the window colour darkened by 140 %; a copy of the option whose
// window colour is the edge lightened by as much makes those outlines the edge colour, and its
// accent the one above. Fusion passes the copy on to the parts it draws with; those keep it as it
// is.
thread_local bool outlineGiven = false;

template <typename Option>
Option withVisibleOutline(const Option& option) {
    Option copy(option);
    copy.palette.setColor(QPalette::Window, controlEdgeColor(option.palette).lighter(140));
    copy.palette.setColor(QPalette::Highlight, accentWithVisibleOutline(option.palette));
    return copy;
}

// Runs `draw` with the option given its visible outline, the option keeping its own type.
template <typename Draw>
void drawOutlined(const QStyleOption& option, Draw draw) {
    if (outlineGiven) {
        draw(&option);
        return;
    }
    outlineGiven = true;
    if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(&option)) {
        const auto copy = withVisibleOutline(*frame);
        draw(&copy);
    } else if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(&option)) {
        const auto copy = withVisibleOutline(*button);
        draw(&copy);
    } else if (const auto* tool = qstyleoption_cast<const QStyleOptionToolButton*>(&option)) {
        const auto copy = withVisibleOutline(*tool);
        draw(&copy);
    } else if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(&option)) {
        const auto copy = withVisibleOutline(*combo);
        draw(&copy);
    } else if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(&option)) {
        const auto copy = withVisibleOutline(*spin);
        draw(&copy);
    } else if (option.type == QStyleOption::SO_Default) {
        const auto copy = withVisibleOutline(option);
        draw(&copy);
    } else {
        draw(&option);
    }
    outlineGiven = false;
}

bool checkedButton(const QStyleOption& option) { return (option.state & QStyle::State_On) != 0; }

void drawCheckBox(const QStyleOption& option, QPainter& painter) {
    const QPalette& palette = option.palette;
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool on = option.state & QStyle::State_On;
    const bool partly = option.state & QStyle::State_NoChange;
    const int side = std::min(option.rect.width(), option.rect.height()) - 1;
    const QRectF box(option.rect.x() + 0.5, option.rect.y() + 0.5, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor accent =
        palette.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Highlight);
    const bool filled = (on || partly) && enabled;
    QColor edge = filled ? accent : controlEdgeColor(palette);
    if (!enabled) edge = palette.color(QPalette::Disabled, QPalette::WindowText);
    if (option.state & QStyle::State_HasFocus && option.state & QStyle::State_KeyboardFocusChange) {
        edge = accent;
    }
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(filled ? accent : palette.color(QPalette::Base));
    if (option.state & QStyle::State_Sunken && !filled)
        painter.setBrush(palette.color(QPalette::Midlight));
    painter.drawRoundedRect(box, 2.5, 2.5);
    const QColor mark = filled ? palette.color(QPalette::HighlightedText)
                               : palette.color(QPalette::Disabled, QPalette::WindowText);
    QPen markPen(mark, std::max(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(markPen);
    painter.setBrush(Qt::NoBrush);
    if (partly) {
        painter.drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                         QPointF(box.right() - side * 0.25, box.center().y()));
    } else if (on) {
        QPainterPath check;
        check.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
        check.lineTo(box.left() + side * 0.42, box.top() + side * 0.72);
        check.lineTo(box.left() + side * 0.78, box.top() + side * 0.3);
        painter.drawPath(check);
    }
    painter.restore();
}

void drawRadioButton(const QStyleOption& option, QPainter& painter) {
    const QPalette& palette = option.palette;
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool on = option.state & QStyle::State_On;
    const int side = std::min(option.rect.width(), option.rect.height()) - 1;
    const QRectF circle(option.rect.x() + 0.5, option.rect.y() + 0.5, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor accent = palette.color(QPalette::Highlight);
    QColor edge = on && enabled ? accent : controlEdgeColor(palette);
    if (!enabled) edge = palette.color(QPalette::Disabled, QPalette::WindowText);
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(on && enabled ? accent : palette.color(QPalette::Base));
    painter.drawEllipse(circle);
    if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(enabled ? palette.color(QPalette::HighlightedText)
                                 : palette.color(QPalette::Disabled, QPalette::WindowText));
        const qreal dot = side * 0.36;
        painter.drawEllipse(circle.center(), dot / 2, dot / 2);
    }
    painter.restore();
}

// The frame of the keyboard focus (Fusion's is a gradient fill, lighter at the top, that
// weakens the text it covers: on a chosen row white text falls under 4.5:1): a rounded outline
// a pixel inside its rectangle, in the accent colour, or in the selection's text colour on the
// selection's fill (inside it, so that it shows against the fill, not against what is around).
void drawFocusFrame(const QStyleOption& option, QPainter& painter) {
    if ((option.state & QStyle::State_KeyboardFocusChange) == 0) return;
    const QPalette& palette = option.palette;
    const bool onSelection = (option.state & QStyle::State_Selected) != 0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(
        QPen(palette.color(onSelection ? QPalette::HighlightedText : QPalette::Highlight), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(option.rect).adjusted(1.5, 1.5, -1.5, -1.5), 1, 1);
    painter.restore();
}

// A checked button's face: the accent colour, rounded as Fusion rounds its buttons.
void drawCheckedFace(const QStyleOption& option, QPainter& painter) {
    const bool enabled = option.state & QStyle::State_Enabled;
    QColor accent = option.palette.color(QPalette::Highlight);
    if (!enabled) accent.setAlphaF(0.45f);
    if (option.state & QStyle::State_Sunken) accent = accent.darker(115);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawRoundedRect(QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    painter.restore();
}

// The label of a checked button in the accent's text colour.
template <typename Option>
Option onAccent(const Option& option) {
    Option copy(option);
    const QColor text = option.palette.color(QPalette::HighlightedText);
    copy.palette.setColor(QPalette::ButtonText, text);
    copy.palette.setColor(QPalette::WindowText, text);
    copy.palette.setColor(QPalette::Text, text);
    return copy;
}

}  // namespace

std::pair<QColor, QColor> buttonFaceRange(const QPalette& palette) {
    // Fusion's button colour: the palette's, lightened the more the darker its grey, a quarter of
    // its saturation taken away; a button not hovered shows it darkened by 4 %.
    QColor face = palette.color(QPalette::Button);
    face = face.lighter(100 + std::max(1, (180 - qGray(face.rgb())) / 6));
    face.setHsv(face.hsvHue(), int(face.hsvSaturation() * 0.75), face.value());
    return {face.lighter(124), face.darker(104).lighter(102)};
}

ControlStyle::ControlStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

void ControlStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const {
    if (option == nullptr || painter == nullptr) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    switch (element) {
        case PE_IndicatorCheckBox:
        case PE_IndicatorItemViewItemCheck:
            drawCheckBox(*option, *painter);
            return;
        case PE_IndicatorRadioButton:
            drawRadioButton(*option, *painter);
            return;
        case PE_FrameFocusRect:
            drawFocusFrame(*option, *painter);
            return;
        case PE_PanelButtonTool:
        case PE_PanelButtonCommand:
            if (checkedButton(*option)) {
                drawCheckedFace(*option, *painter);
                return;
            }
            drawOutlined(*option, [&](const QStyleOption* given) {
                QProxyStyle::drawPrimitive(element, given, painter, widget);
            });
            return;
        case PE_Frame:
        case PE_FrameLineEdit:
        case PE_FrameGroupBox:
        case PE_FrameButtonBevel:
            drawOutlined(*option, [&](const QStyleOption* given) {
                QProxyStyle::drawPrimitive(element, given, painter, widget);
            });
            return;
        default:
            QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

void ControlStyle::drawControl(ControlElement element, const QStyleOption* option,
                               QPainter* painter, const QWidget* widget) const {
    if (option != nullptr && checkedButton(*option)) {
        if (element == CE_PushButtonLabel) {
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                const auto copy = onAccent(*button);
                QProxyStyle::drawControl(element, &copy, painter, widget);
                return;
            }
        }
        if (element == CE_ToolButtonLabel) {
            if (const auto* button = qstyleoption_cast<const QStyleOptionToolButton*>(option)) {
                const auto copy = onAccent(*button);
                QProxyStyle::drawControl(element, &copy, painter, widget);
                return;
            }
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void ControlStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                      QPainter* painter, const QWidget* widget) const {
    if (option != nullptr && (control == CC_ComboBox || control == CC_SpinBox)) {
        drawOutlined(*option, [&](const QStyleOption* given) {
            QProxyStyle::drawComplexControl(control, static_cast<const QStyleOptionComplex*>(given),
                                            painter, widget);
        });
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QPixmap ControlStyle::generatedIconPixmap(QIcon::Mode mode, const QPixmap& pixmap,
                                          const QStyleOption* option) const {
    if (mode == QIcon::Selected) return pixmap;
    return QProxyStyle::generatedIconPixmap(mode, pixmap, option);
}

}  // namespace brennix
