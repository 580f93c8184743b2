/*
 * Shows one machine's usage in a window and exports the same data as CSV text or a PNG page. The
 * constructor takes the stores from the context, builds the widgets, subscribes to the statistics
 * store and then calls redraw, which refills the widgets from what the stores hold. Edits made in
 * a sheet come back through afterSheet, which reloads the lists before the next redraw. Both
 * exports first ask unreadableList, because the text and page builders take the value of each read
 * without testing it. The window and the exported page share the two chart builders, so their bars
 * agree.
 */
#include "ui/stats/view/StatsDashboardView.h"

#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QShowEvent>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/LogManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "model/SnapshotConfigViewParam.h"
#include "stores/SnapshotManager.h"
#include "stores/StatsManager.h"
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
#include "ui/stats/model/UsageAggregation.h"
#include "ui/stats/view/StatsWidgets.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

// Used by the chart builders below, so a colour changed here changes in the window and on the
// exported page together.
const QColor kDailyBarColor(0x35, 0x84, 0xE4);
const QColor kMonthlyBarColor(0x91, 0x41, 0xAC);

QString machineStatsText(const std::string& text) { return QString::fromStdString(text); }

// Makes one bar for each entry of dailyUsage, in the order given. With no entries the chart keeps
// its titles and has no bars.
BarChart makeDailyChart(const Stats& stats) {
    BarChart chart;
    chart.barColor = kDailyBarColor;
    chart.xTitle = "Date";
    chart.yTitle = "Usage (min)";
    const QLocale locale;
    for (const DayUsageStat& day : UsageAggregation::dailyUsage(stats)) {
        // The epoch milliseconds are read in local time, so the label is the local calendar date
        // of day.date and can differ from the UTC date near midnight.
        const QDate date =
            QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(day.date.time_since_epoch())
                    .count())
                .date();
        // The duration is in seconds and the axis in minutes: 5400 seconds give a bar of 90. The
        // label follows the default locale's short date format, not the DateStyle used in the
        // tables.
        chart.bars.push_back({locale.toString(date, QLocale::ShortFormat), day.duration / 60});
    }
    return chart;
}

// Works like makeDailyChart but in hours, so a month of 7200 seconds gives a bar of 2. The label
// comes ready-made from the aggregation and is not formatted here.
BarChart makeMonthlyChart(const Stats& stats) {
    BarChart chart;
    chart.barColor = kMonthlyBarColor;
    chart.xTitle = "Month";
    chart.yTitle = "Usage (hrs)";
    for (const MonthUsageStat& month : UsageAggregation::monthlyUsage(stats)) {
        chart.bars.push_back({machineStatsText(month.label), month.totalDuration / 3600});
    }
    return chart;
}

}  // namespace

