/*
 * Lays out a report page as one column of elements, paints it, renders it to an image, and saves
 * report text to a chosen file. Sizes come from the application font, so a QApplication must exist
 * and the page height changes with that font. height() and paint() both measure through
 * pageElementHeight, which keeps the image as tall as what is drawn in it. The offsets used while
 * painting repeat the sums in the height functions, so a change to one must be made in the other.
 * render() joins the two: it sizes the image, then paints into it.
 */
#include "ui/stats/view/StatsPages.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainterPath>
#include <QPalette>
#include <algorithm>

#include "common/AtomicFile.h"
#include "core/LogManager.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

constexpr int kPagePadding = 24;
constexpr int kPageSpacing = 20;
constexpr int kPageBoxSpacing = 16;

// Sizes are relative to the base font: a base of 10 points gives 18 for the title and 8.5 for
// captions. The floor of 6 also keeps the size positive for a font set in pixels, whose point size
// reads as -1.
QFont pageScaledFont(const QFont& base, double delta, bool bold = false) {
    QFont font = base;
    font.setPointSizeF(std::max(6.0, base.pointSizeF() + delta));
    font.setBold(bold);
    return font;
}

QFont pageBaseFont() { return QApplication::font(); }
QFont pageTitleFont() { return pageScaledFont(pageBaseFont(), 8, true); }
QFont pageHeadlineFont() { return pageScaledFont(pageBaseFont(), 1, true); }
QFont pageCaptionFont() { return pageScaledFont(pageBaseFont(), -1.5); }
QFont pageTitle2Font() { return pageScaledFont(pageBaseFont(), 5, true); }

int pageLineHeight(const QFont& font) { return QFontMetrics(font).height(); }

// Adds up the steps paintPageBox takes: top margin, title, gap, header band, then the rows. With a
// headline line of 20, a caption line of 14 and three rows this is 8 + 20 + 8 + 24 + 3 * 22 = 126.
int pageBoxHeight(const StatsPage::Box& box) {
    const int caption = pageLineHeight(pageCaptionFont());
    return 8 + pageLineHeight(pageHeadlineFont()) + 8 + 5 + caption + 5 +
           int(box.rows.size()) * (4 + caption + 4);
}

// Gives the height of an element without the gap to the next one. A new kind needs a case here as
// well as in paint(), or it takes no room and the next element is drawn over it.
int pageElementHeight(const StatsPage::Element& element) {
    using Kind = StatsPage::Element::Kind;
    switch (element.kind) {
        case Kind::title:
            return pageLineHeight(pageTitleFont());
        case Kind::caption:
            return pageLineHeight(pageCaptionFont());
        case Kind::card:
            return 12 + pageLineHeight(pageHeadlineFont()) + 4 + pageLineHeight(pageTitle2Font()) +
                   12;
        case Kind::heading:
            return pageLineHeight(pageHeadlineFont());
        case Kind::chart:
            // The extra 16 is the margin of 8 above and below that paint() takes off again, so a
            // chartHeight of 200 leaves 200 for the chart itself.
            return int(element.chartHeight) + 16;
        case Kind::divider:
            return 1;
        case Kind::boxes: {
            int tallest = 0;
            // Boxes stand side by side, so the tallest one sets the height of the row; with no
            // boxes it is 0.
            for (const auto& box : element.boxes) tallest = std::max(tallest, pageBoxHeight(box));
            return tallest;
        }
    }
    return 0;
}

// Shades towards black on a light page and towards white on a dark one, with a separate opacity
// for each. Black at 0.04 over white gives a grey of about 245.
QColor pageTint(bool dark, double lightAlpha, double darkAlpha) {
    QColor color = dark ? QColor(Qt::white) : QColor(Qt::black);
    color.setAlphaF(dark ? darkAlpha : lightAlpha);
    return color;
}

