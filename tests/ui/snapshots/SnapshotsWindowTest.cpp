/*
 * Drives the real snapshots window with clicks, menu entries and settings, and checks what it
 * shows and what ends up on disk. The fixture writes the snapshots of one machine, builds the
 * services and settings, and registers the window with a router; tests then open it by machine
 * name. Changes made through the window are verified through its widgets, through a second store
 * or by reading the files. Work posted to the main queue runs only when a test drains it, while
 * Qt's own events need the event loop, so some tests turn both.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "support/TestFiles.h"
#include "support/ui/ControlBarClicks.h"
#include "support/ui/IdentitySwaps.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WidgetInput.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/snapshots/view/SnapshotItemViews.h"
#include "ui/snapshots/view/SnapshotsWindow.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;
using I = SnapshotToolbarItem;

// Texts of a menu's enabled entries, separators left out.
std::vector<QString> menuTexts(QMainWindow& window, const QString& title) {
    // Reads the entries as they are, without announcing that the menu is about to show. A title
    // that matches no menu gives an empty list.
    std::vector<QString> texts;
    for (QAction* menu : window.menuBar()->actions()) {
        if (menu->text() != title || menu->menu() == nullptr) continue;
        for (QAction* item : menu->menu()->actions()) {
            if (!item->isSeparator()) texts.push_back(item->text());
        }
    }
    return texts;
}

// The window opened through the router over the fixture's Ubuntu snapshots.
class SnapshotsWindowTest : public UiLibraryTest {
protected:
    // The order matters: the snapshots are on disk before any window opens, the menu hooks point
    // into the context created just before, and the router can open "snapshots-view" only after
    // the registration.
    void SetUp() override {
        UiLibraryTest::SetUp();
        F::writeSnapshots(bundles.path(), F::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
        registerSnapshotWindows(router, ui->context);
    }

    // Windows go first because they use the context. The menu hooks hold a pointer to its
    // services, so they are cleared before the context is destroyed.
    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Gives null if the router returns nothing or a window of another type, so tests check the
    // result before using it.
    SnapshotsWindow* open(const std::string& name = F::kUbuntu) {
        return dynamic_cast<SnapshotsWindow*>(router.open("snapshots-view", name));
    }

    // The click lands in the middle of the row, and the events it causes are handled before the
    // return. A missing row fails the test, but the assertion leaves only this helper and the
    // caller goes on.
    void click(SnapshotsWindow& window, const std::string& name) {
        QWidget* row = window.itemView().rowWidget(name);
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
        QCoreApplication::processEvents();
    }

    // Declared before the context that is built on it, so it is destroyed after it.
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

// The menu bar's entry `text` of the menu `title`.
QAction* menuEntry(QMainWindow& window, const QString& title, const QString& text) {
    for (QAction* menu : window.menuBar()->actions()) {
        if (menu->text() != title || menu->menu() == nullptr) continue;
        // Announces the menu as Qt does before showing it, so that entries refreshed at that
        // moment are up to date before one is picked.
        emit menu->menu()->aboutToShow();
        for (QAction* item : menu->menu()->actions()) {
            if (item->text() == text) return item;
        }
    }
    // Reached if the menu or the entry does not exist; callers assert on it before triggering.
    return nullptr;
}

TEST_F(SnapshotsWindowTest, OpensOverTheMachinesSnapshots) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Snapshots Ubuntu Desktop");
    EXPECT_EQ(window->minimumSize(), QSize(600, 600));
    // The default order puts favourites first, then tagged snapshots, then the rest, each by name.
    EXPECT_EQ(window->shownNames(),
              (Names{"Base install", "Clean state", "Kernel 6.8", "Before update", "nightly"}));
    auto* row = dynamic_cast<SnapshotRow*>(window->itemView().rowWidget("Base install"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->nameLabel()->toolTip(), "Notes of Base install");
    EXPECT_EQ(row->star()->toolTip(), "Remove from Favorites");
    EXPECT_EQ(row->restoreButton()->toolTip(), "Restore Snapshot");
    EXPECT_FALSE(row->dateLabel()->text().isEmpty());
    // One window per machine.
    EXPECT_EQ(open(), window);
}

// A snapshot whose stored date is no date shows that value as not readable, never today's date,
// and opening the window leaves the list as it was.
TEST_F(SnapshotsWindowTest, ADateThatIsNotReadableIsShownAsStored) {
    // The date is replaced in the file before the window opens, so the window meets the bad value
    // on its first read.
    const auto list = bundles.path() / "snapshots" / F::kUbuntu / "snapshot.json";
    nlohmann::json records = nlohmann::json::parse(readText(list));
    for (auto& record : records) {
        if (record.value("name", "") == "Base install") record["date"] = "2026-12-01 10:00:00";
    }
    writeText(list, records.dump(2));
    // Kept after the edit and compared once the window is open, so a silent rewrite of the list,
    // for instance with a corrected date, would be noticed.
    const std::string written = readText(list);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto* row = dynamic_cast<SnapshotRow*>(window->itemView().rowWidget("Base install"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->dateLabel()->text(), R"(not readable (stored as "2026-12-01 10:00:00"))");
    EXPECT_EQ(readText(list), written);
}

TEST_F(SnapshotsWindowTest, AWindowWithoutAMachineClosesItself) {
    // The guarded pointer turns null when the window is deleted. The window still exists when the
    // router returns it and goes away once the event loop runs.
    QPointer<QWidget> window = router.open("snapshots-view");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));
}

TEST_F(SnapshotsWindowTest, TheToolbarAndMenuFollowTheSelection) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Without a selection only the actions that need no snapshot are offered.
    EXPECT_EQ(window->toolbarIds(), (std::vector<I>{I::timeline, I::create, I::help}));
    EXPECT_EQ(menuTexts(*window, "Snapshots"), (std::vector<QString>{"Create", "Show Timeline"}));

    click(*window, "Kernel 6.8");
    EXPECT_EQ(window->model().selectedItem(), "Kernel 6.8");
    // A selection puts the actions for that snapshot in front of the general ones, which keep
    // their order.
    EXPECT_EQ(window->toolbarIds(),
              (std::vector<I>{I::favorite, I::tagColor, I::quickInfo, I::configuration, I::edit,
                              I::remove, I::timeline, I::create, I::help}));
    EXPECT_EQ(menuTexts(*window, "Snapshots"),
              (std::vector<QString>{"Create", "Show Timeline", "Edit", "Delete", "Restore",
                                    "Create Template", "Create Virtual Machine", "Configuration"}));

    // The snapshot stays selected here, so the toolbar has to react to the settings themselves:
    // the favourite and tag buttons go without another click.
    ui->settings.set(SettingsKeys::favorites, false);
    ui->settings.set(SettingsKeys::tagColors, false);
    EXPECT_EQ(window->toolbarIds(),
              (std::vector<I>{I::quickInfo, I::configuration, I::edit, I::remove, I::timeline,
                              I::create, I::help}));
}

TEST_F(SnapshotsWindowTest, TheFavouriteStarAndTagColourAreStoredInTheList) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto* row = dynamic_cast<SnapshotRow*>(window->itemView().rowWidget("nightly"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->star()->toolTip(), "Add to Favorites");
    row->star()->click();
    QCoreApplication::processEvents();
    // A separate store on the same machine shows what was saved, independent of the window's own
    // store.
    SnapshotManager second(library->openedTarget(F::kUbuntu), *library);
    const auto stored = second.snapshots().value();
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const Snapshot& s) {
        return s.name == "nightly" && s.favorite;
    }));
    // Favourites come first: nightly joins them.
    EXPECT_EQ(window->shownNames()[2], "nightly");

    window->model().setSelectedItem("Before update");
    window->showTagColorPopover("Before update");
    ASSERT_NE(window->itemPopover(), nullptr);
    auto* picker = window->itemPopover()->findChild<TagColorPickerView*>();
    ASSERT_NE(picker, nullptr);
    // The first swatch stands for the first palette colour, and that colour's text is what the
    // snapshot must hold afterwards.
    picker->swatches().front()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->model().snapshotNamed("Before update")->tagColor,
              tagColorPalette().front().toStdString());
}

TEST_F(SnapshotsWindowTest, GridGroupsAndEmptyStates) {
    // Both settings are in place before the window opens, so its first layout is already a grouped
    // grid.
    ui->settings.set(SettingsKeys::groups, true);
    ui->settings.setPresentation(ListWindow::snapshots, ViewType::grid);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->itemView().presentation(), ViewType::grid);
    const auto& sections = window->itemView().sections();
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].name, "Lab");
    EXPECT_EQ(sections[2].name, "Default");
    // The grid shows a snapshot as a card, the list as a row, so the cast also proves which
    // presentation was built.
    EXPECT_NE(dynamic_cast<SnapshotCard*>(window->itemView().rowWidget("Kernel 6.8")), nullptr);
    // The named groups' headers can be renamed; Default's cannot.
    int renameButtons = 0;
    // The buttons are found by object name and counted by tooltip. With the sections Lab, Work and
    // Default, two of three headers can be renamed.
    for (auto* button : window->findChildren<IconButtonView*>("renameGroup")) {
        renameButtons += button->toolTip() == "Rename group" ? 1 : 0;
    }
    EXPECT_EQ(renameButtons, 2);

    // A filter that matches nothing shows "No Results"; a machine without snapshots "No
    // Snapshots".
    window->model().selectTagColorFilter("#E0C8FF");
    // No snapshot carries the chosen colour, so the list is empty because of the filter although
    // the machine has snapshots.
    EXPECT_TRUE(window->itemView().isShowingEmptyState());
    auto titles = window->itemView().findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(titles.begin(), titles.end(),
                            [](QLabel* label) { return label->text() == "No Results"; }));

    // The setup wrote snapshots for Ubuntu only, so this machine opens with none and no filter is
    // involved.
    auto* empty = open(F::kDebian);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->itemView().isShowingEmptyState());
    titles = empty->itemView().findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(titles.begin(), titles.end(),
                            [](QLabel* label) { return label->text() == "No Snapshots"; }));
}

// A snapshot list that does not read is not shown as "No Snapshots": the window says why,
// naming the file.
TEST_F(SnapshotsWindowTest, AListThatDoesNotReadIsSaidNotShownEmpty) {
    const auto list = bundles.path() / "snapshots" / F::kDebian / "snapshot.json";
    // The setup creates no snapshots for this machine, so the folder has to exist before the
    // broken file can be written.
    std::filesystem::create_directories(list.parent_path());
    writeText(list, "{ not a list");
    auto* window = open(F::kDebian);
    ASSERT_NE(window, nullptr);
    // The failure is taken from the window's own store, and the same text is looked for in the
    // window below.
    const auto error = window->model().store().snapshots().failureMessage();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(list.string()), std::string::npos) << *error;
    EXPECT_TRUE(window->itemView().isShowingEmptyState());
    const auto labels = window->itemView().findChildren<QLabel*>();
    std::vector<QString> texts;
    for (QLabel* label : labels) texts.push_back(label->text());
    // Counting instead of searching makes sure that the heading and the message each appear
    // exactly once, and that the text for an empty list does not appear beside them.
    EXPECT_TRUE(std::count(texts.begin(), texts.end(), "The List Cannot Be Read") == 1);
    EXPECT_TRUE(std::count(texts.begin(), texts.end(), QString::fromStdString(*error)) == 1);
    EXPECT_TRUE(std::count(texts.begin(), texts.end(), "No Snapshots") == 0);
    // The unreadable file must keep its bytes; saving an empty list over it would destroy whatever
    // could still be recovered.
    EXPECT_EQ(readText(list), "{ not a list");
}

TEST_F(SnapshotsWindowTest, AGroupIsRenamedFromItsHeaderByReturnOrTheRenameButton) {
    ui->settings.set(SettingsKeys::groups, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Each row gives the way of confirming, the old name, the new name and a snapshot of that
    // group. The callback asks the store for a snapshot's group, so the rename can be checked in
    // the data and not just in the header.
    expectGroupRenames(window->itemView(),
                       {{ConfirmBy::returnKey, "Lab", "Bench", "Kernel 6.8"},
                        {ConfirmBy::button, "Work", "Desk", "Base install"}},
                       [window](const std::string& member) {
                           return window->model().store().groupOfSnapshot(member).value();
                       });
}

TEST_F(SnapshotsWindowTest, ANewAppearanceRedrawsHeadersInItsColours) {
    ui->settings.set(SettingsKeys::groups, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // The first section's header as shown (a replaced one goes on the next turn of the loop).
    const auto headerStyle = [&] {
        // The header is looked up again on each call because redrawing replaces it, and a kept
        // pointer could refer to a deleted label. A header that is not found gives an empty text.
        const auto& items = window->itemView();
        QWidget* header = items.headerWidget(items.sections().front().id);
        auto* label = header != nullptr ? header->findChild<QLabel*>("groupName") : nullptr;
        return label != nullptr ? label->styleSheet() : QString();
    };
    const QString before = headerStyle();
    // The appearance is applied to the whole application.
    const QPalette original = QApplication::palette();
    QPalette palette = original;
    palette.setColor(QPalette::WindowText, QColor("#F0F0F0"));
    QApplication::setPalette(palette);
    // The header is rebuilt in response to the palette change, so the events have to be handled
    // before its style is read again.
    QCoreApplication::processEvents();
    const QString after = headerStyle();
    // The palette belongs to the whole application, so it is put back before the checks and does
    // not leak into later tests.
    QApplication::setPalette(original);
    EXPECT_NE(after, before);
    // Hexadecimal F0 is 240, so the colour #F0F0F0 appears in the style as 240,240,240.
    EXPECT_TRUE(after.contains("240,240,240")) << after.toStdString();
}

TEST_F(SnapshotsWindowTest, TheWindowReloadsOnlyOnRefreshSnapshots) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Another store removes a snapshot behind the window's back.
    SnapshotManager other(library->openedTarget(F::kUbuntu), *library);
    ASSERT_TRUE(other.deleteSnapshot(other.snapshots().value().back()).success);
    // A refresh meant for the timeline is delivered first. The window must ignore it and still
    // show five names, although the store on disk already holds four.
    EventBus::shared().post(AppEvent::refreshTimeline());
    mainQueue.runPending();
    EXPECT_EQ(window->shownNames().size(), 5u);
    EventBus::shared().post(AppEvent::refreshSnapshots());
    // Posted events wait in the main queue, and draining it delivers them. Without this step the
    // window would still show the old list.
    mainQueue.runPending();
    EXPECT_EQ(window->shownNames().size(), 4u);
}

TEST_F(SnapshotsWindowTest, SearchBarAndListSizeFollowTheirSettings) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Asks whether the bar would show inside its window, which does not depend on the window
    // itself being on screen.
    EXPECT_FALSE(window->searchBar()->isVisibleTo(window));
    ui->settings.set(SettingsKeys::snapshotShowSearchBar, true);
    EXPECT_TRUE(window->searchBar()->isVisibleTo(window));
    window->searchField()->setText("clean");
    // Typing only starts the search delay, so the timer is stopped and the list is computed at
    // once.
    window->model().searchTimer().stop();
    window->model().recompute();
    EXPECT_EQ(window->shownNames(), (Names{"Clean state"}));
    // Hiding the search empties it.
    ui->settings.set(SettingsKeys::snapshotShowSearchBar, false);
    // A text left in a hidden field would go on filtering the list with nothing on screen to
    // explain it.
    EXPECT_TRUE(window->searchField()->text().isEmpty());

    // The window is enlarged while it shows the grid. Going back to the list must return it to 600
    // by 600 instead of keeping 900 by 700.
    ui->settings.setPresentation(ListWindow::snapshots, ViewType::grid);
    window->resize(900, 700);
    ui->settings.setPresentation(ListWindow::snapshots, ViewType::list);
    EXPECT_EQ(window->size(), QSize(600, 600));
}

TEST_F(SnapshotsWindowTest, ExtraDetailsAreMeasuredWhileTheyShow) {
    ui->settings.set(SettingsKeys::snapshotShowExtraDetails, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // The pass publishes on the main queue once every snapshot is measured.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both queues are turned because results are published on the main queue while widgets update
    // through Qt's events. The loop ends with five results or after 30 seconds, and the assertion
    // below tells the two apart.
    while (window->allSnapshotExtras().size() < 5 && std::chrono::steady_clock::now() < deadline) {
        mainQueue.runPending();
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(window->allSnapshotExtras().size(), 5u);
    EXPECT_EQ(window->allSnapshotExtras().at("nightly").cpu, "2 vCPU");
    auto* row = dynamic_cast<SnapshotRow*>(window->itemView().rowWidget("nightly"));
    ASSERT_NE(row, nullptr);
    // The separator is a middle dot, hence the conversion from UTF-8. Only the start of the line
    // is compared; the details after the memory size are left open.
    EXPECT_TRUE(row->detailsLabel()->text().startsWith(QString::fromUtf8("2 vCPU \u00b7 2048 MB")))
        << row->detailsLabel()->text().toStdString();
    // Switched off, the lines go.
    ui->settings.set(SettingsKeys::snapshotShowExtraDetails, false);
    // Switching the setting off drops the measured values as well as hiding the label in the row.
    EXPECT_TRUE(window->allSnapshotExtras().empty());
    EXPECT_FALSE(row->detailsLabel()->isVisibleTo(row));
}

TEST_F(SnapshotsWindowTest, TheBarsTogglesShowWhatIsOnAndWhatAClickDoes) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    ControlBar* bar = window->controlBar();
    ControlBarClicks clicks(*bar);
    // The first palette colour is used throughout, so the matching swatch in the popover is the
    // first one too.
    const QString red = tagColorPalette().front();
    struct Toggle {
        const char* label;
        IconButtonView* button;
        std::function<void(bool)> click;
        QString offHelp;
        QString onHelp;
    };
    // Each row pairs a button with the click that flips it and the tooltips for both states. The
    // flag passed to the click tells whether it switches on or off; these three ignore it because
    // the same action does both.
    const std::vector<Toggle> toggles = {
        {"search", bar->searchButton(), [&](bool) { clicks.clickSearch(); }, "Show Search",
         "Hide Search"},
        {"extras", bar->extrasButton(), [&](bool) { clicks.clickExtras(); }, "Show Extra Details",
         "Hide Extra Details"},
        // The colour chosen again clears the filter.
        {"tag colour", bar->tagColorButton(), [&](bool) { clicks.chooseTagColor(red); },
         "Filter by Tag Color", "Clear Tag Color Filter"},
    };
    // Each button goes from off to on and back to off, so a round leaves the bar as the next one
    // expects it. The tooltip names what the next click would do, and the accent marks the state
    // that is on.
    for (const auto& toggle : toggles) {
        SCOPED_TRACE(toggle.label);
        ASSERT_NE(toggle.button, nullptr);
        EXPECT_FALSE(ControlBar::isAccented(toggle.button));
        EXPECT_EQ(toggle.button->toolTip(), toggle.offHelp);
        toggle.click(true);
        EXPECT_TRUE(ControlBar::isAccented(toggle.button));
        EXPECT_EQ(toggle.button->toolTip(), toggle.onHelp);
        toggle.click(false);
        EXPECT_FALSE(ControlBar::isAccented(toggle.button));
        EXPECT_EQ(toggle.button->toolTip(), toggle.offHelp);
    }

    // The tag filter narrows the list, is ringed in its popover and cleared by "Clear Filter".
    clicks.chooseTagColor(red);
    EXPECT_EQ(window->shownNames(), (Names{"Kernel 6.8"}));
    // While the filter is on, its button takes the chosen colour, so the bar shows which colour is
    // active.
    EXPECT_EQ(bar->tagColorButton()->foregroundColor(), QColor(red));
    TagColorPickerView* picker = clicks.openTagColorPopover();
    ASSERT_NE(picker, nullptr);
    // The first swatch belongs to the active colour and must be marked as the current one when the
    // popover opens again.
    EXPECT_TRUE(TagColorPickerView::isCurrent(picker->swatches().front()));
    ASSERT_NE(picker->clearButton(), nullptr);
    clickWidget(picker->clearButton());
    // Clearing the filter from the popover has the same effect as choosing the colour again: the
    // whole list is back and the button loses its accent.
    EXPECT_EQ(window->shownNames().size(), 5u);
    EXPECT_FALSE(ControlBar::isAccented(bar->tagColorButton()));

    // The sort popover marks the current order.
    clicks.chooseSort("nameDescending");
    Popover* sort = clicks.openSortPopover();
    ASSERT_NE(sort, nullptr);
    for (auto* row : sort->findChildren<PopoverMenuItemView*>()) {
        // Compares both ways: the chosen order has to be marked, and the other rows must not be.
        EXPECT_EQ(row->isMarked(), row->objectName() == "nameDescending")
            << row->objectName().toStdString();
    }
    EXPECT_EQ(bar->sortButton()->toolTip(), "Sort Options");

    // Without tag colours the filter is not offered.
    ui->settings.set(SettingsKeys::tagColors, false);
    EXPECT_FALSE(bar->tagColorButton()->isVisible());
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

// A restore or deletion asked in the snapshots window of one machine changes nothing once
// another machine bears its name by the time it is confirmed: it is refused in words, and both
// machines' bundles and snapshot folders stay as they were.
TEST_F(SnapshotsWindowTest, RestoreAndDeleteChangeNothingOnceAnotherMachineBearsItsName) {
    // Two swaps are run for each action, four rounds in all. Restoring and deleting use separate
    // groups of machines.
    const auto restored = identitySwaps(F::kUbuntu, F::kKali, F::kFedora, F::kNixos);
    const auto deleted = identitySwaps(F::kDebian, F::kSuse, F::kAlpine, F::kNixos);
    const std::vector<std::pair<bool, IdentitySwap>> runs = {
        {true, restored[0]}, {true, restored[1]}, {false, deleted[0]}, {false, deleted[1]}};
    for (const auto& [restore, swap] : runs) {
        SCOPED_TRACE(std::string(restore ? "restore, " : "delete, ") + swap.what);
        // The setup has already written the snapshots for Ubuntu; another opened machine gets its
        // own here, before its window opens.
        if (swap.opened != F::kUbuntu) F::writeSnapshots(bundles.path(), swap.opened);
        auto* window = open(swap.opened);
        ASSERT_NE(window, nullptr);
        // The snapshot has to be selected, since "Delete" is in the menu only while there is a
        // selection.
        click(*window, "Base install");
        // Both machines' bundles and snapshot folders.
        std::string movedTo;
        // Maps each full path to its bytes, so comparing two results finds changed, added and
        // removed files alike. The second machine name is empty until the swap has happened and is
        // skipped until then.
        const auto files = [&] {
            std::map<std::string, std::string> all;
            for (const std::string& name : {swap.opened, movedTo}) {
                if (name.empty()) continue;
                for (const auto& folder : {bundle(name), bundles.path() / "snapshots" / name}) {
                    for (auto& [path, bytes] : filesUnder(folder)) {
                        all[(folder / path).string()] = std::move(bytes);
                    }
                }
            }
            return all;
        };
        std::map<std::string, std::string> before;
        // Runs while the confirmation is open. The swap comes first, then the queue is drained so
        // that its follow-up work is done, and only then are the files recorded. Any later
        // difference therefore comes from the confirmed action and not from the swap.
        const auto meanwhile = [&] {
            movedTo = swap.replace(*library);
            mainQueue.runPending();
            before = files();
        };
        // The window reports a restore's answer; the store reports a deletion's as an alert.
        const std::size_t alertsBefore = alerts.alerts().size();
        ui->services.calls.clear();
        if (restore) {
            // Takes the place of the restore question: the machines are swapped while it is asked,
            // and the answer is given afterwards. The window keeps this callback, which refers to
            // locals of this round, so the window is closed before the round ends.
            window->confirmRestore = [&](const std::string&) {
                meanwhile();
                return RestoreChoice{true, false};
            };
            auto* row = dynamic_cast<SnapshotRow*>(window->itemView().rowWidget("Base install"));
            ASSERT_NE(row, nullptr);
            row->restoreButton()->click();
        } else {
            // The deletion is confirmed through the services instead, so the answer is prepared in
            // advance and the swap is hooked in to run while the question is open.
            ui->services.confirmAnswers = {true};
            ui->services.whileConfirming = meanwhile;
            QAction* remove = menuEntry(*window, "Snapshots", "Delete");
            ASSERT_NE(remove, nullptr);
            remove->trigger();
            // The hook refers to locals of this round and must not be called after they are gone.
            ui->services.whileConfirming = nullptr;
        }
        // Brings both kinds of answer into one list of texts: the recorded reports for a restore,
        // and for a deletion the new alerts as "alert|message|true" or "alert|message|false".
        const auto said = [&] {
            if (restore) return ui->services.reports();
            Names shown;
            for (const auto& alert : alerts.alertsSince(alertsBefore)) {
                shown.push_back("alert|" + alert.message + "|" +
                                (alert.isError ? "true" : "false"));
            }
            return shown;
        };
        // The answer may arrive later through the main queue, so each check drains the queue first
        // while the event loop keeps turning.
        const bool answered = QTest::qWaitFor([&] {
            mainQueue.runPending();
            return !said().empty();
        });
        ASSERT_TRUE(answered) << "no answer to the " << (restore ? "restore" : "deletion");
        const std::string refusal = BrennixManager::replacedWhileOpenMessage(swap.opened);
        // Comparing whole lists means the refusal must be the single message, marked as an error;
        // an extra success message would fail too.
        EXPECT_EQ(said(),
                  (Names{restore ? "report|" + refusal + "|true|" : "alert|" + refusal + "|true"}));
        // The files are read again under both names, the opened one and the one returned by the
        // swap, and must match what was recorded just after it.
        EXPECT_EQ(files(), before);
        // The window is closed and deleted so that the next round opens a new one and no callback
        // from this round is left behind.
        window->close();
        deleteUiTopLevelWindows();
    }
}

}  // namespace
}  // namespace brennix::test