// Builds the page from its arguments and touches no store or widget. Elements are painted from top
// to bottom in the order they are pushed, so moving a push_back moves that part of the page. The
// generated text is printed as it comes; the caller formats it.
StatsPage statsDashboardExportPage(const std::string& name, const Stats& stats,
                                   const std::vector<Snapshot>& snapshots,
                                   const std::vector<Template>& templates,
                                   const std::string& generated, const DateStyle& dates,
                                   bool dark) {
    using Kind = StatsPage::Element::Kind;
    StatsPage page;
    page.width = 1200;
    page.dark = dark;
    page.elements.push_back({Kind::title, machineStatsText("Usage Statistics for " + name)});
    page.elements.push_back({Kind::caption, machineStatsText("Generated: " + generated)});
    page.elements.push_back({Kind::card, "Total Uptime",
                             machineStatsText(formatUptime(UsageAggregation::totalUptime(stats)))});
    page.elements.push_back({Kind::heading, "Daily Usage"});
    // The chart element is filled in before it is pushed, as push_back stores a copy and later
    // changes to the local would not reach the page. The height of 200 equals that of the charts
    // in the window.
    StatsPage::Element daily{Kind::chart};
    daily.chart = makeDailyChart(stats);
    daily.chartHeight = 200;
    page.elements.push_back(daily);
    page.elements.push_back({Kind::heading, "Monthly Usage"});
    StatsPage::Element monthly{Kind::chart};
    monthly.chart = makeMonthlyChart(stats);
    monthly.chartHeight = 200;
    page.elements.push_back(monthly);
    page.elements.push_back({Kind::divider});

    StatsPage::Box recent{"Recent Sessions", {"Start", "End", "Duration"}, {}};
    const auto sessions = UsageAggregation::recentSessions(stats);
    // Walks the sessions backwards, so the last one returned becomes the top row. For sessions A,
    // B, C the page lists C, B, A, while redraw fills its table in the returned order A, B, C.
    for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) {
        recent.rows.push_back(
            {machineStatsText(dates.format(session->start)),
             machineStatsText(dates.format(session->end)),
             machineStatsText(formatUptime(UsageAggregation::sessionSeconds(*session)))});
    }
    // The count in the title comes from the same vector as the rows, so the two agree: three
    // snapshots give "Snapshots (3)" over three rows. An empty list still gives a box with its
    // title and column names.
    StatsPage::Box snapshotBox{
        "Snapshots (" + QString::number(snapshots.size()) + ")", {"Name", "Date"}, {}};
    for (const Snapshot& snapshot : snapshots) {
        snapshotBox.rows.push_back(
            {machineStatsText(snapshot.name), machineStatsText(dates.format(snapshot.date))});
    }
    StatsPage::Box templateBox{
        "Templates (" + QString::number(templates.size()) + ")", {"Name", "OS", "Date"}, {}};
    for (const Template& record : templates) {
        templateBox.rows.push_back({machineStatsText(record.name),
                                    machineStatsText(templateOSText(record)),
                                    machineStatsText(dates.format(record.date))});
    }
    StatsPage::Element boxes{Kind::boxes};
    // Boxes are placed from left to right in this order.
    boxes.boxes = {recent, snapshotBox, templateBox};
    page.elements.push_back(boxes);
    return page;
}

