#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/view/Painters.h"

namespace brennix {

class LogManager;
class Services;

// The pieces the dashboards' report pages are made of, painted at a fixed logical width with a
// height that follows their content.
struct StatsPage {
    // A titled table on a tinted, rounded box; header and every second row on bands.
    struct Box {
        QString title;
        QStringList columns;
        std::vector<QStringList> rows;
    };
    // One element of the page, top to bottom.
    struct Element {
        enum class Kind { title, caption, card, heading, chart, divider, boxes } kind;
        QString text = {};
        QString detail = {};
        BarChart chart = {};
        double chartHeight = 0;
        std::vector<Box> boxes = {};
    };

    int width = 1400;
    bool dark = false;
    std::vector<Element> elements;

    // The page's height at its width.
    int height() const;
    void paint(QPainter& painter) const;
    // The page at two device pixels per logical pixel.
    QImage render() const;

    // The colours a page uses in its appearance.
    QColor background() const;
    QColor text() const;
    QColor secondary() const;
};

// Saves a CSV text under `proposedName` in the same way; a write failure reports
// "Export stats error: " + reason.
void saveStatsCSV(const std::string& text, const std::string& proposedName, Services& services,
                  LogManager& log, const std::string& logSource, const std::string& logMessage,
                  const std::string& successMessage);

}  // namespace brennix
