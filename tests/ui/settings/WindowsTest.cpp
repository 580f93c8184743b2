/*
 * Registers a factory for each of four window kinds on the test router, then opens windows by id,
 * by menu item and by the onboarding sheet's buttons, and checks what appears. The help windows
 * share one web view model held by the fixture. The tests read titles, sizes and the page address
 * the help browser shows, and ask the router how many windows of a kind are open. Work posted to
 * the Qt event queue has to be run between a click and the checks on its result.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>

#include "SettingsFixture.h"
#include "library/DockMenu.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/MiddleElidedLabel.h"
#include "ui/help/model/HelpContext.h"
#include "ui/help/model/WebViewModel.h"
#include "ui/help/view/HelpWindow.h"
#include "ui/main/view/MainWindow.h"
#include "ui/permissions/view/PermissionsWindow.h"
#include "ui/settings/model/OnboardingModel.h"
#include "ui/settings/view/OnboardingSheet.h"
#include "ui/settings/view/SettingsWindow.h"

namespace brennix::test {
namespace {

// The router with the factories of the settings, help, permissions and main windows, the help
// pages of the source tree and an offline help site.
class WindowsTest : public SettingsFixture {
protected:
    // The base fixture has to be set up first, since the factories are registered on its router.
    // They capture the fixture and read its members when a window is opened, not at registration.
    void SetUp() override {
        SettingsFixture::SetUp();
        router.setFactory(std::string(kSettingsWindowId), [this](const auto&) -> QWidget* {
            return new SettingsWindow(ui->context, SettingsWindow::Parts{});
        });
        // The opening value picks the help page. A string is parsed as a help context, so
        // "settings#cli" leads to settings.html#cli. With no value, a value that is not a string,
        // or a string that does not parse such as "no-such-topic", the context stays at the index.
        router.setFactory("help-view", [this](const std::optional<nlohmann::json>& value) -> QWidget* {
            auto context = HelpContext::index;
            if (value && value->is_string()) {
                context = helpContextFromRawValue(value->get<std::string>()).value_or(context);
            }
            return new HelpWindow(webView, ui->services, context, BRENNIX_TEST_HELP_SITE_DIR, "");
        });
        router.setFactory("permissions-view", [this](const auto&) -> QWidget* {
            return new PermissionsWindow(settings(), &probe);
        });
        router.setFactory(std::string(kMainWindowId),
                          [this](const auto&) -> QWidget* { return new MainWindow(ui->context); });
    }

    // Runs the pending events before returning, so that work queued while the window opened is
    // done before the caller inspects it.
    MainWindow& openMain() {
        auto* main = dynamic_cast<MainWindow*>(router.open(std::string(kMainWindowId)));
        EXPECT_NE(main, nullptr);
        QCoreApplication::processEvents();
        return *main;
    }

    // Gives an empty string for a widget that is not a help window, so a check for a non-empty
    // page suffix fails there instead of crashing.
    static QString shownPage(QWidget* window) {
        auto* help = dynamic_cast<HelpWindow*>(window);
        return help ? help->browser()->source().toString() : QString();
    }

    WebViewModel webView;
    FakePermissionProbe probe;
};

TEST_F(WindowsTest, EachKindOpensThroughTheRouter) {
    struct Case {
        const char* id;
        std::optional<nlohmann::json> value;
        const char* title;
        QSize fixedSize;        // empty: resizable
        const char* pageSuffix;  // help windows only
        // 2 when the second open makes another window, 1 when the router hands back the first. In
        // the rows below, a kind opened without a value gives 2 and one opened with a value gives
        // 1.
        std::size_t afterTwoOpens;
    };
    const Case cases[] = {
        {"settings", std::nullopt, "Settings", QSize(550, 625), "", 2},
        {"help-view", std::nullopt, "Brennix Help", QSize(), "index.html", 2},
        {"help-view", nlohmann::json("settings#cli"), "Brennix Help", QSize(),
         "settings.html#cli", 1},
        {"help-view", nlohmann::json("no-such-topic"), "Brennix Help", QSize(), "index.html", 1},
        {"permissions-view", nlohmann::json("permissions"), "Permissions", QSize(460, 240), "", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.id) + " " + (row.value ? row.value->dump() : "(none)"));
        // A row without a value uses the overload that takes only the id, so the factory sees no
        // value at all, not a JSON null.
        QWidget* first = row.value ? router.open(row.id, *row.value) : router.open(row.id);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->isVisible());
        EXPECT_EQ(first->windowTitle().toStdString(), row.title);
        // A default QSize is empty, so resizable rows skip this block. Equal minimum and maximum
        // sizes are what make a window fixed in Qt.
        if (!row.fixedSize.isEmpty()) {
            EXPECT_EQ(first->size(), row.fixedSize);
            EXPECT_EQ(first->minimumSize(), first->maximumSize());
        }
        if (*row.pageSuffix) {
            EXPECT_TRUE(shownPage(first).endsWith(row.pageSuffix)) << shownPage(first).toStdString();
        }
        QWidget* second = row.value ? router.open(row.id, *row.value) : router.open(row.id);
        EXPECT_EQ(router.windows(row.id).size(), row.afterTwoOpens);
        // Ties the count to identity: one window left means that both opens returned the same
        // pointer, two means different ones.
        EXPECT_EQ(first == second, row.afterTwoOpens == 1);
        // Three rows share the id "help-view", so windows left over from one row would be counted
        // in the next. After the row that opens two, the next one would find three instead of one.
        for (QWidget* window : router.windows(row.id)) delete window;
    }
}

TEST_F(WindowsTest, OpenHelpOnTheLastPageFinishesAndShowsTheHelpIndex) {
    auto& main = openMain();
    main.showOnboarding();
    // Finishing the walkthrough may delete the sheet, so it is held by a QPointer, and the check
    // below accepts either a deleted or a hidden sheet.
    QPointer<OnboardingSheet> sheet(main.onboardingSheet());
    ASSERT_NE(sheet, nullptr);
    sheet->model().goToStep(8);
    QCoreApplication::processEvents();
    sheet->pageButton("Open Help")->click();
    QCoreApplication::processEvents();
    // processEvents() does not deliver deferred deletions by itself, so they are sent explicitly
    // before the sheet is looked at.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(settings().value(SettingsKeys::hasSeenOnboarding));
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    const auto helps = router.windows("help-view");
    ASSERT_EQ(helps.size(), 1u);
    EXPECT_TRUE(helps.front()->isVisible());
    EXPECT_TRUE(shownPage(helps.front()).endsWith("index.html")) << shownPage(helps.front()).toStdString();
    // The shared model has to point at the browser of the window that is open now.
    EXPECT_EQ(webView.webView, dynamic_cast<HelpWindow*>(helps.front())->browser());

    // Asked again from a reopened walkthrough, the open help window shows the index again.
    dynamic_cast<HelpWindow*>(helps.front())->loadContext(HelpContext::templates);
    main.showOnboarding();
    main.onboardingSheet()->model().goToStep(8);
    QCoreApplication::processEvents();
    main.onboardingSheet()->pageButton("Open Help")->click();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(router.windows("help-view").size(), 1u);
    // The window was moved to the templates page before the second click, so finding the index
    // here shows that the click loaded the page again and did not merely raise the window.
    EXPECT_TRUE(shownPage(helps.front()).endsWith("index.html"));
}

TEST_F(WindowsTest, TheHelpMenuItemReopensTheFinishedWalkthroughOnce) {
    // Set before the main window opens, so that the walkthrough does not come up by itself and a
    // sheet seen later can only come from the menu item.
    settings().set(SettingsKeys::hasSeenOnboarding, true);
    auto& main = openMain();
    EXPECT_TRUE(shownOnboardingSheets(main).empty());
    QAction* item = main.menus().action("Help", "showOnboarding");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "Show Onboarding...");
    ASSERT_TRUE(item->isEnabled());

    item->trigger();
    QCoreApplication::processEvents();
    ASSERT_EQ(shownOnboardingSheets(main).size(), 1u);
    OnboardingSheet* sheet = shownOnboardingSheets(main).front();
    // A reopened walkthrough starts again at the first step although it was finished before.
    EXPECT_EQ(sheet->model().step(), 1);
    item->trigger();
    QCoreApplication::processEvents();
    // Comparing with the same pointer shows that the second trigger neither added a sheet nor
    // replaced the one already open.
    EXPECT_EQ(shownOnboardingSheets(main), std::vector<OnboardingSheet*>{sheet});

    // Reopened, the folder page shows the library's folder and continues without a switch.
    sheet->pageButton("Get Started \u2192")->click();
    QCoreApplication::processEvents();
    auto* folder = sheet->currentPage()->findChild<MiddleElidedLabel*>("selectedFolder");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->fullText().toStdString(), library->appURL()->string());
    sheet->model().goToStep(8);
    QCoreApplication::processEvents();
    sheet->pageButton("Start Using Brennix")->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(shownOnboardingSheets(main).empty());
    // Finishing the reopened walkthrough must leave the library on the folder it had, which is the
    // fixture's bundle directory.
    EXPECT_EQ(library->appURL()->string(), bundles.path().string());
}

TEST_F(WindowsTest, TheFileMenuOpensOneSettingsWindow) {
    auto& main = openMain();
    auto* item = main.findChild<QAction*>("openSettings");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "Settings\u2026");
    EXPECT_EQ(item->shortcut(), QKeySequence("Ctrl+,"));
    // Triggered twice without running events in between, so the second trigger has to find the
    // window the first one just made. Opened without a value through the router, this same kind
    // yields two windows, as the table test above shows.
    item->trigger();
    item->trigger();
    const auto open = router.windows(std::string(kSettingsWindowId));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(open.front()->isVisible());
    EXPECT_NE(dynamic_cast<SettingsWindow*>(open.front()), nullptr);
}

}  // namespace
}  // namespace brennix::test