// The widgets are built before the subscription and the first redraw, because redraw uses the
// label, chart and table pointers without a null check. The snapshot store is asked for by the
// target that the manager opens for this name, while the template store covers more than this
// machine and is filtered later by machineTemplates.
StatsDashboardView::StatsDashboardView(UiContext& context, LogManager& log, const std::string& name,
                                       DateStyle dates, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      log_(log),
      name_(name),
      dates_(std::move(dates)),
      stats_(context.stores.statsManager(name)),
      snapshotStore_(context.stores.snapshotManager(context.manager.openedTarget(name))),
      templateStore_(context.stores.templateManager()) {
    setObjectName("statsDashboard");
    setWindowTitle(machineStatsText("Dashboard (" + name + ")"));
    // If no window kind is registered under this id, the window keeps its default frame.
    if (const WindowKind* kind = findWindowKind(kWindowId)) WindowFrame::applyFrame(*this, *kind);

    auto* toolbar = addToolBar("Dashboard");
    toolbar->setObjectName("statsToolbar");
    toolbar->setMovable(false);
    // The empty expanding widget takes the free width, which pushes the buttons added after it to
    // the far end of the toolbar.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    for (const auto& [symbol, tip, action] :
         std::vector<std::tuple<QString, QString, std::function<void()>>>{
             {"square.and.arrow.up", "Export Stats as CSV", [this] { exportCSV(); }},
             {"camera", "Export Stats as PNG", [this] { exportPNG(); }},
             {"questionmark.circle", "Help", [this] { openHelp(); }}}) {
        // The button is made without a parent; addWidget hands its ownership to the toolbar.
        auto* button = new IconButtonView(action, symbol, 2, 20);
        button->setToolTip(tip);
        toolbar->addWidget(button);
    }

    auto* scroll = new QScrollArea(this);
    // Lets the content widget follow the width of the window. Without it the content would stay at
    // its own size and the charts would not stretch.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(20);

    auto* header = new QHBoxLayout();
    header->addStretch(1);
    header->addWidget(statsHeading(machineStatsText("Usage Statistics for " + name), 8, content));
    // The handler runs long after the constructor has returned, so it reads the member name_ and
    // not the name argument, a reference that may no longer be valid by then.
    auto* gear = new IconButtonView(
        [this] { context_.router.open("config-view", nlohmann::json(name_)); }, "gearshape", 2, 16);
    gear->setToolTip("Open Configuration");
    header->addWidget(gear);
    header->addStretch(1);
    column->addLayout(header);

    auto* card = new QFrame(content);
    card->setObjectName("uptimeCard");
    // The selector must match the object name set just above. It also keeps the background off the
    // labels inside the card, which a style without a selector would reach. The tint is the
    // palette's highlight colour at a tenth of full opacity.
    setPaletteStyleSheet(*card, [](const QPalette& palette) {
        QColor tint = palette.color(QPalette::Highlight);
        tint.setAlphaF(0.1f);
        return QString("#uptimeCard { background: rgba(%1,%2,%3,%4); border-radius: 12px; }")
            .arg(tint.red())
            .arg(tint.green())
            .arg(tint.blue())
            .arg(tint.alphaF());
    });
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(16, 12, 16, 12);
    cardRow->addStretch(1);
    cardRow->addWidget(statsHeading("Total Uptime", 1, card));
    // Starts empty; redraw writes the total here, with a second line when the store has a note.
    total_ = statsHeading({}, 5, card);
    total_->setObjectName("totalUptime");
    cardRow->addWidget(total_);
    cardRow->addStretch(1);
    column->addWidget(card);

    column->addWidget(statsHeading("Daily Usage", 1, content));
    daily_ = new BarChartView(200, content);
    daily_->setCursor(Qt::ArrowCursor);
    column->addWidget(daily_);
    column->addWidget(statsHeading("Monthly Usage", 1, content));
    monthly_ = new BarChartView(200, content);
    monthly_->setCursor(Qt::ArrowCursor);
    column->addWidget(monthly_);

    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    // The recent sessions heading carries no count and stays fixed, so nullptr is passed for its
    // label. The next two sections hand back their labels, since redraw replaces the "(0)" text
    // with the real count or with the reason for a failed read.
    recent_ = statsSection(*row, "Recent Sessions", {"Start", "End", "Duration"}, nullptr, content);
    recent_->setMinimumSize(460, 300);
    recent_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    snapshots_ = statsSection(*row, "Snapshots(0)", {"Name", "Config"}, &snapshotHeading_, content);
    snapshots_->setMinimumSize(220, 300);
    templates_ = statsSection(*row, "Templates(0)", {"Name", "Config"}, &templateHeading_, content);
    templates_->setMinimumSize(220, 300);
    row->setStretch(0, 2);
    column->addLayout(row);
    column->addStretch(1);
    scroll->setWidget(content);
    setCentralWidget(scroll);

    // The handler captures this, so the connection is held in a scoped_connection member, which
    // disconnects when the window is destroyed. The explicit redraw that follows is needed because
    // connecting does not by itself run the handler.
    statsChanged_ = stats_->changed.connect([this] { redraw(); });
    redraw();
}

StatsDashboardView::~StatsDashboardView() = default;

// Filters the full template list down to this machine inside the read. The result is still a
// StoredRead, so callers can tell a list that failed to read from a machine that has no templates.
common::StoredRead<std::vector<Template>> StatsDashboardView::machineTemplates() const {
    return templateStore_->templates().decoded([this](const std::vector<Template>& all) {
        return UsageAggregation::machineTemplates(all, name_);
    });
}

