#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolBar>
#include <QWidgetAction>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/AppEvent.h"
#include "core/AppVersionManager.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MachineActions.h"
#include "model/LinkedCloneOrigin.h"
#include "runtime/RuntimeMachineActions.h"
#include "support/BadFileForms.h"
#include "support/CoreTestEnvironment.h"
#include "support/ImmutableEntry.h"
#include "support/LibrarySetup.h"
#include "support/MachineStateSetup.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/ui/ControlBarClicks.h"
#include "support/ui/IdentitySwaps.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WidgetInput.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/model/RenameCheck.h"
#include "ui/main/view/CloneSheet.h"
#include "ui/main/view/DailyScheduler.h"
#include "ui/main/view/GroupHeader.h"
#include "ui/main/view/GroupViews.h"
#include "ui/main/view/MachineCard.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/MainWindow.h"
#include "ui/main/view/RenameSheet.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/settings/view/OnboardingSheet.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

NextScheduleEvent shutdownEvent(const char* when) { return {ScheduleAction::shutdown, when}; }

// Records the lifecycle calls the window hands to the run-time.
struct RecordingMachineActions : MachineActions {
    void startVM(const MachineTarget& target, bool select, OperationSource) override {
        const std::string& name = target.name();
        calls.push_back("start " + name + (select ? " select" : ""));
    }
    void stopVM(const MachineTarget& target, bool select, OperationSource) override {
        const std::string& name = target.name();
        calls.push_back("stop " + name + (select ? " select" : ""));
    }
    void shutdownVM(const MachineTarget& target, bool select, OperationSource) override {
        const std::string& name = target.name();
        calls.push_back("shutdown " + name + (select ? " select" : ""));
    }
    void pauseVM(const MachineTarget&, OperationSource) override {}
    void suspendVM(const MachineTarget&, OperationSource) override {}
    void restartVM(const MachineTarget&, OperationSource) override {}
    Outcome deleteVM(const MachineTarget&) override { return Outcome::ok(); }
    std::vector<std::string> calls;
};

// The main window opened through the router over the fixture's folder.
class MainWindowTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        MachineActions::install(&actions);
    }

    void open() {
        ui = std::make_unique<TestUiContext>(*library, router);
        window = openMainWindow(router, *ui);
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        MachineActions::install(nullptr);
        ui.reset();
        UiLibraryTest::TearDown();
    }

    Names shown() const { return window->itemView().keys(); }

    void click(const std::string& name, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* row = window->itemView().rowWidget(name);
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, modifiers, QPoint(row->width() / 2, 10));
        QCoreApplication::processEvents();
    }

    WindowRouter router;
    RecordingMachineActions actions;
    std::unique_ptr<TestUiContext> ui;
    MainWindow* window = nullptr;
};

TEST_F(MainWindowTest, ListGridAndGroupsShowTheFixtureInOrder) {
    open();
    const Names list = {F::kUbuntu, F::kFedora, F::kDebian, F::kNixos,
                        F::kAlpine, F::kKali,   F::kSuse,   F::kRocky};
    EXPECT_EQ(window->windowTitle(), "Control Center");
    EXPECT_EQ(shown(), list);
    EXPECT_NE(qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kKali)), nullptr);
    // No selection: the toolbar's fixed items only.
    using I = ToolbarItemId;
    EXPECT_EQ(window->toolbarIds(),
              (std::vector<I>{I::dashboard, I::templates, I::create, I::quickCreate, I::help}));

    ui->settings.setPresentation(ListWindow::machines, ViewType::grid);
    EXPECT_EQ(window->itemView().presentation(), ViewType::grid);
    EXPECT_EQ(shown(), list);
    EXPECT_NE(qobject_cast<MachineCard*>(window->itemView().rowWidget(F::kKali)), nullptr);

    ui->settings.setPresentation(ListWindow::machines, ViewType::list);
    window->resize(900, 800);
    ui->settings.set(SettingsKeys::groups, true);
    EXPECT_EQ(shown(), (Names{F::kUbuntu, F::kDebian, F::kFedora, F::kAlpine, F::kNixos, F::kKali,
                              F::kSuse, F::kRocky}));
    ASSERT_NE(window->groupHeader("Lab"), nullptr);
    ASSERT_NE(window->groupHeader(""), nullptr);
    EXPECT_FALSE(window->groupHeader("Lab")->renameButton()->isHidden());
    EXPECT_TRUE(window->groupHeader("")->renameButton()->isHidden());
    EXPECT_FALSE(window->groupHeader("")->startAllButton()->isHidden());
    EXPECT_TRUE(window->groupHeader("")->stopAllButton()->isHidden());

    // Start all of "Default" passes over the protected machine.
    window->groupHeader("")->startAllButton()->click();
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"start " + std::string(F::kNixos),
                                                       "start " + std::string(F::kSuse),
                                                       "start " + std::string(F::kRocky)}));
}

TEST_F(MainWindowTest, ARunStateChangeUpdatesOneRowInPlace) {
    open();
    std::map<std::string, QWidget*> before;
    for (const auto& name : shown()) before[name] = window->itemView().rowWidget(name);
    library->setTagColor(F::kRocky, "#E0C8FF");
    emit ui->library.runStateChanged(QString(F::kRocky));
    auto* rocky = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kRocky));
    ASSERT_NE(rocky, nullptr);
    EXPECT_EQ(rocky->state().tagColor, "#E0C8FF");
    for (const auto& name : shown()) EXPECT_EQ(window->itemView().rowWidget(name), before[name]);
    // The list's order waits for a recomputation.
    EXPECT_EQ(shown().back(), F::kRocky);
}

// Every selection builds the toolbar and redraws the rows; what it replaces goes, and what it
// draws again is not made again. The window lives as long as the application, so anything kept
// here per click or per run of a machine adds up for good.
TEST_F(MainWindowTest, SelectingMachinesKeepsNoOldToolbarButtonsOrPictures) {
    open();
    const auto* rocky = window->itemView().rowWidget(F::kRocky)->findChild<QLabel*>("machineIcon");
    ASSERT_NE(rocky, nullptr);
    const qint64 picture = rocky->pixmap().cacheKey();
    const auto windows = QApplication::topLevelWidgets().size();
    for (int round = 0; round < 3; ++round) {
        for (const auto& name : shown()) click(name);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The toolbar's children are the buttons of its items, a spacer and their actions.
    const std::size_t items = window->toolbarIds().size();
    ASSERT_GT(items, 5u);
    EXPECT_EQ(std::size_t(window->toolbar()->findChildren<IconButtonView*>().size()), items);
    EXPECT_EQ(std::size_t(window->toolbar()->actions().size()), items + 1);
    EXPECT_EQ(std::size_t(window->toolbar()->findChildren<QWidgetAction*>().size()), items + 1);
    // A button taken off a toolbar is no child of it any more: it must not live on unseen.
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows);
    // The row's picture is the one drawn first, not a new one per selection.
    EXPECT_EQ(rocky->pixmap().cacheKey(), picture);
}

TEST_F(MainWindowTest, CtrlClicksMakeABatchSelection) {
    open();
    window->resize(675, 600);
    click(F::kSuse);
    EXPECT_EQ(window->selectedName(), QString(F::kSuse));
    EXPECT_TRUE(window->batchBar()->isHidden());
    click(F::kRocky, Qt::ControlModifier);
    EXPECT_EQ(window->model().selectedItems(), (std::set<std::string>{F::kSuse, F::kRocky}));
    EXPECT_FALSE(window->batchBar()->isHidden());
    EXPECT_EQ(window->batchBar()->countLabel()->text(), "2 selected");
    EXPECT_FALSE(window->batchBar()->startButton()->isHidden());
    EXPECT_TRUE(window->batchBar()->stopButton()->isHidden());
    // The toolbar of the stopped single selection (without a dynamic disk inside its bundle
    // it offers no checkpoints).
    using I = ToolbarItemId;
    EXPECT_EQ(window->toolbarIds(),
              (std::vector<I>{I::favorite, I::tagColor, I::dashboard, I::quickInfo,
                              I::snapshots, I::configuration, I::templates, I::create,
                              I::quickCreate, I::help}));
    QCoreApplication::processEvents();

    window->batchBar()->startButton()->click();
    std::sort(actions.calls.begin(), actions.calls.end());
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"start " + std::string(F::kRocky),
                                                       "start " + std::string(F::kSuse)}));
    window->batchBar()->clearButton()->click();
    EXPECT_TRUE(window->batchBar()->isHidden());
}

