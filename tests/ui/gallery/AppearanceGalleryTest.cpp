#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QPointer>
#include <QTest>
#include <string_view>

#include "core/ScopedToken.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "support/ui/RenderedContrast.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WindowGallery.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/logs/view/LogsView.h"
#include "ui/main/view/MainWindow.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

struct AppearanceSwitch {
    AppAppearance from;
    AppAppearance to;
};

class AppearanceGalleryTest : public WindowGalleryTest {
protected:
    void TearDown() override {
        deleteUiTopLevelWindows();
        applyAppearance(AppAppearance::light);
        WindowGalleryTest::TearDown();
    }

    // A token of each scope, for the access tokens' rows and their badges.
    static void storeTokens() {
        std::vector<ScopedToken> tokens;
        for (const auto scope : {ScopedToken::Scope::operator_, ScopedToken::Scope::admin}) {
            ScopedToken token;
            token.tokenId = scope == ScopedToken::Scope::admin ? "admin-token" : "operator-token";
            token.secret = "SECRET-" + token.tokenId;
            token.label = scope == ScopedToken::Scope::admin ? "Deploy" : "Monitoring";
            token.vmNames = {"*"};
            token.scope = scope;
            token.createdAt = std::chrono::system_clock::now() - std::chrono::hours(2);
            tokens.push_back(token);
        }
        ASSERT_TRUE(UserDefaultManager::shared().setScopedTokens(tokens).success);
    }

    // Clicks the first row of every list of `window` where nothing is chosen yet, so that chosen
    // rows are measured in every window.
    static void chooseFirstRows(QWidget& window) {
        for (auto* view : window.findChildren<QAbstractItemView*>()) {
            if (!view->isVisible() || view->model() == nullptr ||
                view->selectionModel() == nullptr || view->model()->rowCount() == 0 ||
                view->selectionModel()->hasSelection()) {
                continue;
            }
            const QRect first = view->visualRect(view->model()->index(0, 0));
            if (!first.isEmpty() && view->viewport()->rect().contains(first.center())) {
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, first.center());
            }
        }
    }

    // Gives the keyboard focus to the first list of `window` with a chosen row, as a click on
    // that row in the active window does: the list then frames its chosen row for the focus.
    static void focusChosenList(QWidget& window) {
        for (auto* view : window.findChildren<QAbstractItemView*>()) {
            if (!view->isVisible() || view->selectionModel() == nullptr ||
                !view->selectionModel()->hasSelection()) {
                continue;
            }
            const QRect row = view->visualRect(view->selectionModel()->selectedIndexes().value(0));
            if (row.isEmpty() || !view->viewport()->rect().contains(row.center())) continue;
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.center());
            EXPECT_TRUE(view->hasFocus()) << view->objectName().toStdString();
            return;
        }
    }

    void settle() {
        for (int round = 0; round < 5; ++round) {
            mainQueue.runPending();
            QCoreApplication::processEvents();
        }
    }
};

// Every window is opened in one appearance, the appearance is switched as the settings window
// switches it, and what each window then shows, active with the focus in its list with a chosen
// row, is measured on its pixels.
TEST_F(AppearanceGalleryTest, EveryWindowStaysReadableAfterTheAppearanceSwitchesEitherWay) {
    ui->settings.set(SettingsKeys::favorites, true);
    ui->settings.set(SettingsKeys::showExtraDetails, true);
    storeTokens();
    for (const AppearanceSwitch change : {AppearanceSwitch{AppAppearance::light, AppAppearance::dark},
                                          AppearanceSwitch{AppAppearance::dark, AppAppearance::light}}) {
        const std::string trace =
            std::string(toText(change.from)) + " switched to " + std::string(toText(change.to));
        SCOPED_TRACE(trace);
        chooseAppearance(ui->settings, change.from);
        std::vector<std::pair<GalleryWindow, QPointer<QWidget>>> opened;
        for (const auto& kind : galleryWindows()) {
            QWidget* window = gallery->open(kind);
            EXPECT_NE(window, nullptr) << kind.name();
            opened.emplace_back(kind, window);
        }
        // The main window with a machine chosen (its toolbar's star) and its search shown.
        auto* main = dynamic_cast<MainWindow*>(opened.front().second.data());
        ASSERT_NE(main, nullptr);
        main->setSelectedName(F::kUbuntu);
        for (auto* button : main->findChildren<IconButtonView*>()) {
            if (button->toolTip() == "Show Search" && button->isVisible()) {
                QTest::mouseClick(button, Qt::LeftButton);
            }
        }
        // The server's log, whose lines the log window lists.
        for (const auto& [kind, window] : opened) {
            if (auto* logs = dynamic_cast<LogsView*>(window.data())) logs->selectName("Server");
        }
        settle();
        for (const auto& [kind, window] : opened) {
            if (!window.isNull()) chooseFirstRows(*window);
        }
        // The machine switcher, a panel of its own with its key hints.
        VMSwitcherWindow::Entry entry;
        entry.item = {F::kUbuntu, "Running", SwitcherStateColor::green};
        auto* switcher = new VMSwitcherWindow({entry});
        switcher->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(switcher));
        opened.emplace_back(GalleryWindow{"vm-switcher", std::nullopt}, switcher);
        settle();
        ASSERT_TRUE(main->searchBar()->isVisible());

        chooseAppearance(ui->settings, change.to);
        settle();
        ASSERT_EQ(isDarkAppearance(), change.to == AppAppearance::dark);
        for (const auto& [kind, window] : opened) {
            if (window.isNull()) continue;
            focusChosenList(*window);
            settle();
            const auto faint = faintElements(*window);
            EXPECT_TRUE(faint.empty()) << trace << ", " << kind.name() << ":\n" << describe(faint);
        }
        deleteUiTopLevelWindows();
        settle();
    }
}

}  // namespace
}  // namespace brennix::test
