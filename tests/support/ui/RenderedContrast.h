#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <string>
#include <vector>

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

// A text, symbol or control edge of a window that stands out too little from what is behind it.
struct FaintElement {
    QString what;  // the widget's class and its text, tool tip or object name
    double contrast = 1;
    double needed = 1;
};

// Every shown and enabled element of `window` measured in one picture of the window: the text of
// labels, buttons and fields against the colour most of the element shows (4.5:1; a button's text
// apart from the symbol beside it), symbols of labels and buttons without text (3:1), and the
// edges of fields, boxes and framed buttons (tool buttons not raised only on hover included)
// against the colour around them (3:1), and what item views paint in their rows and diagrams
// (graphics views) in their cards (faintPaintedPieces). A text on a gradient is measured against
// its weakest shade. Windows of their own (popovers, menus) are left out.
std::vector<FaintElement> faintElements(QWidget& window);

// The texts and symbols painted in `area` of `picture` (a row of an item view, a card of a
// diagram), piece by piece: each line of ink (what differs from the fill in lightness or in hue
// alone), cut where a gap wider than a space runs through it, against the colour most of its
// surroundings show, and on the area's own fill against every shade of it; 4.5:1 for text, 3:1
// for a piece about as wide as tall (taken for a symbol).
std::vector<FaintElement> faintPaintedPieces(const QImage& picture, const QRect& area,
                                             const QString& what);

// "<what> 2.15:1 (needs 4.5:1)" a line each.
std::string describe(const std::vector<FaintElement>& elements);

}  // namespace brennix::test