// A machine of a batch selection deleted elsewhere (over REST, by zelk) leaves the selection:
// the bar counts the machines still there, and the batch acts on them only.
TEST_F(MainWindowTest, ABatchSelectionFollowsAMachineDeletedElsewhere) {
    open();
    click(F::kSuse);
    click(F::kRocky, Qt::ControlModifier);
    ASSERT_EQ(window->batchBar()->countLabel()->text(), "2 selected");
    ASSERT_TRUE(library->deleteVirtualMachine(MachineTarget::resolvedNow(F::kRocky)).success);
    mainQueue.runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->model().selectedItems(), (std::set<std::string>{F::kSuse}));
    // One machine left: no batch is shown for two.
    EXPECT_TRUE(window->batchBar()->isHidden() ||
                window->batchBar()->countLabel()->text() != "2 selected");
    window->batchBar()->startButton()->click();
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"start " + std::string(F::kSuse)}));
}

TEST_F(MainWindowTest, QuickInfoOpensBelowItsToolbarButtonAndSavesNotes) {
    open();
    click(F::kDebian);
    auto* button = window->toolbar()->findChild<QToolButton*>(
        QString("toolbar-%1").arg(int(ToolbarItemId::quickInfo)));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    button->click();
    ASSERT_NE(window->quickInfoPopover(), nullptr);
    EXPECT_EQ(window->quickInfoPopover()->anchor(), button);
    auto* view = window->quickInfoPopover()->findChild<VMConfigQuickView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->shownValues()["Schedule"], "Mon Tue Wed Thu Fri  08:00 → 18:00");
    EXPECT_EQ(view->shownValues()["Headless"], "Yes");
    view->editButton()->click();
    view->notesField()->setPlainText("backs up nightly");
    view->saveNotes();
    // The row's tooltip shows the saved notes.
    auto* row = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kDebian));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->state().tooltip, "backs up nightly");
}

TEST_F(MainWindowTest, RowButtonsAndSearch) {
    open();
    auto* row = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kSuse));
    ASSERT_NE(row, nullptr);
    qobject_cast<IconButtonView*>(row->controlWidget(RowControl::start))->click();
    EXPECT_EQ(actions.calls, std::vector<std::string>{"start " + std::string(F::kSuse) + " select"});
    EXPECT_EQ(window->selectedName(), QString(F::kSuse));

    // The star makes a favourite, which moves up at once.
    row->star()->click();
    EXPECT_EQ(shown()[2], F::kSuse);

    ui->settings.set(SettingsKeys::showSearchBar, true);
    EXPECT_FALSE(window->searchBar()->isHidden());
    window->model().searchTimer().setInterval(10);
    window->searchField()->setText("rock");
    EXPECT_EQ(shown().size(), 8u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown().size() == 1u; }));
    EXPECT_EQ(window->selectedName(), QString());
    ui->settings.set(SettingsKeys::showSearchBar, false);
    EXPECT_TRUE(window->searchField()->text().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown().size() == 8u; }));
}

TEST_F(MainWindowTest, TheTagColorFilterIsChosenRingedAndClearedInItsPopover) {
    open();
    ControlBar* bar = window->controlBar();
    ControlBarClicks clicks(*bar);
    IconButtonView* tag = bar->tagColorButton();
    ASSERT_NE(tag, nullptr);
    const QString green = "#34C759";
    const Names all = shown();
    const Names greens = {F::kDebian, F::kNixos};
    const auto expectUnfiltered = [&](const char* step) {
        SCOPED_TRACE(step);
        Names now = shown();
        std::sort(now.begin(), now.end());
        Names every = all;
        std::sort(every.begin(), every.end());
        EXPECT_EQ(now, every);
        EXPECT_FALSE(ControlBar::isAccented(tag));
        EXPECT_FALSE(tag->foregroundColor().isValid());
        EXPECT_EQ(tag->toolTip(), "Filter by Tag Color");
    };
    const auto chooseGreen = [&](const char* step) {
        SCOPED_TRACE(step);
        clicks.chooseTagColor(green);
        EXPECT_EQ(shown(), greens);
        EXPECT_TRUE(ControlBar::isAccented(tag));
        EXPECT_EQ(tag->foregroundColor(), QColor(green));
        EXPECT_EQ(tag->toolTip(), "Clear Tag Color Filter");
    };

    // Nothing chosen: no ring, nothing to clear.
    TagColorPickerView* picker = clicks.openTagColorPopover();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->clearButton(), nullptr);
    for (QToolButton* swatch : picker->swatches()) {
        EXPECT_FALSE(TagColorPickerView::isCurrent(swatch));
    }
    clickWidget(picker->swatches().front());
    EXPECT_EQ(shown(), Names{F::kUbuntu});

    chooseGreen("another colour replaces the first");
    // Open again: the chosen colour is ringed and "Clear Filter" is offered.
    picker = clicks.openTagColorPopover();
    ASSERT_NE(picker, nullptr);
    for (QToolButton* swatch : picker->swatches()) {
        EXPECT_EQ(TagColorPickerView::isCurrent(swatch), swatch->toolTip() == green);
    }
    ASSERT_NE(picker->clearButton(), nullptr);
    EXPECT_EQ(picker->clearButton()->toolTip(), "Clear Filter");
    clickWidget(picker->clearButton());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return bar->findChild<Popover*>("tagColorPopover") == nullptr; }));
    expectUnfiltered("Clear Filter");

    chooseGreen("set again");
    clicks.chooseTagColor(green);
    expectUnfiltered("the chosen colour once more");

    // Without tag colours there is no filter by them, and a set one ends.
    chooseGreen("before the setting goes off");
    ui->settings.set(SettingsKeys::tagColors, false);
    EXPECT_FALSE(tag->isVisible());
    EXPECT_EQ(shown().size(), all.size());
    EXPECT_FALSE(window->model().selectedTagColor().has_value());
    ui->settings.set(SettingsKeys::tagColors, true);
    expectUnfiltered("the setting on again");
}

TEST_F(MainWindowTest, SearchExtrasAndSortButtonsShowWhatIsOn) {
    open();
    ControlBar* bar = window->controlBar();
    ControlBarClicks clicks(*bar);
    struct Toggle {
        const char* label;
        IconButtonView* button;
        std::function<void()> click;
        const SettingKey<bool>& key;
        QString offHelp;
        QString onHelp;
    };
    const std::vector<Toggle> toggles = {
        {"search", bar->searchButton(), [&] { clicks.clickSearch(); }, SettingsKeys::showSearchBar,
         "Show Search", "Hide Search"},
        {"extras", bar->extrasButton(), [&] { clicks.clickExtras(); },
         SettingsKeys::showExtraDetails, "Show Extra Details", "Hide Extra Details"},
    };
    for (const auto& toggle : toggles) {
        SCOPED_TRACE(toggle.label);
        ASSERT_NE(toggle.button, nullptr);
        for (bool on : {true, false}) {
            toggle.click();
            EXPECT_EQ(ui->settings.value(toggle.key), on);
            EXPECT_EQ(ControlBar::isAccented(toggle.button), on);
            EXPECT_EQ(toggle.button->toolTip(), on ? toggle.onHelp : toggle.offHelp);
        }
    }
    EXPECT_TRUE(window->searchBar()->isHidden());

    // The sort popover marks the current order, and only it.
    const auto marked = [&]() {
        std::vector<std::string> rows;
        Popover* popover = clicks.openSortPopover();
        if (popover == nullptr) return rows;
        for (auto* row : popover->findChildren<PopoverMenuItemView*>()) {
            if (row->isMarked()) rows.push_back(row->objectName().toStdString());
        }
        popover->close();
        QCoreApplication::processEvents();
        return rows;
    };
    EXPECT_EQ(marked(), Names{"nameAscending"});
    const Names byName = shown();
    clicks.chooseSort("dateNewest");
    EXPECT_EQ(window->model().sortOption(), SortOption::dateNewest);
    EXPECT_NE(shown(), byName);
    EXPECT_TRUE(ControlBar::isAccented(bar->sortButton()));
    EXPECT_EQ(marked(), Names{"dateNewest"});
}

