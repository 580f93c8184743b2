/*
 * Provides a clickable bar chart and small factories for the headings, tables and button cells of
 * a statistics view. The chart widget keeps one chart as it was given: painting recolours a copy
 * for the current palette, while a click asks the kept chart, using the same rectangle, which
 * category was hit. The factories return widgets ready to place, and Qt's parent and layout rules
 * decide who deletes them.
 */
#include "ui/stats/view/StatsWidgets.h"

#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

BarChartView::BarChartView(int height, QWidget* parent) : QWidget(parent) {
    setFixedHeight(height);
    setMinimumWidth(300);
    setCursor(Qt::PointingHandCursor);
}

void BarChartView::setChart(BarChart chart) {
    chart_ = std::move(chart);
    update();
}

// An 8 pixel margin on each side: a 400 by 200 widget gives 384 by 184 starting at (8, 8).
// Painting and clicking must both use this rectangle, or a click would land on a different bar
// from the one drawn there.
QRectF BarChartView::chartArea() const { return QRectF(rect()).adjusted(8, 8, -8, -8); }

void BarChartView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Every colour from the palette shown: the bars' tone where it stands 3:1 apart from the
    // window, moved towards the text where it does not; the small texts above them readable.
    BarChart chart = chart_;
    // The palette is read at each paint, so a change of appearance needs no new call to setChart.
    const QPalette& colours = palette();
    chart.textColor = colours.color(QPalette::WindowText);
    chart.annotationColor = secondaryTextColor(colours, 0.65, kSmallTextContrast);
    // The tone starts from the kept chart's colour, so repeated paints do not adjust an already
    // adjusted one.
    chart.barColor = readableTone(chart_.barColor, Qt::transparent, colours, kControlContrast);
    chart.paint(painter, chartArea());
}

void BarChartView::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    // A point that belongs to no category yields none, and nothing is emitted.
    if (const auto index = chart_.categoryAt(event->position(), chartArea())) {
        emit categoryClicked(int(*index));
    }
}

QTableWidget* statsSection(QBoxLayout& row, const QString& heading, const QStringList& columns,
                           QLabel** headingLabel, QWidget* parent) {
    auto* column = new QVBoxLayout();
    auto* label = new QLabel(heading, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 1);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    // The label is handed out only on request; a caller that never changes the heading passes
    // null.
    if (headingLabel) *headingLabel = label;
    auto* table = new QTableWidget(0, int(columns.size()), parent);
    table->setHorizontalHeaderLabels(columns);
    table->setMinimumSize(220, 250);
    table->setSortingEnabled(false);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // This must follow the call for all columns, which would otherwise undo the stretch of column
    // 0. It also needs at least one column to exist.
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    column->addWidget(label);
    column->addWidget(table);
    row.addLayout(column, 1);
    return table;
}

QWidget* statsButtonCell(const std::vector<IconButtonView*>& buttons) {
    // The cell starts without a parent, so whoever places it takes it over; the layout makes the
    // buttons its children, and they are deleted with it.
    auto* cell = new QWidget();
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(4);
    for (IconButtonView* button : buttons) layout->addWidget(button);
    // The stretch takes the spare width, which keeps the buttons at the leading edge.
    layout->addStretch(1);
    return cell;
}

IconButtonView* statsCellButton(const QString& symbol, const QString& tooltip,
                                std::function<void()> action) {
    auto* button = new IconButtonView(std::move(action), symbol, 2, 16);
    button->setToolTip(tooltip);
    return button;
}

QLabel* statsHeading(const QString& text, double grow, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    // The growth is in points on top of the label's own font: 13 points with a growth of 4 give
    // 17.
    font.setPointSizeF(font.pointSizeF() + grow);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace brennix
