#pragma once

#include <QMainWindow>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <optional>
#include <string>

// The record headers use names the code generator's preprocessor treats as macros.
#ifndef Q_MOC_RUN
#include "common/StoredRead.h"
#include "ui/stats/model/StatsExports.h"
#include "ui/stats/view/StatsPages.h"
#endif

class QLabel;
class QTableWidget;

namespace brennix {

class BarChartView;
class LogManager;
class SnapshotManager;
class StatsManager;
class TemplateManager;
struct UiContext;

// The one-machine report page: total uptime, the daily and monthly charts and the recent
// sessions (newest first), snapshots and templates.
StatsPage statsDashboardExportPage(const std::string& name, const Stats& stats,
                                   const std::vector<Snapshot>& snapshots,
                                   const std::vector<Template>& templates,
                                   const std::string& generated, const DateStyle& dates, bool dark);

// "Dashboard (<name>)": one machine's recorded usage: the total, minutes per day and hours per
// month, the last ten sessions, its snapshots and templates with their buttons; the toolbar
// exports a CSV text and a PNG page. Its statistics store is its own, loaded when it opens; the
// window redraws when that store changes.
class StatsDashboardView : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "stats-view";

    StatsDashboardView(UiContext& context, LogManager& log, const std::string& name,
                       DateStyle dates = DateStyle::current(), QWidget* parent = nullptr);
    ~StatsDashboardView() override;

    const std::string& name() const { return name_; }
    StatsManager& statsManager() { return *stats_; }
    QLabel* totalUptime() const { return total_; }
    BarChartView* dailyChart() const { return daily_; }
    BarChartView* monthlyChart() const { return monthly_; }
    QTableWidget* recentTable() const { return recent_; }
    QTableWidget* snapshotTable() const { return snapshots_; }
    QTableWidget* templateTable() const { return templates_; }
    QLabel* snapshotHeading() const { return snapshotHeading_; }
    QLabel* templateHeading() const { return templateHeading_; }

    std::string makeStatsCSV() const;
    StatsPage exportPage() const;

    // The toolbar's actions.
    void exportCSV();
    void exportPNG();
    void openHelp();
    void redraw();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    common::StoredRead<std::vector<Template>> machineTemplates() const;
    // Why the snapshot or template list did not read, for an export that refuses.
    std::optional<std::string> unreadableList() const;
    void afterSheet(QWidget* sheet);

    UiContext& context_;
    LogManager& log_;
    std::string name_;
    DateStyle dates_;
    std::shared_ptr<StatsManager> stats_;
    std::shared_ptr<SnapshotManager> snapshotStore_;
    std::shared_ptr<TemplateManager> templateStore_;
    boost::signals2::scoped_connection statsChanged_;
    QLabel* total_ = nullptr;
    BarChartView* daily_ = nullptr;
    BarChartView* monthly_ = nullptr;
    QTableWidget* recent_ = nullptr;
    QTableWidget* snapshots_ = nullptr;
    QTableWidget* templates_ = nullptr;
    QLabel* snapshotHeading_ = nullptr;
    QLabel* templateHeading_ = nullptr;
};

}  // namespace brennix