// Gives the first failure found, snapshots before templates; if both lists fail, just the snapshot
// message is returned. An empty result means both lists were read and their values can be taken.
std::optional<std::string> StatsDashboardView::unreadableList() const {
    if (auto failure = snapshotStore_->snapshots().failureMessage()) return failure;
    return machineTemplates().failureMessage();
}

// Rebuilds the contents from the stores' current state and does not reload them, so a caller that
// expects changes from elsewhere must load first, as afterSheet does. The statistics are copied
// once at the top, so the total, the charts and the sessions describe the same state even if the
// store changes later.
void StatsDashboardView::redraw() {
    const Stats stats = stats_->stats();
    QString total = machineStatsText(formatUptime(UsageAggregation::totalUptime(stats)));
    if (const auto note = stats_->setAsideNote()) {
        total += "\n" + QString::fromStdString(*note);
    }
    total_->setText(total);
    daily_->setChart(makeDailyChart(stats));
    monthly_->setChart(makeMonthlyChart(stats));

    const auto sessions = UsageAggregation::recentSessions(stats);
    // Going through zero rows discards the old items and cell widgets before new rows are made.
    // The same step clears the snapshot and template tables below, where it also removes buttons
    // bound to old records.
    recent_->setRowCount(0);
    recent_->setRowCount(int(sessions.size()));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const int row = int(i);
        recent_->setItem(row, 0,
                         new QTableWidgetItem(machineStatsText(dates_.format(sessions[i].start))));
        recent_->setItem(row, 1,
                         new QTableWidgetItem(machineStatsText(dates_.format(sessions[i].end))));
        recent_->setItem(row, 2,
                         new QTableWidgetItem(machineStatsText(
                             formatUptime(UsageAggregation::sessionSeconds(sessions[i])))));
    }

    const auto snapshotsRead = snapshotStore_->snapshots();
    // A failed read leaves the table empty, and the heading then shows the reason in place of a
    // count, so it does not look like a machine with no snapshots.
    const auto snapshots = snapshotsRead ? *snapshotsRead : std::vector<Snapshot>{};
    snapshotHeading_->setText(
        snapshotsRead ? "Snapshots(" + QString::number(snapshots.size()) + ")"
                      : "Snapshots: " + QString::fromStdString(snapshotsRead.message()));
    snapshots_->setRowCount(0);
    snapshots_->setRowCount(int(snapshots.size()));
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        // The button handlers capture this copy by value. The vector is local to redraw and is
        // gone when a button is clicked, so a reference into it would dangle.
        const Snapshot snapshot = snapshots[i];
        const int row = int(i);
        snapshots_->setItem(row, 0, new QTableWidgetItem(machineStatsText(snapshot.name)));
        snapshots_->setCellWidget(
            row, 1,
            statsButtonCell(
                {statsCellButton("gearshape", "Open Configuration",
                                 [this, snapshot] {
                                     context_.router.open("snapshot-config-view",
                                                          nlohmann::json(SnapshotConfigViewParam{
                                                              snapshot.name, name_}));
                                 }),
                 statsCellButton("pencil", "Edit Snapshot", [this, snapshot] {
                     // The sheet receives the full record as it was at the last redraw, with edit
                     // set to true, and the target of this window's snapshot store. The returned
                     // widget goes to afterSheet so that its closing refreshes the lists.
                     afterSheet(context_.router.openSheet(
                         "snapshot-sheet", snapshotStore_->target(),
                         nlohmann::json{{"snapshot", snapshot}, {"edit", true}}, this));
                 })}));
    }

    // Follows the same pattern as the snapshots: a failed read gives an empty table and puts its
    // message in the heading.
    const auto templatesRead = machineTemplates();
    const auto templates = templatesRead ? *templatesRead : std::vector<Template>{};
    templateHeading_->setText(
        templatesRead ? "Templates(" + QString::number(templates.size()) + ")"
                      : "Templates: " + QString::fromStdString(templatesRead.message()));
    templates_->setRowCount(0);
    templates_->setRowCount(int(templates.size()));
    for (std::size_t i = 0; i < templates.size(); ++i) {
        const Template record = templates[i];
        const int row = int(i);
        templates_->setItem(row, 0, new QTableWidgetItem(machineStatsText(record.name)));
        templates_->setCellWidget(
            row, 1,
            statsButtonCell({statsCellButton("gearshape", "Open Configuration",
                                             [this, name = record.name] {
                                                 // The configuration window is opened by template
                                                 // name alone, so this handler captures just the
                                                 // name, while the edit handler keeps the whole
                                                 // record.
                                                 context_.router.open("template-config-view",
                                                                      nlohmann::json(name));
                                             }),
                             statsCellButton("pencil", "Edit Template", [this, record] {
                                 afterSheet(context_.router.openSheet(
                                     "template-sheet",
                                     nlohmann::json{{"template", record}, {"edit", true}}, this));
                             })}));
    }
}

