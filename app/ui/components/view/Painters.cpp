/*
 * Draws card frames, bar charts and paged text reports, and exports a drawing as a PNG file. The
 * chart works out its geometry from the area it is given on every call, so painting and hit
 * testing agree as long as both get the same area. The report painter likewise lays out all its
 * pages anew for each count and each painted page. The painting functions borrow the caller's
 * painter and restore its state when they are done. exportPNG runs a paint callback on an image,
 * encodes it in memory and writes the bytes in one atomic step.
 */
#include "ui/components/view/Painters.h"

#include <QBuffer>
#include <QFontMetrics>
#include <algorithm>
#include <cmath>

#include "common/AtomicFile.h"
#include "ui/components/model/Services.h"

namespace brennix {

void paintCardFrame(QPainter& painter, const QRectF& rect, bool selected, const QColor& highlight) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so with this inset the 1 px border covers the strip from 1 to
    // 2 px inside the edge and is not cut off.
    const QRectF frame = rect.adjusted(1.5, 1.5, -1.5, -1.5);
    QColor border(Qt::gray);
    border.setAlphaF(0.2);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, 12, 12);
    if (selected) {
        painter.setPen(QPen(highlight, 2));
        // The ring lies 1 px further in with a radius smaller by 1, so its corners run parallel to
        // the border's.
        painter.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 11, 11);
    }
    painter.restore();
}

namespace {

// Space kept free around the plot. plotRect subtracts these sizes and paint puts the axis values,
// labels and titles into the same strips.
constexpr double kAxisWidth = 44;
constexpr double kLabelHeight = 22;
constexpr double kTitleHeight = 18;
constexpr double kAnnotationHeight = 22;

double niceMaximum(double value) {
    if (value <= 0) return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0}) {
        if (step * magnitude >= value) return step * magnitude;
    }
    // Ten times the magnitude is enough by arithmetic, so this is reached only through rounding in
    // log10 and pow.
    return 10 * magnitude;
}

}  // namespace

// One annotated bar is enough to raise the top margin for the whole chart. Without titles and
// annotations an area of 400 by 200 leaves a plot of 348 by 170, starting 44 from the left and 8
// from the top.
QRectF BarChart::plotRect(const QRectF& area) const {
    bool annotated = false;
    for (const auto& bar : bars) annotated |= !bar.annotation.isEmpty();
    const double left = kAxisWidth + (yTitle.isEmpty() ? 0 : kTitleHeight);
    const double top = annotated ? kAnnotationHeight : 8;
    const double bottom = kLabelHeight + (xTitle.isEmpty() ? 0 : kTitleHeight);
    return {area.left() + left, area.top() + top, area.width() - left - 8,
            area.height() - top - bottom};
}

// Each bar takes 60% of its slot, centred: six bars in a plot 348 wide have slots of 58 and bars
// of 34.8 with 11.6 free on either side. The height is relative to the rounded maximum, so a value
// of 30 beside a largest value of 37 fills 30/50 of the plot. Negative values give no height, and
// an index out of range gives a null rectangle.
QRectF BarChart::barRect(std::size_t index, const QRectF& area) const {
    if (bars.empty() || index >= bars.size()) return {};
    double maximum = 0;
    for (const auto& bar : bars) maximum = std::max(maximum, bar.value);
    maximum = niceMaximum(maximum);
    const QRectF plot = plotRect(area);
    const double slot = plot.width() / double(bars.size());
    const double width = slot * 0.6;
    const double height = plot.height() * std::clamp(bars[index].value / maximum, 0.0, 1.0);
    return {plot.left() + slot * double(index) + (slot - width) / 2, plot.bottom() - height, width,
            height};
}

// The text box is as wide as the slot, not the bar, and ends 2 px above the bar. It reaches 16 px
// up, which fits the annotation margin even over a bar of full height.
QRectF BarChart::annotationRect(std::size_t index, const QRectF& area) const {
    const QRectF bar = barRect(index, area);
    // A bar of value zero still has a width and so is not null; its annotation sits just above the
    // axis.
    if (bar.isNull()) return {};
    const double slot = plotRect(area).width() / double(bars.size());
    return {bar.center().x() - slot / 2, bar.top() - 16, slot, 14};
}