TEST_F(MainWindowTest, GroupPopoversOfHeaderBatchBarAndRow) {
    open();
    ui->settings.set(SettingsKeys::groups, true);
    window->resize(900, 800);
    auto groupOf = [this](const std::string& name) -> std::optional<std::string> {
        const auto config = library->configRead(name, true);
        if (!config || !config->group) return std::nullopt;
        return std::string(*config->group);
    };

    // The header's pencil renames the group; the sections follow.
    ASSERT_NE(window->groupHeader("alpha"), nullptr);
    window->groupHeader("alpha")->renameButton()->click();
    ASSERT_NE(window->groupPopover(), nullptr);
    EXPECT_TRUE(window->model().flags.showGroupRenamePopover);
    auto* rename = window->groupPopover()->findChild<GroupRenameView*>();
    ASSERT_NE(rename, nullptr);
    rename->nameField()->setText("beta");
    rename->renameButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->model().flags.showGroupRenamePopover);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->groupPopover() == nullptr; }));
    EXPECT_EQ(groupOf(F::kFedora), "beta");
    EXPECT_NE(window->groupHeader("beta"), nullptr);
    EXPECT_EQ(window->groupHeader("alpha"), nullptr);

    // Two selected machines go into a new group from the batch bar.
    click(F::kSuse);
    click(F::kRocky, Qt::ControlModifier);
    ASSERT_FALSE(window->batchBar()->groupButton()->isHidden());
    ASSERT_TRUE(window->batchBar()->groupButton()->isEnabled());
    window->batchBar()->groupButton()->click();
    auto* batch = window->groupPopover()->findChild<GroupAssignView*>();
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->removeButton(), nullptr);
    QCoreApplication::processEvents();
    batch->nameField()->setText(" Build\t");
    QTest::keyClick(batch->nameField(), Qt::Key_Return);
    EXPECT_EQ(groupOf(F::kSuse), "Build");
    EXPECT_EQ(groupOf(F::kRocky), "Build");
    EXPECT_FALSE(window->model().flags.showBatchGroupPopover);
    EXPECT_NE(window->groupHeader("Build"), nullptr);

    // Now they have a group: the popover offers to take them out again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->groupPopover() == nullptr; }));
    window->batchBar()->groupButton()->click();
    batch = window->groupPopover()->findChild<GroupAssignView*>();
    ASSERT_NE(batch, nullptr);
    ASSERT_NE(batch->removeButton(), nullptr);
    batch->removeButton()->click();
    EXPECT_EQ(groupOf(F::kSuse), std::nullopt);
    EXPECT_EQ(groupOf(F::kRocky), std::nullopt);
    EXPECT_EQ(window->groupHeader("Build"), nullptr);

    // The picker on a machine's row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->groupPopover() == nullptr; }));
    window->showGroupPicker(F::kKali);
    auto* picker = window->groupPopover()->findChild<GroupPickerView*>();
    ASSERT_NE(picker, nullptr);
    picker->groupButtons().front()->click();
    EXPECT_EQ(groupOf(F::kKali), "Lab");
    EXPECT_FALSE(window->model().flags.showGroupPickerPopover);
}

// A rename refreshes the list, which replaces the header the popover hangs from while the
// popover's own key or click handler still runs.
TEST_F(MainWindowTest, AGroupIsRenamedFromItsHeaderByReturnOrTheRenameButton) {
    open();
    ui->settings.set(SettingsKeys::groups, true);
    window->resize(900, 800);
    expectGroupRenames(window->itemView(),
                       {{ConfirmBy::returnKey, "alpha", "beta", F::kFedora},
                        {ConfirmBy::button, "beta", "Gamma ray", F::kAlpine}},
                       [this](const std::string& member) -> std::optional<std::string> {
                           const auto config = library->configRead(member, true);
                           if (!config || !config->group) return std::nullopt;
                           return std::string(*config->group);
                       });
    EXPECT_FALSE(window->model().flags.showGroupRenamePopover);
    EXPECT_NE(window->groupHeader("Gamma ray"), nullptr);
    EXPECT_EQ(window->groupHeader("alpha"), nullptr);
}

TEST_F(MainWindowTest, AClickOnTheWarningBadgeOpensItsWarningsUntilTheNextClick) {
    open();
    ui->settings.set(SettingsKeys::showExtraDetails, true);
    // Alpine's shared folder does not exist.
    QPointer<WarningBadgeView> badge;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        auto* row = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kAlpine));
        badge = row != nullptr ? row->warningBadge() : nullptr;
        return badge != nullptr && badge->isVisible();
    }));

    // The click also selects the row, which is then brought up to date.
    QTest::mouseClick(badge, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->selectedName() == QString(F::kAlpine); }));
    for (int round = 0; round < 3; ++round) {
        mainQueue.runPending();
        QCoreApplication::processEvents();
    }
    ASSERT_FALSE(badge.isNull());
    ASSERT_NE(badge->popover(), nullptr);
    EXPECT_TRUE(badge->popover()->isVisible());
    QStringList texts;
    for (auto* label : badge->popover()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Warnings")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("\u2022 ") +
                               "/nonexistent/brennix-fixture/shared (shared folder)"))
        << texts.join('|').toStdString();

    QTest::mouseClick(badge, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return badge->popover() == nullptr; }));
}

// A machine whose disk image was removed by hand cannot start: its row says so with the warning
// badge that names the image; a machine whose image is there shows none.
TEST_F(MainWindowTest, ARowWhoseDiskImageIsMissingShowsTheWarningBadge) {
    const auto addInnerDisk = [this](const char* name) {
        auto config = *library->configRead(name, true);
        Disk disk = Disk::initDefault();
        disk.type = DiskType::fixed;
        disk.size = 5;
        config.disks.push_back(disk);
        EXPECT_TRUE(library->saveConfig(config));
        return diskImagePath(bundle(name), disk.id);
    };
    const auto removed = addInnerDisk(F::kKali);
    const auto kept = addInnerDisk(F::kSuse);
    writeText(kept, "disk");
    std::filesystem::remove(removed);
    open();
    const auto rowOf = [this](const char* name) {
        return qobject_cast<MachineRow*>(window->itemView().rowWidget(name));
    };
    QPointer<WarningBadgeView> badge;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        badge = rowOf(F::kKali) != nullptr ? rowOf(F::kKali)->warningBadge() : nullptr;
        return badge != nullptr && badge->isVisible();
    })) << "no warning badge on the row of the machine without its disk image";
    EXPECT_EQ(badge->toolTip().toStdString(),
              "Missing paths:\n\u2022 " + removed.string() + " (disk image)");
    ASSERT_NE(rowOf(F::kSuse), nullptr);
    EXPECT_EQ(rowOf(F::kSuse)->warningBadge(), nullptr);
}

