/*
 * Shows the uptime chart and the uptime, snapshot and template tables of all machines, and exports
 * the same figures as CSV or PNG. The constructor builds the widgets once and redraw() fills them
 * from the view model, which reads its stores again each time. Exports take their data from the
 * model too, not from the widgets, and stop with a report if a list cannot be read. Clicks on bars
 * and row buttons open other windows through the router, with the name as the value. The end of
 * the code registers the factories that create the windows.
 */
#include "ui/stats/view/StatsAllDashboardView.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "core/LogManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "stores/TemplateManager.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/PagePNG.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/sheets/view/CreationSheet.h"
#include "ui/stats/model/StatsAllViewModel.h"
#include "ui/stats/view/StatsDashboardView.h"

namespace brennix {

namespace {

const QColor kUptimeBarColor(0x2E, 0xC2, 0x7E);

QString allStatsText(const std::string& text) { return QString::fromStdString(text); }

// Bar heights are in hours while the text beside them keeps hours and minutes: 5400 seconds gives
// a height of 1.5 and "1h 30m". The label must stay the plain machine name, because the click
// handler of the chart opens a window by it. The window and the exported page both use this
// function, so their charts agree.
BarChart makeUptimeChart(const std::vector<VMUptimeStat>& uptime) {
    BarChart chart;
    chart.barColor = kUptimeBarColor;
    chart.xTitle = "Virtual Machine";
    chart.yTitle = "Total Uptime (hours)";
    for (const VMUptimeStat& entry : uptime) {
        chart.bars.push_back({allStatsText(entry.name), entry.totalUptime / 3600,
                              allStatsText(formatUptime(entry.totalUptime))});
    }
    return chart;
}

}  // namespace

// --- The page

StatsPage statsAllDashboardExportPage(const std::vector<VMUptimeStat>& uptime,
                                      const std::vector<SnapshotCount>& snapshots,
                                      const std::vector<Template>& templates,
                                      const std::string& generated, bool dark) {
    using Kind = StatsPage::Element::Kind;
    // The page is described as data with a fixed width, so the exported image does not depend on
    // the window's size or scroll position.
    StatsPage page;
    page.width = 1400;
    page.dark = dark;
    page.elements.push_back({Kind::title, "Virtual Machines Uptime Comparison"});
    page.elements.push_back({Kind::caption, "Generated: " + allStatsText(generated)});
    StatsPage::Element chart{Kind::chart};
    chart.chart = makeUptimeChart(uptime);
    chart.chartHeight = 300;
    page.elements.push_back(chart);
    page.elements.push_back({Kind::divider});

    StatsPage::Box uptimeBox{"Uptime Summary", {"VM Name", "Total Uptime"}, {}};
    for (const VMUptimeStat& entry : uptime) {
        uptimeBox.rows.push_back(
            {allStatsText(entry.name), allStatsText(formatUptime(entry.totalUptime))});
    }
    // Sorted here because the model gives the counts in the library's order. The uptime entries
    // arrive already sorted, and the templates keep their stored order.
    const auto sorted = snapshotCountDescending(snapshots);
    StatsPage::Box snapshotBox{"Snapshots (" + QString::number(totalSnapshotCount(sorted)) + ")",
                               {"VM Name", "Count"},
                               {}};
    for (const SnapshotCount& entry : sorted) {
        snapshotBox.rows.push_back({allStatsText(entry.name), QString::number(entry.count)});
    }
    StatsPage::Box templateBox{
        "Templates (" + QString::number(templates.size()) + ")", {"Name", "Source", "OS"}, {}};
    for (const Template& record : templates) {
        templateBox.rows.push_back({allStatsText(record.name), allStatsText(record.source),
                                    allStatsText(templateOSText(record))});
    }
    StatsPage::Element boxes{Kind::boxes};
    // The three boxes form a single element of the page, in the same order as the tables in the
    // window.
    boxes.boxes = {uptimeBox, snapshotBox, templateBox};
    page.elements.push_back(boxes);
    return page;
}

// --- StatsAllDashboardView

StatsAllDashboardView::StatsAllDashboardView(UiContext& context, LogManager& log, DateStyle dates,
                                             QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      log_(log),
      dates_(std::move(dates)),
      model_(std::make_unique<StatsAllViewModel>(context.manager, context.stores)) {
    // The context and the log are held by reference and must outlive this window. The model is
    // already built at this point, so its set of machines is fixed for the life of the window; a
    // later redraw() reads new figures but adds no machine.
    setObjectName("statsAllDashboard");
    setWindowTitle("Dashboard");
    if (const WindowKind* kind = findWindowKind(kWindowId)) WindowFrame::applyFrame(*this, *kind);

    auto* toolbar = addToolBar("Dashboard");
    toolbar->setObjectName("statsAllToolbar");
    toolbar->setMovable(false);
    // An empty widget that takes up the spare width and so pushes the buttons to the far end of
    // the toolbar.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    // Made without a parent: the toolbar takes ownership when the button is added. The same holds
    // for the two buttons after it.
    auto* csv = new IconButtonView([this] { exportCSV(); }, "square.and.arrow.up", 2, 20);
    csv->setObjectName("exportStatsCSV");
    csv->setToolTip("Export Stats as CSV");
    toolbar->addWidget(csv);
    auto* png = new IconButtonView([this] { exportPNG(); }, "camera", 2, 20);
    png->setObjectName("exportStatsPNG");
    png->setToolTip("Export Stats as PNG");
    toolbar->addWidget(png);
    auto* help = new IconButtonView([this] { openHelp(); }, "questionmark.circle", 2, 20);
    help->setObjectName("statsAllHelp");
    help->setToolTip("Help");
    toolbar->addWidget(help);

    auto* scroll = new QScrollArea(this);
    // Lets the content follow the width of the window; scrolling starts only when the content
    // needs more room than there is.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(20);

    auto* title = new QLabel("Virtual Machines Uptime Comparison", content);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() + 8);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    chart_ = new BarChartView(300, content);
    chart_->setObjectName("makeUptimeChart");
    column->addWidget(chart_);
    connect(chart_, &BarChartView::categoryClicked, this, [this](int index) {
        // The bars are read at the time of the click, since redraw() may have replaced the chart
        // after this connection was made.
        const auto& bars = chart_->chart().bars;
        // The sign is tested before the cast, because a negative index would turn into a huge
        // unsigned number.
        if (index < 0 || std::size_t(index) >= bars.size()) return;
        context_.router.open("stats-view",
                             nlohmann::json(bars[std::size_t(index)].label.toStdString()));
    });

    auto* line = new QFrame(content);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: palette(mid);");
    column->addWidget(line);

    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    // No heading pointer is asked for here, because this title never changes. The other two
    // sections hand theirs back so that redraw() can put a count or an error message into it.
    uptime_ = statsSection(*row, "Uptime Summary", {"Virtual Machine", "Total Uptime", "Config"},
                           nullptr, content);
    // The zero is a placeholder; redraw() replaces it before the constructor ends.
    snapshots_ = statsSection(*row, "Snapshots(0)", {"Virtual Machine", "Snapshots", "Info"},
                              &snapshotHeading_, content);
    templates_ = statsSection(*row, "Templates(0)", {"Name", "Config"}, &templateHeading_, content);
    column->addLayout(row);
    // Takes the surplus height of a tall window, so the sections stay at the top.
    column->addStretch(1);
    scroll->setWidget(content);
    setCentralWidget(scroll);
    // Has to come last: it writes to the chart, the tables and the headings created above.
    redraw();
}

// Deleting the model through its unique_ptr needs the complete StatsAllViewModel type, which is
// included here.
StatsAllDashboardView::~StatsAllDashboardView() = default;

// Rebuilds the chart and the three tables from fresh reads. Each table is refilled in full instead
// of being compared with its old rows, so the method can be called at any time after construction.
void StatsAllDashboardView::redraw() {
    const auto uptime = model_->vmUptimeStats();
    chart_->setChart(makeUptimeChart(uptime));

    // Going through zero rows drops the old items and cell buttons, so nothing of the previous
    // fill remains when the new rows are set. The other two tables do the same.
    uptime_->setRowCount(0);
    uptime_->setRowCount(int(uptime.size()));
    for (std::size_t i = 0; i < uptime.size(); ++i) {
        // A copy, because the button's handler captures the name and runs long after this local
        // list is gone.
        const std::string name = uptime[i].name;
        const int row = int(i);
        uptime_->setItem(row, 0, new QTableWidgetItem(allStatsText(name)));
        uptime_->setItem(row, 1,
                         new QTableWidgetItem(allStatsText(formatUptime(uptime[i].totalUptime))));
        // The lock is looked up while the row is built, so a change of it shows at the next
        // redraw(). A locked machine gets a button with an empty handler in place of one that
        // opens its configuration.
        IconButtonView* button =
            context_.manager.isLocked(name)
                ? statsCellButton("lock", "Config is locked", [] {})
                : statsCellButton("gearshape", "Open Configuration", [this, name] {
                      context_.router.open("config-view", nlohmann::json(name));
                  });
        uptime_->setCellWidget(row, 2, statsButtonCell({button}));
    }

    // A failed read is shown as an empty table with the reason in the heading. That keeps it apart
    // from a machine list without snapshots, whose heading shows a total of 0.
    const auto countsRead = model_->snapshotCounts();
    const auto counts =
        snapshotCountDescending(countsRead ? *countsRead : std::vector<SnapshotCount>{});
    snapshotHeading_->setText(
        countsRead ? "Snapshots(" + QString::number(totalSnapshotCount(counts)) + ")"
                   : "Snapshots: " + QString::fromStdString(countsRead.message()));
    snapshots_->setRowCount(0);
    snapshots_->setRowCount(int(counts.size()));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::string name = counts[i].name;
        const int row = int(i);
        snapshots_->setItem(row, 0, new QTableWidgetItem(allStatsText(name)));
        snapshots_->setItem(row, 1, new QTableWidgetItem(QString::number(counts[i].count)));
        IconButtonView* button =
            context_.manager.isLocked(name)
                ? statsCellButton("lock", "Snapshots locked", [] {})
                : statsCellButton("info.circle", "Open Snapshots", [this, name] {
                      context_.router.open("snapshots-view", nlohmann::json(name));
                  });
        snapshots_->setCellWidget(row, 2, statsButtonCell({button}));
    }

