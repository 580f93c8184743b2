#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"

namespace brennix {

class Services;

// The frame of a card in a list window's grid: a faint rounded outline, and the highlight colour's
// thicker one inside it while the card is selected.
void paintCardFrame(QPainter& painter, const QRectF& rect, bool selected, const QColor& highlight);

// Labelled bars with a value axis, drawn onto any painter: the dashboards paint their widgets
// and their exported pages with the same code.
struct BarChart {
    struct Bar {
        QString label;
        double value = 0;
        // A small text drawn centred above the bar, when not empty.
        QString annotation = {};
    };
    std::vector<Bar> bars;
    QColor barColor{0x35, 0x84, 0xE4};
    QColor textColor{0x1D, 0x1D, 0x1F};
    QColor background = Qt::transparent;
    // Titles under the category axis and beside the value axis, when not empty.
    QString xTitle = {};
    QString yTitle = {};
    QColor annotationColor{0x6E, 0x6E, 0x73};

    void paint(QPainter& painter, const QRectF& area) const;
    // Where the bar of index i is drawn in `area` (for hit tests and tests).
    QRectF barRect(std::size_t index, const QRectF& area) const;
    // Where the annotation of the bar of index i is drawn in `area`, above the bar.
    QRectF annotationRect(std::size_t index, const QRectF& area) const;
    // The category (bar index) whose column holds `point`, none outside the plot's columns.
    std::optional<std::size_t> categoryAt(const QPointF& point, const QRectF& area) const;

private:
    QRectF plotRect(const QRectF& area) const;
};

// Titled pages of label/value rows and tables, broken over pages of a fixed size.
class ReportPainter {
public:
    struct Table {
        QStringList header;
        std::vector<QStringList> rows;
    };
    struct Section {
        QString title;
        std::vector<std::pair<QString, QString>> values;
        std::optional<Table> table;
    };

    explicit ReportPainter(QSize pageSize) : pageSize_(pageSize) {}

    // The number of pages `sections` take under `title`.
    int pageCount(const QString& title, const std::vector<Section>& sections) const;
    // Paints one page (0-based) onto `painter`, which covers one page.
    void paintPage(QPainter& painter, int page, const QString& title,
                   const std::vector<Section>& sections) const;

private:
    struct Line {
        enum class Kind { title, heading, value, tableHeader, tableRow } kind;
        QStringList cells;
    };
    std::vector<std::vector<Line>> layout(const QString& title,
                                          const std::vector<Section>& sections) const;

    QSize pageSize_;
};

// Renders `paint` onto a picture of `size` (device-independent pixels) at `pixelRatio`, writes
// it as a PNG at `destination` atomically and tells the person through `services`; a failure is
// reported through `services` and leaves no file.
common::Outcome exportPNG(const std::function<void(QPainter&, const QRectF&)>& paint, QSize size,
                          qreal pixelRatio, const std::filesystem::path& destination,
                          Services& services, const std::string& successMessage);

}  // namespace brennix
