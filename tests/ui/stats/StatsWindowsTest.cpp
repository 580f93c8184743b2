/*
 * Drives the statistics windows as a user would: it opens them through the router, reads their
 * tables, charts and headings, clicks their buttons and exports CSV and PNG files. SetUp writes
 * session histories and snapshots into the fixture bundles and registers the window factories;
 * each test then opens a window by its identifier and casts it to the concrete view. A test queues
 * the answers to file panels in panelAnswers before it exports and reads the recorded calls
 * afterwards. settle has to run between an export and the checks on files, alerts and log records.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/AtomicFile.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/StatsManager.h"
#include "stores/TemplateManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/sheets/view/CreationSheet.h"
#include "ui/stats/model/StatsAllViewModel.h"
#include "ui/stats/view/StatsAllDashboardView.h"
#include "ui/stats/view/StatsDashboardView.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using F = UiLibraryFixture;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Finds the button by its place among the IconButtonViews inside the cell's widget. A cell without
// a widget or an index past the last button gives null, which a caller has to rule out before
// clicking.
IconButtonView* cellButton(QTableWidget& table, int row, int column, int index = 0) {
    QWidget* cell = table.cellWidget(row, column);
    if (!cell) return nullptr;
    const auto buttons = cell->findChildren<IconButtonView*>();
    return index < buttons.size() ? buttons[index] : nullptr;
}

// Matches the text of the first column and gives -1 when no row has it. The uptime and snapshot
// tables are ordered by different figures, so a row has to be looked up in each.
int rowOf(QTableWidget& table, const std::string& name) {
    for (int row = 0; row < table.rowCount(); ++row) {
        if (table.item(row, 0) && table.item(row, 0)->text().toStdString() == name) return row;
    }
    return -1;
}

// The dashboards over the fixture library: Ubuntu with 25 sessions over three months and five
// snapshots, Fedora with one session, the others none; Kali is password-protected.
class StatsWindowsTest : public UiLibraryTest {
protected:
    // The base class goes first because it makes the library and the bundles that the rest writes
    // into. The histories are on disk before the context exists, so stores made through it find
    // them.
    void SetUp() override {
        UiLibraryTest::SetUp();
        UserDefaultManager::shared().set("logs", true);
        Stats stats = Stats::fresh();
        stats.lastStartedAt = Clock::time_point(1'690'000'000s);
        stats.lastStoppedAt = stats.lastStartedAt;
        // Session i starts 2 * i days after the first and lasts 30 + i minutes. The starts span 48
        // days, from late July to early September, which gives three monthly bars, and the lengths
        // add up to 750 + 300 = 1050 minutes, far above Fedora's 10.
        for (int i = 0; i < 25; ++i) {
            const auto start = Clock::time_point(1'690'000'000s) + std::chrono::hours(24 * 2 * i);
            stats.sessionHistory.push_back({start, start + 30min + std::chrono::minutes(i)});
        }
        common::writeFileAtomically(bundle(F::kUbuntu) / "stats.json", stats.toJSONText());
        Stats fedora = Stats::fresh();
        fedora.lastStartedAt = Clock::time_point(1'690'000'000s);
        fedora.lastStoppedAt = fedora.lastStartedAt;
        fedora.sessionHistory.push_back(
            {Clock::time_point(1'690'000'000s), Clock::time_point(1'690'000'000s) + 10min});
        common::writeFileAtomically(bundle(F::kFedora) / "stats.json", fedora.toJSONText());
        F::writeSnapshots(bundles.path(), F::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        registerStatsWindows(router, ui->context);
    }
    void TearDown() override {
        // The windows go before the context they were opened with, and the context before the
        // library that the base class takes down.
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }
    // Brings finished work to the checks: log records are flushed, tasks queued for the main
    // thread are run, and then the Qt events that these may have posted are handled.
    void settle() {
        LogManager::shared().flush();
        mainQueue.runPending();
        QCoreApplication::processEvents();
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(StatsWindowsTest, TheAllMachinesDashboardListsRecordedUptimeAndItsButtons) {
    auto* window = dynamic_cast<StatsAllDashboardView*>(router.open("stats-all-view", "Dashboard"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Dashboard");
    EXPECT_EQ(TopMenuManager::shared().activeView, window);
    QTableWidget& uptime = *window->uptimeTable();
    const auto names = library->items();
    ASSERT_EQ(uptime.rowCount(), int(names.size()));
    EXPECT_EQ(uptime.item(0, 0)->text().toStdString(), F::kUbuntu);
    EXPECT_EQ(uptime.item(1, 0)->text().toStdString(), F::kFedora);
    EXPECT_EQ(uptime.item(1, 1)->text(), "0h 10m");
    // Machines without sessions follow in library order.
    std::vector<std::string> rest;
    for (int row = 2; row < uptime.rowCount(); ++row)
        rest.push_back(uptime.item(row, 0)->text().toStdString());
    std::vector<std::string> expected;
    for (const auto& name : names) {
        if (name != F::kUbuntu && name != F::kFedora) expected.push_back(name);
    }
    EXPECT_EQ(rest, expected);

    EXPECT_EQ(window->snapshotHeading()->text(), "Snapshots(5)");
    EXPECT_EQ(window->snapshotTable()->item(0, 0)->text().toStdString(), F::kUbuntu);
    EXPECT_EQ(window->templateHeading()->text(), "Templates(0)");

    // The locked machine's buttons show a lock and open nothing.
    const int kali = rowOf(uptime, F::kKali);
    ASSERT_GE(kali, 0);
    IconButtonView* lock = cellButton(uptime, kali, 2);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->systemName(), "lock");
    EXPECT_EQ(lock->toolTip(), "Config is locked");
    IconButtonView* snapshotLock =
        cellButton(*window->snapshotTable(), rowOf(*window->snapshotTable(), F::kKali), 2);
    ASSERT_NE(snapshotLock, nullptr);
    EXPECT_EQ(snapshotLock->toolTip(), "Snapshots locked");
    lock->click();
    snapshotLock->click();
    EXPECT_TRUE(router.windows("config-view").empty());
    EXPECT_TRUE(router.windows("snapshots-view").empty());
    // The same column in Ubuntu's row does open a configuration window, so the empty result above
    // comes from the lock and not from a click that went nowhere.
    cellButton(uptime, 0, 2)->click();
    EXPECT_EQ(router.windows("config-view").size(), 1U);

    // Its bar still opens its dashboard.
    BarChartView& chart = *window->chartView();
    // The table row serves as the bar's index, since table and chart list the machines in the same
    // order. Kali has no recorded time, so the click takes just x from its bar and uses a fixed
    // height of 20 pixels above the widget's lower edge.
    const QPointF centre = chart.chart().barRect(std::size_t(kali), chart.chartArea()).center();
    QTest::mouseClick(&chart, Qt::LeftButton, {}, QPoint(int(centre.x()), chart.height() - 20));
    auto* opened = router.find("stats-view", nlohmann::json(F::kKali));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->windowTitle().toStdString(), std::string("Dashboard (") + F::kKali + ")");
}

TEST_F(StatsWindowsTest, TheAllMachinesExportsWriteTheCsvAndA2800PixelPage) {
    auto* window = dynamic_cast<StatsAllDashboardView*>(router.open("stats-all-view", "Dashboard"));
    ASSERT_NE(window, nullptr);
    auto& services = ui->services;
    const auto recordsBefore = logEntries().size();

    // An empty answer stands for a panel the user closed. Both exports must then end after asking:
    // no success call, alert or log record follows.
    services.panelAnswers = {std::nullopt, std::nullopt};
    window->exportCSV();
    window->exportPNG();
    settle();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"chooseTextSave|all_vms_stats.csv",
                                                        "choosePNGSave|all_vms_stats.png"}));
    EXPECT_EQ(services.panelTitles, (std::vector<std::string>{"Export Stats as PNG"}));
    EXPECT_TRUE(alertMessages().empty());
    EXPECT_EQ(logEntries().size(), recordsBefore);

    const fs::path csv = home() / "all.csv";
    const fs::path png = home() / "all.png";
    // Answers are used up in order, so the CSV path comes first, as exportCSV runs first.
    services.panelAnswers = {csv, png};
    window->exportCSV();
    window->exportPNG();
    settle();
    EXPECT_EQ(readText(csv), window->buildStatsCSV());
    EXPECT_EQ(QImageReader(QString::fromStdString(png.string())).size().width(), 2800);
    EXPECT_TRUE(logged("Brennix", "All VMs stats exported successfully"));
    EXPECT_TRUE(logged("Brennix", "All VMs stats exported as PNG successfully"));
    EXPECT_EQ(services.calls[services.calls.size() - 1],
              "fileSuccess|" + png.string() + "|Stats exported as PNG successfully!|true");

    // The page's background follows the appearance.
    for (const bool dark : {false, true}) {
        // The page is rendered directly instead of through exportPNG, which lets the test choose
        // the dark flag without changing the application's appearance.
        const QImage page = statsAllDashboardExportPage(window->model().vmUptimeStats(),
                                                        window->model().snapshotCounts().value(),
                                                        window->model().templates().value(), "now", dark)
                                .render();
        EXPECT_EQ(page.width(), 2800);
        EXPECT_EQ(page.pixelColor(2, 2),
                  dark ? QApplication::palette().color(QPalette::Window) : QColor(Qt::white))
            << dark;
    }
}

TEST_F(StatsWindowsTest, TheMachineDashboardShowsItsSessionsAndFollowsItsStore) {
    // Opened without a machine's name, the router still gives a window, but not a dashboard.
    auto* empty = router.open("stats-view");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(dynamic_cast<StatsDashboardView*>(empty), nullptr);

    auto* window =
        dynamic_cast<StatsDashboardView*>(router.open("stats-view", nlohmann::json(F::kUbuntu)));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), std::string("Dashboard (") + F::kUbuntu + ")");
    // The table stops at ten of the 25 sessions, while the CSV below lists all of them.
    EXPECT_EQ(window->recentTable()->rowCount(), 10);
    EXPECT_EQ(window->snapshotHeading()->text(), "Snapshots(5)");
    EXPECT_FALSE(window->dailyChart()->chart().bars.empty());
    EXPECT_EQ(window->monthlyChart()->chart().bars.size(), 3U);
    const std::string csv = window->makeStatsCSV();
    // Rows start with their number after a line break, so these two searches show that the CSV has
    // a row 25 and none numbered 26.
    EXPECT_NE(csv.find("\n25,"), std::string::npos);
    EXPECT_EQ(csv.find("\n26,"), std::string::npos);

    // No redraw or event loop run stands between the reset and the checks, so the window has to
    // follow its store within this call.
    window->statsManager().resetStats();
    EXPECT_EQ(window->recentTable()->rowCount(), 0);
    EXPECT_EQ(window->totalUptime()->text(), "0h 0m");
    EXPECT_TRUE(window->dailyChart()->chart().bars.empty());

    auto& services = ui->services;
    const fs::path png = home() / "one.png";
    services.panelAnswers = {std::nullopt, png};
    window->exportCSV();
    window->exportPNG();
    settle();
    EXPECT_EQ(services.calls[0], std::string("chooseTextSave|") + F::kUbuntu + "_stats.csv");
    EXPECT_EQ(services.calls[1], std::string("choosePNGSave|") + F::kUbuntu + "_stats.png");
    EXPECT_EQ(services.panelTitles.back(), "Export Stats as PNG");
    EXPECT_EQ(QImageReader(QString::fromStdString(png.string())).size().width(), 2400);
    EXPECT_TRUE(logged(F::kUbuntu, "Stats exported as PNG successfully"));
}

TEST_F(StatsWindowsTest, TheAllMachinesModelIsBuiltOnceWithTheLibrarysMachines) {
    auto* window = dynamic_cast<StatsAllDashboardView*>(router.open("stats-all-view", "Dashboard"));
    ASSERT_NE(window, nullptr);
    const auto before = window->model().statsManagers().size();
    fs::copy(bundle(F::kRocky), bundles.path() / "late.zelk", fs::copy_options::recursive);
    library->loadItems();
    // Even a reload of the library followed by a redraw leaves the table at its old length,
    // because the model keeps the managers it started with.
    window->redraw();
    EXPECT_EQ(window->model().statsManagers().size(), before);
    EXPECT_EQ(window->uptimeTable()->rowCount(), int(before));
}

TEST_F(StatsWindowsTest, EditTemplateEditsThatRowsTemplateAndActivationRegistersTheMenus) {
    auto store = ui->stores.templateManager();
    for (const char* name : {"first", "second"}) {
        Template record;
        record.id = common::UUID::random();
        record.name = name;
        record.source = F::kUbuntu;
        record.date = Clock::time_point(1'690'000'000s);
        ASSERT_TRUE(store->addTemplate(record).success);
    }
    std::vector<nlohmann::json> sheets;
    // The factory keeps a reference to the local vector, so a template sheet may be requested only
    // while this test body runs. It returns null: the value meant for the sheet is recorded and no
    // sheet is made.
    router.setSheetFactory("template-sheet", [&sheets](const std::optional<MachineTarget>&,
                                                       const nlohmann::json& value, QWidget*) {
        sheets.push_back(value);
        return static_cast<CreationSheet*>(nullptr);
    });

    auto* all = dynamic_cast<StatsAllDashboardView*>(router.open("stats-all-view", "Dashboard"));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->templateHeading()->text(), "Templates(2)");
    // Row 1 is the second template and index 1 the second button in its cell. The machine's window
    // below uses row 0 instead, so an edit that ignored its row would record the wrong name.
    IconButtonView* edit = cellButton(*all->templateTable(), 1, 1, 1);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->toolTip(), "Edit Template");
    edit->click();
    auto* machine =
        dynamic_cast<StatsDashboardView*>(router.open("stats-view", nlohmann::json(F::kUbuntu)));
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->templateHeading()->text(), "Templates(2)");
    cellButton(*machine->templateTable(), 0, 1, 1)->click();
    ASSERT_EQ(sheets.size(), 2U);
    EXPECT_EQ(sheets[0]["template"]["name"], "second");
    EXPECT_EQ(sheets[0]["edit"], true);
    EXPECT_EQ(sheets[1]["template"]["name"], "first");

    // Each window takes the menu bar back when it becomes active again.
    for (QWidget* window : std::vector<QWidget*>{all, machine}) {
        // Cleared first, so that the check can't pass on a view left over from opening the
        // windows.
        TopMenuManager::shared().setActiveView(nullptr);
        QApplication::setActiveWindow(window);
        QCoreApplication::processEvents();
        // Without activation by the platform the last check has no meaning. The template checks
        // have already run by then.
        if (!window->isActiveWindow()) GTEST_SKIP() << "the platform activates no window";
        EXPECT_EQ(TopMenuManager::shared().activeView, window);
    }
}

}  // namespace
}  // namespace brennix::test