    // Handled like the snapshots: on failure the table is empty and the heading carries the
    // message instead of the count.
    const auto recordsRead = model_->templates();
    const auto records = recordsRead ? *recordsRead : std::vector<Template>{};
    templateHeading_->setText(recordsRead
                                  ? "Templates(" + QString::number(records.size()) + ")"
                                  : "Templates: " + QString::fromStdString(recordsRead.message()));
    templates_->setRowCount(0);
    templates_->setRowCount(int(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The edit button captures the whole record, so it edits the template as it was at this
        // redraw(). The configuration button needs only the name.
        const Template record = records[i];
        const int row = int(i);
        templates_->setItem(row, 0, new QTableWidgetItem(allStatsText(record.name)));
        templates_->setCellWidget(
            row, 1,
            statsButtonCell({statsCellButton("gearshape", "Open Configuration",
                                             [this, name = record.name] {
                                                 context_.router.open("template-config-view",
                                                                      nlohmann::json(name));
                                             }),
                             statsCellButton("pencil", "Edit Template",
                                             [this, record] { editTemplate(record); })}));
    }
}

void StatsAllDashboardView::editTemplate(const Template& record) {
    // The record goes to the sheet as JSON, and the edit flag sits beside it in the same object.
    nlohmann::json value{{"template", record}, {"edit", true}};
    CreationSheet* sheet = context_.router.openSheet("template-sheet", value, this);
    // Without a sheet there is nothing to wait for, so the list stays as it is.
    if (!sheet) return;
    // The sheet saves through a template store of its own: read the list again once it closes.
    connect(sheet, &QObject::destroyed, this, [this] {
        // The reload must come before redraw(), which otherwise would show the list this window's
        // store held before the edit. The store is null when there is no bundles folder.
        if (model_->templateManager()) model_->templateManager()->loadTemplates();
        redraw();
    });
}

std::string StatsAllDashboardView::buildStatsCSV() const {
    // The namespace is spelled out because the member of the same name hides the free function.
    // Both lists must be readable here; exportCSV() checks that with unreadableList() before it
    // calls.
    return brennix::buildStatsCSV(model_->vmUptimeStats(), model_->snapshotCounts().value(),
                                  model_->templates().value(), context_.services.now(), dates_);
}

// Needs readable lists just as buildStatsCSV() does, and exportPNG() makes the same check first.
// The page takes the light or dark look the application has at the moment of export.
StatsPage StatsAllDashboardView::exportPage() const {
    return statsAllDashboardExportPage(model_->vmUptimeStats(), model_->snapshotCounts().value(),
                                       model_->templates().value(), dates_.format(context_.services.now()),
                                       isDarkAppearance());
}

void StatsAllDashboardView::exportCSV() {
    // An export does not stand an unreadable list for an empty one.
    if (const auto unreadable = model_->unreadableList()) {
        context_.services.report(*unreadable, true);
        return;
    }
    // The text is built from a new read of the stores, so it can be newer than what the tables
    // show.
    saveStatsCSV(buildStatsCSV(), "all_vms_stats.csv", context_.services, log_, "Brennix",
                 "All VMs stats exported successfully", "Stats exported as CSV successfully!");
}

void StatsAllDashboardView::exportPNG() {
    // The same guard as for the CSV: one unreadable list stops the whole image, even if the others
    // could be drawn.
    if (const auto unreadable = model_->unreadableList()) {
        context_.services.report(*unreadable, true);
        return;
    }
    savePagePNG(exportPage().render(),
                {"all_vms_stats.png", "Export Stats as PNG", "Stats exported as PNG successfully!",
                 std::string("Brennix"), &log_, "All VMs stats exported as PNG successfully"},
                context_.services);
}

void StatsAllDashboardView::openHelp() {
    // The help is opened through the main window; when there is none, the click does nothing.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("dashboardall");
}

void StatsAllDashboardView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The view is made the active one before the menu update is scheduled, so the update can find
    // it. changeEvent() keeps the same order.
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
}

