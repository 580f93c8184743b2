#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <string_view>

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
    ASSERT_TRUE(storeGalleryTokens());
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
        for (const auto& [kind, window] : opened) {
            if (!window.isNull()) showGalleryContent(*window);
        }
        auto* main = dynamic_cast<MainWindow*>(opened.front().second.data());
        ASSERT_NE(main, nullptr);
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
            EXPECT_TRUE(focusChosenList(*window)) << kind.name();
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
