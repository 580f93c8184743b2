#include <gtest/gtest.h>

#include "LifecycleTestFixture.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "lifecycle/ControlURL.h"

namespace brennix::test {
namespace {

// The expected parts of one address. An empty host means the address has none, and an empty name
// means the query gives no value, which differs from an empty value.
struct ParseCase {
    std::string text;
    bool parses;
    std::string scheme;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> name;
};

// Case is kept and a plus sign stays a plus. Escapes are decoded after the query is split, so
// name=x%3Dy gives x=y. The first of two equal names wins, a query behind # is not seen, and a
// broken escape such as %zz rejects the whole address.
TEST(ParseURLTest, SplitsTheRawText) {
    const std::vector<ParseCase> cases = {
        {"brennix://control/start?name=alpha", true, "brennix", "control", "/start", "alpha"},
        {"BRENNIX://Control/Start?name=a", true, "BRENNIX", "Control", "/Start", "a"},
        {"brennix://control/start?name=My%20VM", true, "brennix", "control", "/start", "My VM"},
        {"brennix://control/start?name=a+b", true, "brennix", "control", "/start", "a+b"},
        {"brennix://control/start?name", true, "brennix", "control", "/start", std::nullopt},
        {"brennix://control/start?name=", true, "brennix", "control", "/start", ""},
        {"brennix://control/start?name=a&name=b", true, "brennix", "control", "/start", "a"},
        {"brennix://control/start?other=1&name=x%3Dy", true, "brennix", "control", "/start", "x=y"},
        {"brennix://control/start#frag?name=a", true, "brennix", "control", "/start", std::nullopt},
        {"brennix://control?name=a", true, "brennix", "control", "", "a"},
        {"brennix:/control/start?name=a", true, "brennix", std::nullopt, "/control/start", "a"},
        {"brennix://control/start/more?name=a", true, "brennix", "control", "/start/more", "a"},
        {"brennix://control/start?name=%zz", false, "", std::nullopt, "", std::nullopt},
        {"brennix://control/start?name=%4", false, "", std::nullopt, "", std::nullopt},
        {"no scheme here", false, "", std::nullopt, "", std::nullopt},
        {":nothing", false, "", std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parseURL(c.text);
        ASSERT_EQ(url.has_value(), c.parses);
        // A rejected text has no parts to compare.
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->queryValue("name"), c.name);
    }
}

class ControlURLTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        handler = std::make_unique<ControlURLHandler>();
        for (const char* name : {"alpha", "My VM", "a+b"}) writeMachine(name);
    }

    // Runs the main queue after the handler, so queued calls and alerts have arrived when the test
    // looks.
    void open(const std::string& url) {
        handler->handleControlURL(url);
        mainQueue.runPending();
    }

    // Returns the messages of all alerts so far, and checks on the way that each is an error
    // titled "Error".
    std::vector<std::string> alertMessages() {
        std::vector<std::string> messages;
        for (const auto& alert : alerts.alerts()) {
            EXPECT_EQ(alert.title, "Error");
            EXPECT_TRUE(alert.isError);
            messages.push_back(alert.message);
        }
        return messages;
    }

    void TearDown() override {
        // Queued work runs while the handler still exists, and before the base fixture is taken
        // down.
        mainQueue.runPending();
        handler.reset();
        LifecycleTest::TearDown();
    }

    std::unique_ptr<ControlURLHandler> handler;
};

struct HandleCase {
    std::string url;
    std::vector<std::string> calls;
    std::vector<std::string> messages;
};