void StatsAllDashboardView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event comes both when the window gains and when it loses activation; the second test
    // lets only the gain through, so a window losing focus does not claim the menu.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
    // The chart is asked to repaint so that it follows a switch between light and dark colors.
    if (event->type() == QEvent::PaletteChange) chart_->update();
}

void registerStatsWindows(WindowRouter& router, UiContext& context) {
    // The factory keeps a reference to the context, so the context must live as long as the router
    // may create windows. The value passed in is ignored, since this window covers all machines.
    router.setFactory(StatsAllDashboardView::kWindowId,
                      [&context](const std::optional<nlohmann::json>&) -> QWidget* {
                          auto* window = new StatsAllDashboardView(context, LogManager::shared());
                          // The window has no parent to free it, so it deletes itself when closed.
                          window->setAttribute(Qt::WA_DeleteOnClose);
                          return window;
                      });
    // Without a machine's name the window stays an empty frame.
    router.setFactory(StatsDashboardView::kWindowId,
                      [&context](const std::optional<nlohmann::json>& value) -> QWidget* {
                          QWidget* window = nullptr;
                          // The type is tested before get<std::string>(), which throws on JSON of
                          // another type. A missing value and one that is not a string are treated
                          // alike.
                          if (value && value->is_string()) {
                              window = new StatsDashboardView(context, LogManager::shared(),
                                                              value->get<std::string>());
                          } else {
                              window = new WindowFrame(
                                  *findWindowKind(StatsDashboardView::kWindowId), value);
                          }
                          window->setAttribute(Qt::WA_DeleteOnClose);
                          return window;
                      });
}

}  // namespace brennix
