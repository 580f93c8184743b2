#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <algorithm>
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

// Elements still too faint, left for their own change: the window's kind, the element's object
// name (or its parent's) and why. Anything else that is too faint fails.
struct KnownFault {
    const char* window;
    const char* name;
};
constexpr KnownFault kKnownFaults[] = {
    // Machine pictures keep the appearance they were drawn for until the row is drawn again.
    {"MainWindow", "machineIcon"},
    {"disk-analyzer", "icon"},
    {"image-catalog", ""},
    // A distribution's picture in its maker's colours (openSUSE's green: 2.2:1 on a light card);
    // the catalog opens on these since it opens on the Linux images.
    {"image-catalog", "machineIcon"},
    // The catalog's empty size column ("—") in the secondary colour on the card.
    {"image-catalog", "rowSize"},
    // The small "Restore" text of a timeline card in the dark appearance.
    {"snapshots-timeline-view", "timelineRestore"},
    // The rounded edge of a prominent push button in the light appearance (2.65:1).
    {"import-zelk", "import"},
    {"vm-view", "buildFailed"},
    // The web clients window's empty-state symbol (2.99:1 in the light appearance).
    {"web-clients", ""},
};

std::vector<FaintElement> unknownFaults(const std::string& window,
                                        const std::vector<FaintElement>& faint) {
    std::vector<FaintElement> unknown;
    for (const auto& element : faint) {
        const bool known = std::any_of(
            std::begin(kKnownFaults), std::end(kKnownFaults), [&](const KnownFault& fault) {
                return window == fault.window && element.name == QString(fault.name);
            });
        if (!known) unknown.push_back(element);
    }
    return unknown;
}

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
            const auto faint = unknownFaults(kind.id, faintElements(*window));
            EXPECT_TRUE(faint.empty()) << trace << ", " << kind.name() << ":\n" << describe(faint);
        }
        deleteUiTopLevelWindows();
        settle();
    }
}

}  // namespace
}  // namespace brennix::test