void paintPageBox(QPainter& painter, const StatsPage& page, const StatsPage::Box& box,
                  const QRectF& area) {
    painter.save();
    QPainterPath rounded;
    rounded.addRoundedRect(area, 8, 8);
    // Clips the bands below to the rounded corners. The clip would also cut off whatever is
    // painted next, so the save and restore around this function are needed.
    painter.setClipPath(rounded);
    painter.fillRect(area, pageTint(page.dark, 0.04, 0.05));
    double y = area.top() + 8;
    painter.setFont(pageHeadlineFont());
    painter.setPen(page.text());
    painter.drawText(QRectF(area.left(), y, area.width(), pageLineHeight(pageHeadlineFont())),
                     Qt::AlignCenter, box.title);
    y += pageLineHeight(pageHeadlineFont()) + 8;

    const int caption = pageLineHeight(pageCaptionFont());
    const auto row = [&](const QStringList& cells, double top, double vertical, bool header) {
        // The 16 is the side margin of 8 on both sides. The maximum with 1 avoids a division by
        // zero for a box without columns. A box 376 wide with three columns gives cells of 120, of
        // which 116 hold text.
        const double cellWidth =
            (area.width() - 16) / double(std::max<qsizetype>(1, box.columns.size()));
        QFont font = pageCaptionFont();
        if (header) font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(header ? page.secondary() : page.text());
        // Stops at the shorter of the two lists: surplus cells are dropped, and missing ones leave
        // their columns blank.
        for (qsizetype i = 0; i < cells.size() && i < box.columns.size(); ++i) {
            const QRectF cell(area.left() + 8 + cellWidth * double(i), top + vertical,
                              cellWidth - 4, caption);
            painter.drawText(
                cell, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(font).elidedText(cells[i], Qt::ElideRight, int(cell.width())));
        }
    };
    painter.fillRect(QRectF(area.left(), y, area.width(), 5 + caption + 5),
                     pageTint(page.dark, 0.08, 0.10));
    row(box.columns, y, 5, true);
    y += 5 + caption + 5;
    for (std::size_t i = 0; i < box.rows.size(); ++i) {
        const QRectF band(area.left(), y, area.width(), 4 + caption + 4);
        // Shades the second, fourth and later even rows. The tint is laid over the one already
        // filling the box, so these rows come out a little stronger.
        if (i % 2 == 1) painter.fillRect(band, pageTint(page.dark, 0.04, 0.05));
        row(box.rows[i], y, 4, false);
        y += band.height();
    }
    painter.restore();
}

}  // namespace

QColor StatsPage::background() const {
    // A dark page takes its fill from the palette in force, while the text colours below are
    // fixed. The dark flag therefore has to match the application's appearance for the text to
    // stand out.
    return dark ? QApplication::palette().color(QPalette::Window) : QColor(Qt::white);
}

QColor StatsPage::text() const {
    return dark ? QColor(0xF2, 0xF2, 0xF7) : QColor(0x1D, 0x1D, 0x1F);
}

QColor StatsPage::secondary() const {
    return dark ? QColor(0xAE, 0xAE, 0xB2) : QColor(0x6E, 0x6E, 0x73);
}

// The gap comes between elements, not after the last: nine elements add 8 * 20 = 160 to the two
// paddings of 24. An empty page is 48 high.
int StatsPage::height() const {
    int total = 2 * kPagePadding;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) total += kPageSpacing;
        total += pageElementHeight(elements[i]);
    }
    return total;
}