// A machine whose linked-clone record does not read is not shown as a machine without a parent:
// its row says the record cannot be read, and its tooltip names the file and why. A record that
// reads shows the parent's name; a machine without one shows nothing there.
TEST_F(MainWindowTest, ARowWhoseLinkedCloneRecordDoesNotReadSaysSo) {
    const auto origin = originPath(bundle(F::kKali));
    LinkedCloneOrigin record;
    record.parentId = library->configRead(F::kSuse, true)->general.id;
    record.parentName = F::kSuse;
    record.forkCheckpointId = common::UUID::random();
    const auto parentButton = [this] {
        deleteUiTopLevelWindows();
        open();
        mainQueue.runPending();
        const auto* row = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kKali));
        return row != nullptr ? row->cloneParentButton() : nullptr;
    };

    for (const auto& [form, label] : badFileForms()) {
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(origin, form);
        const QToolButton* button = parentButton();
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isVisibleTo(window)) << "the row says nothing of its record";
        EXPECT_EQ(button->text().toStdString(), "Linked-clone record cannot be read");
        EXPECT_NE(button->toolTip().toStdString().find(origin.string()), std::string::npos)
            << button->toolTip().toStdString();
        std::error_code ignored;
        std::filesystem::permissions(origin, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(origin);
    }

    writeText(origin, record.toJSONText());
    const QToolButton* parent = parentButton();
    ASSERT_NE(parent, nullptr);
    EXPECT_TRUE(parent->isVisibleTo(window));
    EXPECT_EQ(parent->text().toStdString(), F::kSuse);
    std::filesystem::remove(origin);
    const QToolButton* none = parentButton();
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->isVisibleTo(window));
}

// A row whose configuration does not read shows no star (whether it is a favourite is not
// known), but keeps the star's place: its name stands where every other row's name stands.
TEST_F(MainWindowTest, ARowWhoseConfigurationDoesNotReadKeepsItsNameInLine) {
    writeText(bundle(F::kKali) / "config.json", "{ damaged");
    library->loadItems();
    open();
    mainQueue.runPending();
    window->show();
    QCoreApplication::processEvents();
    const auto* unreadable = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kKali));
    const auto* other = qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kSuse));
    ASSERT_NE(unreadable, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(unreadable->detailsLabel(), nullptr);
    EXPECT_EQ(unreadable->detailsLabel()->text().toStdString(), "Configuration cannot be read");
    EXPECT_EQ(unreadable->nameLabel()->mapTo(unreadable, QPoint()).x(),
              other->nameLabel()->mapTo(other, QPoint()).x())
        << "the name of the row that does not read stands out of line";
}

TEST_F(MainWindowTest, PerMachinePopoversOpenOnTheRow) {
    open();
    click(F::kSuse);
    auto* tag = window->toolbar()->findChild<QToolButton*>(
        QString("toolbar-%1").arg(int(ToolbarItemId::tagColor)));
    ASSERT_NE(tag, nullptr);
    tag->click();
    ASSERT_NE(window->machinePopover(), nullptr);
    EXPECT_EQ(window->machinePopover()->anchor(), window->itemView().rowWidget(F::kSuse));
    EXPECT_TRUE(window->model().flags.showTagColorPopover);
    window->machinePopover()->close();
    EXPECT_FALSE(window->model().flags.showTagColorPopover);

    // No run-time manager: no balloon popover.
    EXPECT_FALSE(window->showBalloonPopover(F::kSuse));
    EXPECT_FALSE(window->model().flags.showBalloonPopover);
}

TEST_F(MainWindowTest, AScheduleChangeShowsTheRowsNextEventAgain) {
    open();
    const auto nextEvent = [this] {
        return qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kRocky))->state().nextEvent;
    };
    EXPECT_FALSE(nextEvent());
    auto config = *library->configRead(F::kRocky, true);
    config.schedule = {true, {1, 2, 3, 4, 5, 6, 7}, "", "23:59"};
    ASSERT_TRUE(library->saveConfig(config));
    EXPECT_FALSE(nextEvent());

    // The row and the day's plan read the window's clock (UTC in the tests): up to 23:59 the
    // shutdown is today's; from then until midnight it is tomorrow's, and the day has nothing
    // left to arm but the re-plan at 00:00:01.
    using namespace std::chrono;
    const sys_days monday = 2026y / December / 14;
    struct Case {
        const char* name;
        sys_seconds now;
        NextScheduleEvent row;
        bool shutdownArmed;
    };
    const Case cases[] = {
        {"morning", monday + 7h, shutdownEvent("Today 23:59"), true},
        {"a minute before", monday + 23h + 58min, shutdownEvent("Today 23:59"), true},
        {"a second before", monday + 23h + 58min + 59s, shutdownEvent("Today 23:59"), true},
        {"the shutdown's minute", monday + 23h + 59min, shutdownEvent("Tue 23:59"), false},
        {"half a minute before midnight", monday + 23h + 59min + 30s, shutdownEvent("Tue 23:59"),
         false},
        {"midnight", monday + days(1), shutdownEvent("Today 23:59"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui->services.fixedNow = c.now;
        ui->events.bus().post(AppEvent::scheduleChanged());
        mainQueue.runPending();
        EXPECT_EQ(nextEvent(), c.row);
        // The day was planned again.
        const auto& armed = window->scheduler().armedEvents();
        const bool shutdownArmed = std::any_of(armed.begin(), armed.end(), [](const auto& event) {
            return event.vmName == F::kRocky && event.action == ScheduleAction::shutdown;
        });
        EXPECT_EQ(shutdownArmed, c.shutdownArmed);
        // Each of them, midnight included, plans again at the next 00:00:01: Tuesday's.
        const auto midnight = window->scheduler().midnightAt();
        ASSERT_TRUE(midnight);
        EXPECT_EQ(midnight->toUTC().toString(Qt::ISODate).toStdString(), "2026-12-15T00:00:01Z");
    }

    // Switching the scheduler off leaves no timer; on again plans the day.
    ui->settings.set(SettingsKeys::schedulerEnabled, false);
    EXPECT_FALSE(window->scheduler().hasTimers());
    ui->settings.set(SettingsKeys::schedulerEnabled, true);
    EXPECT_TRUE(window->scheduler().hasTimers());
}

TEST_F(MainWindowTest, RefreshExtraDetailsStartsANewPassOnlyWhileShown) {
    open();
    // The bus and the extras publish on the main queue.
    const auto published = [this] {
        mainQueue.runPending();
        return window->allVMExtras().size();
    };
    ui->events.bus().post(AppEvent::refreshExtraDetails());
    EXPECT_EQ(published(), 0u);

    ui->settings.set(SettingsKeys::showExtraDetails, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return published() == 8u; }));
    window->setAllVMExtras({});
    ui->events.bus().post(AppEvent::refreshExtraDetails());
    ASSERT_TRUE(QTest::qWaitFor([&] { return published() == 8u; }));
}

