#include "support/ui/RenderedContrast.h"

#include <QWidget>
#include <algorithm>
#include <map>

#include "ui/components/model/ColorContrast.h"

namespace brennix::test {

QImage shownArea(QWidget& widget, QRect area) {
    QWidget* window = widget.window();
    const QRect inWindow(widget.mapTo(window, area.topLeft()), area.size());
    return window->grab(inWindow).toImage().convertToFormat(QImage::Format_RGB32);
}

QColor mostFrequentColor(const QImage& image, const QRect& skipped) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!skipped.contains(x, y)) ++counts[image.pixel(x, y)];
        }
    }
    QRgb best = 0;
    int most = -1;
    for (const auto& [rgb, count] : counts) {
        if (count > most) best = rgb, most = count;
    }
    return QColor(best);
}

QColor colourAround(QWidget& widget) {
    const QRect ring = widget.rect().adjusted(-4, -4, 4, 4);
    return mostFrequentColor(shownArea(widget, ring), widget.rect().translated(4, 4));
}

double strongestContrast(const QImage& image, const QColor& background, QRect area) {
    if (area.isNull()) area = image.rect();
    double strongest = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            strongest = std::max(strongest, contrastRatio(QColor(image.pixel(x, y)), background));
        }
    }
    return strongest;
}

double textContrast(QWidget& widget) {
    const QImage image = shownArea(widget, widget.rect());
    return strongestContrast(image, mostFrequentColor(image));
}

double edgeContrast(QWidget& widget) {
    const QImage image = shownArea(widget, widget.rect());
    const QColor around = colourAround(widget);
    const int w = widget.width();
    const int h = widget.height();
    double strongest = 1;
    for (const QRect& edge :
         {QRect(0, 0, w, 2), QRect(0, 0, 2, h), QRect(0, h - 2, w, 2), QRect(w - 2, 0, 2, h)}) {
        strongest = std::max(strongest, strongestContrast(image, around, edge));
    }
    return strongest;
}

}  // namespace brennix::test
