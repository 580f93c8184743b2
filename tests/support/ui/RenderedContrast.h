#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

class QWidget;

namespace brennix::test {

// Measures what the screen shows of a widget, drawn with its whole window so that backgrounds
// are the real ones: how far its text or edge stands out from the colour behind it.

// What the screen shows of `area` (in `widget`'s coordinates).
QImage shownArea(QWidget& widget, QRect area);

// The most frequent colour of `image`, leaving out the pixels of `skipped`.
QColor mostFrequentColor(const QImage& image, const QRect& skipped = QRect());

// The colour around `widget`: the most frequent one in a ring of four pixels outside it.
QColor colourAround(QWidget& widget);

// The strongest contrast any pixel of `image` within `area` (all of it: null) has against
// `background`.
double strongestContrast(const QImage& image, const QColor& background, QRect area = QRect());

// How far a text stands out from the background it is drawn on (the widget's most frequent
// colour).
double textContrast(QWidget& widget);

// How far the outermost two pixels of a control (its edge) stand out from what is around it.
double edgeContrast(QWidget& widget);

}  // namespace brennix::test