TEST(RenameCheckTest, WhichNamesRenameMayTake) {
    const struct {
        std::optional<std::string> current;
        const char* text;
        bool enabled;
        const char* newName;
        const char* message;
    } cases[] = {
        {"vm", "", false, "", ""},
        {"vm", " \t\n", false, "", ""},
        {"vm", "vm", false, "vm", ""},
        {"vm", "  vm\n", false, "vm", ""},
        {"vm", "a/b", false, "a/b", "Invalid Virtual Machine name \"a/b\"."},
        {"vm", " .. ", false, "..", "Invalid Virtual Machine name \"..\"."},
        {"vm", " .vm ", false, ".vm",
         "Invalid Virtual Machine name \".vm\": a name that begins with \".\" would hide the "
         "machine."},
        {"vm", "v.m.", true, "v.m.", ""},
        // Whether another machine has the name is the rename's to say.
        {"vm", "other", true, "other", ""},
        {"vm", "  new name ", true, "new name", ""},
        {"vm", "VM", true, "VM", ""},
        {std::nullopt, "anything", true, "anything", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const RenameCheck check = checkRename(c.current, c.text);
        EXPECT_EQ(check.enabled, c.enabled);
        EXPECT_EQ(check.newName, c.newName);
        EXPECT_EQ(check.message, c.message);
    }
}

TEST_F(MainWindowTest, RenameSheetRefusesUnusableNamesAndRenamesTheBundleAndRow) {
    open();
    window->showRename(F::kRocky);
    QPointer<RenameSheet> sheet = window->renameSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(window->selectedName().toStdString(), F::kRocky);
    EXPECT_EQ(sheet->nameField()->text().toStdString(), F::kRocky);
    EXPECT_FALSE(sheet->renameButton()->isEnabled());
    sheet->nameField()->setText("../elsewhere");
    EXPECT_FALSE(sheet->renameButton()->isEnabled());
    EXPECT_TRUE(sheet->messageLabel()->isVisible());
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(),
              "Invalid Virtual Machine name \"../elsewhere\".");
    // A name that would hide the machine, typed.
    sheet->nameField()->clear();
    QTest::keyClicks(sheet->nameField(), ".m1");
    EXPECT_FALSE(sheet->renameButton()->isEnabled());
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(),
              "Invalid Virtual Machine name \".m1\": a name that begins with \".\" would hide "
              "the machine.");

    // Another machine's name: the sheet closes, the message shows, nothing moves.
    sheet->nameField()->setText(F::kDebian);
    EXPECT_FALSE(sheet->messageLabel()->isVisible());
    ASSERT_TRUE(sheet->renameButton()->isEnabled());
    sheet->renameButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
    EXPECT_EQ(ui->services.reports(),
              (Names{"report|A Virtual Machine with the name \"debian-server\" already "
                     "exists.|true|"}));
    EXPECT_EQ(window->selectedName().toStdString(), F::kRocky);
    EXPECT_TRUE(std::filesystem::exists(bundle(F::kRocky)));

    // Cancel changes nothing.
    window->showRename(F::kRocky);
    sheet = window->renameSheet();
    sheet->nameField()->setText("Rocky 10");
    sheet->findChild<QPushButton*>("cancel")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
    EXPECT_EQ(ui->services.reports().size(), 1u);

    // A free name moves the bundle; the row and the selection follow. Return in the name field
    // renames.
    window->showRename(F::kRocky);
    sheet = window->renameSheet();
    sheet->nameField()->setText("  Rocky 10\n");
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
    EXPECT_EQ(ui->services.reports().back(),
              "report|Virtual Machine renamed successfully!|false|");
    EXPECT_FALSE(std::filesystem::exists(bundle(F::kRocky)));
    EXPECT_TRUE(std::filesystem::exists(bundle("Rocky 10")));
    EXPECT_EQ(window->selectedName(), "Rocky 10");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        return window->shownNames().contains("Rocky 10") &&
               !window->shownNames().contains(F::kRocky);
    }));
}

// The sheet was opened for a stopped machine; what happens before Return is pressed decides.
TEST_F(MainWindowTest, TheRenameSheetsReturnIsRefusedForAMachineStartedOrDeletedMeanwhile) {
    const auto handle = installStateHandle(*library, F::kRocky, MachineState::stopped);
    ASSERT_NE(handle, nullptr);
    open();
    const auto renameWith = [&](const std::function<void()>& meanwhile) {
        window->showRename(F::kRocky);
        QPointer<RenameSheet> sheet = window->renameSheet();
        EXPECT_NE(sheet, nullptr);
        if (!sheet) return;
        sheet->nameField()->selectAll();
        QTest::keyClicks(sheet->nameField(), "Rocky 10");
        meanwhile();
        QTest::keyClick(sheet->nameField(), Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); })) << "the sheet stayed open";
    };

    // Started (by a request, a shortcut, the schedule) while the sheet was open.
    renameWith([&] { handle->setState(MachineState::running); });
    EXPECT_EQ(ui->services.reports(),
              (Names{"report|Please stop the virtual machine before renaming it.|true|"}));
    EXPECT_TRUE(std::filesystem::exists(bundle(F::kRocky)));
    EXPECT_FALSE(std::filesystem::exists(bundle("Rocky 10")));
    EXPECT_EQ(window->selectedName().toStdString(), F::kRocky);

    // Deleted while the sheet was open: said, not silently dropped.
    handle->setState(MachineState::stopped);
    renameWith([&] {
        ASSERT_TRUE(library->deleteVirtualMachine(MachineTarget::resolvedNow(F::kRocky)).success);
        mainQueue.runPending();
    });
    EXPECT_EQ(ui->services.reports().back(),
              "report|Virtual Machine \"Rocky Linux\" no longer exists.|true|");
    EXPECT_FALSE(std::filesystem::exists(bundle(F::kRocky)));
    EXPECT_FALSE(std::filesystem::exists(bundle("Rocky 10")));
}

// The sheet was opened on one machine; while it was open another machine came to bear the
// name. Return renames nothing: neither the machine that bears the name now nor the one the
// sheet was opened on.
TEST_F(MainWindowTest, TheRenameSheetRenamesNothingOnceAnotherMachineBearsItsName) {
    struct Case {
        const char* what;
        std::string opened;
        // Leaves another machine named `opened`; answers where the opened one went (empty: gone).
        std::function<std::string()> replace;
    };
    const std::vector<Case> cases = {
        {"names swapped", F::kRocky,
         [&] {
             EXPECT_TRUE(library->renameVirtualMachine(F::kRocky, "Rocky moved").success);
             EXPECT_TRUE(library->renameVirtualMachine(F::kKali, F::kRocky).success);
             return std::string("Rocky moved");
         }},
        {"deleted and a clone made under its name", F::kAlpine,
         [&] {
             EXPECT_TRUE(
                 library->deleteVirtualMachine(MachineTarget::resolvedNow(F::kAlpine)).success);
             F::writeDiskImages(*library, F::kNixos);
             EXPECT_TRUE(
                 library
                     ->cloneVirtualMachine(MachineTarget::resolvedNow(F::kNixos), F::kAlpine, true)
                     .success);
             return std::string();
         }},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window->showRename(c.opened);
        QPointer<RenameSheet> sheet = window->renameSheet();
        ASSERT_NE(sheet, nullptr);
        sheet->nameField()->selectAll();
        const std::string typed = std::string("sheet ") + c.what;
        QTest::keyClicks(sheet->nameField(), QString::fromStdString(typed));
        const std::string movedTo = c.replace();
        mainQueue.runPending();
        QTest::keyClick(sheet->nameField(), Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); })) << "the sheet stayed open";
        EXPECT_EQ(ui->services.reports().back(),
                  "report|Virtual Machine \"" + c.opened +
                      "\" was renamed or replaced while this window was open.|true|");
        EXPECT_TRUE(std::filesystem::exists(bundle(c.opened)));
        if (!movedTo.empty()) {
            EXPECT_TRUE(std::filesystem::exists(bundle(movedTo)));
        }
        EXPECT_FALSE(std::filesystem::exists(bundle(typed)));
    }
}

// A deletion asked from a machine's context menu deletes nothing once another machine bears the
// name by the time it is confirmed: neither that machine nor the one the menu was built for.
TEST_F(MainWindowTest, DeleteRemovesNothingOnceAnotherMachineBearsItsName) {
    RuntimeMachineActions runtime(*library);
    MachineActions::install(&runtime);
    open();
    for (const auto& swap : identitySwaps(F::kRocky, F::kKali, F::kAlpine, F::kNixos)) {
        SCOPED_TRACE(swap.what);
        std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(swap.opened, window));
        auto* remove = menu->findChild<QAction*>("delete");
        ASSERT_NE(remove, nullptr);
        SwapFiles before;
        std::string movedTo;
        ui->services.confirmAnswers = {true};
        ui->services.whileConfirming = [&] {
            movedTo = swap.replace(*library);
            mainQueue.runPending();
            before = swapFiles(*library, swap.opened, movedTo);
        };
        ui->services.calls.clear();
        remove->trigger();
        ui->services.whileConfirming = nullptr;
        EXPECT_EQ(
            ui->services.reports(),
            (Names{"report|" + BrennixManager::replacedWhileOpenMessage(swap.opened) + "|true|"}));
        ASSERT_TRUE(std::filesystem::exists(bundle(swap.opened))) << "the other machine went";
        EXPECT_EQ(swapFiles(*library, swap.opened, movedTo), before);
    }

    // Deleted meanwhile: said so.
    std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kSuse, window));
    ui->services.confirmAnswers = {true};
    ui->services.whileConfirming = [&] {
        EXPECT_TRUE(library->deleteVirtualMachine(MachineTarget::resolvedNow(F::kSuse)).success);
    };
    ui->services.calls.clear();
    menu->findChild<QAction*>("delete")->trigger();
    ui->services.whileConfirming = nullptr;
    EXPECT_EQ(ui->services.reports(),
              (Names{"report|" + BrennixManager::noLongerExistsMessage(F::kSuse) + "|true|"}));
}

