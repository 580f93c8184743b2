#pragma once

#include <QProxyStyle>
#include <utility>

namespace brennix {

// The application's style: Fusion, with the edges and states of controls drawn so that they show
// in the light and the dark palette alike. Check boxes and radio buttons have an edge that stands
// 3:1 apart from the window and the field colour, and show their check in the accent colour;
// fields, frames and buttons get the same edge; a checked button (a toggle or one segment of a
// segmented control) is filled with the accent colour. The keyboard focus is framed by an
// outline that leaves the colour behind what it frames as it is.
// The lightest and the darkest colour of a push button's face as the style paints it, hovered or
// not: Fusion's gradient over the button colour, lightened 24 % at the top and 2 % at the bottom.
// A text written on the face in a colour of its own stands apart from both.
std::pair<QColor, QColor> buttonFaceRange(const QPalette& palette);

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
