/*
 * Checks the walkthrough's model without its window: moving between steps, confirming a folder,
 * finishing, and the dashboard address it shows. Each test builds its own model over the fixture's
 * settings, library, services and server. The completion callback records the stored flag at the
 * moment it runs, which makes the order of the two visible.
 */
#include <gtest/gtest.h>

#include "support/TestFiles.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/settings/SettingsFixture.h"
#include "ui/settings/model/OnboardingModel.h"

namespace brennix::test {
namespace {

class OnboardingModelTest : public SettingsFixture {
protected:
    std::unique_ptr<OnboardingModel> makeModel() {
        // The flag is read inside the callback. Reading it after finish() would give true in
        // either order.
        return std::make_unique<OnboardingModel>(settings(), *library, ui->services, &server,
                                                 [this] { completions.push_back(settingSeen()); });
    }
    bool settingSeen() { return store().boolForKey("hasSeenOnboarding"); }

    std::vector<bool> completions;
};

TEST_F(OnboardingModelTest, NavigationKeepsItsDirection) {
    auto model = makeModel();
    EXPECT_EQ(model->step(), 1);
    EXPECT_TRUE(model->goingForward());
    struct Move {
        int target, step;
        bool forward;
    };
    // Each row starts from the step the row before it reached. Steps run from 1 to 8 and may be
    // skipped, as from 3 to 8. The targets 0 and 9 are out of range and leave both the step and
    // the direction as they were.
    const Move moves[] = {{2, 2, true}, {1, 1, false}, {2, 2, true}, {3, 3, true},
                          {8, 8, true}, {7, 7, false}, {0, 7, false}, {9, 7, false}};
    for (const auto& move : moves) {
        model->goToStep(move.target);
        EXPECT_EQ(model->step(), move.step) << move.target;
        EXPECT_EQ(model->goingForward(), move.forward) << move.target;
    }
}

TEST_F(OnboardingModelTest, FolderConfirmation) {
    auto model = makeModel();
    model->goToStep(2);
    // Nothing chosen: Continue does nothing.
    EXPECT_FALSE(model->canContinueFromFolder());
    model->confirmFolder();
    EXPECT_EQ(model->step(), 2);

    // Reopened with a folder set: it is shown and goes on unchanged.
    model->takeCurrentFolder();
    EXPECT_EQ(model->selectedFolder(), bundles.path());
    // The whole file is compared, so a write of any setting would show, not just one of the
    // folder.
    const auto before = readText(store().path());
    model->confirmFolder();
    EXPECT_EQ(model->step(), 3);
    EXPECT_EQ(readText(store().path()), before) << "nothing written";

    // An unusable folder: reported, nothing adopted, still on step 2.
    model->goToStep(2);
    model->setSelectedFolder(home() / "nowhere");
    model->confirmFolder();
    EXPECT_EQ(model->step(), 2);
    EXPECT_EQ(library->appURL(), bundles.path());
    EXPECT_EQ(ui->services.calls.back(), "report|Failed to access file for bookmarking. " +
                                             (home() / "nowhere").string() + "|true|Brennix");

    // A new folder, chosen in the picker: stored and listed at once, then step 3.
    TemporaryDirectory other;
    writeMachineConfig(other.path() / "beta.zelk", "beta", {});
    ui->services.panelAnswers = {other.path()};
    model->chooseFolder();
    EXPECT_EQ(ui->services.calls.back(), "chooseFolder|||Choose");
    model->confirmFolder();
    EXPECT_EQ(model->step(), 3);
    // No queue is run before this check: the folder is already adopted when confirmFolder()
    // returns.
    EXPECT_EQ(library->appURL(), other.path());
    EXPECT_EQ(library->items(), std::vector<std::string>{"beta"});
    // A second manager reads the stored folder as a new start of the program would.
    BrennixManager restarted;
    EXPECT_EQ(restarted.appURL(), other.path()) << "remembered for the next start";
}

TEST_F(OnboardingModelTest, FinishingStoresTheFlagBeforeTheCompletion) {
    auto model = makeModel();
    model->finish();
    // A single entry also shows that the completion ran exactly once.
    EXPECT_EQ(completions, std::vector<bool>{true});
}

// The address has the scheme the server serves: HTTPS once it is on and the server loaded its
// identity; a server that could not load it serves plain HTTP.
TEST_F(OnboardingModelTest, DashboardAddressHasTheSchemeTheServerServes) {
    auto model = makeModel();
    EXPECT_EQ(model->dashboardAddress(), "http://localhost:49152/dashboard");
    settings().set(SettingsKeys::httpPort, 49160);
    struct Case {
        bool httpsEnabled;
        std::optional<std::string> certificateError;
        std::string address;
    };
    // HTTPS needs both the setting and a server without a certificate error, so the third row
    // falls back to http although the setting is on. The last row repeats the first to show that
    // nothing lingers. The model was built before any of these changes, so it reads them anew for
    // each call.
    const Case cases[] = {
        {false, std::nullopt, "http://localhost:49160/dashboard"},
        {true, std::nullopt, "https://localhost:49160/dashboard"},
        {true, "No certificate imported", "http://localhost:49160/dashboard"},
        {false, std::nullopt, "http://localhost:49160/dashboard"},
    };
    for (const Case& c : cases) {
        settings().set(SettingsKeys::httpsEnabled, c.httpsEnabled);
        server.error = c.certificateError;
        EXPECT_EQ(model->dashboardAddress(), c.address) << c.httpsEnabled;
    }
}

}  // namespace
}  // namespace brennix::test