// A null sheet is ignored: nothing is connected and the tables stay as they are.
void StatsDashboardView::afterSheet(QWidget* sheet) {
    if (!sheet) return;
    // The sheets save through stores of their own: read the lists again once one closes.
    connect(sheet, &QObject::destroyed, this, [this] {
        // Both stores load before the redraw, because redraw shows what they already hold. The
        // reload happens on each close, whether the sheet saved something or was cancelled.
        snapshotStore_->loadSnapshots();
        templateStore_->loadTemplates();
        redraw();
    });
}

std::string StatsDashboardView::makeStatsCSV() const {
    // The brennix:: qualifier is needed: inside the class the plain name finds this member, which
    // takes no arguments, and hides the free function. Both value() calls expect reads that
    // succeeded, so check unreadableList before calling this.
    return brennix::makeStatsCSV(name_, stats_->stats(), snapshotStore_->snapshots().value(),
                                 machineTemplates().value(), context_.services.now(), dates_);
}

// Has the same precondition as makeStatsCSV: both lists must have been read. The page takes the
// current appearance, so an export made in dark mode gives a dark page.
StatsPage StatsDashboardView::exportPage() const {
    return statsDashboardExportPage(name_, stats_->stats(), snapshotStore_->snapshots().value(),
                                    machineTemplates().value(), dates_.format(context_.services.now()),
                                    dates_, isDarkAppearance());
}

void StatsDashboardView::exportCSV() {
    // An export does not stand an unreadable list for an empty one.
    if (const auto unreadable = unreadableList()) {
        context_.services.report(*unreadable, true);
        return;
    }
    // The machine name leads the proposed file name, so "web" is offered as "web_stats.csv", and
    // it also serves as the log source.
    saveStatsCSV(makeStatsCSV(), name_ + "_stats.csv", context_.services, log_, name_,
                 "Stats exported successfully", "Stats exported as CSV successfully!");
}

void StatsDashboardView::exportPNG() {
    if (const auto unreadable = unreadableList()) {
        context_.services.report(*unreadable, true);
        return;
    }
    // The page is rendered as an argument, before savePagePNG starts, so the image holds the data
    // as it was when the export was requested.
    savePagePNG(exportPage().render(),
                {name_ + "_stats.png", "Export Stats as PNG", "Stats exported as PNG successfully!",
                 name_, &log_, "Stats exported as PNG successfully"},
                context_.services);
}

void StatsDashboardView::openHelp() {
    // Help is shown through the main window; with no main window the button does nothing.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("dashboard");
}

// The active view is set before the menu update is scheduled, so the update finds this window as
// the current one.
void StatsDashboardView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
}

void StatsDashboardView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Qt sends ActivationChange both when a window gains and when it loses activation. The
    // isActiveWindow test keeps the gain, so a window being left does not claim the menu.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

}  // namespace brennix