// A deletion the library refuses once it is confirmed shows one alert, and that alert says why:
// the machine became busy with another operation, its record of linked clones does not read, or
// the machines' folder does not let the bundle go.
TEST_F(MainWindowTest, ARefusedDeletionShowsOneAlertWithItsReason) {
    RuntimeMachineActions runtime(*library);
    MachineActions::install(&runtime);
    open();
    std::optional<std::string> cannotLock;
    struct Case {
        const char* what;
        std::string name;
        // Refuses the deletion for as long as what it answers lives.
        std::function<std::shared_ptr<const void>()> refuse;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"busy", F::kRocky,
         [] {
             return std::make_shared<const MachineLease>(
                 MachineLocks::acquire(F::kRocky, MachineLocks::kSavingConfiguration));
         },
         "is busy: saving configuration"},
        {"ledger that does not read", F::kAlpine,
         [this]() -> std::shared_ptr<const void> {
             writeText(linkedClonesPath(bundle(F::kAlpine)), "{not json");
             return nullptr;
         },
         "Cannot delete '" + std::string(F::kAlpine) + "'"},
        {"folder that keeps its entries", F::kNixos,
         [this, &cannotLock] {
             auto locked = std::make_shared<const ImmutableEntry>(bundles.path());
             cannotLock = locked->failure();
             return locked;
         },
         "Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(c.name, window));
        auto* remove = menu->findChild<QAction*>("delete");
        ASSERT_NE(remove, nullptr);
        const std::size_t shown = alertMessages().size();
        // The refusal comes while the user confirms.
        std::shared_ptr<const void> refusing;
        ui->services.confirmAnswers = {true};
        ui->services.whileConfirming = [&] { refusing = c.refuse(); };
        remove->trigger();
        ui->services.whileConfirming = nullptr;
        const auto messages = alertMessages();
        refusing.reset();
        if (cannotLock) GTEST_SKIP() << *cannotLock;
        const Names added(messages.begin() + std::ptrdiff_t(shown), messages.end());
        ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
        EXPECT_NE(added.front().find(c.reason), std::string::npos) << added.front();
        EXPECT_TRUE(std::filesystem::exists(bundle(c.name))) << "the machine was deleted";
    }
}

// An export asked from a machine's context menu writes nothing once another machine bears the
// name by the time the folder is chosen.
TEST_F(MainWindowTest, ExportWritesNothingOnceAnotherMachineBearsItsName) {
    open();
    TemporaryDirectory exports;
    for (const auto& swap : identitySwaps(F::kRocky, F::kKali, F::kAlpine, F::kNixos)) {
        SCOPED_TRACE(swap.what);
        std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(swap.opened, window));
        auto* exportEntry = menu->findChild<QAction*>("export");
        ASSERT_NE(exportEntry, nullptr);
        ui->services.panelAnswers = {exports.path()};
        ui->services.whileChoosing = [&] {
            swap.replace(*library);
            mainQueue.runPending();
        };
        ui->services.calls.clear();
        exportEntry->trigger();
        ui->services.whileChoosing = nullptr;
        // Answered by a report, or by the written file's notice.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            mainQueue.runPending();
            return std::any_of(
                ui->services.calls.begin(), ui->services.calls.end(), [](const std::string& call) {
                    return call.starts_with("report|") || call.starts_with("fileSuccess|");
                });
        })) << "the export was not answered";
        EXPECT_EQ(
            ui->services.reports(),
            (Names{"report|" + BrennixManager::replacedWhileOpenMessage(swap.opened) + "|true|"}));
        EXPECT_TRUE(std::filesystem::is_empty(exports.path())) << "another machine was exported";
    }
}

TEST_F(MainWindowTest, ARenamedMachineKeepsItsDetailLine) {
    open();
    window->resize(900, 800);
    window->show();
    ControlBarClicks(*window->controlBar()).clickExtras();
    ASSERT_TRUE(ui->settings.value(SettingsKeys::showExtraDetails));
    // The detail line of a row as shown, empty when hidden.
    const auto detailLine = [this](const std::string& name) -> QString {
        mainQueue.runPending();
        QWidget* row = window->itemView().rowWidget(name);
        auto* line = row != nullptr ? row->findChild<QLabel*>("extraDetails") : nullptr;
        return line != nullptr && line->isVisibleTo(row) ? line->text() : QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detailLine(F::kRocky).isEmpty(); }));
    const QString before = detailLine(F::kRocky);

    // Renamed in the rename sheet, typed and confirmed with Return.
    click(F::kRocky);
    window->showRename(F::kRocky);
    QPointer<RenameSheet> sheet = window->renameSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->selectAll();
    QTest::keyClicks(sheet->nameField(), "Rocky 10");
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
    ASSERT_EQ(ui->services.reports().back(),
              "report|Virtual Machine renamed successfully!|false|");
    // The row under the new name shows the same details without another toggle.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detailLine("Rocky 10").isEmpty(); }))
        << "the renamed row has no detail line";
    EXPECT_EQ(detailLine("Rocky 10"), before);
    EXPECT_TRUE(ui->settings.value(SettingsKeys::showExtraDetails));
}

TEST_F(MainWindowTest, CloneIsRefusedForASavedStateAndCopiesUnderAFreeName) {
    open();
    // A saved state must be resumed first.
    const auto savedState = suspendStatePath(bundle(F::kRocky));
    std::filesystem::create_directories(savedState.parent_path());
    std::ofstream(savedState) << "state";
    window->cloneVM(F::kRocky);
    EXPECT_EQ(window->cloneSheet(), nullptr);
    EXPECT_EQ(ui->services.reports(),
              (Names{"report|Please resume & stop the virtual machine before Cloning.|true|"}));
    std::filesystem::remove(savedState);

    window->cloneVM(F::kRocky);
    QPointer<CloneSheet> sheet = window->cloneSheet();
    ASSERT_NE(sheet, nullptr);
    const auto items = library->items();
    const std::string proposed = sheet->nameField()->text().toStdString();
    EXPECT_EQ(std::find(items.begin(), items.end(), proposed), items.end());
    EXPECT_NE(proposed, std::string(F::kRocky) + " Clone");
    EXPECT_TRUE(sheet->macSwitch()->isChecked());
    EXPECT_EQ(sheet->createButton()->text(), "Clone");

    // A listed name keeps the sheet open with the name as typed.
    sheet->nameField()->setText(F::kKali);
    sheet->create();
    EXPECT_FALSE(sheet->isBusy());
    EXPECT_EQ(ui->services.reports().back(),
              "report|Virtual Machine with this name already exists.|true|");
    EXPECT_EQ(sheet->nameField()->text().toStdString(), F::kKali);

    sheet->nameField()->setText("rocky-copy");
    sheet->create();
    EXPECT_TRUE(sheet->isBusy());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        return sheet.isNull();
    }));
    EXPECT_TRUE(std::filesystem::exists(bundle("rocky-copy")));
    const auto& calls = ui->services.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "notify|rocky-copy|Virtual Machine cloned successfully"),
              calls.end());
    EXPECT_EQ(ui->services.reports().back(), "report|Clone successful!|false|");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        mainQueue.runPending();
        return window->shownNames().contains("rocky-copy");
    }));
}

