/*
 * Checks how messages reach the user and the log: the tests call the free alert and notification
 * functions, then read back what the recorders `alerts` and `notifications` and the log file
 * received. Alerts and notifications pass through a main queue that the test drives by hand, so
 * the recorders stay unchanged until runPending() or advance() is called. Confirmations skip that
 * queue and answer the caller directly. Recorders and log keep their entries during a test, so the
 * table-driven cases compare only what was added after a size taken beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "core/Alerts.h"
#include "core/AppNotificationCenter.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

using Alert = test::RecordingAlertPresenter::Alert;

// The message text is left out, so a case compares only the source a record was filed under and
// its type. The defaulted equality lets EXPECT_EQ compare whole vectors of lines.
struct Line {
    std::string vmName;
    LogType type;
    bool operator==(const Line&) const = default;
};

class AlertsTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // The log cases below expect records, so logging is switched on explicitly, after the base
        // class has prepared the environment.
        settings().set("logs", true);
    }

    UserDefaultManager& settings() { return UserDefaultManager::shared(); }

    // The log's records as (source, type), once everything queued was written.
    std::vector<Line> loggedLines() {
        auto& log = LogManager::shared();
        log.flush();
        std::vector<Line> lines;
        // If the file can't be opened the loop body never runs and the result is empty, so a count
        // taken before the first record is simply 0.
        std::ifstream in(log.logFileURL());
        for (std::string text; std::getline(in, text);) {
            if (const auto entry = LogEntry::decodeLine(text)) {
                lines.push_back({entry->vmName, entry->type});
            }
        }
        return lines;
    }
};

// Normally an alert is shown, and it is logged only when a source is given. In server mode or
// during a remote request nothing is shown, and the record goes under "Server" even if the caller
// named "vm1" or gave no source.
TEST_F(AlertsTest, ReportMessageFollowsTheServerModeRule) {
    struct Case {
        const char* name;
        bool serverMode;
        bool remoteRequest;
        bool isError;
        std::optional<std::string> source;
        std::vector<Alert> alerts;
        std::vector<Line> lines;
    };
    const std::string message = "Something happened";
    const std::vector<Case> cases{
        {"shown and logged under the source",
         false,
         false,
         true,
         "vm1",
         {{"Error", message, true}},
         {{"vm1", LogType::error}}},
        {"information without a source is only shown",
         false,
         false,
         false,
         std::nullopt,
         {{"Information", message, false}},
         {}},
        {"server mode logs under Server",
         true,
         false,
         true,
         "vm1",
         {},
         {{"Server", LogType::error}}},
        {"a remote request logs under Server",
         false,
         true,
         true,
         "vm1",
         {},
         {{"Server", LogType::error}}},
        {"information in server mode",
         true,
         false,
         false,
         std::nullopt,
         {},
         {{"Server", LogType::info}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave their entries behind. The first case adds one alert and one line, so
        // the second starts at index 1 in both lists and sees only its own alert.
        const auto alertsBefore = alerts.alerts().size();
        const auto linesBefore = loggedLines().size();
        settings().setServerMode(c.serverMode);
        {
            // The optional opens the scope only for the remote case, and the block closes it
            // before the queue runs. The remote case still expects no alert, so the choice has to
            // be made inside reportMessage() and not when the queue is emptied.
            std::optional<RemoteRequestScope> scope;
            if (c.remoteRequest) scope.emplace();
            reportMessage(message, c.isError, c.source);
        }
        mainQueue.runPending();
        const auto shown = alerts.alerts();
        const auto lines = loggedLines();
        EXPECT_EQ(std::vector<Alert>(shown.begin() + alertsBefore, shown.end()), c.alerts);
        EXPECT_EQ(std::vector<Line>(lines.begin() + linesBefore, lines.end()), c.lines);
    }
}

// Here reportMessage() itself is queued and runs when the scope is already gone. It therefore
// follows the normal rule: the alert is shown and the record keeps its source "vm1".
TEST_F(AlertsTest, WorkQueuedByARemoteHandlerIsShownAfterTheScopeEnded) {
    {
        RemoteRequestScope scope;
        MainQueue::shared().post([] { reportMessage("Start failed", true, "vm1"); });
    }
    mainQueue.runPending();

    EXPECT_EQ(alerts.alerts(), (std::vector<Alert>{{"Error", "Start failed", true}}));
    EXPECT_EQ(loggedLines(), (std::vector<Line>{{"vm1", LogType::error}}));
}

TEST_F(AlertsTest, AlertsWaitForTheMainQueue) {
    showAlert("Title", "text", false);
    showFileSuccessAlert("/tmp/out.csv", "Exported.", true);
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_TRUE(alerts.fileAlerts().empty());

    mainQueue.runPending();
    EXPECT_EQ(alerts.alerts(), (std::vector<Alert>{{"Title", "text", false}}));
    const auto files = alerts.fileAlerts();
    // An assertion that stops the test is needed here, because the next lines index the first
    // element.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "/tmp/out.csv");
    EXPECT_EQ(files[0].message, "Exported.");
    EXPECT_TRUE(files[0].allowOpen);
}

// The queue is not run between the calls: each answer comes straight back from the presenter as
// the return value.
TEST_F(AlertsTest, ConfirmAlertAsksThePresenterAtOnce) {
    alerts.setConfirmAnswer(true);
    EXPECT_TRUE(confirmAlert("Delete vm1?", std::string("It cannot be undone.")));
    alerts.setConfirmAnswer(false);
    EXPECT_FALSE(confirmAlert("Delete vm2?"));

    const auto asked = alerts.confirmations();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].message, "Delete vm1?");
    EXPECT_EQ(asked[0].informative, "It cannot be undone.");
    // An omitted informative text reaches the presenter as no value, not as an empty string.
    EXPECT_EQ(asked[1].informative, std::nullopt);
}

TEST_F(AlertsTest, WithoutAPresenterAlertsGoToStandardErrorAndConfirmationsAreRefused) {
    AlertPresenter::install(nullptr);
    // The capture spans both the calls and the queue run, so the text is caught whichever of them
    // writes it.
    testing::internal::CaptureStderr();
    showAlert("Error", "Disk full", true);
    showFileSuccessAlert("/tmp/a.png", "Screenshot saved.", true);
    mainQueue.runPending();
    const std::string output = testing::internal::GetCapturedStderr();

    // The file alert is printed under the title "Success", and its path does not appear in the
    // output.
    EXPECT_EQ(output, "Error: Disk full\nSuccess: Screenshot saved.\n");
    EXPECT_FALSE(confirmAlert("Go on?"));
}

// Server mode silences a notification even when the setting is on, and the setting alone silences
// it outside server mode.
TEST_F(AlertsTest, NotifyPostsOneSecondLaterUnlessSilenced) {
    struct Case {
        const char* name;
        bool serverMode;
        bool notifications;
        bool posted;
    };
    for (const Case& c :
         {Case{"server mode", true, true, false}, Case{"notifications off", false, false, false},
          Case{"notifications on", false, true, true}}) {
        SCOPED_TRACE(c.name);
        settings().setServerMode(c.serverMode);
        settings().set("notifications", c.notifications);
        {
            // The rule for alerts does not apply to notifications.
            RemoteRequestScope scope;
            AppNotificationCenter::notify("vm1 started", "It runs now.");
        }

        const auto before = notifications.notifications().size();
        // The two steps of 999 ms and 1 ms pin the delay to exactly 1000 ms: nothing may arrive in
        // the first, and the notification must arrive in the second.
        mainQueue.advance(std::chrono::milliseconds(999));
        EXPECT_EQ(notifications.notifications().size(), before);
        mainQueue.advance(std::chrono::milliseconds(1));
        const auto all = notifications.notifications();
        const std::vector posted(all.begin() + before, all.end());
        if (!c.posted) {
            EXPECT_TRUE(posted.empty());
            continue;
        }
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].title, "vm1 started");
        EXPECT_EQ(posted[0].body, "It runs now.");
        EXPECT_TRUE(common::UUID::parse(posted[0].identifier)) << posted[0].identifier;
    }
}

}  // namespace
}  // namespace brennix
