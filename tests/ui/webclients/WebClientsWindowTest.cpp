/*
 * Checks the web clients window in two layers: the text and sorting helpers as plain functions,
 * then the window itself opened through a router. Session start times are set back from one fixed
 * instant, and the window is given that same instant as its clock, so the durations it shows are
 * exact. The window reads its sessions through callbacks into the fixture, so a test changes the
 * fixture's list, triggers a refresh and reads the labels and table again.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <cstdlib>

#include "common/ISODate.h"
#include "ui/components/WindowRouter.h"
#include "ui/webclients/model/WebClientsModel.h"
#include "ui/webclients/view/WebClientsWindow.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The start time is the fixed now minus the age, so a session made with 303s reads "5m 3s" in the
// window.
WebClientSession session(const std::string& vm, const std::string& ip, std::chrono::seconds age) {
    return {common::UUID::random(), vm, ip, kNow - age};
}

TEST(WebClientsModelTest, DurationsCountMinutesAndSeconds) {
    // Minutes don't roll over into hours: 3725 s is 62 * 60 + 5, so it reads "62m 5s". Seconds
    // stay even when zero, and minutes appear only from 60 s on.
    const std::pair<int, std::string> cases[] = {{0, "0s"},       {42, "42s"},     {59, "59s"},
                                                 {60, "1m 0s"},   {303, "5m 3s"},  {3660, "61m 0s"},
                                                 {3725, "62m 5s"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(webclients::durationText(kNow - std::chrono::seconds(seconds), kNow), text);
    }
}

TEST(WebClientsModelTest, SessionsSortByMachineNameKeepingRegistrationOrder) {
    const auto beta = session("beta", "10.0.0.1", 5s);
    const auto alpha1 = session("Alpha", "10.0.0.2", 5s);
    const auto alpha2 = session("Alpha", "10.0.0.3", 1s);
    // Each inner list holds one machine's sessions. Beta is registered first but sorts last, while
    // the two Alpha sessions tie on name and must keep their given order.
    const auto sorted = webclients::sortedSessions({{beta}, {alpha1, alpha2}});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], alpha1);
    EXPECT_EQ(sorted[1], alpha2);
    EXPECT_EQ(sorted[2], beta);
}

TEST(WebClientsModelTest, HeaderAndFooterTexts) {
    EXPECT_EQ(webclients::connectionCount(0), "No active connections");
    EXPECT_EQ(webclients::connectionCount(1), "1 active connection");
    EXPECT_EQ(webclients::connectionCount(2), "2 active connections");
    EXPECT_EQ(webclients::serverAddress(true, 49152), "https://127.0.0.1:49152");
    EXPECT_EQ(webclients::serverAddress(false, 8080), "http://127.0.0.1:8080");
    EXPECT_EQ(webclients::footerPort(49152), "CLI Server port 49152");
}

class WebClientsWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A process can hold only one QApplication, so one that already exists is used as it is.
        if (QApplication::instance()) return;
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps references to argc and argv, so they must live as long as it does;
        // static storage ensures that.
        static int argc = 1;
        static char name[] = "ui_webclients_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }

    WebClientsWindow::Sources sources() {
        WebClientsWindow::Sources result;
        // The list is read anew at each call, so a change to machines shows at the next refresh.
        // The fixture must outlive the window because the callback captures it.
        result.sessions = [this] { return machines; };
        result.now = [] { return kNow; };
        result.servesHttps = [] { return true; };
        result.httpPort = [] { return 49152; };
        return result;
    }

    static std::vector<QString> labels(QWidget& window) {
        std::vector<QString> texts;
        for (auto* label : window.findChildren<QLabel*>()) {
            // The window need not be on screen: this asks whether the label would show if the
            // window did, which leaves out labels on a stacked page that isn't current.
            if (label->isVisibleTo(&window)) texts.push_back(label->text());
        }
        return texts;
    }

    static bool shows(QWidget& window, const QString& text) {
        const auto texts = labels(window);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::vector<std::vector<WebClientSession>> machines;
};

TEST_F(WebClientsWindowTest, OpensThroughTheRouterAndFollowsTheSessions) {
    machines = {{session("beta", "192.168.1.20", 42s)},
                {session("Alpha", "127.0.0.1", 303s), session("Alpha", "10.0.0.7", 3725s)}};
    WindowRouter router;
    router.setFactory(WebClientsWindow::kWindowId, [this](const std::optional<nlohmann::json>&) {
        return new WebClientsWindow(sources());
    });
    auto* window = dynamic_cast<WebClientsWindow*>(router.open(WebClientsWindow::kWindowId));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Active Web Clients");
    EXPECT_EQ(window->size(), QSize(600, 360));
    EXPECT_EQ(window->refreshTimer()->interval(), 2000);
    EXPECT_TRUE(window->refreshTimer()->isActive());
    EXPECT_TRUE(shows(*window, "https://127.0.0.1:49152"));
    EXPECT_TRUE(shows(*window, "3 active connections"));
    EXPECT_TRUE(shows(*window, "CLI Server port 49152"));

    auto* table = window->findChild<QTableWidget*>();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 3);
    const std::vector<std::vector<QString>> rows = {{"Alpha", "127.0.0.1", "5m 3s"},
                                                    {"Alpha", "10.0.0.7", "62m 5s"},
                                                    {"beta", "192.168.1.20", "42s"}};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            EXPECT_EQ(table->item(row, column)->text(), rows[row][column]) << row << column;
        }
    }
    EXPECT_EQ(table->columnWidth(1), 150);
    EXPECT_EQ(table->columnWidth(2), 90);

    // A client that leaves is gone at the next tick.
    machines[1].pop_back();
    // Fires the timer's signal at once instead of waiting out the 2000 ms interval. The direct
    // call runs the connected slots before it returns, so the table can be checked on the next
    // line.
    ASSERT_TRUE(QMetaObject::invokeMethod(window->refreshTimer(), "timeout", Qt::DirectConnection));
    EXPECT_EQ(table->rowCount(), 2);
    EXPECT_TRUE(shows(*window, "2 active connections"));

    machines = {{}};
    window->refresh();
    EXPECT_TRUE(shows(*window, "No active connections"));
    EXPECT_TRUE(shows(*window, "No active web clients"));
    // With no sessions left, the stack turns to page 1.
    EXPECT_EQ(window->findChild<QStackedWidget*>()->currentIndex(), 1);
    window->close();
    // Deleted while the fixture its callbacks read from still exists.
    delete window;
}

}  // namespace
}  // namespace brennix
