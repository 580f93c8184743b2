#include "support/ui/RenderedContrast.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <map>

#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/TopologyCanvas.h"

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

// Whether a pixel is ink on `background`: anything that stands a little apart from it in
// lightness, or in hue alone (a red dot on a blue fill of the same lightness is there, though
// it hardly shows).
bool isInk(const QColor& colour, const QColor& background) {
    const int apart = std::max({std::abs(colour.red() - background.red()),
                                std::abs(colour.green() - background.green()),
                                std::abs(colour.blue() - background.blue())});
    return apart >= 64 || contrastRatio(colour, background) >= 1.25;
}

bool isInk(const QImage& picture, int x, int y, const QColor& background) {
    return isInk(QColor(picture.pixel(x, y)), background);
}

// The shades of the fill `area` shows: the most frequent colour of the whole area first, then
// that of each line of pixels (a gradient's run from top to bottom) that is no ink on it.
std::vector<QColor> fillShades(const QImage& picture, const QRect& area) {
    const QColor fill = mostFrequentColor(picture.copy(area));
    std::vector<QColor> shades{fill};
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const QColor shade = mostFrequentColor(picture.copy(area.left(), y, area.width(), 1));
        if (!isInk(shade, fill) && std::find(shades.begin(), shades.end(), shade) == shades.end()) {
            shades.push_back(shade);
        }
    }
    return shades;
}

// What an element shows against the colour most of it shows. When that colour is a shade of the
// fill (no ink on the first of `shades`), its strongest ink is measured against the weakest of
// them: a text reads on every part of a gradient it is painted on.
double inkContrast(const QImage& picture, const QRect& area, const std::vector<QColor>& shades) {
    const QImage part = picture.copy(area);
    const QColor background = mostFrequentColor(part);
    QColor ink = background;
    double strongest = 1;
    for (int y = 0; y < part.height(); ++y) {
        for (int x = 0; x < part.width(); ++x) {
            const double contrast = contrastRatio(QColor(part.pixel(x, y)), background);
            if (contrast > strongest) strongest = contrast, ink = QColor(part.pixel(x, y));
        }
    }
    if (shades.empty() || isInk(background, shades.front())) return strongest;
    for (const QColor& shade : shades) strongest = std::min(strongest, contrastRatio(ink, shade));
    return strongest;
}

// An element painted on a fill of its own.
double inkContrast(const QImage& picture, const QRect& area) {
    return inkContrast(picture, area, fillShades(picture, area));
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

// The stretches of [from, to] where `inked(i)` holds, runs closer than `gap` joined.
template <typename Inked>
std::vector<std::pair<int, int>> inkedRuns(int from, int to, int gap, Inked inked) {
    std::vector<std::pair<int, int>> runs;
    for (int i = from; i <= to; ++i) {
        if (!inked(i)) continue;
        if (!runs.empty() && i - runs.back().second <= gap + 1) {
            runs.back().second = i;
        } else {
            runs.emplace_back(i, i);
        }
    }
    return runs;
}

// The painted pieces of `area`: its lines of ink (rows of pixels with ink), each cut where a gap
// of background wider than a space runs through it. Columns and rows inked over most of the area
// are a frame's edges or rules, not text: they are passed over. A piece shorter than a letter is
// no text or symbol.
std::vector<QRect> paintedPieces(const QImage& picture, const QRect& area,
                                 const QColor& background) {
    std::vector<bool> edgeColumn(std::size_t(area.width()));
    std::vector<bool> ruleRow(std::size_t(area.height()));
    for (int x = area.left(); x <= area.right(); ++x) {
        int inked = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) inked += isInk(picture, x, y, background);
        edgeColumn[std::size_t(x - area.left())] = inked * 5 >= area.height() * 4;
    }
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int inked = 0;
        for (int x = area.left(); x <= area.right(); ++x) inked += isInk(picture, x, y, background);
        ruleRow[std::size_t(y - area.top())] = inked * 5 >= area.width() * 4;
    }
    const auto ink = [&](int x, int y) {
        return !edgeColumn[std::size_t(x - area.left())] && !ruleRow[std::size_t(y - area.top())] &&
               isInk(picture, x, y, background);
    };
    std::vector<QRect> pieces;
    const auto lines = inkedRuns(area.top(), area.bottom(), 0, [&](int y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (ink(x, y)) return true;
        }
        return false;
    });
    for (const auto& [top, bottom] : lines) {
        if (bottom - top + 1 < 5) continue;
        const auto runs = inkedRuns(area.left(), area.right(), 6, [&](int x) {
            for (int y = top; y <= bottom; ++y) {
                if (ink(x, y)) return true;
            }
            return false;
        });
        for (const auto& [left, right] : runs) {
            if (right - left + 1 >= 3)
                pieces.emplace_back(QPoint(left, top), QPoint(right, bottom));
        }
    }
    return pieces;
}

}  // namespace