// The whole slot counts as the category, including the gaps beside the bar and the space above it;
// the y coordinate is not looked at. With the plot starting at 44 and slots of 58, x = 170 gives
// 126 / 58 = 2.17, hence index 2.
std::optional<std::size_t> BarChart::categoryAt(const QPointF& point, const QRectF& area) const {
    if (bars.empty()) return std::nullopt;
    const QRectF plot = plotRect(area);
    if (plot.width() <= 0 || point.x() < plot.left() || point.x() >= plot.right()) {
        return std::nullopt;
    }
    const double slot = plot.width() / double(bars.size());
    const auto index = static_cast<std::size_t>((point.x() - plot.left()) / slot);
    // Guards against rounding in the division just before the right edge.
    if (index >= bars.size()) return std::nullopt;
    return index;
}

void BarChart::paint(QPainter& painter, const QRectF& area) const {
    painter.save();
    if (background.alpha() > 0) painter.fillRect(area, background);
    double maximum = 0;
    for (const auto& bar : bars) maximum = std::max(maximum, bar.value);
    // The same rounding as in barRect, so the number on the axis fits the heights of the bars.
    maximum = niceMaximum(maximum);
    const QRectF plot = plotRect(area);
    // The axis with its top and zero values.
    painter.setPen(QPen(textColor, 1));
    painter.drawLine(plot.bottomLeft(), plot.bottomRight());
    painter.drawLine(plot.bottomLeft(), plot.topLeft());
    const double valueLeft = plot.left() - kAxisWidth;
    // Four significant digits mean that 5000 is written out, while 10000 shows as 1e+04.
    painter.drawText(QRectF(valueLeft, plot.top() - 6, kAxisWidth - 6, 14),
                     Qt::AlignRight | Qt::AlignVCenter, QString::number(maximum, 'g', 4));
    painter.drawText(QRectF(valueLeft, plot.bottom() - 7, kAxisWidth - 6, 14),
                     Qt::AlignRight | Qt::AlignVCenter, "0");
    if (!xTitle.isEmpty()) {
        painter.drawText(QRectF(plot.left(), plot.bottom() + kLabelHeight, plot.width(),
                                kTitleHeight),
                         Qt::AlignHCenter | Qt::AlignVCenter, xTitle);
    }
    if (!yTitle.isEmpty()) {
        painter.save();
        // Moves the origin to the middle of the title strip and turns it, so the box's width runs
        // along the height of the plot and the text reads upwards.
        painter.translate(area.left() + kTitleHeight / 2, plot.center().y());
        painter.rotate(-90);
        painter.drawText(QRectF(-plot.height() / 2, -kTitleHeight / 2, plot.height(), kTitleHeight),
                         Qt::AlignCenter, yTitle);
        painter.restore();
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    const double slot = bars.empty() ? 0 : plot.width() / double(bars.size());
    // Where the labels are wider than their columns, only every n-th one is drawn.
    double widest = 0;
    for (const auto& bar : bars) {
        widest = std::max(widest, double(painter.fontMetrics().horizontalAdvance(bar.label)));
    }
    // With a widest label of 90 and slots of 58, (90 + 6) / 58 rounds up to 2, so every second
    // label is drawn in a box two slots wide. A chart without bars has a slot of 0 and skips the
    // division.
    const std::size_t labelStep =
        slot > 0 ? std::max<std::size_t>(1, std::size_t(std::ceil((widest + 6) / slot))) : 1;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const QRectF bar = barRect(i, area);
        painter.fillRect(bar, barColor);
        painter.setPen(QPen(textColor, 1));
        if (i % labelStep == 0) {
            const double width = slot * double(labelStep);
            const QRectF labelBox(plot.left() + slot * double(i) + slot / 2 - width / 2,
                                  plot.bottom() + 2, width, kLabelHeight - 2);
            painter.drawText(labelBox, Qt::AlignHCenter | Qt::AlignTop,
                             painter.fontMetrics().elidedText(bars[i].label, Qt::ElideRight,
                                                              int(std::max(width, 1.0))));
        }
        if (!bars[i].annotation.isEmpty()) {
            painter.save();
            QFont small = painter.font();
            // The floor of 6 also covers a font sized in pixels, for which Qt reports a point size
            // of -1.
            small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1.5));
            painter.setFont(small);
            painter.setPen(annotationColor);
            painter.drawText(annotationRect(i, area), Qt::AlignHCenter | Qt::AlignBottom,
                             bars[i].annotation);
            painter.restore();
        }
    }
    painter.restore();
}