// The clone sheet copies the machine it was opened on, or nothing: once another machine bears
// the name when Clone is clicked, the clone is refused in words and no copy is made.
TEST_F(MainWindowTest, TheCloneSheetCopiesNothingOnceAnotherMachineBearsItsName) {
    open();
    for (const auto& swap : identitySwaps(F::kRocky, F::kKali, F::kAlpine, F::kNixos)) {
        SCOPED_TRACE(swap.what);
        // Every machine could be copied whole.
        for (const std::string& name : library->items()) F::writeDiskImages(*library, name);
        std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(swap.opened, window));
        auto* cloneEntry = menu->findChild<QAction*>("clone");
        ASSERT_NE(cloneEntry, nullptr);
        cloneEntry->trigger();
        QPointer<CloneSheet> sheet = window->cloneSheet();
        ASSERT_NE(sheet, nullptr);
        const std::string copy = std::string("copy after ") + swap.what;
        sheet->nameField()->setText(QString::fromStdString(copy));
        const std::string movedTo = swap.replace(*library);
        mainQueue.runPending();
        for (const std::string& name : library->items()) F::writeDiskImages(*library, name);
        const SwapFiles before = swapFiles(*library, swap.opened, movedTo);
        ui->services.calls.clear();
        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            mainQueue.runPending();
            return !ui->services.reports().empty();
        })) << "the clone was not answered";
        EXPECT_EQ(
            ui->services.reports(),
            (Names{"report|" + BrennixManager::replacedWhileOpenMessage(swap.opened) + "|true|"}));
        EXPECT_FALSE(std::filesystem::exists(bundle(copy))) << "another machine was copied";
        EXPECT_EQ(swapFiles(*library, swap.opened, movedTo), before);
        delete sheet.data();
    }
}

TEST_F(MainWindowTest, TheCloneSheetDrawsNamesNoMachineHas) {
    open();
    // Drawn names that machines have are drawn again; another letter case is free.
    std::vector<std::string> draws{F::kKali, F::kDebian, "kali"};
    auto draw = [&draws] {
        std::string next = draws.front();
        if (draws.size() > 1) draws.erase(draws.begin());
        return next;
    };
    CloneSheet sheet(ui->context, F::kRocky, window, draw);
    EXPECT_EQ(sheet.nameField()->text().toStdString(), "kali");
    draws = {F::kUbuntu, "fresh-name"};
    sheet.regenerateButton()->click();
    EXPECT_EQ(sheet.nameField()->text().toStdString(), "fresh-name");
    EXPECT_EQ(sheet.value(), (nlohmann::json{{"source", F::kRocky},
                                             {"name", "fresh-name"},
                                             {"generateMacAddress", true}}));
}

TEST_F(MainWindowTest, ContextMenuEntriesRunWithTheirFlags) {
    open();
    ui->settings.set(SettingsKeys::groups, true);
    std::unique_ptr<QMenu> menu(window->buildMachineContextMenu(F::kRocky, window));
    const auto trigger = [&menu](const char* id) {
        auto* action = menu->findChild<QAction*>(id);
        ASSERT_NE(action, nullptr) << id;
        ASSERT_TRUE(action->isEnabled()) << id;
        action->trigger();
    };
    const auto actionTitles = [&menu] {
        std::vector<std::string> titles;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator()) titles.push_back(action->text().toStdString());
        }
        return titles;
    };
    EXPECT_EQ(actionTitles().front(), "Start");
    EXPECT_EQ(actionTitles().back(), "Assign Group...");

    trigger("start");
    EXPECT_EQ(actions.calls, (Names{"start Rocky Linux select"}));
    EXPECT_EQ(window->selectedName().toStdString(), F::kRocky);

    trigger("finder");
    EXPECT_EQ(ui->services.calls.back(), "reveal|" + bundle(F::kRocky).string());

    // Delete asks first; Cancel keeps the machine and the selection.
    ui->services.confirmAnswers = {false, true};
    trigger("delete");
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Do you want to delete the virtual machine Rocky Linux?|This action can't "
              "be undone.");
    EXPECT_EQ(window->selectedName().toStdString(), F::kRocky);
    trigger("delete");
    EXPECT_TRUE(window->selectedName().isEmpty());

    trigger("rename");
    ASSERT_NE(window->renameSheet(), nullptr);
    EXPECT_EQ(window->renameSheet()->nameField()->text().toStdString(), F::kRocky);
    window->renameSheet()->close();

    // The locked machine offers "Unlock" and no management.
    menu.reset(window->buildMachineContextMenu(F::kKali, window));
    EXPECT_EQ(actionTitles().front(), "Unlock");
    EXPECT_EQ(menu->findChild<QAction*>("delete"), nullptr);
}

TEST_F(MainWindowTest, ClosingMinimizesOrAsksToQuit) {
    open();
    int quitRequests = 0;
    ui->context.requestQuit = [&quitRequests] { ++quitRequests; };
    const auto closeBy = [this](const char* how) {
        if (std::string(how) == "Ctrl+W") {
            QAction* action = window->findChild<QAction*>("closeWindow");
            ASSERT_NE(action, nullptr);
            EXPECT_EQ(action->shortcut(), QKeySequence("Ctrl+W"));
            action->trigger();
        } else {
            window->close();
        }
    };
    for (const char* how : {"close button", "Ctrl+W"}) {
        SCOPED_TRACE(how);
        quitRequests = 0;
        ui->services.calls.clear();
        // Cancel: the question comes a moment later and nothing changes.
        ui->services.confirmAnswers = {false, true};
        closeBy(how);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(ui->services.calls.empty());
        mainQueue.advance(std::chrono::milliseconds(100));
        EXPECT_EQ(ui->services.calls, (Names{"confirm|Are you sure you want to quit?|"}));
        EXPECT_EQ(quitRequests, 0);
        EXPECT_TRUE(window->isVisible());
        // OK asks the application to quit; the window itself stays.
        closeBy(how);
        mainQueue.advance(std::chrono::milliseconds(100));
        EXPECT_EQ(quitRequests, 1);
        EXPECT_TRUE(window->isVisible());
    }

    ui->services.calls.clear();
    ui->settings.set(SettingsKeys::minimizeOnClose, true);
    window->close();
    mainQueue.advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(window->isMinimized());
    EXPECT_TRUE(ui->services.calls.empty());
    ui->settings.set(SettingsKeys::minimizeOnClose, false);
}

TEST_F(MainWindowTest, AutomaticStartsRunAfterTheirDelaysEvenWithoutTheWindow) {
    const auto autoStart = [this](const std::string& name, int delay) {
        auto config = *library->configRead(name, true);
        config.startupShutdown.autoStart = true;
        config.startupShutdown.startupDelay = delay;
        ASSERT_TRUE(library->saveConfig(config));
    };
    autoStart(F::kRocky, 2);
    autoStart(F::kFedora, 0);
    autoStart(F::kKali, 0);  // password protected: never started
    open();
    mainQueue.runPending();
    EXPECT_EQ(actions.calls, (Names{"start Fedora Workstation"}));
    EXPECT_TRUE(window->selectedName().isEmpty());

    // Shown again: nothing is queued twice. Gone: what is due still starts.
    window->hide();
    window->show();
    deleteUiTopLevelWindows();
    window = nullptr;
    mainQueue.advance(std::chrono::seconds(2));
    EXPECT_EQ(actions.calls, (Names{"start Fedora Workstation", "start Rocky Linux"}));
}

// Started hidden, as zelk starts Brennix, the main window is made and never shown: the
// automatic starts still run once the library is loaded, and the daily schedule is planned.
TEST_F(MainWindowTest, AHiddenLaunchRunsTheAutomaticStartsAndPlansTheDay) {
    auto config = *library->configRead(F::kFedora, true);
    config.startupShutdown.autoStart = true;
    ASSERT_TRUE(library->saveConfig(config));
    ui = std::make_unique<TestUiContext>(*library, router);
    ui->settings.set(SettingsKeys::schedulerEnabled, true);
    TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
    router.setFactory(std::string(kMainWindowId),
                      [this](const auto&) -> QWidget* { return new MainWindow(ui->context); });
    window = dynamic_cast<MainWindow*>(router.create(std::string(kMainWindowId), std::nullopt));
    ASSERT_NE(window, nullptr);
    mainQueue.runPending();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(actions.calls, (Names{"start Fedora Workstation"}));
    EXPECT_TRUE(window->scheduler().hasTimers()) << "the day was not planned";

    // Shown later: nothing is queued twice.
    window->show();
    mainQueue.runPending();
    EXPECT_EQ(actions.calls, (Names{"start Fedora Workstation"}));
}

