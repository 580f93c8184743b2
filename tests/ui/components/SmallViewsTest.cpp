/*
 * Exercises small reusable widgets by building them, sending simulated clicks and key presses, and
 * reading back their state. It covers buttons, the empty state, menu items, the tag colour picker,
 * popovers, sheets, palette switching, the warning badge and the raw values of two enums. The
 * fixture sets up the application before its first test and deletes leftover top-level windows
 * after each one. No event loop runs between the steps, so tests that depend on layout, palette
 * changes or deferred deletion flush those events by hand before they check the result.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "support/ui/UiTestApplication.h"
#include "ui/components/LoaderView.h"
#include "ui/components/model/ListChoices.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/Sheets.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WarningBadgeView.h"

namespace brennix::test {
namespace {

class SmallViewsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    // Runs after the test body has destroyed its stack widgets, so what remains are windows made
    // with new. The popover test, for example, never deletes its own window and relies on this.
    void TearDown() override { deleteUiTopLevelWindows(); }
};

TEST_F(SmallViewsTest, IconButtonRunsItsActionOnlyWhenItHasOne) {
    int runs = 0;
    IconButtonView withAction([&runs] { ++runs; }, "trash", 4, 16);
    IconButtonView withoutAction({}, "trash", 4, 16);
    QTest::mouseClick(&withAction, Qt::LeftButton);
    // Calling an empty std::function throws, so this click passes only if the button checks for an
    // action first. It must also stay enabled and keep its icon.
    QTest::mouseClick(&withoutAction, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(withoutAction.icon().isNull());
    EXPECT_TRUE(withoutAction.isEnabled());
    // The hint has to hold the 16 pixel symbol plus 4 pixels of padding on both sides, so at least
    // 24 pixels.
    EXPECT_GE(withAction.sizeHint().width(), 16 + 2 * 4);
}

TEST_F(SmallViewsTest, BlinkingButtonDecidesOnceWhenShown) {
    // Created not blinking: shown, it never makes a timer and stays opaque, even when asked to
    // blink later.
    IconButtonBlinkingView steady({}, "record.circle", 2, 16, false);
    steady.show();
    steady.setBlinking(true);
    EXPECT_FALSE(steady.isTimerActive());

    // Created blinking: the timer runs while it is shown and stops when it is hidden; turning
    // blinking off makes it opaque at once.
    IconButtonBlinkingView blinking({}, "record.circle", 2, 16, true);
    EXPECT_FALSE(blinking.isTimerActive());
    blinking.show();
    EXPECT_TRUE(blinking.isTimerActive());
    blinking.setBlinking(false);
    // Only the opacity is checked at this point; the timer is required to have stopped after
    // hide(), not already after setBlinking(false).
    EXPECT_EQ(blinking.targetOpacity(), 1.0);
    blinking.hide();
    EXPECT_FALSE(blinking.isTimerActive());
}

TEST_F(SmallViewsTest, EmptyStateShowsAButtonOnlyWithActionAndLabel) {
    struct Case {
        bool action;
        std::optional<QString> label;
        bool button;
    };
    for (const auto& c : std::vector<Case>{{true, "Create", true},
                                           {true, std::nullopt, false},
                                           {false, "Create", false},
                                           {false, std::nullopt, false}}) {
        int runs = 0;
        std::function<void()> action;
        // Without this assignment the function stays empty, which is how the view is told that
        // there is no action. A lambda that does nothing would count as an action.
        if (c.action) action = [&runs] { ++runs; };
        EmptyStateView view("plus", "No Items", "Nothing here yet", action, c.label);
        // An assertion rather than an expectation, because the click below would dereference a
        // null button.
        ASSERT_EQ(view.button() != nullptr, c.button);
        if (c.button) {
            view.button()->click();
            EXPECT_EQ(runs, 1);
        }
    }
}

TEST_F(SmallViewsTest, EmptyStateGivesItsWrappedSubtitleItsWholeHeight) {
    EmptyStateView view(
        "plus", "No Snapshots",
        "Take a snapshot to keep this machine's state, and more words to wrap.", [] {},
        QString("Take Snapshot"));
    view.resize(400, 300);
    view.show();
    // The label gets its final width and height only once the layout has run, so the pending
    // events are handled before anything is measured.
    QCoreApplication::processEvents();
    auto* subtitle = view.findChild<QLabel*>("emptyDetail");
    ASSERT_NE(subtitle, nullptr);
    // heightForWidth() gives the height the wrapped text needs at the width the label really got.
    // A smaller height would cut off the last line.
    EXPECT_GE(subtitle->height(), subtitle->heightForWidth(subtitle->width()));
}

TEST_F(SmallViewsTest, ContextMenuItemShowsTheSymbolAloneWithoutText) {
    QObject owner;
    int runs = 0;
    QAction* withText = makeContextMenuItem([&runs] { ++runs; }, "trash", "Delete", &owner);
    QAction* empty = makeContextMenuItem({}, "trash", QString(), &owner);
    QAction* absent = makeContextMenuItem({}, "trash", std::nullopt, &owner);
    withText->trigger();
    // This action was built with an empty callback, so triggering it must be harmless and leave
    // the count at 1.
    empty->trigger();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(withText->text(), "Delete");
    EXPECT_TRUE(empty->text().isEmpty());
    EXPECT_TRUE(absent->text().isEmpty());
    EXPECT_FALSE(absent->icon().isNull());
}

TEST_F(SmallViewsTest, TagColorPickerReportsNoneForTheCurrentSwatchAndTextOtherwise) {
    // One entry is added per report. The inner optional tells "no colour" (nullopt) apart from a
    // colour given as text.
    std::vector<std::optional<QString>> reports;
    const std::vector<QString> colors = {"#FF3B30", "not a colour", "", "#34C759"};
    TagColorPickerView picker([&reports](const auto& color) { reports.push_back(color); },
                              QString("#FF3B30"), colors);
    ASSERT_EQ(picker.swatches().size(), 4u);
    ASSERT_NE(picker.clearButton(), nullptr);
    EXPECT_EQ(picker.clearButton()->toolTip(), "Clear Tag Color");
    // The first swatch equals the current colour "#FF3B30", so clicking it takes the tag away and
    // reports nullopt. The others report their text exactly as it was given, even "not a colour".
    // The clear button then adds the final nullopt, which makes five reports in all.
    for (auto* swatch : picker.swatches()) swatch->click();
    picker.clearButton()->click();
    const std::vector<std::optional<QString>> expected = {
        std::nullopt, QString("not a colour"), QString(""), QString("#34C759"), std::nullopt};
    EXPECT_EQ(reports, expected);
    // Text that names no colour is only drawn as gray; as the reports above show, the text itself
    // is passed on unchanged.
    EXPECT_EQ(TagColorPickerView::swatchColor("not a colour"), QColor(Qt::gray));
    EXPECT_EQ(TagColorPickerView::swatchColor("#FF3B30"), QColor(0xFF, 0x3B, 0x30));

    // With no colour list given, the picker falls back to the standard palette, and with no
    // current colour there is nothing to clear, so the clear button is absent.
    TagColorPickerView none([](const auto&) {}, std::nullopt);
    EXPECT_EQ(none.swatches().size(), tagColorPalette().size());
    EXPECT_EQ(none.clearButton(), nullptr);
}

TEST_F(SmallViewsTest, RadioTitleGridAndPopoverMenuItem) {
    int runs = 0;
    RadioButtonView radio(true, "List", [&runs] { ++runs; });
    // The radio button is already selected, yet a click still has to run its action.
    radio.click();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(radio.width(), RadioButtonView::kWidth);
    EXPECT_TRUE(radio.isSelected());

    TitleView plain("Snapshots");
    TitleView withSymbol("Snapshots", QString("camera"));
    EXPECT_FALSE(plain.hasSymbol());
    EXPECT_TRUE(withSymbol.hasSymbol());
    EXPECT_EQ(plain.text(), "Snapshots");

    QWidget form;
    auto* grid = new QGridLayout(&form);
    addLabeledGridRow(*grid, "Name:", new QLabel("alpha"));
    addLabeledGridRow(*grid, "Size:", new QLabel("64 GB"));
    EXPECT_EQ(grid->rowCount(), 2);
    // "Size:" was added second and has to be at row 1, which puts "Name:" in row 0. QGridLayout
    // reports one row even when it is empty, so a helper that appended at rowCount() would leave
    // row 0 blank and end with three rows.
    auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(1, 0)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Size:");
    EXPECT_TRUE(grid->itemAtPosition(1, 0)->alignment() & Qt::AlignRight);

    PopoverMenuItemView item([&runs] { ++runs; }, "folder", "Show in Files");
    item.click();
    // The counter is shared with the radio button above, so the menu item's single click brings it
    // from 1 to 2.
    EXPECT_EQ(runs, 2);
}

TEST_F(SmallViewsTest, LoaderTurnsWhileShown) {
    LoaderView loader("Please wait...");
    EXPECT_FALSE(loader.isTurning());
    loader.show();
    // The state has to change within show() and hide() themselves, as no events are processed in
    // between.
    EXPECT_TRUE(loader.isTurning());
    EXPECT_EQ(loader.text(), "Please wait...");
    loader.hide();
    EXPECT_FALSE(loader.isTurning());
}

TEST_F(SmallViewsTest, PopoverClosesOnEscapeAndWithItsAnchor) {
    auto* window = new QWidget();
    auto* anchor = new QWidget(window);
    window->show();
    // QPointer turns null when its object is destroyed, so the test can watch a popover that may
    // delete itself without holding a dangling pointer.
    QPointer<Popover> popover = new Popover(anchor);
    popover->showAt();
    ASSERT_TRUE(popover->isVisible());
    QSignalSpy closed(popover.data(), &Popover::closed);
    QTest::keyClick(popover.data(), Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 1);

    QPointer<Popover> second = new Popover(anchor);
    second->showAt();
    delete anchor;
    // deleteLater() only posts an event, and DeferredDelete events have to be asked for explicitly
    // when no event loop is running. Without this the second popover could still exist at the
    // check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull());
}

// A popover without room on its own side of the anchor goes to the opposite side; clamped into
// the screen it would cover the anchor it belongs to (a warning badge in a window's top row).
TEST_F(SmallViewsTest, APopoverWithoutRoomOnItsSideNeverCoversItsAnchor) {
    struct Case {
        const char* name;
        Popover::Edge edge;
        // Where the anchor sits, as fractions of the screen's available area.
        double x, y;
        Popover::Edge expectedSide;
    };
    const Case cases[] = {
        {"above, at the top", Popover::Edge::above, 0.5, 0.0, Popover::Edge::below},
        {"below, at the bottom", Popover::Edge::below, 0.5, 1.0, Popover::Edge::above},
        {"leading, at the left", Popover::Edge::leading, 0.0, 0.5, Popover::Edge::trailing},
        {"trailing, at the right", Popover::Edge::trailing, 1.0, 0.5, Popover::Edge::leading},
        {"above, with room", Popover::Edge::above, 0.5, 0.5, Popover::Edge::above},
        {"below, with room", Popover::Edge::below, 0.5, 0.5, Popover::Edge::below},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a frame the window's outer edge is also the anchor's edge, so the anchor can sit
        // flush against the border of the screen.
        auto* window = new QWidget(nullptr, Qt::FramelessWindowHint);
        window->resize(30, 20);
        auto* anchor = new QWidget(window);
        anchor->setGeometry(0, 0, 30, 20);
        window->show();
        const QRect available = window->screen()->availableGeometry();
        // The window's own size is taken off first, so a fraction of 1.0 still keeps it on the
        // screen. On an available area 1000 wide starting at 0, x = 1.0 gives left = 970 and the
        // 30 pixel window ends exactly at the border.
        window->move(available.left() + int(c.x * (available.width() - 30)),
                     available.top() + int(c.y * (available.height() - 20)));
        auto* popover = new Popover(anchor, c.edge);
        // Fixes the size that the rectangle below assumes. The popover is never shown here;
        // placement() supplies only its top left corner.
        popover->setMinimumSize(160, 120);
        const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
        const QRect placed(popover->placement(), QSize(160, 120));
        EXPECT_FALSE(placed.intersects(anchorRect))
            << "popover " << placed.x() << "," << placed.y() << " covers its anchor at "
            << anchorRect.x() << "," << anchorRect.y();
        EXPECT_TRUE(available.contains(placed));
        switch (c.expectedSide) {
            case Popover::Edge::below:
                // QRect::bottom() is the last row inside the rectangle, so a strict comparison
                // already means that the two share no row. The same holds for right() in the cases
                // below.
                EXPECT_GT(placed.top(), anchorRect.bottom());
                break;
            case Popover::Edge::above:
                EXPECT_LT(placed.bottom(), anchorRect.top());
                break;
            case Popover::Edge::leading:
                EXPECT_LT(placed.right(), anchorRect.left());
                break;
            case Popover::Edge::trailing:
                EXPECT_GT(placed.left(), anchorRect.right());
                break;
        }
        // The popover goes first, because it also disappears with its anchor, and the anchor is
        // deleted as a child of the window. In the other order this pointer could already be
        // dangling.
        delete popover;
        delete window;
    }
}

TEST_F(SmallViewsTest, BusySheetIgnoresEscapeAndProgressSheetCancels) {
    QWidget window;
    BusySheet busy("Please wait...", &window);
    busy.show();
    QTest::keyClick(&busy, Qt::Key_Escape);
    EXPECT_TRUE(busy.isVisible());
    EXPECT_EQ(busy.windowModality(), Qt::WindowModal);
    // Escape must not close the sheet, but the code that opened it still can, through accept().
    busy.accept();
    EXPECT_FALSE(busy.isVisible());

    ProgressSheet progress("Copying...", true, &window);
    QSignalSpy cancelled(&progress, &ProgressSheet::cancelRequested);
    // The fraction is shown as a whole percentage, so 0.424 becomes 42. Values above 1 are held at
    // the top, so 3 gives 100 and not 300.
    progress.setProgress(0.424);
    EXPECT_EQ(progress.percent(), 42);
    progress.setProgress(3);
    EXPECT_EQ(progress.percent(), 100);
    ASSERT_NE(progress.cancelButton(), nullptr);
    progress.cancelButton()->click();
    EXPECT_EQ(cancelled.count(), 1);
    ProgressSheet plain("Copying...", false, &window);
    EXPECT_EQ(plain.cancelButton(), nullptr);
}

TEST_F(SmallViewsTest, AppearanceSwitchesTheApplicationPaletteAndOpenWindowsFollow) {
    QWidget window;
    window.show();
    applyAppearance(AppAppearance::dark);
    // Delivers the palette change to the window that is already open; its palette is compared
    // right after.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(isDarkAppearance());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              darkPalette().color(QPalette::Window));
    EXPECT_EQ(window.palette().color(QPalette::Window), darkPalette().color(QPalette::Window));
    // A symbol follows the text colour of the palette of the moment.
    const QIcon icon = SymbolIcon::icon("trash");
    // The image is kept so that the same QIcon object can be drawn again after the switch. It must
    // differ then, so the icon has to take its colour when it is drawn and not when it is made.
    const QImage darkImage = icon.pixmap(16, 16).toImage();
    applyAppearance(AppAppearance::light);
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(isDarkAppearance());
    EXPECT_EQ(window.palette().color(QPalette::Window), lightPalette().color(QPalette::Window));
    EXPECT_NE(icon.pixmap(16, 16).toImage(), darkImage);
    // Ends on the system setting, so the tests that follow do not inherit a forced light or dark
    // choice.
    applyAppearance(AppAppearance::system);
    EXPECT_FALSE(isDarkAppearance());
}

TEST_F(SmallViewsTest, WarningBadgeListsItsProblems) {
    struct Case {
        bool disk;
        QStringList paths;
        QString tooltip;
    };
    // The low disk warning comes before the missing paths, on a line of its own, and each path
    // gets its own bulleted line. Spaces and non-ASCII characters must come through unchanged.
    const std::vector<Case> cases = {
        {true, {}, "Disk space is running low"},
        {false, {"/a", "/b"}, "Missing paths:\n\u2022 /a\n\u2022 /b"},
        {true,
         {"/srv/VM Images/disk 1.img", "/home/j\u00fcrgen/\u30c7\u30a3\u30b9\u30af.iso"},
         "Disk space is running low\nMissing paths:\n\u2022 /srv/VM Images/disk 1.img\n"
         "\u2022 /home/j\u00fcrgen/\u30c7\u30a3\u30b9\u30af.iso"},
        {false, {}, ""},
    };
    for (const auto& c : cases) {
        WarningBadgeView badge(c.disk, c.paths);
        EXPECT_EQ(badge.toolTip(), c.tooltip);
    }

    QWidget window;
    auto* badge = new WarningBadgeView(true, {"/srv/VM Images/disk 1.img"}, &window);
    window.show();
    // The popover is made by the click and not together with the badge.
    EXPECT_EQ(badge->popover(), nullptr);
    badge->click();
    ASSERT_NE(badge->popover(), nullptr);
    EXPECT_GE(badge->popover()->minimumWidth(), 320);
    const auto paths = badge->popover()->findChildren<QLabel*>("missingPath");
    ASSERT_EQ(paths.size(), 1);
    EXPECT_EQ(paths.front()->text(), QString::fromUtf8("\u2022 /srv/VM Images/disk 1.img"));
    EXPECT_TRUE(paths.front()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The disk section is found by its text among all labels of the popover. Its wording is longer
    // than the tooltip's, as it also gives the 85% limit.
    bool diskSection = false;
    for (auto* label : badge->popover()->findChildren<QLabel*>()) {
        diskSection |= label->text() == "Disk space is running low (over 85% used)";
    }
    EXPECT_TRUE(diskSection);
    // A second click closes the popover. Its deletion is deferred, so the events are flushed
    // before popover() is expected to be null.
    badge->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(badge->popover(), nullptr);
}

TEST_F(SmallViewsTest, ListChoicesReadTheirRawValuesBothWays) {
    // Each value is turned into text and back, so a value whose two directions disagree fails
    // here.
    for (auto filter : {FilterType::all, FilterType::favorites, FilterType::recents}) {
        EXPECT_EQ(filterTypeFromRaw(rawValue(filter)), filter);
    }
    for (auto view : {ViewType::list, ViewType::grid}) {
        EXPECT_EQ(viewTypeFromRaw(rawValue(view)), view);
    }
    EXPECT_EQ(rawValue(FilterType::favorites), "favorites");
    // Matching is case sensitive: "favorites" is the raw value, and "Favorites" is not accepted in
    // its place.
    EXPECT_EQ(filterTypeFromRaw("Favorites"), std::nullopt);
    EXPECT_EQ(viewTypeFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace brennix::test
