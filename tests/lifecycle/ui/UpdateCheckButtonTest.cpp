/*
 * Clicks a real Settings window's button and follows the check to its report. The click goes
 * through the context's checkForUpdates callback to an UpdateManager, which asks a canned
 * transport instead of the network and hands its message to the recording services. Each case sets
 * the address and the answer, then compares the report and the addresses that were asked.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "lifecycle/UpdateManager.h"
#include "ui/settings/SettingsFixture.h"
#include "ui/settings/view/SettingsWindow.h"

namespace brennix::test {
namespace {

// Answers every lookup with `answer` (none: no answer), on the caller's thread.
class AnsweringTransport : public UpdateTransport {
public:
    // The address is recorded before answering, so a lookup that gets no answer still counts as
    // asked.
    std::optional<UpdateAnswer> get(const std::string& url) override {
        urls.push_back(url);
        return answer;
    }
    std::vector<std::string> urls;
    std::optional<UpdateAnswer> answer;
};

struct UpdateCheckCase {
    std::string address;  // the "updateLookupURL" setting; empty: not set (the default)
    std::optional<UpdateAnswer> answer;
    std::string said;  // the report the click ends with
};

// The Settings window's "Check for updates" button, over the application's update manager with
// the lookup answered in place: every outcome without an update is said.
TEST_F(SettingsFixture, CheckForUpdatesSaysHowTheCheckEnded) {
    // Names version 1.4, the same version the manager is given below, so that a good answer means
    // there is nothing newer.
    const std::string current =
        R"({"resultCount":1,"results":[{"version":"1.4","trackViewUrl":"https://x.example/b"}]})";
    // In a report, the field after the message is the isError flag. It is false for a missing
    // address and for being up to date, and true for the others. The 503 case carries a valid body
    // to show that the status is judged before the content.
    const std::vector<UpdateCheckCase> cases{
        {"", std::nullopt,
         "report|Brennix cannot check for updates: no update address is set.|false|"},
        {"http://lookup.example.com", std::nullopt,
         "report|Brennix cannot check for updates: the update address is not an https address: "
         "http://lookup.example.com|true|"},
        {"https://lookup.example.com", std::nullopt,
         "report|Brennix could not check for updates: the update service did not answer.|true|"},
        {"https://lookup.example.com", UpdateAnswer{404, "<html>Not Found</html>"},
         "report|Brennix could not check for updates: the update service answered with HTTP "
         "status 404 instead of the version list.|true|"},
        {"https://lookup.example.com", UpdateAnswer{503, current},
         "report|Brennix could not check for updates: the update service answered with HTTP "
         "status 503 instead of the version list.|true|"},
        {"https://lookup.example.com", UpdateAnswer{200, "<html>"},
         "report|Brennix could not check for updates: the update service's answer could not be "
         "read.|true|"},
        {"https://lookup.example.com", UpdateAnswer{200, current},
         "report|Brennix 1.4 is the newest version.|false|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " +
                     (c.answer ? std::to_string(c.answer->status) + " " + c.answer->body
                               : std::string("(no answer)")));
        if (c.address.empty()) {
            // The key is removed instead of being set to an empty text, so that the manager meets
            // the setting's default.
            store().removeObject(std::string(UpdateManager::kLookupURLKey));
        } else {
            store().set(UpdateManager::kLookupURLKey, c.address);
        }
        // Shared with the manager, so that the test can still read the recorded addresses after
        // the click.
        auto transport = std::make_shared<AnsweringTransport>();
        transport->answer = c.answer;
        // The function that takes `work` runs it at once on the calling thread, so the lookup is
        // over before the click returns and no waiting is needed.
        UpdateManager updates(UpdateManager::Services{
            transport, nullptr, {}, [](std::function<void()> work) { work(); }, {}, "1.4",
            [this](const std::string& message, bool isError) {
                ui->services.report(message, isError);
            }});
        ui->context.checkForUpdates = [&updates](bool force) { updates.checkForUpdates(force); };
        ui->services.calls.clear();

        // Declared after `updates`, which the callback holds by reference, so the window and its
        // button are destroyed before the manager they call.
        SettingsWindow window(ui->context, {});
        window.show();
        QPushButton* button = nullptr;
        for (auto* candidate : window.findChildren<QPushButton*>()) {
            if (candidate->text() == "Check for updates") button = candidate;
        }
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        mainQueue.runPending();

        EXPECT_EQ(ui->services.reports(), std::vector<std::string>{c.said});
        // Only an https address leads to a lookup. A missing or http address must be refused
        // before the transport is asked, so the expected list is empty.
        const std::vector<std::string> asked =
            c.address.starts_with("https://")
                ? std::vector<std::string>{c.address + "/lookup?id=com.dunmere.brennix"}
                : std::vector<std::string>{};
        EXPECT_EQ(transport->urls, asked);
    }
}

}  // namespace
}  // namespace brennix::test