// Flattens the title and the sections into one list of lines, then fills pages with it from the
// top. The heights counted here must match the steps paintPage takes, or lines would run past the
// bottom margin.
std::vector<std::vector<ReportPainter::Line>> ReportPainter::layout(
    const QString& title, const std::vector<Section>& sections) const {
    std::vector<Line> lines;
    lines.push_back({Line::Kind::title, {title}});
    for (const auto& section : sections) {
        lines.push_back({Line::Kind::heading, {section.title}});
        for (const auto& [label, value] : section.values) {
            lines.push_back({Line::Kind::value, {label, value}});
        }
        if (section.table) {
            lines.push_back({Line::Kind::tableHeader, section.table->header});
            for (const auto& row : section.table->rows) {
                lines.push_back({Line::Kind::tableRow, row});
            }
        }
    }
    // 40 px margins; every line is 22 px high, titles take two.
    const int usable = pageSize_.height() - 80;
    std::vector<std::vector<Line>> pages(1);
    int used = 0;
    for (auto& line : lines) {
        const int height = line.kind == Line::Kind::title ? 44 : 22;
        // A page that is still empty takes its line even when the line is too high, so a very
        // small page size cannot produce blank pages. For a height of 842 there are 762 px to use:
        // 34 lines, or the title and 32 lines on the first page.
        if (used + height > usable && !pages.back().empty()) {
            pages.emplace_back();
            used = 0;
        }
        pages.back().push_back(std::move(line));
        used += height;
    }
    return pages;
}

// At least 1, since the title line is there even without sections.
int ReportPainter::pageCount(const QString& title, const std::vector<Section>& sections) const {
    return int(layout(title, sections).size());
}

// Pages count from 0, and a page out of range paints nothing, not even the white ground. Pass the
// same title and sections as to pageCount, because the layout is computed again from them.
void ReportPainter::paintPage(QPainter& painter, int page, const QString& title,
                              const std::vector<Section>& sections) const {
    const auto pages = layout(title, sections);
    if (page < 0 || page >= int(pages.size())) return;
    painter.save();
    painter.fillRect(QRect(QPoint(0, 0), pageSize_), Qt::white);
    painter.setPen(Qt::black);
    const double left = 40;
    const double width = pageSize_.width() - 80;
    double y = 40;
    QFont base = painter.font();
    for (const auto& line : pages[std::size_t(page)]) {
        QFont font = base;
        switch (line.kind) {
            case Line::Kind::title:
                font.setPointSizeF(base.pointSizeF() * 1.6);
                font.setBold(true);
                painter.setFont(font);
                painter.drawText(QRectF(left, y, width, 44), Qt::AlignLeft | Qt::AlignVCenter,
                                 line.cells.value(0));
                y += 44;
                // This continues the loop over the lines, not the switch, and so skips the shared
                // cell drawing below; `y` has already moved by the title's double height.
                continue;
            case Line::Kind::heading:
            case Line::Kind::tableHeader:
                font.setBold(true);
                break;
            default:
                break;
        }
        painter.setFont(font);
        // A row without cells counts as one column, which avoids a division by zero.
        const int columns = std::max<qsizetype>(1, line.cells.size());
        // A label and its value split the width in halves. Table lines divide it by their own
        // number of cells, so a header and its rows line up only when they have equally many.
        const double column = line.kind == Line::Kind::value ? width / 2 : width / columns;
        for (int i = 0; i < line.cells.size(); ++i) {
            painter.drawText(QRectF(left + column * i, y, column - 6, 22),
                             Qt::AlignLeft | Qt::AlignVCenter, line.cells[i]);
        }
        y += 22;
    }
    painter.setFont(base);
    painter.restore();
}

common::Outcome exportPNG(const std::function<void(QPainter&, const QRectF&)>& paint, QSize size,
                          qreal pixelRatio, const std::filesystem::path& destination,
                          Services& services, const std::string& successMessage) {
    // The image is made in device pixels: 400 by 300 at a ratio of 2 gives 800 by 600. With the
    // ratio set on the image, the callback still draws in coordinates of 400 by 300.
    QImage image(QSize(int(std::lround(size.width() * pixelRatio)),
                       int(std::lround(size.height() * pixelRatio))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::white);
    {
        // The enclosing block ends the painter before the image is encoded, as a QPainter has to
        // finish before its image is read.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoding goes to memory first, so a failure here leaves the destination untouched. Both
    // failure paths report the message and return it as well.
    if (!image.save(&buffer, "PNG")) {
        const common::Outcome failure{false, "Could not encode the picture."};
        services.report(failure.message, true);
        return failure;
    }
    auto outcome = common::writeFileAtomically(
        destination, std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!outcome.success) {
        services.report(outcome.message, true);
        return outcome;
    }
    services.fileSuccess(destination, successMessage, true);
    return outcome;
}

}  // namespace brennix
