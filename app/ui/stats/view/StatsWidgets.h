#pragma once

#include <QBoxLayout>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/components/view/Painters.h"

class QLabel;
class QTableWidget;

namespace brennix {

class IconButtonView;

// A bar chart as a widget; a click on a bar's column reports that category.
class BarChartView : public QWidget {
    Q_OBJECT
public:
    BarChartView(int height, QWidget* parent = nullptr);

    void setChart(BarChart chart);
    const BarChart& chart() const { return chart_; }
    // Where the chart is painted inside the widget.
    QRectF chartArea() const;

signals:
    void categoryClicked(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    BarChart chart_;
};

// A heading over a table without sorting, added to `row` with an equal share of it.
QTableWidget* statsSection(QBoxLayout& row, const QString& heading, const QStringList& columns,
                           QLabel** headingLabel, QWidget* parent);
// A table cell holding icon buttons side by side.
QWidget* statsButtonCell(const std::vector<IconButtonView*>& buttons);
// A table's icon button (padding 2, size 16) with its tooltip.
IconButtonView* statsCellButton(const QString& symbol, const QString& tooltip,
                                std::function<void()> action);
// A bold label in the headline or title size, centred.
QLabel* statsHeading(const QString& text, double grow, QWidget* parent);

}  // namespace brennix
