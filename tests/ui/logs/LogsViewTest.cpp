/*
 * Drives the log window as a user would: it is opened through the router, names are selected,
 * toggles, search and date are changed, and logs are refreshed, deleted and exported. Each test
 * writes the log file before opening the window, because the window reads it on opening. Dialogs
 * and file panels are answered from queues in the recording services, which also keep a list of
 * the calls made. Work handed to the log's worker or the main queue shows its effect only after
 * settle.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <filesystem>

#include "LogsTestSupport.h"
#include "common/GroupUserDefaultManager.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "support/BadFileForms.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/logs/model/LogViewModel.h"
#include "ui/logs/view/LogsView.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The log window opened through the router over the fixture library and the process's log.
class LogsViewTest : public UiLibraryTest {
protected:
    // The order matters: the base setup comes first because the context needs the library, the
    // context must exist before the log windows are registered with it, and the current time is
    // read from the context's services.
    void SetUp() override {
        UiLibraryTest::SetUp();
        UserDefaultManager::shared().set("logs", true);
        ui = std::make_unique<TestUiContext>(*library, router);
        registerLogWindows(router, ui->context);
        now = std::chrono::duration_cast<std::chrono::seconds>(
                  ui->services.fixedNow.time_since_epoch())
                  .count();
    }
    // Windows go first, while the context they were opened with still exists; the library is torn
    // down last.
    void TearDown() override {
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    fs::path logPath() { return LogManager::shared().logFileURL(); }
    LogsView* open() {
        auto* window = dynamic_cast<LogsView*>(router.open(LogsView::kWindowId));
        // A helper that returns a value cannot use ASSERT, so this only records the failure.
        // Callers check the pointer themselves before using it.
        EXPECT_NE(window, nullptr);
        return window;
    }
    // Selects a name as a click does and lets the posted hand-over run.
    void select(LogsView& window, const std::string& name) {
        window.selectName(name);
        QCoreApplication::processEvents();
    }
    // What the window says in words: the texts of its labels that are on screen, one a line.
    static std::string shownText(const LogsView& window) {
        std::string text;
        for (const QLabel* label : window.findChildren<QLabel*>()) {
            // Asks whether the label would show if the window did, so the answer does not depend
            // on the test window really being on screen. Labels of a hidden state are left out.
            if (label->isVisibleTo(&window) && !label->text().isEmpty()) {
                text += label->text().toStdString() + "\n";
            }
        }
        return text;
    }
    static Names rowTexts(const LogListView& list) {
        Names texts;
        for (int row = 0; row < list.list()->count(); ++row) {
            texts.push_back(list.list()->item(row)->text().toStdString());
        }
        return texts;
    }
    // Where the log's worker and the main queue have finished.
    void settle() {
        // The order follows the path of the work: the log's worker may post to the main queue, and
        // what runs there may post Qt events. Running the steps the other way round could leave
        // some of it pending.
        LogManager::shared().flush();
        mainQueue.runPending();
        QCoreApplication::processEvents();
    }
    // Three names, with "web" having one info and one error record, so that a type toggle changes
    // its list without emptying it. The records are in time order, oldest first, the reverse of
    // how they are listed.
    void writeWebLog() {
        writeLogText(logPath(), logLine("web", LogType::info, "started", now - 300) + "\n" +
                                    logLine("Server", LogType::info, "listening", now - 250) +
                                    "\n" + logLine("web", LogType::error, "disk full", now - 200) +
                                    "\n" + logLine("CLI", LogType::info, "list", now - 100) + "\n");
    }

    WindowRouter router;
    // Created in SetUp and reset in TearDown, because it refers to the library and has to go
    // before that does.
    std::unique_ptr<TestUiContext> ui;
    std::int64_t now = 0;
};

// "beta" has two records but appears once, and "Alpha" and "alpha" remain separate names. Although
// names are present, the window opens in its empty state and offers no delete button until one is
// selected.
TEST_F(LogsViewTest, TheSidebarListsEveryNameByCodePointAndNothingIsSelectedAtFirst) {
    writeLogText(logPath(), logLine("beta", LogType::info, "b", now - 30) + "\n" +
                                logLine("Alpha", LogType::info, "A", now - 20) + "\n" +
                                logLine("alpha", LogType::error, "a", now - 10) + "\n" +
                                logLine("beta", LogType::info, "b2", now - 5) + "\n");
    LogsView* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Logs");
    EXPECT_EQ(window->sidebarNames(), (Names{"Alpha", "alpha", "beta"}));
    EXPECT_TRUE(window->showsEmptyState());
    EXPECT_FALSE(window->showsDeleteButton());
    EXPECT_EQ(TopMenuManager::shared().activeView, window);
}

TEST_F(LogsViewTest, WithoutALogFileTheSidebarIsEmpty) {
    // Lets pending writes finish first; one that ran after the removal could create the file
    // again.
    LogManager::shared().flush();
    fs::remove(logPath());
    LogsView* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->sidebarNames().empty());
    EXPECT_TRUE(window->showsEmptyState());
    EXPECT_TRUE(ui->services.reports().empty());
}

// The window reads the log as every reader of it does: a line that does not read is left out
// and counted, and the window says how many; a log that does not read is shown as why, naming
// the file; no log yet is no entries yet.
TEST_F(LogsViewTest, TheWindowShowsWhatTheLogHoldsOrWhyItCannotReadIt) {
    const std::string good = logLine("web", LogType::info, "started", now - 300) + "\n" +
                             logLine("web", LogType::error, "disk full", now - 200) + "\n";
    // Puts the log into each bad form in turn and opens a new window on it. The forms fall into
    // three groups: nothing to show, some lines left out, and a log that cannot be read at all.
    for (const auto& [form, label] : displayBadFileForms(true)) {
        SCOPED_TRACE(label);
        settle();
        placeBadFileForm(logPath(), form, good);
        ui->services.calls.clear();
        Names names;
        Names rows;
        // The lambda hands back the window's text and fills names and rows by reference. It
        // returns a value, so a window that did not open leads to an empty text here, not to an
        // ASSERT.
        const std::string shown = answersWithoutHanging(logPath(), [&] {
            // Held in an optional so that it is set up for the unreadable form only. It lasts
            // until the lambda returns and so covers opening the window as well as selecting a
            // name.
            std::optional<WithoutPermissionOverride> restricted;
            if (form == BadFileForm::unreadable) {
                restricted.emplace(
                    logPath(),
                    std::vector<fs::path>{UserDefaultManager::shared().path(),
                                          common::GroupUserDefaultManager::shared().path()});
            }
            LogsView* window = open();
            if (!window) return std::string();
            names = window->sidebarNames();
            // Without names there is nothing to select, and front() on an empty vector would be
            // undefined.
            if (!names.empty()) {
                select(*window, names.front());
                rows = rowTexts(*window->listView());
            }
            return shownText(*window);
        });
        const auto reports = ui->services.reports();
        switch (form) {
            // A missing log and an empty one look the same to the user, and neither counts as a
            // failure to report.
            case BadFileForm::missing:
            case BadFileForm::empty:
                EXPECT_TRUE(names.empty());
                EXPECT_NE(shown.find("No Log Entries Yet"), std::string::npos) << shown;
                EXPECT_TRUE(reports.empty());
                break;
            // The file could be read and only its line could not, so the window gives a count and
            // no failure is reported.
            case BadFileForm::garbage:
                EXPECT_TRUE(names.empty());
                EXPECT_NE(shown.find("1 line of logs.ndjson could not be read"), std::string::npos)
                    << shown;
                EXPECT_TRUE(reports.empty());
                break;
            case BadFileForm::notUTF8:
                // The line is left out; the records after it are listed.
                EXPECT_EQ(names, (Names{"web"}));
                EXPECT_EQ(rows, (Names{"disk full", "started"}));
                EXPECT_NE(shown.find("1 line of logs.ndjson could not be read"), std::string::npos)
                    << shown;
                EXPECT_TRUE(reports.empty());
                break;
            // The remaining forms fail as a whole: the window names the file, gives the reason
            // where one is known for the form, and exactly one report is made.
            default:
                EXPECT_TRUE(names.empty());
                EXPECT_NE(shown.find(logPath().string()), std::string::npos) << shown;
                if (const auto reason = badFileFormReason(form)) {
                    EXPECT_NE(shown.find(*reason), std::string::npos) << shown;
                }
                ASSERT_EQ(reports.size(), 1U);
                EXPECT_EQ(reports[0].rfind("report|Failed to load logs: Cannot read \"" +
                                               logPath().string() + "\"",
                                           0),
                          0U)
                    << reports[0];
        }
        // The window is deleted and queued work finished before the path is cleared, so nothing
        // from this round reaches the file placed for the next.
        deleteUiTopLevelWindows();
        settle();
        // With an error code, remove_all does not throw, so a failed removal does not end the test
        // here.
        std::error_code ignored;
        fs::remove_all(logPath(), ignored);
    }
}

// Filters belong to the window's model, not to the selected name. The test changes them under
// "web", then selects "Server" and expects them still to apply.
TEST_F(LogsViewTest, SelectingANameListsItsRecordsUnderTheFilters) {
    writeWebLog();
    LogsView* window = open();
    ASSERT_NE(window, nullptr);
    select(*window, "web");
    ASSERT_EQ(window->model().selectedItem(), std::optional<std::string>("web"));
    EXPECT_FALSE(window->showsEmptyState());
    EXPECT_TRUE(window->showsDeleteButton());
    LogListView& list = *window->listView();
    EXPECT_EQ(list.title()->text(), "web Logs");
    EXPECT_EQ(rowTexts(list), (Names{"disk full", "started"}));

    // Clicking the toggle must change both the model and the rows: "started" is an info record and
    // goes, while "disk full" is an error and stays.
    list.infoToggle()->click();
    EXPECT_FALSE(window->model().showInfo());
    EXPECT_EQ(rowTexts(list), (Names{"disk full"}));
    list.searchField()->setText("nothing like it");
    EXPECT_TRUE(rowTexts(list).empty());
    // Clears the search so that it cannot be what empties the list for the next name; from here on
    // only the info toggle hides rows.
    list.searchField()->clear();

    // The "From" picker moves the day and keeps the time of day the window opened with.
    const auto start = window->model().startDate();
    list.fromPicker()->setDate(list.fromPicker()->date().addDays(-1));
    EXPECT_EQ(window->model().startDate(), start - std::chrono::hours(24));

    // Another name keeps the filters.
    select(*window, "Server");
    EXPECT_EQ(list.title()->text(), "Server Logs");
    EXPECT_FALSE(list.infoToggle()->isChecked());
    // The only "Server" record is an info record, so the toggle switched off under "web" hides it.
    // Switching it on again brings it back.
    EXPECT_TRUE(rowTexts(list).empty());
    list.infoToggle()->click();
    EXPECT_EQ(rowTexts(list), (Names{"listening"}));
}

// After the refresh "CLI" has no records and leaves the sidebar, but it stays selected with an
// empty list, so the user is not moved to another name.
TEST_F(LogsViewTest, RefreshShowsNewRecordsAndKeepsAVanishedNameSelected) {
    writeWebLog();
    LogsView* window = open();
    ASSERT_NE(window, nullptr);
    select(*window, "CLI");
    // The clock moves on by 60 seconds and the new record is dated 30 seconds after opening. It
    // lies beyond the old end date, and the refresh has to move that end along with the clock.
    ui->services.fixedNow += std::chrono::seconds(60);
    writeLogText(logPath(), logLine("web", LogType::info, "new", now + 30) + "\n");
    window->refreshLogs();
    EXPECT_EQ(window->model().endDate(), ui->services.fixedNow);
    EXPECT_EQ(window->sidebarNames(), (Names{"web"}));
    EXPECT_EQ(window->model().selectedItem(), std::optional<std::string>("CLI"));
    EXPECT_EQ(window->listView()->title()->text(), "CLI Logs");
    EXPECT_TRUE(rowTexts(*window->listView()).empty());
}

// Goes through the question twice, first refused and then accepted, to show that nothing is
// removed without consent.
TEST_F(LogsViewTest, DeletingAsksFirstThenClearsTheSelectionAndReloads) {
    writeWebLog();
    LogsView* window = open();
    ASSERT_NE(window, nullptr);
    select(*window, "web");

    // After a refusal the question is the last recorded call, and both the selection and the names
    // are unchanged even once all queued work has run.
    ui->services.confirmAnswers = {false};
    window->confirmDeleteLogs();
    settle();
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Are you sure you want to delete logs of Virtual Machine web?|This action "
              "can't be undone");
    EXPECT_EQ(window->model().selectedItem(), std::optional<std::string>("web"));
    EXPECT_EQ(window->sidebarNames(), (Names{"CLI", "Server", "web"}));

    ui->services.confirmAnswers = {true};
    window->deleteButton()->click();
    // The selection, the list and the button are reset as soon as the question is accepted,
    // without waiting for the log.
    EXPECT_FALSE(window->model().selectedItem().has_value());
    EXPECT_TRUE(window->sidebar()->selectedItems().isEmpty());
    EXPECT_TRUE(window->showsEmptyState());
    EXPECT_FALSE(window->showsDeleteButton());
    // The records themselves are removed by queued work, so the shorter sidebar and the changed
    // file can be checked only from here on.
    settle();
    EXPECT_EQ(window->sidebarNames(), (Names{"CLI", "Server"}));
    // The quotation marks are part of the search, so it looks for the name as a whole JSON string.
    EXPECT_EQ(readLogText(logPath()).find("\"web\""), std::string::npos);
}

TEST_F(LogsViewTest, ExportWritesTheListedRowsToTheChosenFile) {
    writeWebLog();
    LogsView* window = open();
    ASSERT_NE(window, nullptr);
    select(*window, "web");
    LogListView& list = *window->listView();
    // Hides "disk full", which leaves "started" as the single row. The exported text must hold
    // just that line, as the export takes the rows listed and not everything stored under the
    // name.
    list.errorToggle()->click();
    const fs::path file = home() / "web_logs.txt";
    ui->services.panelAnswers = {file};
    list.exportLogs();
    // The panel is asked with a file name made from the selected name, and the message about
    // success follows it, so these are the last two calls in that order.
    EXPECT_EQ(ui->services.calls[ui->services.calls.size() - 2], "chooseTextSave|web_logs.txt");
    EXPECT_EQ(ui->services.calls.back(),
              "fileSuccess|" + file.string() + "|Log exported successfully!|true");
    EXPECT_EQ(readLogText(file), "[" +
                                     window->model().timeText(std::chrono::system_clock::time_point(
                                         std::chrono::seconds(now - 300))) +
                                     "] [INFO] started");
    // The record of the export goes through the log's worker and can be found only after settling.
    settle();
    EXPECT_TRUE(logged("web", "Logs exported successfully"));

    // A cancelled panel does nothing; with no row listed the file is empty.
    ui->services.calls.clear();
    ui->services.panelAnswers = {std::nullopt};
    list.exportLogs();
    EXPECT_EQ(ui->services.calls, (Names{"chooseTextSave|web_logs.txt"}));
    // Both toggles are off now. The file still holds the line from the first export, so the new
    // one has to replace the content, not add to it.
    list.infoToggle()->click();
    ui->services.panelAnswers = {file};
    list.exportLogs();
    EXPECT_EQ(readLogText(file), "");
}

// Makes the export fail in both modes. The services get one report each time, but the mode decides
// the name under which the failure is logged and whether an alert is shown.
TEST_F(LogsViewTest, AFailedExportIsReportedByTheAlertOrLogRule) {
    writeWebLog();
    for (const bool serverMode : {false, true}) {
        SCOPED_TRACE(serverMode);
        ASSERT_TRUE(UserDefaultManager::shared().setServerMode(serverMode).success);
        // Starts each round from an empty log, since the check below goes through all entries.
        // Settling before the file is written again keeps work queued by the clearing from running
        // after it.
        LogManager::shared().clearLogs();
        settle();
        writeWebLog();
        LogsView* window = open();
        ASSERT_NE(window, nullptr);
        select(*window, "web");
        ui->services.calls.clear();
        const std::size_t alertsBefore = alertMessages().size();
        // The parent folder does not exist and the export does not create it, so opening the file
        // for writing fails.
        const fs::path file = home() / "missing folder" / "web_logs.txt";
        ui->services.panelAnswers = {file};
        window->listView()->exportLogs();
        settle();
        ASSERT_EQ(ui->services.reports().size(), 1U);
        EXPECT_EQ(ui->services.reports()[0].rfind("report|Export log error ", 0), 0U);
        EXPECT_FALSE(fs::exists(file));
        Names sources;
        // Collects the name of each failure record, so the comparison also catches a failure that
        // is logged twice.
        for (const auto& entry : logEntries()) {
            if (entry.message.rfind("Export log error ", 0) == 0) sources.push_back(entry.vmName);
        }
        bool alerted = false;
        const auto shown = alertMessages();
        for (std::size_t i = alertsBefore; i < shown.size(); ++i) {
            const std::string& message = shown[i];
            alerted |= message.rfind("Export log error ", 0) == 0;
        }
        // The failure is logged in both modes: under "Server" in server mode and otherwise under
        // the name being exported, where an alert appears as well. A log that cannot be loaded
        // differs, being logged in server mode only.
        EXPECT_EQ(sources, serverMode ? Names{"Server"} : Names{"web"});
        EXPECT_EQ(alerted, !serverMode);
        // Removes this round's window, so the next one opens its own under the other mode.
        window->close();
        deleteUiTopLevelWindows();
    }
}

}  // namespace
}  // namespace brennix::test
