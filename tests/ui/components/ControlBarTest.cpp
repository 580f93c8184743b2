/*
 * Drives a control bar through its own buttons and checks both directions of its link to the user
 * defaults: settings written from outside show in its accents, icons and enabled state, and clicks
 * land in the store at once. A chosen order and typed search text leave the bar as signals
 * instead, so the tests watch those with spies set up before the action. The tests build the bar
 * from the same spec, over the shared defaults that the base fixture manages.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"

namespace brennix::test {
namespace {

class ControlBarTest : public CoreTestEnvironment {
protected:
    // Runs once, before the first test of the suite: Qt widgets cannot be constructed without an
    // application object.
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void TearDown() override {
        // Leftover windows go before the base teardown, so that no widget is still there to react
        // while the environment is taken down.
        deleteUiTopLevelWindows();
        CoreTestEnvironment::TearDown();
    }

    ControlBarSpec machines() {
        ControlBarSpec spec;
        spec.sortRows = machineSortRows();
        spec.groups = true;
        spec.extras = true;
        return spec;
    }
};

TEST_F(ControlBarTest, FilterViewAndSortControlsFollowTheSettings) {
    SettingsKeys settings(UserDefaultManager::shared());
    struct Case {
        std::string name;
        std::function<void()> change;
        FilterType accentedFilter;
        ViewType accentedView;
        bool favoritesShown;
        QString allSymbol;
        bool sortEnabled;
        bool sortAccented;
    };
    // The bar is told its order through setCurrentSort, so a case changes this variable by
    // reference and the loop passes it on.
    std::string sort = "nameAscending";
    // The cases build on one another, since one bar and one store live through the loop. "recents"
    // still expects the grid from the second case and the sort accent from the third, so moving or
    // removing a case changes what the later ones must expect.
    const std::vector<Case> cases = {
        {"empty settings", [] {}, FilterType::all, ViewType::list, true, "rectangle.grid.1x2", true,
         false},
        {"grid", [&] { settings.setPresentation(ListWindow::machines, ViewType::grid); },
         FilterType::all, ViewType::grid, true, "square.grid.2x2", true, false},
        {"another order", [&] { sort = "dateNewest"; }, FilterType::all, ViewType::grid, true,
         "square.grid.2x2", true, true},
        {"recents", [&] { settings.setFilter(ListWindow::machines, FilterType::recents); },
         FilterType::recents, ViewType::grid, true, "square.grid.2x2", false, true},
        {"favourites filter with the favourites setting off",
         [&] {
             // The accent is expected on the favourites button although the second setting hides
             // it: the choice of filter and the button's visibility are separate states.
             settings.setFilter(ListWindow::machines, FilterType::favorites);
             settings.set(SettingsKeys::favorites, false);
         },
         FilterType::favorites, ViewType::grid, false, "square.grid.2x2", true, true},
    };
    ControlBar bar(machines(), settings);
    // isVisible() is true only inside a shown window, so without this the first four cases would
    // fail their favourites check.
    bar.show();
    for (const auto& c : cases) {
        c.change();
        bar.setCurrentSort(sort);
        // Comparing each button with the expected filter proves that one is accented and also that
        // the other two are not.
        for (auto filter : {FilterType::all, FilterType::favorites, FilterType::recents}) {
            EXPECT_EQ(ControlBar::isAccented(bar.filterButton(filter)), filter == c.accentedFilter)
                << c.name;
        }
        for (auto view : {ViewType::list, ViewType::grid}) {
            EXPECT_EQ(ControlBar::isAccented(bar.presentationButton(view)), view == c.accentedView)
                << c.name;
        }
        EXPECT_EQ(bar.filterButton(FilterType::favorites)->isVisible(), c.favoritesShown) << c.name;
        // The icon of the "all" button depends on the view and not on the filter: it changes once,
        // when the second case switches from list to grid.
        EXPECT_EQ(bar.filterButton(FilterType::all)->systemName(), c.allSymbol) << c.name;
        EXPECT_EQ(bar.sortButton()->isEnabled(), c.sortEnabled) << c.name;
        EXPECT_EQ(ControlBar::isAccented(bar.sortButton()), c.sortAccented) << c.name;
    }
    // The stored favourites filter still filters while its button is hidden.
    EXPECT_EQ(settings.filter(ListWindow::machines), FilterType::favorites);
    EXPECT_EQ(bar.filterButton(FilterType::all)->toolTip(), "Show All");
    // The space at the end belongs to the expected text; the comparison is exact.
    EXPECT_EQ(bar.filterButton(FilterType::favorites)->toolTip(), "Show Favorites Only ");
}

TEST_F(ControlBarTest, ClicksStoreAtOnceAndTheSortPopoverReportsTheOrder) {
    SettingsKeys settings(UserDefaultManager::shared());
    ControlBar bar(machines(), settings);
    bar.show();
    bar.filterButton(FilterType::recents)->click();
    bar.presentationButton(ViewType::grid)->click();
    // Reading the raw keys pins the names and values in the store, which a check through
    // SettingsKeys would not notice changing. No events are processed between click and read, so
    // the write has to happen inside the click.
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("contentViewFilter"), "recents");
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("contentViewMode"), "grid");

    QSignalSpy chosen(&bar, &ControlBar::sortChosen);
    bar.showSortPopover();
    auto* popover = bar.sortButton()->findChild<Popover*>("sortPopover");
    ASSERT_NE(popover, nullptr);
    // The machine rows give five items, one more than the four basic rows counted at the end.
    EXPECT_EQ(popover->findChildren<PopoverMenuItemView*>().size(), 5);
    // An item's object name is also the order that the signal reports, which is why the same word
    // is looked up here and expected below.
    popover->findChild<PopoverMenuItemView*>("lastUsed")->click();
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toString(), "lastUsed");
    EXPECT_FALSE(popover->isVisible());
    // Nothing here calls setCurrentSort, so the accent shows that the bar takes over the chosen
    // order by itself.
    EXPECT_TRUE(ControlBar::isAccented(bar.sortButton()));
    EXPECT_EQ(basicSortRows().size(), 4u);
}

TEST_F(ControlBarTest, SearchReportsOnceAfterTheLastKeystroke) {
    SettingsKeys settings(UserDefaultManager::shared());
    ControlBar bar(machines(), settings);
    QLineEdit* field = bar.searchField();
    QSignalSpy changed(&bar, &ControlBar::searchChanged);
    QTest::keyClicks(field, "deb");
    // Three keystrokes have arrived and none has reported by itself; the running timer holds the
    // report back.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(bar.searchTimer()->isActive());
    EXPECT_EQ(bar.searchTimer()->interval(), 300);
    // Waiting runs the event loop, which the timer needs to fire. The call returns at the first
    // signal, so 2000 ms is only the limit for a slow machine, not the usual duration.
    ASSERT_TRUE(changed.wait(2000));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), "deb");
}

}  // namespace
}  // namespace brennix::test