// The name is checked before the host: other/start reports a missing or unknown machine, yet does
// nothing for alpha. Names are matched with their case, so Alpha is unknown. An unknown action, a
// longer path or another scheme, even BRENNIX in capitals, is passed over in silence when the
// machine exists.
TEST_F(ControlURLTest, CarriesOutActionsAndReportsProblems) {
    const std::string missing = "Missing 'name' parameter in URL";
    const std::vector<HandleCase> cases = {
        {"brennix://control/start?name=alpha", {"startVM alpha true ui"}, {}},
        {"brennix://control/resume?name=alpha", {"startVM alpha true ui"}, {}},
        {"brennix://control/stop?name=alpha", {"stopVM alpha true ui"}, {}},
        {"brennix://control/shutdown?name=alpha", {"shutdownVM alpha true ui"}, {}},
        {"brennix://control/pause?name=alpha", {"pauseVM alpha ui"}, {}},
        {"brennix://control/restart?name=alpha", {"restartVM alpha ui"}, {}},
        {"brennix://control/suspend?name=alpha", {"suspendVM alpha ui"}, {}},
        {"brennix://control/start?name=My%20VM", {"startVM My VM true ui"}, {}},
        {"brennix://control/start?name=a+b", {"startVM a+b true ui"}, {}},
        {"brennix://control/start?name=alpha&name=beta", {"startVM alpha true ui"}, {}},
        {"brennix://control/start?name=Alpha", {}, {"Virtual Machine 'Alpha' does not exist"}},
        {"brennix://control/start", {}, {missing}},
        {"brennix://control/start?name", {}, {missing}},
        {"brennix://control/start?name=", {}, {"Virtual Machine '' does not exist"}},
        {"brennix://other/start?name=alpha", {}, {}},
        {"brennix://other/start?name=nosuch", {}, {"Virtual Machine 'nosuch' does not exist"}},
        {"brennix://other/start", {}, {missing}},
        {"brennix:/control/start?name=alpha", {}, {}},
        {"brennix://control/launch?name=alpha", {}, {}},
        {"brennix://control/start/now?name=alpha", {}, {}},
        {"brennix://control?name=alpha", {}, {}},
        {"BRENNIX://control/start?name=alpha", {}, {}},
        {"https://control/start?name=alpha", {}, {}},
    };
    auto& view = registerMainWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        view.calls.clear();
        // Alerts add up over the cases, so the count from before is cut off below and only this
        // case's messages are compared.
        const auto before = alerts.alerts().size();
        open(c.url);
        EXPECT_EQ(view.calls, c.calls);
        auto messages = alertMessages();
        messages.erase(messages.begin(), messages.begin() + long(before));
        EXPECT_EQ(messages, c.messages);
    }
}

TEST_F(ControlURLTest, ServerModeLogsErrorsUnderServer) {
    UserDefaultManager::shared().set("serverMode", true);
    registerMainWindow();
    open("brennix://control/start?name=nosuch");
    open("brennix://control/start");
    EXPECT_TRUE(alerts.alerts().empty());
    std::vector<std::string> lines;
    for (const auto& entry : logEntries()) {
        if (entry.vmName == "Server" && entry.type == LogType::error) {
            lines.push_back(entry.message);
        }
    }
    // Both problems arrive in the order the addresses were opened, as log lines and not as alerts.
    EXPECT_EQ(lines, (std::vector<std::string>{"Virtual Machine 'nosuch' does not exist",
                                               "Missing 'name' parameter in URL"}));
}

TEST_F(ControlURLTest, OnlyTheLastURLBeforeTheMainWindowIsReplayedOnce) {
    makeLibrary();
    open("brennix://control/stop?name=alpha");
    open("brennix://control/start?name=alpha");
    // One address is held, not a list: the start replaced the stop, which is never carried out.
    EXPECT_EQ(handler->pendingControlURL(), "brennix://control/start?name=alpha");
    auto& view = registerMainWindow();
    mainQueue.runPending();
    EXPECT_EQ(view.calls, std::vector<std::string>{"startVM alpha true ui"});
    EXPECT_FALSE(handler->pendingControlURL());
    // Setting the main view a second time must not start the machine again; the held address was
    // dropped when it was replayed.
    DockMenu::shared().setMainView(&view);
    mainQueue.runPending();
    EXPECT_EQ(view.calls.size(), 1u);
}

}  // namespace
}  // namespace brennix::test
