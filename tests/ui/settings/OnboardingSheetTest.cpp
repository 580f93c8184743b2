/*
 * Works the walkthrough sheet through its real widgets, found by button text or object name, and
 * then checks when the main window offers it on a first run. The sheet tests open it over a plain
 * parent widget, with hooks that record their calls and a fake permission probe. Pages change
 * through events, so a change of step is followed by a round of event processing before the page
 * is inspected. The first-run tests use a library without a folder and move the main queue's time
 * forward by hand to reach the delay. Several tests open the sheet more than once and delete each
 * one before the next.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "SettingsFixture.h"
#include "support/ui/AppearanceSwitch.h"
#include "support/ui/RenderedContrast.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/MiddleElidedLabel.h"
#include "ui/main/view/MainWindow.h"
#include "ui/permissions/view/PermissionsView.h"
#include "ui/settings/model/OnboardingModel.h"
#include "ui/settings/view/OnboardingSheet.h"

namespace brennix::test {
namespace {

class OnboardingSheetTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        parent = std::make_unique<QWidget>();
        parent->resize(800, 600);
        parent->show();
    }

    void TearDown() override {
        // The parent owns the sheet and deletes it on the next line, so the pointer is dropped
        // first. Both go before the base class, because the sheet was built on the fixture's
        // context.
        sheet = nullptr;
        parent.reset();
        SettingsFixture::TearDown();
    }

    OnboardingSheet& open(HostFeatures features = {}) {
        // The features go into the context before the sheet is built, so its pages are made for
        // them.
        ui->context.features = features;
        OnboardingSheet::Parts parts;
        parts.probe = &probe;
        parts.hooks.refreshRunningState = [this] { calls.push_back("refresh"); };
        // Recorded so that a test can show that the sheet does not call it.
        parts.hooks.setStatusItem = [this](bool) { calls.push_back("statusItem"); };
        parts.hooks.setLaunchAtLogin = [this](bool on) {
            calls.push_back(std::string("login ") + (on ? "on" : "off"));
        };
        // The parent becomes the owner. A test that opens a second sheet deletes the first itself,
        // or it would stay a child of the same parent.
        sheet = new OnboardingSheet(ui->context, parts, [this] { ++completions; }, parent.get());
        sheet->open();
        QCoreApplication::processEvents();
        return *sheet;
    }

    void press(const QString& text) {
        // Only the current page's buttons are found, so a null result usually means that the sheet
        // is on another step than the test expects. The message names that step. As in any helper,
        // a failed ASSERT does not end the calling test.
        QPushButton* button = sheet->pageButton(text);
        ASSERT_NE(button, nullptr) << text.toStdString() << " on step " << sheet->model().step();
        ASSERT_TRUE(button->isEnabled()) << text.toStdString();
        button->click();
        // Lets the page change that the click started take effect before the caller looks at the
        // page.
        QCoreApplication::processEvents();
    }

    QString pageName() const { return sheet->currentPage()->objectName(); }

    std::unique_ptr<QWidget> parent;
    OnboardingSheet* sheet = nullptr;
    FakePermissionProbe probe;
    std::vector<std::string> calls;
    int completions = 0;
};

TEST_F(OnboardingSheetTest, IsAWindowModalSheetOfFixedSizeOverItsParent) {
    auto& shown = open();
    EXPECT_EQ(shown.size(), QSize(OnboardingSheet::kWidth, OnboardingSheet::kHeight));
    // Equal minimum and maximum sizes are what keeps the user from resizing the sheet.
    EXPECT_EQ(shown.minimumSize(), shown.maximumSize());
    EXPECT_EQ(shown.windowModality(), Qt::WindowModal);
    EXPECT_EQ(shown.parentWidget(), parent.get());
    EXPECT_EQ(pageName(), "onboardingPage1");
    // One dot for each of the eight pages.
    EXPECT_EQ(shown.findChild<QWidget*>("onboardingDots")->findChildren<QLabel*>().size(), 8);
}

TEST_F(OnboardingSheetTest, ButtonsWalkThroughTheEightPagesAndBack) {
    open();
    struct Case {
        const char* button;
        int step;
        bool forward;
    };
    // Each row goes on from the step of the row before it, so the path is 1, 2, 1, 2, 3, 2, 3, 4,
    // 5, 4, 5, 6, 7, 8, 7, 8. The first page has a button text of its own. Continue works on page
    // 2 because the fixture's library already has a folder.
    const Case cases[] = {
        {"Get Started \u2192", 2, true}, {"\u2190 Back", 1, false},
        {"Get Started \u2192", 2, true}, {"Continue \u2192", 3, true},
        {"\u2190 Back", 2, false},       {"Continue \u2192", 3, true},
        {"Continue \u2192", 4, true},    {"Continue \u2192", 5, true},
        {"\u2190 Back", 4, false},       {"Continue \u2192", 5, true},
        {"Continue \u2192", 6, true},    {"Continue \u2192", 7, true},
        {"Continue \u2192", 8, true},    {"\u2190 Back", 7, false},
        {"Continue \u2192", 8, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.button);
        press(QString::fromUtf8(row.button));
        EXPECT_EQ(sheet->model().step(), row.step);
        EXPECT_EQ(sheet->model().goingForward(), row.forward);
        EXPECT_EQ(pageName(), QString("onboardingPage%1").arg(row.step));
    }
    EXPECT_NE(sheet->pageButton("Open Help"), nullptr);
    EXPECT_NE(sheet->pageButton("Start Using Brennix"), nullptr);
    EXPECT_EQ(sheet->pageButton("Continue \u2192"), nullptr);
    // Reaching the last page is not finishing: the completion waits for a button or a close.
    EXPECT_EQ(completions, 0);
}

TEST_F(OnboardingSheetTest, FolderPageShowsTheLibraryFolderAndContinuesWithoutASwitch) {
    open();
    press("Get Started \u2192");
    auto* path = sheet->currentPage()->findChild<MiddleElidedLabel*>("selectedFolder");
    ASSERT_NE(path, nullptr);
    // The label shortens long paths in the middle, so the full text is compared and not what is
    // drawn.
    EXPECT_EQ(path->fullText().toStdString(), library->appURL()->string());
    EXPECT_NE(sheet->pageButton("Change Folder\u2026"), nullptr);
    press("Continue \u2192");
    EXPECT_EQ(sheet->model().step(), 3);
}

TEST_F(OnboardingSheetTest, FolderPageWithoutAFolderCannotContinue) {
    store().removeObject(BrennixManager::kBundlesFolderKey);
    // The library takes its folder when it is built, so it is replaced after the key is removed.
    // The context refers to the library, so it has to be replaced as well, before a sheet is
    // opened on it.
    library = std::make_unique<BrennixManager>();
    ui = std::make_unique<TestUiContext>(*library, router);
    open();
    press("Get Started \u2192");
    EXPECT_NE(sheet->pageButton("Choose Folder\u2026"), nullptr);
    EXPECT_FALSE(sheet->pageButton("Continue \u2192")->isEnabled());
    EXPECT_EQ(sheet->currentPage()->findChild<QLabel*>("selectedFolder"), nullptr);
}

TEST_F(OnboardingSheetTest, EscapeAndCloseOnAnyPageFinishItAsTheLastPageDoes) {
    struct Case {
        const char* how;
        int step;
        std::function<void(OnboardingSheet&)> close;
    };
    const Case cases[] = {
        {"Escape on the first page", 1, [](OnboardingSheet& shown) {
             QTest::keyClick(&shown, Qt::Key_Escape);
         }},
        {"Escape on the folder page", 2, [](OnboardingSheet& shown) {
             QTest::keyClick(&shown, Qt::Key_Escape);
         }},
        // The close button and Alt+F4 reach the window as a close event.
        {"close on the permissions page", 4, [](OnboardingSheet& shown) {
             EXPECT_TRUE(shown.close());
         }},
        {"close on the last page", 8, [](OnboardingSheet& shown) { EXPECT_TRUE(shown.close()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // The case before left the flag true. Without this reset the check below would pass even
        // if closing stored nothing.
        settings().set(SettingsKeys::hasSeenOnboarding, false);
        completions = 0;
        auto& shown = open();
        // The window manager is offered a close button.
        EXPECT_TRUE(shown.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        sheet->model().goToStep(c.step);
        QCoreApplication::processEvents();
        // Closing may delete the sheet, so it is watched through a QPointer. Both a deleted and a
        // hidden sheet count as closed.
        QPointer<OnboardingSheet> watched(sheet);
        c.close(shown);
        QCoreApplication::processEvents();
        EXPECT_TRUE(!watched || !watched->isVisible());
        EXPECT_TRUE(settings().value(SettingsKeys::hasSeenOnboarding));
        EXPECT_EQ(completions, 1);
        // A second close does not finish it again.
        if (watched) watched->close();
        EXPECT_EQ(completions, 1);
        // Deleting a null pointer does nothing, so this holds whether or not the sheet has already
        // deleted itself.
        delete watched.data();
    }
}

TEST_F(OnboardingSheetTest, BothFinishingButtonsStoreTheFlagThenCloseAndComplete) {
    for (const char* button : {"Start Using Brennix", "Open Help"}) {
        SCOPED_TRACE(button);
        // Both buttons must store the flag themselves, so the second round may not start with the
        // first one's value.
        settings().set(SettingsKeys::hasSeenOnboarding, false);
        completions = 0;
        open();
        sheet->model().goToStep(8);
        QCoreApplication::processEvents();
        QPointer<OnboardingSheet> watched(sheet);
        press(button);
        EXPECT_TRUE(settings().value(SettingsKeys::hasSeenOnboarding));
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(!watched || !watched->isVisible());
        delete watched.data();
    }
}

TEST_F(OnboardingSheetTest, SwitchesStoreAtOnceAndRunTheWalkthroughReactionsOnly) {
    open();
    sheet->model().goToStep(5);
    QCoreApplication::processEvents();
    auto* groups = sheet->currentPage()->findChild<QCheckBox*>("groups");
    ASSERT_NE(groups, nullptr);
    groups->click();
    EXPECT_TRUE(settings().value(SettingsKeys::groups));
    sheet->model().goToStep(3);
    QCoreApplication::processEvents();
    sheet->currentPage()->findChild<QCheckBox*>("menuBarIcon")->click();
    sheet->currentPage()->findChild<QCheckBox*>("launchAtLogin")->click();
    // The switch starts on, so one click stores false.
    EXPECT_FALSE(settings().value(SettingsKeys::menuBarIcon));
    // The tray item follows the stored value at the next start only.
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "login on"}));
    sheet->model().goToStep(6);
    QCoreApplication::processEvents();
    sheet->currentPage()->findChild<QCheckBox*>("cliServer")->click();
    // The server switch also starts on. Turning it off stops the server, and no start may follow.
    EXPECT_EQ(server.calls, (std::vector<std::string>{"stop"}));
}

TEST_F(OnboardingSheetTest, ThePageStaysReadableWhenItsAppearancePickerSwitches) {
    // Starting from light makes the click on Dark below a real change, and Light then tests the
    // way back.
    applyAppearance(AppAppearance::light);
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    sheet->model().goToStep(3);
    QCoreApplication::processEvents();
    QLabel* description = nullptr;
    for (auto* label : sheet->currentPage()->findChildren<QLabel*>()) {
        if (label->text().startsWith("Choose Light, Dark")) description = label;
    }
    ASSERT_TRUE(description != nullptr && description->isVisible());
    // The page has slid into place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return textContrast(*description) >= kTextContrast; }));
    auto* picker = sheet->currentPage()->findChild<QWidget*>("appearance");
    ASSERT_NE(picker, nullptr);
    for (const char* choice : {"Dark", "Light"}) {
        SCOPED_TRACE(choice);
        QPushButton* segment = nullptr;
        for (auto* button : picker->findChildren<QPushButton*>()) {
            if (button->text() == choice) segment = button;
        }
        ASSERT_NE(segment, nullptr);
        QTest::mouseClick(segment, Qt::LeftButton);
        // Handling a change of appearance can post further events, so one round might measure a
        // page that is only partly restyled.
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        EXPECT_GE(textContrast(*description), kTextContrast);
    }
}

TEST_F(OnboardingSheetTest, AppearancePickerStoresAndAppliesTheChoiceAtOnce) {
    open();
    sheet->model().goToStep(3);
    QCoreApplication::processEvents();
    auto* picker = sheet->currentPage()->findChild<QWidget*>("appearance");
    ASSERT_NE(picker, nullptr);
    // Returns null when no button has the text. The calls below use the result directly, so the
    // texts must match the picker's buttons exactly.
    const auto segment = [picker](const char* text) -> QPushButton* {
        for (auto* button : picker->findChildren<QPushButton*>()) {
            if (button->text() == text) return button;
        }
        return nullptr;
    };
    ASSERT_TRUE(segment("System")->isChecked());
    struct Case {
        const char* choice;
        AppAppearance stored;
        bool dark;
    };
    // Dark follows Dark once. Choosing the segment that is already chosen must keep it checked and
    // stored, not switch it off.
    const Case cases[] = {{"Dark", AppAppearance::dark, true},
                          {"Light", AppAppearance::light, false},
                          {"Dark", AppAppearance::dark, true},
                          {"Dark", AppAppearance::dark, true},
                          {"Light", AppAppearance::light, false}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.choice);
        segment(row.choice)->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(store().appearance(), row.stored);
        EXPECT_EQ(isDarkAppearance(), row.dark);
        // The expected colours come from the palette functions, so the test goes on holding when a
        // palette's values change.
        const QPalette expected = row.dark ? darkPalette() : lightPalette();
        // The open sheet and its parent follow without reopening.
        EXPECT_EQ(sheet->palette().color(QPalette::Window), expected.color(QPalette::Window));
        // The parent is a plain widget that this fixture gives no palette, so its colours show
        // that the change reaches beyond the sheet.
        EXPECT_EQ(parent->palette().color(QPalette::WindowText),
                  expected.color(QPalette::WindowText));
        EXPECT_TRUE(segment(row.choice)->isChecked());
    }
}

TEST_F(OnboardingSheetTest, EverySymbolOnEveryPageIsDrawn) {
    HostFeatures features;
    // Adds the USB row to page 6, so that its symbol is checked with the others.
    features.usbPassthrough = true;
    open(features);
    for (int step = 1; step <= 8; ++step) {
        sheet->model().goToStep(step);
        QCoreApplication::processEvents();
        int symbols = 0;
        for (auto* label : sheet->currentPage()->findChildren<QLabel*>()) {
            // Symbols are fixed-size labels without text; the progress dots are smaller, and
            // the application icon is the one the application was given.
            if (!label->text().isEmpty() || label->minimumSize() != label->maximumSize() ||
                label->width() < 14 || label->objectName() == "appIcon") {
                continue;
            }
            ++symbols;
            EXPECT_FALSE(label->pixmap().isNull())
                << "page " << step << " symbol of " << label->size().width() << " points";
        }
        // Without this check a page on which the filter matched no label would pass with nothing
        // tested.
        EXPECT_GT(symbols, 0) << "page " << step;
    }
}

// The coloured symbols of the pages (the features' symbols, the checkmarks) stand 3:1 apart
// from the page in the appearance the sheet opened in, and again after a switch to the other.
TEST_F(OnboardingSheetTest, EverySymbolStandsApartInEitherAppearanceAndAfterASwitch) {
    HostFeatures features;
    features.usbPassthrough = true;
    for (const AppearanceSwitch change : kEitherWay) {
        SCOPED_TRACE(change.describe());
        // Set before the sheet is built, so that its symbols are first drawn in the appearance the
        // round starts from.
        applyAppearance(change.from);
        open(features);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        // Faint symbols are collected and compared at the end, so one run names each of them with
        // its page and appearance.
        std::vector<std::string> faint;
        for (int step = 1; step <= 8; ++step) {
            sheet->model().goToStep(step);
            QCoreApplication::processEvents();
            // The starting appearance is measured first and the other one after a switch with the
            // page open, which catches a symbol that keeps its old colour.
            for (const AppAppearance shown : {change.from, change.to}) {
                applyAppearance(shown);
                QCoreApplication::processEvents();
                for (auto* label : sheet->currentPage()->findChildren<QLabel*>()) {
                    // The same filter as in the test above, with hidden labels left out as well,
                    // since the contrast of a label that is not shown means nothing.
                    if (!label->text().isEmpty() || label->minimumSize() != label->maximumSize() ||
                        label->width() < 14 || label->objectName() == "appIcon" ||
                        !label->isVisible()) {
                        continue;
                    }
                    // The page may still be sliding into place.
                    if (!QTest::qWaitFor(
                            [&] { return textContrast(*label) >= kControlContrast; }, 2000)) {
                        // Reached only when the contrast stayed too low for the full two seconds.
                        // A symbol that gets there sooner ends the wait at once.
                        faint.push_back("page " + std::to_string(step) + " in " +
                                        std::string(toText(shown)) + ": " +
                                        std::to_string(textContrast(*label)));
                    }
                }
            }
            // Goes back, so that the next page is also entered in the starting appearance and not
            // in the one it is switched to.
            applyAppearance(change.from);
        }
        EXPECT_EQ(faint, std::vector<std::string>{});
        sheet->close();
        delete sheet;
        // Cleared because the next round opens a new sheet and the old pointer no longer leads
        // anywhere.
        sheet = nullptr;
    }
    // The appearance is not tied to the sheet, so deleting the sheet does not undo it. The test
    // ends on light whichever way the last round went.
    applyAppearance(AppAppearance::light);
}

TEST_F(OnboardingSheetTest, ToolsPageHasTheUsbRowOnlyWithTheFeature) {
    for (bool usb : {false, true}) {
        HostFeatures features;
        features.usbPassthrough = usb;
        open(features);
        sheet->model().goToStep(6);
        QCoreApplication::processEvents();
        EXPECT_EQ(sheet->currentPage()->findChild<QCheckBox*>("usbPassthroughEnabled") != nullptr,
                  usb);
        // The feature is fixed when a sheet is built, so each value needs a new sheet.
        delete sheet;
    }
}

TEST_F(OnboardingSheetTest, DashboardPageShowsTheStoredPortAndPermissionsPageTheProbe) {
    // Stored before the sheet opens, and different from the default port, so a page with a fixed
    // text would fail.
    group().setHttpPort(49160);
    open();
    sheet->model().goToStep(7);
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet->currentPage()->findChild<QLabel*>("dashboardAddress")->text(),
              "http://localhost:49160/dashboard");
    sheet->model().goToStep(4);
    QCoreApplication::processEvents();
    EXPECT_NE(sheet->currentPage()->findChild<PermissionsView*>(), nullptr);
    EXPECT_NE(sheet->pageButton("Continue \u2192"), nullptr);
}

// With HTTPS on, the page shows the address the server answers on.
TEST_F(OnboardingSheetTest, DashboardPageShowsHttpsWhenTheServerServesIt) {
    group().setHttpPort(49160);
    struct Case {
        bool httpsEnabled;
        QString address;
    };
    // HTTPS comes first and plain HTTP second, so the second sheet has to follow the setting back.
    // The fixture's server reports no certificate error here, which leaves the setting alone to
    // decide the scheme.
    const Case cases[] = {{true, "https://localhost:49160/dashboard"},
                          {false, "http://localhost:49160/dashboard"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.httpsEnabled);
        ui->context.settings.set(SettingsKeys::httpsEnabled, c.httpsEnabled);
        open();
        // Stops one page short and goes on by the button, so that the address page is reached the
        // way a user reaches it.
        sheet->model().goToStep(6);
        QCoreApplication::processEvents();
        press("Continue \u2192");
        auto* address = sheet->currentPage()->findChild<QLabel*>("dashboardAddress");
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(address->text(), c.address);
        delete sheet;
        sheet = nullptr;
    }
}

// The note under the address says who can open it: the server listens on 127.0.0.1 until
// External Access is on.
TEST_F(OnboardingSheetTest, DashboardPageSaysWhoCanOpenTheAddress) {
    struct Case {
        bool externalAccess;
        QString note;
    };
    // The first note has to name the setting as well, because replacing localhost would not help
    // while the server accepts only local connections.
    const Case cases[] = {
        {false,
         "Only this computer can open it. To access from other devices, turn on External "
         "Access in Settings \u2192 CLI, then replace localhost with this computer's IP "
         "address."},
        {true, "Replace localhost with this computer's IP address to access from other devices."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.externalAccess);
        // The setting is changed before a new sheet is opened, so each note is built from the
        // value of its own case.
        ui->context.settings.set(SettingsKeys::externalAccess, c.externalAccess);
        open();
        sheet->model().goToStep(7);
        QCoreApplication::processEvents();
        auto* note = sheet->currentPage()->findChild<QLabel*>("dashboardReach");
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text(), c.note);
        delete sheet;
        sheet = nullptr;
    }
}

// The main window without a bundles folder.
class FirstRunTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        // The base class has already built a library with a folder. The key is removed first, then
        // the library and the context are rebuilt in that order, each from the one before.
        store().removeObject(BrennixManager::kBundlesFolderKey);
        library = std::make_unique<BrennixManager>();
        ui = std::make_unique<TestUiContext>(*library, router);
        // A plain widget stands for the settings window, so a test can see that the router opened
        // one without building the real thing.
        router.setFactory(std::string(kSettingsWindowId), [](const auto&) -> QWidget* {
            auto* window = new QWidget;
            window->setObjectName("settingsStandIn");
            return window;
        });
    }

    MainWindow& openMain() {
        main = new MainWindow(ui->context);
        main->show();
        return *main;
    }

    static std::vector<OnboardingSheet*> sheets(const MainWindow& window) {
        return shownOnboardingSheets(window);
    }

    MainWindow* main = nullptr;
};

TEST_F(FirstRunTest, ShowsTheWalkthroughOnceHalfASecondAfterTheWindow) {
    auto& window = openMain();
    // Stops 100 ms short of the delay, so a walkthrough shown at once or too early would be seen
    // here.
    mainQueue.advance(std::chrono::milliseconds(MainWindow::kFirstRunDelayMs - 100));
    EXPECT_TRUE(sheets(window).empty());
    // Completes the delay exactly: the two advances add up to kFirstRunDelayMs.
    mainQueue.advance(std::chrono::milliseconds(100));
    // The queue's time is moved by hand, but showing the sheet may still need real events, hence
    // the wait with a limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheets(window).empty(); }, 3000));
    // Showing the window again raises the open walkthrough instead of adding one.
    window.hide();
    window.show();
    window.showOnboarding();
    // Goes well past another full delay, so that a second walkthrough scheduled by showing the
    // window again would have opened by now.
    mainQueue.advance(std::chrono::milliseconds(MainWindow::kFirstRunDelayMs + 200));
    QCoreApplication::processEvents();
    EXPECT_EQ(sheets(window).size(), 1u);
    EXPECT_EQ(window.onboardingSheet()->parentWidget(), &window);
}

TEST_F(FirstRunTest, AfterTheWalkthroughWasFinishedTheSettingsWindowOpensInstead) {
    // There is still no folder, so the flag alone decides between the walkthrough and the settings
    // window.
    settings().set(SettingsKeys::hasSeenOnboarding, true);
    auto& window = openMain();
    mainQueue.advance(std::chrono::milliseconds(MainWindow::kFirstRunDelayMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !router.windows(std::string(kSettingsWindowId)).empty(); },
                                3000));
    EXPECT_TRUE(sheets(window).empty());
}

TEST_F(FirstRunTest, WithABundlesFolderNothingIsScheduled) {
    // Undoes what SetUp did: with the folder stored again, a new library picks it up, and the
    // context is rebuilt on that library.
    storeBundlesFolder(bundles.path());
    library = std::make_unique<BrennixManager>();
    ui = std::make_unique<TestUiContext>(*library, router);
    auto& window = openMain();
    // The extra 200 ms leave time for anything scheduled to run, so an empty result means that
    // nothing was.
    mainQueue.advance(std::chrono::milliseconds(MainWindow::kFirstRunDelayMs + 200));
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheets(window).empty());
    // The menu's item shows it whatever the flag holds.
    window.showOnboarding();
    EXPECT_EQ(sheets(window).size(), 1u);
}

}  // namespace
}  // namespace brennix::test
