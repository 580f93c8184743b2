/*
 * Draws a coloured rounded line around a window's content, with apply setting layout margins and
 * colour together and paintEvent reading both back.
 */
#include "ui/vm/view/VmBorderFrame.h"

#include <QLayout>
#include <QPainter>
#include <QPainterPath>

namespace brennix {

VmBorderFrame::VmBorderFrame(QWidget* parent) : QWidget(parent) {}

void VmBorderFrame::apply(bool shown, const QColor& color) {
    shown_ = shown;
    color_ = color;
    if (auto* frameLayout = layout()) {
        const int inset = shown ? kWidth : 0;
        frameLayout->setContentsMargins(inset, inset, inset, inset);
    }
    update();
}

void VmBorderFrame::paintEvent(QPaintEvent*) {
    if (!shown_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen straddles its path: 4 pixels wide, inset by 2, the line covers pixels 0 to 4.
    const qreal half = kWidth / 2.0;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), kRadius, kRadius);
    painter.setPen(QPen(color_, kWidth));
    painter.drawPath(path);
}

}  // namespace brennix
