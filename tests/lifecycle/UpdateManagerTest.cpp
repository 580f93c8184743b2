/*
 * Tests the update check from the stored lookup address to the user's choice, with fakes for
 * network, alert, page opening and clock. A check fetches the address, compares the version in the
 * first result with the running one and, if they differ, queues an alert whose button opens the
 * page or stores a reminder. Background work runs inline here, so everything is finished once the
 * main queue has run. Pure lookup functions are tested without the fixture, and the curl transport
 * against a loopback server.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/UserDefaultManager.h"
#include "lifecycle/AppDelegate.h"
#include "lifecycle/UpdateManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LoopbackHttpServer.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLookup = "https://lookup.example.com";
// What the base address above must turn into.
constexpr std::string_view kLookupAddress =
    "https://lookup.example.com/lookup?id=com.dunmere.brennix";

// Builds an answer with one result. The extra "other" field shows that unknown fields do no harm.
// Arguments are inserted unescaped, so they must not contain quotes or backslashes.
std::string answer(std::string_view version,
                   std::string_view page = "https://store.example.com/b") {
    return R"({"resultCount":1,"results":[{"version":")" + std::string(version) +
           R"(","trackViewUrl":")" + std::string(page) + R"(","other":1}]})";
}

class FedTransport : public UpdateTransport {
public:
    std::optional<UpdateAnswer> get(const std::string& url) override {
        std::lock_guard lock(mutex);
        // Recorded before the body is looked at, so lookups that fail are counted too.
        urls.push_back(url);
        // No body stands for a request that got no answer at all, which is not the same as status
        // 200 with empty text.
        if (!body) return std::nullopt;
        return UpdateAnswer{200, *body};
    }
    std::mutex mutex;
    std::vector<std::string> urls;
    std::optional<std::string> body;
};

class AlertPlatform : public DelegatePlatform {
public:
    int runModalAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons) override {
        // Joins the alert into one line for comparison. `at` throws if fewer than two buttons are
        // offered.
        alerts.push_back(message + " | " + informative + " | " + buttons.at(0) + "/" +
                         buttons.at(1));
        return choice;
    }
    bool isOffscreen() const override { return offscreen; }
    bool hasWindows() const override { return true; }
    void openMainWindow() override {}
    void openWindow(const std::string&, const nlohmann::json&) override {}
    void installStatusItem() override {}
    void quit() override {}

    // Index of the button the alert reports as pressed: 0 is "Update", 1 is "Remind Me Later".
    int choice = 0;
    bool offscreen = false;
    std::vector<std::string> alerts;
};

class UpdateManagerTest : public CoreTestEnvironment {
protected:
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // Without this address a check would send nothing.
        UserDefaultManager::shared().set(UpdateManager::kLookupURLKey, kLookup);
    }

    std::unique_ptr<UpdateManager> makeManager(std::string version = "1.0") {
        // The lambdas keep `this`, so a manager must not outlive the fixture. Work meant for the
        // background is called at once on the same thread, which lets the tests read the results
        // without waiting.
        return std::make_unique<UpdateManager>(UpdateManager::Services{
            transport, &platform, [this](const std::string& url) { opened.push_back(url); },
            [](std::function<void()> work) { work(); }, [this] { return clock; },
            std::move(version), {}});
    }

    // Runs a check with the transport answering `body`; answers the alerts shown.
    std::vector<std::string> check(std::optional<std::string> body, bool force = false,
                                   std::string version = "1.0") {
        transport->body = std::move(body);
        // The manager stays alive until the queue has run, because the alert of a destroyed
        // manager is dropped. Alerts add up in the platform from call to call until a test clears
        // them.
        auto manager = makeManager(std::move(version));
        manager->checkForUpdates(force);
        mainQueue.runPending();
        return platform.alerts;
    }

    std::shared_ptr<FedTransport> transport = std::make_shared<FedTransport>();
    AlertPlatform platform;
    std::vector<std::string> opened;
    // A fixed time, so a stored reminder can be compared exactly.
    std::chrono::system_clock::time_point clock =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST(UpdateLookupTest, AcceptsOnlyHttpsAddresses) {
    struct Case {
        std::string base;
        std::optional<std::string> expected;
    };
    // A trailing slash is not doubled, a path is kept, and the scheme is matched without regard to
    // case but left as written. Refused are other schemes, a missing scheme or host, a space, and
    // a base that already has a query.
    const std::vector<Case> cases = {
        {"https://lookup.example.com", std::string(kLookupAddress)},
        {"https://lookup.example.com/", std::string(kLookupAddress)},
        {"HTTPS://h.example/api", "HTTPS://h.example/api/lookup?id=com.dunmere.brennix"},
        {"", std::nullopt},
        {"http://lookup.example.com", std::nullopt},
        {"ftp://lookup.example.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"lookup.example.com", std::nullopt},
        {"https://", std::nullopt},
        {"https:///lookup", std::nullopt},
        {"https://a.example/x y", std::nullopt},
        {"https://a.example/?q=1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateManager::lookupURL(c.base), c.expected) << c.base;
}

TEST(UpdateLookupTest, ReadsTheFirstResultOfAnAnswer) {
    EXPECT_EQ(UpdateManager::firstResult(answer("2.0")),
              (AppStoreResult{"2.0", "https://store.example.com/b"}));
    // Besides text that is no JSON, these are a count of 0, a missing count, a missing page, a
    // version given as a number, and an array in place of the object.
    const std::vector<std::string> rejected = {
        "",
        "not json",
        R"({"resultCount":0,"results":[]})",
        R"({"results":[{"version":"2.0","trackViewUrl":"https://s"}]})",
        R"({"resultCount":1,"results":[{"version":"2.0"}]})",
        R"({"resultCount":1,"results":[{"version":2,"trackViewUrl":"https://s"}]})",
        R"([{"version":"2.0","trackViewUrl":"https://s"}])",
    };
    for (const auto& body : rejected) EXPECT_FALSE(UpdateManager::firstResult(body)) << body;
}

// Versions are compared for difference, not for order: the older "1.1.0" counts as an update, and
// so does "1.2" against "1.2.0".
TEST(UpdateLookupTest, AnyDifferentVersionIsAnUpdate) {
    EXPECT_FALSE(UpdateManager::isUpdate("1.2.0", "1.2.0"));
    EXPECT_TRUE(UpdateManager::isUpdate("1.2.0", "1.3.0"));
    EXPECT_TRUE(UpdateManager::isUpdate("1.2.0", "1.1.0"));
    EXPECT_TRUE(UpdateManager::isUpdate("1.2.0", "1.2"));
}

TEST_F(UpdateManagerTest, ShowsTheAlertOnlyWhenTheVersionDiffers) {
    EXPECT_TRUE(check(answer("1.0")).empty());
    // Exactly one request so far, to the full lookup address.
    EXPECT_EQ(transport->urls, std::vector<std::string>{std::string(kLookupAddress)});
    // A lookup without an answer, or with a result that lacks its page, passes without an alert.
    EXPECT_TRUE(check(std::nullopt).empty());
    EXPECT_TRUE(check(R"({"resultCount":1,"results":[{"version":"2.0"}]})").empty());

    EXPECT_EQ(check(answer("0.9")),
              std::vector<std::string>{"Update Available | A new version (0.9) is available "
                                       "for download. Would you like to update now? | "
                                       "Update/Remind Me Later"});
    // An empty running version compares as "0.0.0".
    platform.alerts.clear();
    EXPECT_TRUE(check(answer("0.0.0"), false, "").empty());
}

TEST_F(UpdateManagerTest, TheReminderHoldsBackUnforcedChecksOnly) {
    auto& settings = UserDefaultManager::shared();
    struct Case {
        std::optional<double> reminderOffset;  // seconds from the clock; none: no key
        bool force;
        bool asks;
    };
    // A reminder 100 s ahead stops an ordinary check but not a forced one. One that lies 100 s
    // back, or none at all, lets the check through.
    const std::vector<Case> cases = {
        {100, false, false},
        {100, true, true},
        {-100, false, true},
        {std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        transport->urls.clear();
        if (c.reminderOffset) {
            settings.setUpdateReminderDate(clock + std::chrono::seconds(long(*c.reminderOffset)));
        } else {
            settings.setUpdateReminderDate(std::nullopt);
        }
        // The answer equals the running version, so no alert appears and no choice can alter the
        // reminder. The number of requests alone tells whether the check went ahead.
        check(answer("1.0"), c.force);
        EXPECT_EQ(transport->urls.size(), c.asks ? 1u : 0u)
            << c.reminderOffset.value_or(0) << " " << c.force;
    }
    // A stored zero must not hold a check back either.
    settings.set(UserDefaultManager::kUpdateReminderDateKey, 0.0);
    transport->urls.clear();
    check(answer("1.0"));
    EXPECT_EQ(transport->urls.size(), 1u);
}

TEST_F(UpdateManagerTest, NoAddressOrAPlainHttpAddressSendsNothing) {
    for (const char* base : {"", "http://lookup.example.com"}) {
        UserDefaultManager::shared().set(UpdateManager::kLookupURLKey, base);
        // Forced, so a reminder cannot be the reason that nothing is sent.
        check(answer("2.0"), true);
        EXPECT_TRUE(transport->urls.empty()) << base;
    }
}

TEST_F(UpdateManagerTest, TheAnswerSetsOrRemovesTheReminder) {
    auto& settings = UserDefaultManager::shared();
    // "Remind Me Later" stores the clock's time plus the interval and opens no page.
    platform.choice = 1;
    check(answer("2.0"));
    EXPECT_EQ(settings.updateReminderDate(), clock + UpdateManager::kReminderInterval);
    EXPECT_TRUE(opened.empty());

    platform.choice = 0;
    // Forced, because the reminder just stored would otherwise be in the way. "Update" removes the
    // key altogether and opens the page from the answer.
    check(answer("2.0"), true);
    EXPECT_FALSE(settings.objectExists(UserDefaultManager::kUpdateReminderDateKey));
    EXPECT_EQ(opened, std::vector<std::string>{"https://store.example.com/b"});

    // A page the answer names is opened only when it is a web address.
    opened.clear();
    // The choice is still "Update", so only the kind of address can keep these pages from being
    // opened.
    check(answer("2.0", "file:///etc/passwd"), true);
    check(answer("2.0", "brennix://control/start?name=a"), true);
    EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateManagerTest, OffscreenShowsNothingAndStoresNothing) {
    platform.offscreen = true;
    platform.choice = 1;
    // The check is forced and the version differs, so being offscreen is the only thing that can
    // stop the alert. Had it been shown, choice 1 would have stored a reminder.
    EXPECT_TRUE(check(answer("2.0"), true).empty());
    EXPECT_FALSE(
        UserDefaultManager::shared().objectExists(UserDefaultManager::kUpdateReminderDateKey));
}

TEST_F(UpdateManagerTest, AnAlertAfterTheManagerIsGoneIsDropped) {
    transport->body = answer("2.0");
    // The manager is a temporary and is destroyed at the end of this statement. The lookup has
    // already run inline by then, but its alert is still waiting in the main queue.
    makeManager()->checkForUpdates(true);
    mainQueue.runPending();
    EXPECT_TRUE(platform.alerts.empty());
}

TEST(CurlUpdateTransportTest, RefusesPlainHttpWithoutConnecting) {
    LoopbackHttpServer server;
    // The server would give a valid answer, so an empty result can only come from the refusal.
    server.setHandler([](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{200, {}, answer("2.0")};
    });
    CurlUpdateTransport transport;
    EXPECT_EQ(transport.get(server.url("/lookup?id=com.dunmere.brennix")), std::nullopt);
    EXPECT_EQ(transport.get("http://127.0.0.1:1/lookup"), std::nullopt);
    // No request arrived, so the transport did not fetch the answer and then discard it.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace brennix::test
