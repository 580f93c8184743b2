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
#include "ui/components/view/IconButtonView.h"
#include "ui/main/view/MainWindow.h"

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
// switches it, and what each window then shows is measured on its pixels.
TEST_F(AppearanceGalleryTest, EveryWindowStaysReadableAfterTheAppearanceSwitchesEitherWay) {
    ui->settings.set(SettingsKeys::favorites, true);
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
        settle();
        ASSERT_TRUE(main->searchBar()->isVisible());

        chooseAppearance(ui->settings, change.to);
        settle();
        ASSERT_EQ(isDarkAppearance(), change.to == AppAppearance::dark);
        for (const auto& [kind, window] : opened) {
            if (window.isNull()) continue;
            const auto faint = faintElements(*window);
            EXPECT_TRUE(faint.empty()) << trace << ", " << kind.name() << ":\n" << describe(faint);
        }
        deleteUiTopLevelWindows();
        settle();
    }
}

}  // namespace
}  // namespace brennix::test
