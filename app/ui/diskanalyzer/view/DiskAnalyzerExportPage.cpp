/*
 * Turns the analyzer's lists into a flat list of positioned elements, then paints that list into
 * an image. The constructor runs layout once, which walks down the page with a running y, appends
 * texts, symbols, pictures, bars and cards, and fixes the page height. paint only replays the
 * elements in their order, so what is appended later lies on top. render needs the finished height
 * to size its image, and exportDiskAnalyzerPNG hands that image to the save routine.
 */
#include "ui/diskanalyzer/view/DiskAnalyzerExportPage.h"

#include <QFontMetricsF>
#include <QIcon>
#include <QPainterPath>
#include <algorithm>

#include "library/ConfigUnreadable.h"
#include "ui/components/QtText.h"
#include "ui/components/model/PagePNG.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"

namespace brennix {

namespace {

constexpr double kMargin = 24;
constexpr double kPageSpacing = 20;
constexpr double kCardPadding = 16;
constexpr double kBarHeight = 6;
constexpr double kIndent = 28;
constexpr double kSizeWidth = 90;
const QColor kWarningRed(0xFF, 0x3B, 0x30);

// Sizes are in pixels rather than points, so the measured line heights do not depend on the
// screen's DPI setting.
QFont pageFont(double pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPixelSize(int(pixelSize));
    font.setWeight(weight);
    return font;
}

// The shared fonts are function statics, built at first use, because a QFont needs the application
// object and must not be made during static initialization.
const QFont& titleFont() {
    static const QFont font = pageFont(22, QFont::Bold);
    return font;
}
const QFont& headlineFont() {
    static const QFont font = pageFont(14, QFont::Bold);
    return font;
}
const QFont& bodyFont() {
    static const QFont font = pageFont(13);
    return font;
}
const QFont& subheadlineFont() {
    static const QFont font = pageFont(12, QFont::Medium);
    return font;
}
const QFont& captionFont() {
    static const QFont font = pageFont(11);
    return font;
}
const QFont& caption2Font() {
    static const QFont font = pageFont(10);
    return font;
}

// Rounded up to a whole pixel, so that a fractional font height does not cut the text or put the
// next row on a fraction.
double lineHeight(const QFont& font) { return std::ceil(QFontMetricsF(font).height()); }

// Decimal gigabytes: 68,719,476,736 bytes print as "68.7 GB", not "64.0 GB".
QString gigabytes(double bytes) { return QString::asprintf("%.1f GB", bytes / 1e9); }

}  // namespace

DiskAnalyzerExportPage::DiskAnalyzerExportPage(DiskAnalyzerExportInput input)
    : input_(std::move(input)) {
    layout();
}

QColor DiskAnalyzerExportPage::secondary() const {
    QColor color = input_.palette.color(QPalette::WindowText);
    color.setAlphaF(0.6f);
    return color;
}

QColor DiskAnalyzerExportPage::accent() const { return input_.palette.color(QPalette::Highlight); }

// Returns the height so that a caller stacking lines can add it to its y; callers that put several
// elements on one row ignore it and advance once for the row.
double DiskAnalyzerExportPage::addText(const QRectF& rect, const QString& text, const QFont& font,
                                       const QColor& color, Qt::Alignment alignment) {
    elements_.push_back({Element::Kind::text, rect, text, color, 0, font, alignment});
    return rect.height();
}

// The symbol's name travels in the element's text field; texts() filters by kind, so such names do
// not appear among the page's texts.
void DiskAnalyzerExportPage::addSymbol(const QRectF& rect, const QString& name,
                                       const QColor& color) {
    elements_.push_back({Element::Kind::symbol, rect, name, color});
}

// The clamp affects only the length: an image at 1.3 of its configured size gets a full bar, while
// the caller has already chosen the colour from the unclamped value.
void DiskAnalyzerExportPage::addBar(const QRectF& rect, double fraction, const QColor& color) {
    elements_.push_back(
        {Element::Kind::bar, rect, QString(), color, std::clamp(fraction, 0.0, 1.0)});
}

// Each section takes the y where it may start and returns the y for the next one, spacing
// included. A section without items returns its y unchanged, so it leaves neither a card nor a
// gap.
void DiskAnalyzerExportPage::layout() {
    const double width = kWidth - 2 * kMargin;
    double y = kMargin;
    y += addText(QRectF(kMargin, y, width, lineHeight(titleFont())),
                 "Disk Space Analyzer — Total: " + gigabytes(input_.totalAllocatedBytes),
                 titleFont(), input_.palette.color(QPalette::WindowText));
    y += kPageSpacing;
    y = addSection(y, "Virtual Machines", "desktopcomputer", input_.vmItems);
    y = addSection(y, "Templates", "doc.on.doc", input_.templateItems);
    // addSnapshotsSection draws its card and header without checking for content, so the empty
    // case has to be caught here.
    if (!input_.snapshotItems.empty()) y = addSnapshotsSection(y);
    y += addText(QRectF(kMargin, y, width, lineHeight(captionFont())),
                 "Generated " + qt(input_.generated), captionFont(), secondary());
    // Rounded up, so the bottom margin is not cut by a fraction of a pixel.
    height_ = int(std::ceil(y + kMargin));
}

double DiskAnalyzerExportPage::addSection(double y, const QString& title, const QString& symbol,
                                          const std::vector<DiskAnalyzerItem>& items) {
    if (items.empty()) return y;
    // The card is appended before its contents so that it is painted beneath them, with an empty
    // rectangle because its height is not known yet. It is remembered by index: a reference would
    // dangle once elements_ grows and reallocates.
    const std::size_t cardIndex = elements_.size();
    elements_.push_back({Element::Kind::card, {}, QString(), input_.palette.color(QPalette::Base)});
    const double x = kMargin + kCardPadding;
    const double width = kWidth - 2 * kMargin - 2 * kCardPadding;
    double top = y;
    y += kCardPadding;

    const UsageTotals totals = usageTotals(items);
    const UsageFigures figures = usageFigures(totals.configuredGB, totals.allocatedBytes);
    // At least 18 so that the 16 pixel symbol fits; the symbol is centred, one pixel from the top
    // in an 18 pixel header.
    const double header = std::max(lineHeight(headlineFont()), 18.0);
    addSymbol(QRectF(x, y + (header - 16) / 2, 16, 16), symbol, accent());
    addText(QRectF(x + 24, y, width / 2, header), title, headlineFont(),
            input_.palette.color(QPalette::WindowText));
    addText(QRectF(x + width / 2, y, width / 2, header), qt(figures.text), bodyFont(),
            secondary(), Qt::AlignRight | Qt::AlignVCenter);
    y += header + 8;
    // The length comes from barValue but the colour from fraction, which turns red only above
    // 0.85; exactly 0.85 keeps the accent colour.
    addBar(QRectF(x, y, width, kBarHeight), figures.barValue,
           figures.fraction > 0.85 ? kWarningRed : accent());
    y += kBarHeight;
    for (const auto& item : items) {
        y += 8;
        y = addItemBlock(x, y, width, item);
    }
    y += kCardPadding;
    // The height is now known, so the placeholder gets its rectangle: from the y passed in down to
    // the padding below the last item.
    elements_[cardIndex].rect = QRectF(kMargin, top, kWidth - 2 * kMargin, y - top);
    return y + kPageSpacing;
}

double DiskAnalyzerExportPage::addSnapshotsSection(double y) {
    const std::size_t cardIndex = elements_.size();
    elements_.push_back({Element::Kind::card, {}, QString(), input_.palette.color(QPalette::Base)});
    const double x = kMargin + kCardPadding;
    const double width = kWidth - 2 * kMargin - 2 * kCardPadding;
    const double top = y;
    y += kCardPadding;

    const double header = std::max(lineHeight(headlineFont()), 18.0);
    addSymbol(QRectF(x, y + (header - 16) / 2, 16, 16), "clock.arrow.circlepath", accent());
    addText(QRectF(x + 24, y, width / 2, header), "Snapshots", headlineFont(),
            input_.palette.color(QPalette::WindowText));
    addText(QRectF(x + width / 2, y, width / 2, header),
            gigabytes(allSnapshotTotals(input_.snapshotItems).allocatedBytes), bodyFont(),
            secondary(), Qt::AlignRight | Qt::AlignVCenter);
    y += header;

    for (const std::string& machine : snapshotGroupNames(input_.snapshotItems)) {
        y += 10;
        const double gx = x + 12;
        const double gwidth = width - 12;
        const double row = std::max(lineHeight(subheadlineFont()), 16.0);
        // Both callbacks are optional. Without a custom icon the image stays null, which makes
        // paint draw the named asset instead; without a name callback the asset is derived from
        // "linux".
        QImage custom = input_.machineCustomIcon ? input_.machineCustomIcon(machine) : QImage();
        const std::string asset = displayIconName(
            input_.machineIconName ? input_.machineIconName(machine) : std::string("linux"),
            input_.dark);
        elements_.push_back({Element::Kind::picture, QRectF(gx, y + (row - 16) / 2, 16, 16),
                             qt(asset), QColor(), 0, QFont(), Qt::AlignCenter, custom});
        addText(QRectF(gx + 22, y, gwidth - 22, row), qt(machine), subheadlineFont(),
                input_.palette.color(QPalette::WindowText));
        y += row;
        const auto found = input_.snapshotItems.find(machine);
        // A name without a list keeps the heading row already placed and simply gets no items
        // under it.
        if (found == input_.snapshotItems.end()) continue;
        for (const auto& item : found->second) {
            y += 6;
            y = addItemBlock(gx, y, gwidth, item);
        }
    }
    y += kCardPadding;
    elements_[cardIndex].rect = QRectF(kMargin, top, kWidth - 2 * kMargin, y - top);
    return y + kPageSpacing;
}

// Lays out one machine, snapshot or template inside the column given by x and width: its own row,
// then its disks, then its checkpoints. Returns the y just below the block; the gap before the
// next block is the caller's.
double DiskAnalyzerExportPage::addItemBlock(double x, double y, double width,
                                            const DiskAnalyzerItem& item) {
    const QColor text = input_.palette.color(QPalette::WindowText);
    y += 2;

    // The item: icon, name over its bar, the warning symbol, the usage text.
    const UsageFigures figures = usageFigures(item.usage.configuredGB, item.usage.allocatedBytes);
    const double nameHeight = lineHeight(bodyFont());
    // The row fits the taller of the 20 pixel icon and the name with its bar: a 16 pixel name
    // gives 16 + 2 + 6 = 24, and the icon is then centred in it.
    const double rowHeight = std::max(20.0, nameHeight + 2 + kBarHeight);
    QImage custom = input_.itemCustomIcon ? input_.itemCustomIcon(item) : QImage();
    elements_.push_back({Element::Kind::picture, QRectF(x, y + (rowHeight - 20) / 2, 20, 20),
                         qt(displayIconName(item.icon, input_.dark)), QColor(), 0, QFont(),
                         Qt::AlignCenter, custom});
    const double columnX = x + 28;
    // The warning symbol takes its room from the name and bar, not from the size column. In a
    // width of 600 the column is 600 - 28 - 90 - 8 = 474 without a warning and 450 with one, so
    // the size text starts at the same x in both cases.
    const double warningWidth = figures.warning ? 16 + 8 : 0;
    const double columnWidth = width - 28 - warningWidth - kSizeWidth - 8;
    const double columnTop = y + (rowHeight - nameHeight - 2 - kBarHeight) / 2;
    // Unmeasured: why beside the name, and no figures.
    const std::string name = item.configUnreadable ? item.name + " \u2014 " +
                                                         configUnreadableTitle(*item.configUnreadable)
                                                   : item.name;
    addText(QRectF(columnX, columnTop, columnWidth, nameHeight), qt(name), bodyFont(), text);
    addBar(QRectF(columnX, columnTop + nameHeight + 2, columnWidth, kBarHeight), figures.fraction,
           figures.warning ? kWarningRed : accent());
    if (figures.warning) {
        addSymbol(QRectF(columnX + columnWidth + 8, y + (rowHeight - 14) / 2, 14, 14),
                  "exclamationmark.triangle.fill", kWarningRed);
    }
    // The element is added even for an unreadable configuration, so texts() then holds an empty
    // entry at this place.
    addText(QRectF(x + width - kSizeWidth, y, kSizeWidth, rowHeight),
            item.configUnreadable ? QString() : qt(figures.text), captionFont(), secondary(),
            Qt::AlignRight | Qt::AlignVCenter);
    y += rowHeight;

    // Its disks, indented.
    const double dx = x + kIndent;
    const double dwidth = width - kIndent;
    for (const auto& disk : item.disks) {
        y += 2;
        const double captionHeight = lineHeight(captionFont());
        const double diskHeight = captionHeight + 2 + kBarHeight;
        // A configured size of zero or less would divide by zero or give a negative share, so it
        // counts as 0 and never warns. Otherwise 60e9 bytes on a 64 GB disk give 0.9375 and a
        // warning, while 54e9 bytes give about 0.84 and none.
        const double ratio = disk.configuredGB <= 0
                                 ? 0.0
                                 : disk.allocatedBytes / 1e9 / double(disk.configuredGB);
        const bool warning = disk.configuredGB > 0 && ratio > 0.85;
        addSymbol(QRectF(dx, y + (diskHeight - 14) / 2, 14, 14), "internaldrive", secondary());
        const QString size = qt(disk.sizeLabel());
        // At least the usual width, wider for a long text ("Inherited from ...").
        const double sizeWidth =
            std::max(kSizeWidth, std::ceil(QFontMetricsF(caption2Font()).horizontalAdvance(size)));
        const double dcolumnX = dx + 16 + 8;
        // A longer size text shortens the name and bar of this disk only. With dwidth 572 and no
        // warning, the usual 90 leaves 572 - 24 - 90 - 8 = 450, and a text 150 wide leaves 390.
        const double dcolumnWidth = dwidth - 24 - (warning ? 22 : 0) - sizeWidth - 8;
        addText(QRectF(dcolumnX, y, dcolumnWidth, captionHeight), qt(disk.name), captionFont(),
                secondary());
        addBar(QRectF(dcolumnX, y + captionHeight + 2, dcolumnWidth, kBarHeight), ratio,
               ratio > 0.85 ? kWarningRed : accent());
        if (warning) {
            addSymbol(QRectF(dcolumnX + dcolumnWidth + 8, y + (diskHeight - 12) / 2, 12, 12),
                      "exclamationmark.triangle.fill", kWarningRed);
        }
        addText(QRectF(dx + dwidth - sizeWidth, y, sizeWidth, diskHeight), size, caption2Font(),
                secondary(), Qt::AlignRight | Qt::AlignVCenter);
        y += diskHeight;
    }

    // Its checkpoints under a header with their total.
    if (!item.checkpoints.empty()) {
        // One height serves the header and every checkpoint row, at least 14 for the symbol. These
        // rows carry no bar, only a name and a size.
        const double line = std::max(lineHeight(captionFont()), 14.0);
        y += 2;
        addSymbol(QRectF(dx, y + (line - 14) / 2, 14, 14), "square.stack.3d.up", secondary());
        addText(QRectF(dx + 24, y, dwidth / 2, line), "Checkpoints", captionFont(), secondary());
        addText(QRectF(dx + dwidth / 2, y, dwidth / 2, line),
                qt(checkpointsHeaderText(item.checkpointBytes())), caption2Font(), secondary(),
                Qt::AlignRight | Qt::AlignVCenter);
        y += line;
        for (const auto& checkpoint : item.checkpoints) {
            y += 2;
            addSymbol(QRectF(dx, y + (line - 14) / 2, 14, 14), "square.stack.3d.up",
                      secondary());
            const QString name = qt(checkpoint.name) + (checkpoint.isCurrent ? " (Current)" : "");
            addText(QRectF(dx + 24, y, dwidth - 24 - kSizeWidth, line), name, captionFont(),
                    secondary());
            addText(QRectF(dx + dwidth - kSizeWidth, y, kSizeWidth, line),
                    qt(checkpointSizeText(checkpoint)), caption2Font(), secondary(),
                    Qt::AlignRight | Qt::AlignVCenter);
            y += line;
        }
    }
    return y + 2;
}

// Returns the texts in layout order and in full length, since shortening to the available width
// happens only in paint.
QStringList DiskAnalyzerExportPage::texts() const {
    QStringList texts;
    for (const auto& element : elements_) {
        if (element.kind == Element::Kind::text) texts << element.text;
    }
    return texts;
}

// Draws in logical page coordinates and fills its own background first. The outer save and restore
// give the caller's painter back with its font, pen and clip unchanged.
void DiskAnalyzerExportPage::paint(QPainter& painter) const {
    painter.save();
    painter.fillRect(QRectF(0, 0, kWidth, height_), input_.palette.color(QPalette::Window));
    for (const auto& element : elements_) {
        switch (element.kind) {
            case Element::Kind::card: {
                QPainterPath path;
                path.addRoundedRect(element.rect, 10, 10);
                painter.fillPath(path, element.color);
                break;
            }
            case Element::Kind::text: {
                painter.setFont(element.font);
                painter.setPen(element.color);
                // Shortened with an ellipsis to the element's own width, so that a long machine
                // name cannot run into the size column beside it.
                const QString shown = QFontMetricsF(element.font)
                                          .elidedText(element.text, Qt::ElideRight,
                                                      element.rect.width());
                painter.drawText(element.rect, int(element.alignment), shown);
                break;
            }
            case Element::Kind::symbol: {
                const QIcon icon =
                    SymbolIcon::tinted(element.text, element.color, int(element.rect.width()));
                icon.paint(&painter, element.rect.toAlignedRect());
                break;
            }
            case Element::Kind::picture: {
                if (!element.image.isNull()) {
                    // Scaled to device pixels, then drawn into a target divided back by the ratio,
                    // which keeps the picture sharp. At a ratio of 2, a 200 x 100 picture for a 20
                    // pixel box becomes 40 x 20 pixels and is drawn 20 x 10, centred in the box.
                    const QImage scaled = element.image.scaled(
                        (element.rect.size() * kPixelRatio).toSize(), Qt::KeepAspectRatio,
                        Qt::SmoothTransformation);
                    QRectF target(QPointF(), QSizeF(scaled.size()) / kPixelRatio);
                    target.moveCenter(element.rect.center());
                    painter.drawImage(target, scaled);
                } else {
                    const QIcon asset = SymbolIcon::machineIcon(element.text);
                    asset.paint(&painter, element.rect.toAlignedRect());
                }
                break;
            }
            case Element::Kind::bar: {
                QPainterPath clip;
                clip.addRoundedRect(element.rect, 3, 3);
                // The clip rounds the ends of the track and of the filled part, whose inner edge
                // stays straight. It needs its own save and restore, or it would cut off every
                // element painted after this bar.
                painter.save();
                painter.setClipPath(clip);
                QColor track = secondary();
                track.setAlphaF(0.2f);
                painter.fillRect(element.rect, track);
                QRectF filled = element.rect;
                filled.setWidth(element.rect.width() * element.fraction);
                painter.fillRect(filled, element.color);
                painter.restore();
                break;
            }
        }
    }
    painter.restore();
}

QImage DiskAnalyzerExportPage::render() const {
    QImage image(QSize(int(kWidth * kPixelRatio), int(height_ * kPixelRatio)),
                 QImage::Format_ARGB32_Premultiplied);
    // QImage is null when its memory cannot be allocated, and a painter cannot begin on it; the
    // null image is returned for the caller to handle.
    if (image.isNull()) return image;
    // Must be set before the painter is made: it lets paint work in logical units while the image
    // has kPixelRatio times as many pixels each way.
    image.setDevicePixelRatio(kPixelRatio);
    image.fill(input_.palette.color(QPalette::Window));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paint(painter);
    return image;
}

// Exports the page as it was laid out at construction; later changes to the lists need a new page.
// The result of render is passed on unchecked, a null image included.
void exportDiskAnalyzerPNG(const DiskAnalyzerExportPage& page, Services& services) {
    savePagePNG(page.render(),
                {"DiskSpaceAnalyzer.png", "Export Disk Space Analyzer as PNG",
                 "Disk Space Analyzer exported as PNG successfully!", std::nullopt, nullptr, ""},
                services);
}

}  // namespace brennix
