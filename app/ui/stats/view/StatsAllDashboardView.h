#pragma once

#include <QMainWindow>
#include <QWidget>
#include <memory>
#include <string>

#include "ui/components/view/Painters.h"
// The record headers use names the code generator's preprocessor treats as macros.
#ifndef Q_MOC_RUN
#include "ui/stats/model/StatsExports.h"
#include "ui/stats/view/StatsPages.h"
#endif
#include "ui/stats/view/StatsWidgets.h"

class QLabel;
class QTableWidget;

namespace brennix {

class LogManager;
class StatsAllViewModel;
class WindowRouter;
struct UiContext;

// The all-machines report page: the uptime chart over the uptime, snapshot and template boxes.
StatsPage statsAllDashboardExportPage(const std::vector<VMUptimeStat>& uptime,
                                      const std::vector<SnapshotCount>& snapshots,
                                      const std::vector<Template>& templates,
                                      const std::string& generated, bool dark);

// "Dashboard": every machine's recorded uptime in a chart (a bar opens that machine's
// dashboard) and three tables (uptime, snapshots, templates) with their buttons; the toolbar
// exports a CSV text and a PNG page. The stores are made once, when the window opens.
class StatsAllDashboardView : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "stats-all-view";

    StatsAllDashboardView(UiContext& context, LogManager& log,
                          DateStyle dates = DateStyle::current(), QWidget* parent = nullptr);
    ~StatsAllDashboardView() override;

    StatsAllViewModel& model() { return *model_; }
    BarChartView* chartView() const { return chart_; }
    QTableWidget* uptimeTable() const { return uptime_; }
    QTableWidget* snapshotTable() const { return snapshots_; }
    QTableWidget* templateTable() const { return templates_; }
    QLabel* snapshotHeading() const { return snapshotHeading_; }
    QLabel* templateHeading() const { return templateHeading_; }

    // The CSV text of the data shown now.
    std::string buildStatsCSV() const;
    // The PNG page of the data shown now.
    StatsPage exportPage() const;

    // The toolbar's actions.
    void exportCSV();
    void exportPNG();
    void openHelp();
    // Reads the stores again into the chart and the tables.
    void redraw();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void editTemplate(const Template& record);

    UiContext& context_;
    LogManager& log_;
    DateStyle dates_;
    std::unique_ptr<StatsAllViewModel> model_;
    BarChartView* chart_ = nullptr;
    QTableWidget* uptime_ = nullptr;
    QTableWidget* snapshots_ = nullptr;
    QTableWidget* templates_ = nullptr;
    QLabel* snapshotHeading_ = nullptr;
    QLabel* templateHeading_ = nullptr;
};

// Gives the router the "stats-all-view" window over the process's log.
void registerStatsWindows(WindowRouter& router, UiContext& context);

}  // namespace brennix