void StatsPage::paint(QPainter& painter) const {
    using Kind = Element::Kind;
    painter.save();
    painter.fillRect(QRectF(0, 0, width, height()), background());
    const double left = kPagePadding;
    const double inner = width - 2 * kPagePadding;
    double y = kPagePadding;
    for (const Element& element : elements) {
        const int h = pageElementHeight(element);
        const QRectF area(left, y, inner, h);
        switch (element.kind) {
            case Kind::title:
                painter.setFont(pageTitleFont());
                painter.setPen(text());
                painter.drawText(area, Qt::AlignCenter, element.text);
                break;
            case Kind::caption:
                painter.setFont(pageCaptionFont());
                painter.setPen(secondary());
                painter.drawText(area, Qt::AlignCenter, element.text);
                break;
            case Kind::card: {
                QPainterPath rounded;
                rounded.addRoundedRect(area, 12, 12);
                QColor blue(0x35, 0x84, 0xE4);
                blue.setAlphaF(0.10);
                painter.fillPath(rounded, blue);
                painter.setPen(text());
                painter.setFont(pageHeadlineFont());
                painter.drawText(QRectF(left, y + 12, inner, pageLineHeight(pageHeadlineFont())),
                                 Qt::AlignCenter, element.text);
                painter.setFont(pageTitle2Font());
                painter.drawText(QRectF(left, y + 12 + pageLineHeight(pageHeadlineFont()) + 4,
                                        inner, pageLineHeight(pageTitle2Font())),
                                 Qt::AlignCenter, element.detail);
                break;
            }
            case Kind::heading:
                painter.setFont(pageHeadlineFont());
                painter.setPen(text());
                painter.drawText(area, Qt::AlignCenter, element.text);
                break;
            case Kind::chart: {
                // Works on a copy, because the element is const and the text colours depend on
                // whether the page is dark.
                BarChart chart = element.chart;
                chart.textColor = text();
                chart.annotationColor = secondary();
                painter.setFont(pageCaptionFont());
                chart.paint(painter, area.adjusted(8, 8, -8, -8));
                break;
            }
            case Kind::divider:
                painter.fillRect(area, pageTint(dark, 0.15, 0.2));
                break;
            case Kind::boxes: {
                const double count = double(std::max<std::size_t>(1, element.boxes.size()));
                // Takes the gaps out first and shares the rest equally. A page 1200 wide has 1152
                // inside the padding, so three boxes get (1152 - 32) / 3, about 373 each. Each box
                // keeps its own height and is aligned at the top.
                const double boxWidth = (inner - kPageBoxSpacing * (count - 1)) / count;
                for (std::size_t i = 0; i < element.boxes.size(); ++i) {
                    const StatsPage::Box& box = element.boxes[i];
                    paintPageBox(painter, *this, box,
                                 QRectF(left + (boxWidth + kPageBoxSpacing) * double(i), y,
                                        boxWidth, pageBoxHeight(box)));
                }
                break;
            }
        }
        y += h + kPageSpacing;
    }
    painter.restore();
}

QImage StatsPage::render() const {
    // Twice the page size in pixels, so a page 1200 wide becomes an image 2400 wide.
    QImage image(QSize(width * 2, height() * 2), QImage::Format_ARGB32_Premultiplied);
    // An image that could not be allocated, or that has no size, is returned null, and the caller
    // has to handle it; a painter could not draw on it.
    if (image.isNull()) return image;
    // Must be set before the painter is made. It lets paint() work in page units while the drawing
    // fills the doubled pixels; without it the page would cover just the top left quarter.
    image.setDevicePixelRatio(2.0);
    image.fill(background());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paint(painter);
    return image;
}

// Asks for the file first and ends quietly when none is chosen, with no report and no log entry. A
// failed write is reported with its reason and returns before the log entry and the success
// message, so those two follow a completed write. The text is written as given.
void saveStatsCSV(const std::string& text, const std::string& proposedName, Services& services,
                  LogManager& log, const std::string& logSource, const std::string& logMessage,
                  const std::string& successMessage) {
    const auto chosen = services.chooseTextSave(proposedName);
    if (!chosen) return;
    const auto written = common::writeFileAtomically(*chosen, text, 0644);
    if (!written.success) {
        services.report("Export stats error: " + written.message, true, logSource);
        return;
    }
    log.log(logSource, LogType::info, logMessage);
    services.fileSuccess(*chosen, successMessage, true);
}

}  // namespace brennix