std::vector<FaintElement> faintPaintedPieces(const QImage& picture, const QRect& area,
                                             const QString& what) {
    std::vector<FaintElement> faint;
    const QRect inside = area.adjusted(3, 3, -3, -3).intersected(picture.rect());
    if (inside.width() < 4 || inside.height() < 4) return faint;
    const QColor background = mostFrequentColor(picture.copy(inside));
    const std::vector<QColor> shades = fillShades(picture, inside);
    for (const QRect& piece : paintedPieces(picture, inside, background)) {
        // Against what surrounds the piece (a badge's capsule, a chip's fill).
        const QRect around = piece.adjusted(-2, -2, 2, 2).intersected(picture.rect());
        const double contrast = inkContrast(picture, around, shades);
        const bool symbol = piece.width() <= piece.height() * 3 / 2;
        const double needed = symbol ? kControlContrast : kTextContrast;
        if (contrast + 0.005 >= needed) continue;
        faint.push_back({QString("%1 %2 at %3,%4")
                             .arg(what, QString(symbol ? "symbol" : "text"))
                             .arg(piece.x())
                             .arg(piece.y()),
                         contrast, needed});
    }
    return faint;
}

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
    // What item views paint (their viewports cover them): each row of a view, the chosen one in
    // the selection's colours.
    for (auto* area : window.findChildren<QAbstractScrollArea*>()) {
        if (area->window() != &window || !area->isVisibleTo(&window) || !area->isEnabled() ||
            area->viewport()->visibleRegion().isEmpty()) {
            continue;
        }
        const QRect port = area->viewport()->visibleRegion().boundingRect();
        const QPoint origin = area->viewport()->mapTo(&window, QPoint(0, 0));
        if (auto* diagram = qobject_cast<QGraphicsView*>(area);
            diagram != nullptr && diagram->scene() != nullptr) {
            // Each card of a diagram shown whole, as a row is measured (a dimmed or fading card
            // is left out).
            for (QGraphicsItem* item : diagram->scene()->items()) {
                auto* node = dynamic_cast<TopologyNodeItem*>(item);
                if (node == nullptr || !node->isVisible() || node->effectiveOpacity() < 1) continue;
                const QRect card =
                    diagram->mapFromScene(node->mapToScene(node->cardRect())).boundingRect();
                if (!port.contains(card)) continue;
                const QString what = QString("%1 card \"%2\"")
                                         .arg(nameOf(*diagram, QString()), node->key().left(40));
                for (auto& element : faintPaintedPieces(picture, card.translated(origin), what)) {
                    faint.push_back(std::move(element));
                }
            }
        }
        if (auto* view = qobject_cast<QAbstractItemView*>(area); view != nullptr && view->model()) {
            std::vector<QModelIndex> pending{QModelIndex()};
            while (!pending.empty()) {
                const QModelIndex parent = pending.back();
                pending.pop_back();
                for (int row = 0; row < view->model()->rowCount(parent); ++row) {
                    for (int column = 0; column < view->model()->columnCount(parent); ++column) {
                        const QModelIndex index = view->model()->index(row, column, parent);
                        const QRect cell = view->visualRect(index).intersected(port);
                        if (cell.height() < 8) continue;
                        const bool chosen = view->selectionModel() != nullptr &&
                                            view->selectionModel()->isSelected(index);
                        const QString what = QString("%1 row \"%2\"%3")
                                                 .arg(nameOf(*view, QString()),
                                                      index.data().toString().simplified().left(30),
                                                      chosen ? " (chosen)" : "");
                        for (auto& element :
                             faintPaintedPieces(picture, cell.translated(origin), what)) {
                            faint.push_back(std::move(element));
                        }
                        if (column == 0 && view->model()->hasChildren(index))
                            pending.push_back(index);
                    }
                }
            }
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
