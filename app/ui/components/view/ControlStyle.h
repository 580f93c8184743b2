#pragma once

#include <QProxyStyle>

namespace brennix {

// The application's style: Fusion, with the edges and states of controls drawn so that they show
// in the light and the dark palette alike. Check boxes and radio buttons have an edge that stands
// 3:1 apart from the window and the field colour, and show their check in the accent colour;
// fields, frames and buttons get the same edge; a checked button (a toggle or one segment of a
// segmented control) is filled with the accent colour.
class ControlStyle : public QProxyStyle {
public:
    ControlStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
    // A picture on a chosen row keeps its own colours: tinted with the selection's colour it
    // would fade into it.
    QPixmap generatedIconPixmap(QIcon::Mode mode, const QPixmap& pixmap,
                                const QStyleOption* option) const override;
};

}  // namespace brennix
