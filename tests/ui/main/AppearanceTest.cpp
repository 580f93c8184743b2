/*
 * Drives real widgets offscreen or on screen and measures the contrast of the pixels they render,
 * mostly after the appearance was switched under windows that were already open. The switching
 * tests share one path: apply the first appearance, open the windows, wait until they are exposed,
 * apply the second, let events settle, then measure. Appearance is application-wide state, so it
 * is put back to light at the end. Two other tests check the machine pictures against the
 * palette's background colours and the groups button's state before and after clicks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>

#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "support/ui/RenderedContrast.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/TopologyCanvas.h"
#include "ui/logs/LogsTestSupport.h"
#include "ui/logs/view/LogsView.h"
#include "ui/main/view/GroupHeader.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/MainWindow.h"
#include "ui/settings/view/SettingsWindow.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// Handling one event can post others, such as a repaint after a palette change, so a single pass
// may leave work queued. Three passes give such follow-ups a chance to run before pixels are read.
void settle() {
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
}

struct AppearanceSwitch {
    AppAppearance from;
    AppAppearance to;
};

// Each window opens in one appearance and is looked at after a switch to the other.
constexpr AppearanceSwitch kSwitches[] = {{AppAppearance::light, AppAppearance::dark},
                                          {AppAppearance::dark, AppAppearance::light}};

// Labels a failure with the direction of the switch, since both directions run through the same
// assertions.
std::string traceOf(const AppearanceSwitch& change) {
    return std::string(toText(change.from)) + " switched to " + std::string(toText(change.to));
}

// Gives the tests a library, a window router and a UI context built on both. Windows opened by a
// test use that context, so they have to be gone before it is.
class AppearanceTest : public UiLibraryTest {
protected:
    // The base set-up comes first because the context is built from the dereferenced library.
    void SetUp() override {
        UiLibraryTest::SetUp();
        ui = std::make_unique<TestUiContext>(*library, router);
    }

    // Order matters: windows go first, while the context they were built with still exists, and
    // the library's own tear-down comes last. Light is restored in between so that a test ending
    // in dark doesn't colour the next one.
    void TearDown() override {
        deleteUiTopLevelWindows();
        applyAppearance(AppAppearance::light);
        ui.reset();
        UiLibraryTest::TearDown();
    }

    MainWindow* openMain() {
        MainWindow* window = openMainWindow(router, *ui);
        window->resize(900, 800);
        return window;
    }

    // Declared before the context that is constructed with it, so it is also destroyed after it.
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(AppearanceTest, DetailLinesGroupHeadersAndTheCloneParentStayReadableAfterASwitch) {
    ui->settings.set(SettingsKeys::groups, true);
    ui->settings.set(SettingsKeys::showExtraDetails, true);
    for (const auto& change : kSwitches) {
        SCOPED_TRACE(traceOf(change));
        applyAppearance(change.from);
        MainWindow* window = openMain();
        QLabel* details = nullptr;
        // The row is looked up afresh on every poll, because it may not exist until the queued
        // main-thread work has run. The wait ends only when the label is visible and has text, as
        // an empty label would give nothing to measure.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            mainQueue.runPending();
            auto* row = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kUbuntu));
            details = row != nullptr ? row->findChild<QLabel*>("extraDetails") : nullptr;
            return details != nullptr && details->isVisible() && !details->text().isEmpty();
        }));
        ASSERT_NE(window->groupHeader("Lab"), nullptr);
        auto* groupName = window->groupHeader("Lab")->findChild<QLabel*>("groupName");
        ASSERT_NE(groupName, nullptr);

        // A linked clone's row shows its parent.
        auto* clone = new MachineRow({});
        MachineRowState state;
        state.name = "clone";
        state.cloneParent = "Base machine";
        clone->update(state, false, false);
        clone->resize(500, 44);
        clone->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(clone));

        // The widgets are not rebuilt here: the pointers found before the switch are measured
        // after it, so a colour fixed at construction would show up as poor contrast.
        applyAppearance(change.to);
        settle();
        EXPECT_GE(textContrast(*details), kTextContrast) << details->text().toStdString();
        EXPECT_GE(textContrast(*groupName), kTextContrast);
        EXPECT_GE(textContrast(*clone->cloneParentButton()), kTextContrast);
        // Closes everything before the next round, which must open its windows in its own starting
        // appearance.
        deleteUiTopLevelWindows();
    }
}

TEST_F(AppearanceTest, ControlsStandApartFromTheirBackgroundInBothAppearances) {
    UserDefaultManager::shared().set("logs", true);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(ui->services.fixedNow.time_since_epoch())
            .count();
    // The entry is stamped a minute before the context's fixed time and written before the log
    // window opens, so that "Server" is there to be selected.
    writeLogText(LogManager::shared().logFileURL(),
                 logLine("Server", LogType::info, "listening", now - 60) + "\n");
    registerLogWindows(router, ui->context);
    for (const auto& change : kSwitches) {
        SCOPED_TRACE(traceOf(change));
        applyAppearance(change.from);
        auto* settings = new SettingsWindow(ui->context, SettingsWindow::Parts{});
        settings->show();
        auto* logs = router.open(LogsView::kWindowId);
        ASSERT_NE(logs, nullptr);
        auto* canvas = new TopologyCanvas;
        canvas->resize(500, 360);
        canvas->show();
        // The braced list needs one common element type, hence the casts to QWidget.
        for (QWidget* window :
             {static_cast<QWidget*>(settings), logs, static_cast<QWidget*>(canvas)}) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        // The general page with the appearance control, and the server's log.
        auto* general = settings->findChild<QToolButton*>("tab-General");
        ASSERT_NE(general, nullptr);
        // Brings the general page to the front: the searches below skip hidden controls, and the
        // storage tab has to be unchosen.
        QTest::mouseClick(general, Qt::LeftButton);
        static_cast<LogsView*>(logs)->selectName("Server");
        settle();
        applyAppearance(change.to);
        settle();

        // An unchecked check box: its box against the window.
        QCheckBox* box = nullptr;
        for (auto* candidate : settings->findChildren<QCheckBox*>()) {
            if (candidate->isVisible() && !candidate->isChecked()) box = candidate;
        }
        ASSERT_NE(box, nullptr);
        QStyleOptionButton option;
        option.initFrom(box);
        // The style reports where it draws the box itself, so the label's text can't supply the
        // contrast.
        const QRect indicator =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        EXPECT_GE(strongestContrast(shownArea(*box, indicator), colourAround(*box)),
                  kControlContrast)
            << "unchecked check box";

        // The chosen segment of the appearance control and the log's type toggles that are on.
        std::vector<QAbstractButton*> chosen;
        auto* picker = settings->findChild<QWidget*>("appearancePicker");
        ASSERT_NE(picker, nullptr);
        for (auto* button : picker->findChildren<QPushButton*>()) {
            if (button->isChecked() && button->isVisible()) chosen.push_back(button);
        }
        for (auto* button : logs->findChildren<QToolButton*>()) {
            if (button->isCheckable() && button->isChecked() && button->isVisible()) {
                chosen.push_back(button);
            }
        }
        // Keeps the loop below from passing merely because few or no checked buttons were found.
        ASSERT_GE(chosen.size(), 3u);
        for (auto* button : chosen) {
            const QImage face = shownArea(*button, button->rect());
            // The most frequent colour of the face stands for its fill, leaving out the fewer
            // pixels of text or symbol.
            EXPECT_GE(contrastRatio(mostFrequentColor(face), colourAround(*button)),
                      kControlContrast)
                << "checked " << button->text().toStdString();
        }

        // The names of the tabs not shown, whose style sheet names a palette role (the text is
        // under the symbol).
        auto* storage = settings->findChild<QToolButton*>("tab-Storage");
        ASSERT_NE(storage, nullptr);
        ASSERT_FALSE(storage->isChecked());
        // The lower two fifths of the button: at a height of 50 the strip starts at 30 and is 20
        // high. Integer division rounds down, so it can't reach past the bottom edge.
        const QRect name(0, storage->height() * 3 / 5, storage->width(), storage->height() * 2 / 5);
        const QImage nameImage = shownArea(*storage, name);
        // The background is taken from the strip itself. The strongest pixel is used because
        // smoothed glyph edges blend into that background.
        EXPECT_GE(strongestContrast(nameImage, mostFrequentColor(nameImage)), kTextContrast)
            << "name of an unchosen tab";

        // The edges of a field, a button and the zoom panel over the diagram.
        auto* search = logs->findChild<QLineEdit*>();
        ASSERT_TRUE(search != nullptr && search->isVisible());
        EXPECT_GE(edgeContrast(*search), kControlContrast) << "search field";
        QPushButton* updates = nullptr;
        for (auto* button : settings->findChildren<QPushButton*>()) {
            if (button->text() == "Check for updates") updates = button;
        }
        ASSERT_TRUE(updates != nullptr && updates->isVisible());
        EXPECT_GE(edgeContrast(*updates), kControlContrast) << "push button";
        QWidget* panel = canvas->zoomPanel();
        EXPECT_GE(edgeContrast(*panel), kControlContrast) << "zoom panel";
        const QColor panelFill = mostFrequentColor(shownArea(*panel, panel->rect()));
        // Compared with the palette as it is after the switch; either role is accepted as the
        // panel's fill.
        EXPECT_TRUE(panelFill == QApplication::palette().color(QPalette::Window) ||
                    panelFill == QApplication::palette().color(QPalette::Base))
            << "the zoom panel follows the switch: " << panelFill.name().toStdString();

        deleteUiTopLevelWindows();
    }
}

// How far the outline of what `shown` pictures stands out from `background`: the first three
// pixels that are not the background, met from the edge inwards along the middle column (from
// the top) and along the row a third of the way down (from the left); the weaker of the two.
double outlineContrast(const QImage& shown, const QColor& background) {
    // Walks from the edge past pixels within 1.1:1 of the background, then takes the best of up to
    // three. Ratios of 1.0, 1.05, 1.4, 3.6 and 2.0 give 3.6, so a faint smoothed first pixel
    // doesn't decide the result. A line that meets nothing but background yields 1.0, the lowest
    // ratio possible.
    const auto along = [&](QPoint from, QPoint step) {
        for (QPoint at = from; shown.rect().contains(at); at += step) {
            if (contrastRatio(shown.pixelColor(at), background) < 1.1) continue;
            double strongest = 1;
            for (int inward = 0; inward < 3 && shown.rect().contains(at); ++inward, at += step) {
                strongest = std::max(strongest, contrastRatio(shown.pixelColor(at), background));
            }
            return strongest;
        }
        return 1.0;
    };
    // For a 30 by 30 image these are column 15 and row 10. Results of 4.2 and 2.5 give 2.5, so one
    // strong side can't hide a weak one.
    return std::min(along(QPoint(shown.width() / 2, 0), QPoint(0, 1)),
                    along(QPoint(0, shown.height() / 3), QPoint(1, 0)));
}

// Each machine picture, at the size of a list row, shows something 3:1 apart from the window and
// from the field colour it may be drawn on, its monitor's outline too; in the dark appearance
// macOS has its white picture.
TEST(MachinePictureTest, EveryPictureStandsApartFromTheBackgroundsOfItsAppearance) {
    // This test has no fixture, and pixmaps and the palette need an application object.
    makeUiTestApplication();
    const QStringList files = QDir(":/machine-icons").entryList({"*.svg"});
    // An empty resource folder would otherwise let the loops below pass without checking a
    // picture.
    ASSERT_GE(files.size(), 10);
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        applyAppearance(appearance);
        const QPalette palette = QApplication::palette();
        for (const QString& file : files) {
            const QString asset = QFileInfo(file).completeBaseName();
            // Leaves out the macOS picture meant for the other appearance: "mac" in dark,
            // "mac-white" in light.
            if (asset == (appearance == AppAppearance::dark ? "mac" : "mac-white")) continue;
            const QPixmap picture = SymbolIcon::machineIcon(asset).pixmap(30, 30);
            for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base}) {
                QImage shown(picture.size(), QImage::Format_RGB32);
                shown.fill(palette.color(role));
                // Painting onto an opaque fill blends the picture's transparent parts with the
                // background. The temporary painter ends with this statement, before the image is
                // read.
                QPainter(&shown).drawPixmap(0, 0, picture);
                const std::string trace = asset.toStdString() + " in " +
                                          std::string(toText(appearance)) + " on " +
                                          palette.color(role).name().toStdString();
                EXPECT_GE(strongestContrast(shown, palette.color(role)), kControlContrast) << trace;
                // A strong detail inside the picture is enough for the check above, so the outline
                // is held to the same limit separately.
                EXPECT_GE(outlineContrast(shown, palette.color(role)), kControlContrast)
                    << "outline of " << trace;
            }
        }
    }
    // No tear-down does this here, and the loop ends in dark.
    applyAppearance(AppAppearance::light);
}

TEST_F(AppearanceTest, TheGroupsButtonShowsWhetherGroupsAreOn) {
    ui->settings.set(SettingsKeys::groups, false);
    MainWindow* window = openMain();
    IconButtonView* groups = nullptr;
    for (auto* button : window->findChildren<IconButtonView*>()) {
        if (button->systemName() == "folder" && button->isVisible()) groups = button;
    }
    ASSERT_NE(groups, nullptr);
    EXPECT_FALSE(groups->property("accented").toBool());
    EXPECT_EQ(groups->toolTip(), "Show Groups");

    QTest::mouseClick(groups, Qt::LeftButton);
    // Checked straight after the click with no wait, so the setting and the button's look must
    // change within the click's own handling.
    ASSERT_TRUE(ui->settings.value(SettingsKeys::groups));
    EXPECT_TRUE(groups->property("accented").toBool());
    EXPECT_EQ(groups->toolTip(), "Hide Groups");
    // Compared with the button's own palette, so the expectation holds whatever the highlight
    // colour is.
    EXPECT_EQ(groups->foregroundColor(), groups->palette().color(QPalette::Highlight));

    QTest::mouseClick(groups, Qt::LeftButton);
    EXPECT_FALSE(groups->property("accented").toBool());
    EXPECT_EQ(groups->toolTip(), "Show Groups");
}

}  // namespace
}  // namespace brennix::test
