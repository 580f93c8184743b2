/*
 * Drives the checkpoints window as a user would, through rows, toolbar, menus and sheets, and
 * compares what it shows with the store on disk. The base fixture makes the machine and its three
 * checkpoints; the fixture here adds the menu hooks and registers the windows, after which a test
 * opens one through the router. Changes made by settings or the model are checked at once, while
 * background work is awaited with serveUntil. Several tests alter files or the store behind an
 * open window to pin down when it may follow and when it must refuse.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTest>
#include <algorithm>

#include "CheckpointsTestFixture.h"
#include "core/BundleLayout.h"
#include "core/DiskUsage.h"
#include "support/TestFiles.h"
#include "support/ui/ControlBarClicks.h"
#include "support/ui/IdentitySwaps.h"
#include "ui/checkpoints/model/CheckpointsModel.h"
#include "ui/checkpoints/view/CheckpointItemViews.h"
#include "ui/checkpoints/view/CheckpointsWindow.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/diskanalyzer/model/DiskAnalyzerScan.h"
#include "ui/sheets/view/CheckpointSheet.h"
#include "ui/sheets/view/LinkedCloneSheet.h"
#include "ui/sheets/view/SheetRegistry.h"
#include "ui/sheets/view/SnapshotSheet.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;
using I = CheckpointToolbarItem;

// A menu's entries with their enabled state ("-" marks a disabled one), separators left out.
std::vector<QString> menuEntries(const QList<QAction*>& actions) {
    std::vector<QString> entries;
    for (QAction* item : actions) {
        if (!item->isSeparator()) entries.push_back((item->isEnabled() ? "" : "-") + item->text());
    }
    return entries;
}

// Answers an empty list when no menu bears the title, so a comparison with expected entries fails
// with a readable difference instead of a crash.
std::vector<QString> barMenu(QMainWindow& window, const QString& title) {
    for (QAction* menu : window.menuBar()->actions()) {
        if (menu->text() == title && menu->menu() != nullptr) {
            return menuEntries(menu->menu()->actions());
        }
    }
    return {};
}

// The window opened through the router over base's checkpoints.
class CheckpointsWindowTest : public CheckpointsTest {
protected:
    void SetUp() override {
        CheckpointsTest::SetUp();
        // The hooks point into `ui`, so they can be set only after the base SetUp has created it.
        TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
        registerCheckpointWindows(router, ui->context);
    }

    void TearDown() override {
        // The windows go before the hooks are cleared and the settings put back, so no open window
        // reacts to those changes. All of it precedes the base TearDown, which destroys `ui`.
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui->settings.setPresentation(ListWindow::checkpoints, ViewType::list);
        ui->settings.set(SettingsKeys::checkpointShowExtraDetails, false);
        CheckpointsTest::TearDown();
    }

    // Answers null when the router gives no window or one of another type, so tests check the
    // result before using it.
    CheckpointsWindow* open(const std::string& name = kBase) {
        return dynamic_cast<CheckpointsWindow*>(router.open("checkpoints-view", name));
    }

    void click(CheckpointsWindow& window, const std::string& name) {
        QWidget* row = window.itemView().rowWidget(name);
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
        // Lets queued reactions to the click run, so the caller can check the selection straight
        // away.
        QCoreApplication::processEvents();
    }
};

TEST_F(CheckpointsWindowTest, ListsTheChainWithCurrentOnTheNewest) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Checkpoints base");
    EXPECT_EQ(window->minimumSize(), QSize(650, 500));
    EXPECT_EQ(window->shownNames(), (Names{"A", "B", "C"}));
    EXPECT_FALSE(window->externalDiskNote()->isVisibleTo(window));
    for (const char* name : {"A", "C"}) {
        SCOPED_TRACE(name);
        auto* row = dynamic_cast<CheckpointRow*>(window->itemView().rowWidget(name));
        ASSERT_NE(row, nullptr);
        // A and C stand for the two cases: C, the newest, has the badge and a disabled Restore
        // button; A has neither the badge nor a reason to block restoring.
        const bool newest = std::string(name) == "C";
        EXPECT_EQ(row->currentBadge()->isVisibleTo(row), newest);
        EXPECT_EQ(row->restoreButton()->isEnabled(), !newest);
        EXPECT_EQ(row->restoreButton()->toolTip(),
                  newest ? "This is the current state" : "Restore to this Checkpoint");
        EXPECT_EQ(row->nameLabel()->toolTip(), QString("notes of ") + name);
    }
    // Newest first reverses the chain; the badge stays on C.
    window->model().setSortOption(CheckpointSortOption::newestFirst);
    EXPECT_EQ(window->shownNames(), (Names{"C", "B", "A"}));
    // The grid shows the same order with the badge on the first card.
    ui->settings.setPresentation(ListWindow::checkpoints, ViewType::grid);
    // The cast also proves the switch: a row left over from the list presentation is no
    // CheckpointCard and would give null.
    auto* card = dynamic_cast<CheckpointCard*>(window->itemView().rowWidget("C"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->currentBadge()->isVisibleTo(card));
    EXPECT_EQ(window->shownNames(), (Names{"C", "B", "A"}));
    // One window per machine.
    EXPECT_EQ(open(), window);
}

// A checkpoint list that does not read is not shown as "No Checkpoints": the window says why,
// naming the file, and the file stays as it is.
TEST_F(CheckpointsWindowTest, AListThatDoesNotReadIsSaidNotShownEmpty) {
    const auto list = checkpointListPath(bundle(kBase));
    // Written after SetUp made the checkpoints and before the window opens, so the window's first
    // read already meets text that is not a list.
    writeText(list, "{ not a list");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    std::vector<QString> texts;
    // findChildren also returns hidden labels, so the count of 0 below means that "No Checkpoints"
    // is not even present out of sight.
    for (QLabel* label : window->findChildren<QLabel*>()) texts.push_back(label->text());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "The List Cannot Be Read"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "No Checkpoints"), 0);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const QString& text) {
                                return text.contains(QString::fromStdString(list.string()));
                            }),
              1)
        << texts.size() << " labels";
    // The failed read must not replace the file with an empty list, which would lose whatever
    // could still be recovered from it.
    EXPECT_EQ(readText(list), "{ not a list");
}

TEST_F(CheckpointsWindowTest, AWindowWithoutAMachineClosesItself) {
    // QPointer turns null when the widget is deleted. The window still exists right after opening
    // and goes away once the event loop runs, hence the wait.
    QPointer<QWidget> window = router.open("checkpoints-view");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));
}

TEST_F(CheckpointsWindowTest, TheToolbarAndMenuFollowTheSelection) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // With nothing selected, the actions that need a checkpoint are absent rather than disabled.
    EXPECT_EQ(window->toolbarIds(), (std::vector<I>{I::takeSnapshot, I::create, I::help}));
    EXPECT_EQ(barMenu(*window, "Checkpoints"), (std::vector<QString>{"Create", "Take Snapshot"}));

    // B is in the middle of the chain, so it can be restored but not deleted.
    click(*window, "B");
    EXPECT_EQ(window->model().selectedItem(), "B");
    EXPECT_EQ(window->toolbarIds(),
              (std::vector<I>{I::favorite, I::tagColor, I::quickInfo, I::edit, I::restore,
                              I::linkedClone, I::remove, I::takeSnapshot, I::create, I::help}));
    EXPECT_TRUE(window->toolbarButton(I::restore)->isEnabled());
    EXPECT_FALSE(window->toolbarButton(I::remove)->isEnabled());
    EXPECT_EQ(window->toolbarButton(I::remove)->toolTip(),
              "Only the most recent checkpoint can be deleted");
    EXPECT_EQ(barMenu(*window, "Checkpoints"),
              (std::vector<QString>{"Create", "Take Snapshot", "Edit", "-Delete", "Restore",
                                    "Show Overlay in Folder"}));

    // C is the newest, which turns both rules round: it can be deleted, but restoring to it would
    // change nothing.
    click(*window, "C");
    EXPECT_FALSE(window->toolbarButton(I::restore)->isEnabled());
    EXPECT_EQ(window->toolbarButton(I::restore)->toolTip(), "This is the current state");
    EXPECT_TRUE(window->toolbarButton(I::remove)->isEnabled());
    EXPECT_EQ(barMenu(*window, "Checkpoints"),
              (std::vector<QString>{"Create", "Take Snapshot", "Edit", "Delete", "-Restore",
                                    "Show Overlay in Folder"}));

    // The open window has to drop the favorite and tag buttons as soon as the settings change,
    // while the rest keep their order.
    ui->settings.set(SettingsKeys::favorites, false);
    ui->settings.set(SettingsKeys::tagColors, false);
    EXPECT_EQ(window->toolbarIds(),
              (std::vector<I>{I::quickInfo, I::edit, I::restore, I::linkedClone, I::remove,
                              I::takeSnapshot, I::create, I::help}));
    // Turned back on here because this fixture's TearDown does not restore these two settings.
    ui->settings.set(SettingsKeys::favorites, true);
    ui->settings.set(SettingsKeys::tagColors, true);

    // A running machine disables creating; the linked-clone button stays.
    setState(kBase, MachineState::running);
    // The state is replaced directly in the library, so the signal that makes the window look at
    // it again is sent by hand.
    ui->library.runStateChanged(QString::fromStdString(kBase));
    EXPECT_FALSE(window->toolbarButton(I::create)->isEnabled());
    EXPECT_FALSE(window->toolbarButton(I::takeSnapshot)->isEnabled());
    EXPECT_TRUE(window->toolbarButton(I::linkedClone)->isEnabled());
}

TEST_F(CheckpointsWindowTest, TheContextMenuOffersWhatTheCheckpointAllows) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // The pointer deletes the menu at the end of the test, before TearDown deletes the window that
    // is its parent; Qt then no longer counts it among the window's children.
    std::unique_ptr<QMenu> older(window->makeContextMenu("A", window));
    EXPECT_EQ(menuEntries(older->actions()),
              (std::vector<QString>{"Edit", "-Delete", "Restore", "Create Linked Clone",
                                    "Take Snapshot", "Show Overlay in Folder", "Tag Colors"}));
    std::unique_ptr<QMenu> newest(window->makeContextMenu("C", window));
    EXPECT_EQ(menuEntries(newest->actions()),
              (std::vector<QString>{"Edit", "Delete", "-Restore", "Create Linked Clone",
                                    "Take Snapshot", "Show Overlay in Folder", "Tag Colors"}));
    for (QAction* item : newest->actions()) {
        if (item->text() == "Restore") {
            // The menu's tool tip is longer than the toolbar's for the same disabled action, so
            // the two texts are checked separately.
            EXPECT_EQ(item->toolTip(),
                      QString::fromUtf8("This is the current state \u2014 nothing to restore to"));
        }
    }
    // "Show Overlay" reveals without selecting.
    for (QAction* item : older->actions()) {
        if (item->text() == "Show Overlay in Folder") item->trigger();
    }
    EXPECT_EQ(window->model().selectedItem(), std::nullopt);
    // The service records calls as text starting with the action's name, so this proves one reveal
    // and nothing else.
    ASSERT_EQ(ui->services.calls.size(), 1u);
    EXPECT_TRUE(ui->services.calls.front().starts_with("reveal|")) << ui->services.calls.front();

    // Without a disk in the bundle there is no linked clone to offer.
    auto* plain = open(UiLibraryFixture::kDebian);
    ASSERT_NE(plain, nullptr);
    std::unique_ptr<QMenu> menu(plain->makeContextMenu("A", plain));
    const auto entries = menuEntries(menu->actions());
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Create Linked Clone"), 0);
}

TEST_F(CheckpointsWindowTest, EmptyStatesTellNoneFromNarrowed) {
    auto* window = open(UiLibraryFixture::kDebian);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->itemView().isShowingEmptyState());
    const auto title = [&] {
        for (auto* label : window->itemView().findChildren<QLabel*>()) {
            // isVisibleTo asks whether the label would show if the window did, so the test works
            // without showing the window and ignores a label kept hidden.
            if (label->isVisibleTo(window) &&
                (label->text() == "No Checkpoints" || label->text() == "No Results")) {
                return label->text();
            }
        }
        return QString();
    };
    EXPECT_EQ(title(), "No Checkpoints");
    // The list was empty before the search too, so it is the search text, not the number of
    // matches, that changes the message.
    window->model().setSearchText("x");
    EXPECT_EQ(title(), "No Results");
}

TEST_F(CheckpointsWindowTest, ExtraDetailsShowOverlaySizesAndForgetThemWhenHidden) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Replaces the measuring before the details are turned on, so the figures do not depend on
    // real files. Overlays named "active-" get 2'500'000'000 bytes, which C's label shows as 2.50
    // GB; others get 12'345'678, shown for A as 12.3 MB. Units are decimal, with three significant
    // digits.
    window->overlaySize = [](const std::filesystem::path& path) -> std::optional<std::int64_t> {
        return path.filename().string().starts_with("active-") ? 2'500'000'000 : 12'345'678;
    };
    ui->settings.set(SettingsKeys::checkpointShowExtraDetails, true);
    // The sizes arrive later than the setting changes, so the test waits until the three
    // checkpoints have theirs.
    ASSERT_TRUE(serveUntil([&] { return window->allCheckpointExtras().size() == 3; }));
    auto* older = dynamic_cast<CheckpointRow*>(window->itemView().rowWidget("A"));
    auto* newest = dynamic_cast<CheckpointRow*>(window->itemView().rowWidget("C"));
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(older->sizeLabel()->text(), "12.3 MB overlay");
    EXPECT_EQ(newest->sizeLabel()->text(), "2.50 GB overlay");
    EXPECT_EQ(window->controlBar()->extrasButton()->toolTip(), "Hide Extra Details");

    ui->settings.set(SettingsKeys::checkpointShowExtraDetails, false);
    // Forgetting the sizes is immediate: nothing is served between the setting and this check.
    EXPECT_TRUE(window->allCheckpointExtras().empty());
    EXPECT_FALSE(older->sizeLabel()->isVisibleTo(older));
    EXPECT_EQ(window->controlBar()->extrasButton()->toolTip(),
              "Show Extra Details (overlay sizes)");
    // The filters offer no recents here.
    EXPECT_EQ(window->controlBar()->filterButton(FilterType::recents), nullptr);
}

TEST_F(CheckpointsWindowTest, OverlaySizesAreLogicalSizesAsInTheDiskAnalyzer) {
    // A's overlay grows sparse: 50 MB long, hardly any of it allocated.
    const auto stored =
        CheckpointManager(library->openedTarget(kBase), *library).checkpoints().value();
    ASSERT_EQ(stored.front().name, "A");
    // The machine has one disk, so a checkpoint has one layer and its overlay can be taken by
    // index.
    ASSERT_EQ(stored.front().layers.size(), 1u);
    const auto overlay = bundle(kBase) / "checkpoints" / stored.front().layers[0].overlayFilename;
    // Growing the file changes its length and writes no data, so length and allocated space drift
    // far apart.
    std::filesystem::resize_file(overlay, 50'000'000);
    // Guards the premise: if the file system had allocated the space, both measures would agree
    // and the test could not tell them apart.
    ASSERT_LT(regularFileAllocatedBytes(overlay).value_or(-1), 5'000'000);

    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->show();
    ControlBarClicks(*window->controlBar()).clickExtras();
    ASSERT_TRUE(serveUntil([&] { return window->allCheckpointExtras().size() == 3; }));
    auto* row = dynamic_cast<CheckpointRow*>(window->itemView().rowWidget("A"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->sizeLabel()->text(), "50.0 MB overlay");
    // The disk analyzer shows the same figure for it.
    std::optional<double> analyzed;
    for (const auto& item : checkpointOverlayItems(bundle(kBase)).value()) {
        // Despite the field's name, the figure expected here is the logical length: 50'000'000
        // bytes must give the label "50.0 MB overlay", the same text as the row's.
        if (item.name == "A") analyzed = item.allocatedBytes;
    }
    ASSERT_TRUE(analyzed.has_value());
    EXPECT_EQ(QString::fromStdString(overlaySizeLabel(static_cast<std::int64_t>(*analyzed))),
              row->sizeLabel()->text());
}

TEST_F(CheckpointsWindowTest, ListFollowsTheStoreAndReloadsOnRefresh) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Another store of the machine deletes the newest; the window follows on refreshCheckpoints.
    ASSERT_TRUE(
        CheckpointManager(library->openedTarget(kBase), *library).deleteCheckpoint().success);
    mainQueue.runPending();
    // The window does not watch the store: C is already deleted there but stays on show until the
    // event asks for a reload.
    EXPECT_EQ(window->shownNames(), (Names{"A", "B", "C"}));
    EventBus::shared().post(AppEvent::refreshCheckpoints());
    ASSERT_TRUE(serveUntil([&] { return window->shownNames() == Names{"A", "B"}; }));
}

TEST_F(CheckpointsWindowTest, ACheckpointCreatedInTheSheetJoinsTheChainSelected) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->actions().createCheckpoint();
    QPointer<CheckpointSheet> sheet = window->findChild<CheckpointSheet*>();
    ASSERT_FALSE(sheet.isNull());
    // The sheet proposes a name made from the machine's; the test overwrites it before saving.
    EXPECT_EQ(sheet->nameField()->text(), "Checkpoint base");
    sheet->nameField()->setText("D");
    sheet->save();
    // The sheet may have closed and been deleted, or may still be open with its work done. Either
    // ends the wait, and the checks below tell success from failure.
    ASSERT_TRUE(serveUntil([&] { return sheet.isNull() || !sheet->isBusy(); }));
    // The store and the window are compared separately, since a correct file does not prove that
    // the window followed it.
    EXPECT_EQ(storedNames(), (Names{"A", "B", "C", "D"}));
    EXPECT_EQ(window->shownNames(), (Names{"A", "B", "C", "D"}));
    EXPECT_EQ(window->model().selectedItem(), "D");
    EXPECT_TRUE(window->model().isLatestCheckpoint("D"));
    // C's layer now holds what was written while it was the newest.
    const auto stored =
        CheckpointManager(library->openedTarget(kBase), *library).checkpoints().value();
    // Index 2 is C in the chain A, B, C, D.
    ASSERT_EQ(stored[2].layers.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(bundle(kBase) / kCheckpointsFolderName /
                                        stored[2].layers[0].overlayFilename));
}

TEST_F(CheckpointsWindowTest, CreateLinkedCloneOpensTheSheetForkedFromTheCheckpoint) {
    // The toolbar button opens its sheet through the router, so the creation sheets must be
    // registered first.
    registerCreationSheets(router, ui->context);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // The selection comes first because the linked-clone button is on the toolbar only while a
    // checkpoint is selected.
    window->model().setSelectedItem("B");
    window->toolbarButton(I::linkedClone)->click();
    auto* sheet = window->findChild<LinkedCloneSheet*>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->forkLabel(), nullptr);
    // Checks the start of the label alone: the checkpoint's name and the dash are fixed, while the
    // rest is left open.
    EXPECT_TRUE(sheet->forkLabel()->text().startsWith(QString::fromUtf8("B \u2014 ")))
        << sheet->forkLabel()->text().toStdString();
}

// Take Snapshot of a window whose machine was renamed away while another machine took its name:
// Save refuses, and the machine bearing the name keeps its files and has no snapshot.
TEST_F(CheckpointsWindowTest, TakeSnapshotNeverSnapshotsTheMachineThatTookTheWindowsName) {
    registerCreationSheets(router, ui->context);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    const auto swap =
        identitySwaps(kBase, UiLibraryFixture::kFedora, kBase, UiLibraryFixture::kNixos).front();
    // The swap happens behind the open window, which still carries the name "base". The result is
    // the name under which its first machine now lives.
    const std::string movedTo = swap.replace(*library);
    mainQueue.runPending();
    // Gathers the files of both machines and the snapshot folder under the contested name, so that
    // one comparison catches a change in any of these places.
    const auto standing = [&] {
        return std::make_pair(swapFiles(*library, kBase, movedTo),
                              filesUnder(bundles.path() / "snapshots" / kBase));
    };
    // Clears calls recorded so far, so that what the swap may have caused is not mistaken for the
    // answer to Save.
    ui->services.calls.clear();

    window->toolbarButton(I::takeSnapshot)->click();
    QPointer<SnapshotSheet> sheet = window->findChild<SnapshotSheet*>();
    ASSERT_FALSE(sheet.isNull()) << "Take Snapshot opened no sheet";
    // Taken after the sheet has opened, so a difference found later comes from Save and not from
    // opening.
    const auto before = standing();
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(serveUntil([&] { return !reports().empty(); })) << "Save was not answered";
    // Comparing the whole list also rules out a second report beside the refusal.
    EXPECT_EQ(reports(),
              (Names{"report|" + BrennixManager::replacedWhileOpenMessage(kBase) + "|true|"}));
    EXPECT_EQ(standing(), before) << "the machine that took the name was snapshotted";
}

}  // namespace
}  // namespace brennix::test
