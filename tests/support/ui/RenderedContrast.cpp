#include "support/ui/RenderedContrast.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <map>

#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/IconButtonView.h"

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

namespace brennix::test {
namespace {

QString nameOf(QWidget& widget, const QString& text) {
    QString label = widget.toolTip();
    if (label.isEmpty()) label = widget.accessibleName();
    if (label.isEmpty()) label = widget.objectName();
    if (label.isEmpty() && widget.parentWidget() != nullptr) {
        label = "in " + widget.parentWidget()->objectName();
    }
    return QString("%1 \"%2\" (%3)")
        .arg(widget.metaObject()->className(), text.simplified().left(60), label.left(40));
}

// The most frequent colour of a ring `width` pixels wide around `area` in `picture`.
QColor ringColour(const QImage& picture, const QRect& area, int width = 4) {
    const QRect outer = area.adjusted(-width, -width, width, width).intersected(picture.rect());
    return mostFrequentColor(picture.copy(outer), area.translated(-outer.topLeft()));
}

// The strongest contrast in the outermost two pixels of `area` against `around`.
double edgeBandContrast(const QImage& picture, const QRect& area, const QColor& around) {
    double strongest = 1;
    const int w = area.width();
    const int h = area.height();
    for (const QRect& edge : {QRect(0, 0, w, 2), QRect(0, 0, 2, h), QRect(0, h - 2, w, 2),
                              QRect(w - 2, 0, 2, h)}) {
        const QRect shown = edge.translated(area.topLeft()).intersected(picture.rect());
        if (!shown.isEmpty()) strongest = std::max(strongest, strongestContrast(picture, around, shown));
    }
    return strongest;
}

// What an element shows against the colour most of it shows.
double inkContrast(const QImage& picture, const QRect& area) {
    const QImage part = picture.copy(area);
    return strongestContrast(part, mostFrequentColor(part));
}

// Where a button shows its text when a symbol stands beside it: the symbol would otherwise be the
// strongest ink and hide a faint text. The first ink from the symbol's side is taken as the
// symbol's start, and its width of icon is left out.
QRect textBesideSymbol(const QImage& picture, const QRect& inside, const QAbstractButton& button) {
    auto* tool = qobject_cast<const QToolButton*>(&button);
    const bool beside = tool != nullptr ? tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon
                                        : qobject_cast<const QPushButton*>(&button) != nullptr;
    if (!beside || button.icon().isNull() || button.text().trimmed().isEmpty()) return inside;
    const QColor background = mostFrequentColor(picture.copy(inside));
    const bool fromRight = button.layoutDirection() == Qt::RightToLeft;
    const int step = fromRight ? -1 : 1;
    for (int x = fromRight ? inside.right() : inside.left(); inside.left() <= x && x <= inside.right();
         x += step) {
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            if (contrastRatio(QColor(picture.pixel(x, y)), background) < 1.5) continue;
            const int past = x + step * (button.iconSize().width() + 1);
            const QRect text = fromRight ? QRect(QPoint(inside.left(), inside.top()),
                                                 QPoint(past, inside.bottom()))
                                         : QRect(QPoint(past, inside.top()), inside.bottomRight());
            return text.width() >= 2 ? text : inside;
        }
    }
    return inside;
}

}  // namespace

std::vector<FaintElement> faintElements(QWidget& window) {
    const QImage picture = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::vector<FaintElement> faint;
    const auto check = [&faint](QWidget& widget, const QString& text, double contrast,
                                double needed) {
        if (contrast + 0.005 >= needed) return;
        faint.push_back({nameOf(widget, text), contrast, needed});
    };
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (widget->window() != &window || !widget->isVisibleTo(&window) || !widget->isEnabled()) {
            continue;
        }
        const QRect visible = widget->visibleRegion().boundingRect();
        if (visible.width() < 4 || visible.height() < 4) continue;
        const QRect shown =
            QRect(widget->mapTo(&window, visible.topLeft()), visible.size()).intersected(picture.rect());
        if (shown.width() < 4 || shown.height() < 4) continue;
        // Away from the frame of framed controls (a tool button that is not raised only on hover
        // has one too), the inside shows the text or symbol.
        auto* field = qobject_cast<QLineEdit*>(widget);
        auto* tool = qobject_cast<QToolButton*>(widget);
        const bool framed = (qobject_cast<QPushButton*>(widget) != nullptr &&
                             !static_cast<QPushButton*>(widget)->isFlat()) ||
                            (tool != nullptr && !tool->autoRaise()) ||
                            (field != nullptr && field->hasFrame());
        const QRect inside = framed ? shown.adjusted(3, 3, -3, -3) : shown;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (!label->text().trimmed().isEmpty()) {
                check(*label, label->text(), inkContrast(picture, inside), kTextContrast);
            } else if (!label->pixmap().isNull()) {
                check(*label, "(symbol)", inkContrast(picture, inside), kControlContrast);
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            // A symbol tinted invisible until the row is hovered is not shown.
            const auto* symbol = dynamic_cast<IconButtonView*>(button);
            if (symbol != nullptr && symbol->foregroundColor().isValid() &&
                symbol->foregroundColor().alpha() == 0) {
                continue;
            }
            if (!button->text().trimmed().isEmpty()) {
                check(*button, button->text(),
                      inkContrast(picture, textBesideSymbol(picture, inside, *button)),
                      kTextContrast);
            } else if (!button->icon().isNull()) {
                check(*button, "(symbol)", inkContrast(picture, inside), kControlContrast);
            }
        } else if (field != nullptr) {
            const QString text = field->text().isEmpty() ? field->placeholderText() : field->text();
            if (!text.isEmpty()) check(*field, text, inkContrast(picture, inside), kTextContrast);
        }
        if (framed || qobject_cast<QComboBox*>(widget) != nullptr ||
            qobject_cast<QAbstractSpinBox*>(widget) != nullptr) {
            check(*widget, "edge",
                  edgeBandContrast(picture, shown, ringColour(picture, shown)), kControlContrast);
        }
    }
    return faint;
}

std::string describe(const std::vector<FaintElement>& elements) {
    std::string text;
    for (const auto& element : elements) {
        text += QString("%1 %2:1 (needs %3:1)\n")
                    .arg(element.what)
                    .arg(element.contrast, 0, 'f', 2)
                    .arg(element.needed, 0, 'f', 1)
                    .toStdString();
    }
    return text;
}

}  // namespace brennix::test
