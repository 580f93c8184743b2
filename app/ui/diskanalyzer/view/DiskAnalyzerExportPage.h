#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QRectF>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/diskanalyzer/model/DiskAnalyzerRecords.h"

namespace brennix {

class Services;

// What the page shows: the measured lists, their total, the generation time as text and the
// window's colours. The icon functions answer a custom picture (a null image for none).
struct DiskAnalyzerExportInput {
    std::vector<DiskAnalyzerItem> vmItems;
    std::vector<DiskAnalyzerItem> templateItems;
    std::map<std::string, std::vector<DiskAnalyzerItem>> snapshotItems;
    double totalAllocatedBytes = 0;
    std::string generated;  // "Dec 12, 2026, 4:05 PM"
    QPalette palette;
    bool dark = false;
    std::function<QImage(const DiskAnalyzerItem&)> itemCustomIcon;
    std::function<QImage(const std::string& machine)> machineCustomIcon;
    // The asset name of a machine's system icon ("ubuntu", "mac").
    std::function<std::string(const std::string& machine)> machineIconName;
};

// The static page the PNG export draws: the title with the grand total, a card each for the
// machines and the templates (none for an empty list), a card of the snapshots grouped by
// machine (none without snapshots) and the generation line. Every item shows its disks and
// checkpoints. Laid out 900 logical pixels wide, as tall as its content.
class DiskAnalyzerExportPage {
public:
    static constexpr int kWidth = 900;
    static constexpr qreal kPixelRatio = 2.0;

    // One drawn piece, in page coordinates.
    struct Element {
        enum class Kind { card, text, symbol, picture, bar } kind;
        QRectF rect;
        QString text;  // the text, the symbol name or the picture's asset name
        QColor color;
        double fraction = 0;  // bars only, clamped to 0...1
        QFont font = {};
        Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
        QImage image = {};
    };

    explicit DiskAnalyzerExportPage(DiskAnalyzerExportInput input);

    int height() const { return height_; }
    const std::vector<Element>& elements() const { return elements_; }
    // The texts in the order drawn.
    QStringList texts() const;

    void paint(QPainter& painter) const;
    // The page on the window background at twice the resolution (1800 pixels wide); null when
    // the picture cannot be made.
    QImage render() const;

private:
    void layout();
    double addSection(double y, const QString& title, const QString& symbol,
                      const std::vector<DiskAnalyzerItem>& items);
    double addSnapshotsSection(double y);
    double addItemBlock(double x, double y, double width, const DiskAnalyzerItem& item);
    double addText(const QRectF& rect, const QString& text, const QFont& font, const QColor& color,
                   Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);
    void addSymbol(const QRectF& rect, const QString& name, const QColor& color);
    void addBar(const QRectF& rect, double fraction, const QColor& color);
    QColor secondary() const;
    QColor accent() const;

    DiskAnalyzerExportInput input_;
    std::vector<Element> elements_;
    int height_ = 0;
};

// Renders the page, asks where to save it ("DiskSpaceAnalyzer.png") and writes it atomically:
// "Failed to render PNG" or "Failed to save PNG: <reason>" by the alert-or-log rule, nothing
// when the panel is cancelled, the success alert (in server mode too) once written.
void exportDiskAnalyzerPNG(const DiskAnalyzerExportPage& page, Services& services);

}  // namespace brennix