// The automatic starts are planned once the configurations read at start-up are in: a machine
// whose file is still being read when the window first shows is started all the same. Its row
// meanwhile says its configuration is being read (and shows no star it cannot know), and is
// drawn again from the configuration once it is in.
TEST_F(MainWindowTest, AutomaticStartsWaitForTheConfigurationsReadAtStartUp) {
    auto config = *library->configRead(F::kFedora, true);
    config.startupShutdown.autoStart = true;
    ASSERT_TRUE(library->saveConfig(config));

    // A library made afresh, as at start-up, whose read of that file waits at a gate.
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool gateOpen = false;
    const auto openGate = [&] {
        const std::lock_guard lock(mutex);
        gateOpen = true;
        changed.notify_all();
    };
    BrennixManager::Services services;
    const auto held = bundle(F::kFedora) / "config.json";
    services.configParseStarting = [&](const std::filesystem::path& file) {
        if (file != held) return;
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        // The bound only ends a hang.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return gateOpen; });
    };
    library = std::make_unique<BrennixManager>(services);
    library->preloadConfigs();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
    }
    open();
    mainQueue.runPending();
    EXPECT_TRUE(actions.calls.empty());
    const auto fedoraRow = [this] {
        return qobject_cast<MachineRow*>(window->itemView().rowWidget(F::kFedora));
    };
    ASSERT_NE(fedoraRow(), nullptr);
    EXPECT_EQ(fedoraRow()->detailsLabel()->text(), "Configuration is being read");
    EXPECT_TRUE(fedoraRow()->detailsLabel()->isVisibleTo(window));
    EXPECT_FALSE(fedoraRow()->star()->isVisibleTo(window));
    EXPECT_NE(fedoraRow()->nameLabel()->toolTip().toStdString().find(held.string()),
              std::string::npos);

    openGate();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (actions.calls.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mainQueue.runPending();
    }
    EXPECT_EQ(actions.calls, (Names{"start Fedora Workstation"}));
    QCoreApplication::processEvents();
    ASSERT_NE(fedoraRow(), nullptr);
    EXPECT_FALSE(fedoraRow()->detailsLabel()->isVisibleTo(window));
    EXPECT_TRUE(fedoraRow()->star()->isVisibleTo(window));
    EXPECT_EQ(fedoraRow()->nameLabel()->toolTip().toStdString(), "Notes of Fedora Workstation");
}

// The appear steps that depend on the launch: without a bundles folder the walkthrough (or,
// once it was seen, the settings window) half a second after the window shows; with one, the
// What's New sheet on the first launch of a version only. Going away unregisters the window.
TEST_F(MainWindowTest, TheFirstShowOffersTheWalkthroughSettingsOrWhatsNewOnce) {
    struct Case {
        const char* title;
        bool bundlesFolder;
        bool seenOnboarding;
        const char* expected;  // what opened after 0.5 s
    };
    const Case cases[] = {
        {"no bundles folder, walkthrough not seen", false, false, "walkthrough"},
        {"no bundles folder, walkthrough seen", false, true, "settings"},
        {"bundles folder, walkthrough seen", true, true, "whats-new"},
        {"bundles folder, walkthrough not seen", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto& settings = UserDefaultManager::shared();
        if (c.bundlesFolder) {
            storeBundlesFolder(bundles.path());
        } else {
            settings.removeObject(BrennixManager::kBundlesFolderKey);
        }
        settings.set("hasSeenOnboarding", c.seenOnboarding);
        settings.removeObject("lastLaunchedAppVersion");
        library = std::make_unique<BrennixManager>();
        library->loadItems();

        std::vector<std::string> opened;
        router.setFactory(std::string(kSettingsWindowId), [&opened](const auto&) -> QWidget* {
            opened.push_back("settings");
            return nullptr;
        });
        ui = std::make_unique<TestUiContext>(*library, router);
        ui->context.isNewVersionLaunch = [&settings] {
            return AppVersionManager::isNewVersionLaunch(settings, "9.9.9");
        };
        ui->context.presentWhatsNew = [&opened](QWidget&) {
            opened.push_back("whats-new");
            return true;
        };
        window = openMainWindow(router, *ui);
        ASSERT_NE(window, nullptr);
        const auto walkthrough = [this] { return window->findChild<OnboardingSheet*>() != nullptr; };
        mainQueue.advance(std::chrono::milliseconds(400));
        if (walkthrough()) opened.push_back("walkthrough (early)");
        mainQueue.advance(std::chrono::milliseconds(100));
        if (walkthrough()) opened.push_back("walkthrough");
        EXPECT_EQ(opened, c.expected[0] ? Names{c.expected} : Names{});
        // Closed before a folder was chosen, the walkthrough leaves the choice to Settings.
        if (auto* sheet = window->findChild<OnboardingSheet*>()) {
            opened.clear();
            QTest::keyClick(sheet, Qt::Key_Escape);
            QCoreApplication::processEvents();
            EXPECT_EQ(opened, Names{"settings"});
            EXPECT_TRUE(settings.boolForKey("hasSeenOnboarding"));
        }

        // Shown again in the same launch: the version was recorded, no second What's New.
        opened.clear();
        window->hide();
        window->show();
        mainQueue.advance(std::chrono::seconds(1));
        EXPECT_TRUE(std::ranges::find(opened, "whats-new") == opened.end());

        // Gone: the Dock menu no longer reaches it, and its queued steps do nothing.
        EXPECT_EQ(DockMenu::shared().mainView(), static_cast<MainWindowActions*>(window));
        window->hide();
        window->show();
        deleteUiTopLevelWindows();
        window = nullptr;
        EXPECT_EQ(DockMenu::shared().mainView(), nullptr);
        mainQueue.advance(std::chrono::seconds(1));
        ui.reset();
    }
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

// Tab and Shift+Tab take the keyboard focus through every part of the window and back to the
// machine list, and the list then shows its chosen row (the frame a person follows), even
// when the parts passed on the way scrolled it out of sight.
TEST_F(MainWindowTest, TabReturnsToTheListAndTheListShowsItsChosenRow) {
    open();
    // Shorter than its rows, as the window of a longer list is: the list scrolls.
    window->setMinimumSize(0, 0);
    window->resize(675, 420);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const std::string chosen = shown().front();
    click(chosen);
    SectionedItemView& list = window->itemView();
    ASSERT_TRUE(list.hasFocus()) << "a click on a row gives the list the focus";
    QWidget* row = list.rowWidget(chosen);
    ASSERT_NE(row, nullptr);
    const auto rowInSight = [&] {
        QWidget* viewport = row->parentWidget();
        while (viewport != nullptr &&
               qobject_cast<QScrollArea*>(viewport->parentWidget()) == nullptr) {
            viewport = viewport->parentWidget();
        }
        if (viewport == nullptr) return false;
        const QRect shownRect(row->mapTo(viewport, QPoint()), row->size());
        return viewport->rect().contains(shownRect);
    };
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
        std::set<QWidget*> visited;
        bool scrolledAway = false;
        bool back = false;
        for (int press = 0; press < 400 && !back; ++press) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            QTest::keyClick(focused, key);
            QCoreApplication::processEvents();
            visited.insert(QApplication::focusWidget());
            scrolledAway |= !rowInSight();
            back = QApplication::focusWidget() == &list;
        }
        ASSERT_TRUE(back) << "the focus did not come back to the list after " << visited.size()
                          << " parts";
        EXPECT_TRUE(scrolledAway) << "the parts passed did not scroll the list: nothing is tried";
        EXPECT_TRUE(rowInSight()) << "the list took the focus with its chosen row out of sight";
        EXPECT_EQ(list.current(), std::optional<std::string>(chosen));
        EXPECT_GT(visited.size(), 20u) << "every row's buttons and the toolbar are on the way";
    }
}

}  // namespace
}  // namespace brennix::test
