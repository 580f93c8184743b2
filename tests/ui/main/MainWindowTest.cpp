#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

#include "library/BrennixManager.h"
#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "library/MachineActions.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/main/view/GroupHeader.h"
#include "ui/main/view/GroupViews.h"
#include "ui/main/view/MachineCard.h"
#include "ui/main/view/MachineRow.h"
#include "ui/main/view/MainWindow.h"
#include "ui/quickviews/view/VMConfigQuickView.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

// Records the lifecycle calls the window hands to the run-time.
struct RecordingMachineActions : MachineActions {
    void startVM(const std::string& name, bool select, OperationSource) override {
        calls.push_back("start " + name + (select ? " select" : ""));
    }
    void stopVM(const std::string& name, bool select, OperationSource) override {
        calls.push_back("stop " + name + (select ? " select" : ""));
    }
    void shutdownVM(const std::string& name, bool select, OperationSource) override {
        calls.push_back("shutdown " + name + (select ? " select" : ""));
    }
    void pauseVM(const std::string&, OperationSource) override {}
    void suspendVM(const std::string&, OperationSource) override {}
    void restartVM(const std::string&, OperationSource) override {}
    Outcome deleteVM(const std::string&) override { return Outcome::ok(); }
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
    QTRY_COMPARE(shown().size(), 1u);
    EXPECT_EQ(window->selectedName(), QString());
    ui->settings.set(SettingsKeys::showSearchBar, false);
    EXPECT_TRUE(window->searchField()->text().isEmpty());
    QTRY_COMPARE(shown().size(), 8u);
}

TEST_F(MainWindowTest, GroupPopoversOfHeaderBatchBarAndRow) {
    open();
    ui->settings.set(SettingsKeys::groups, true);
    window->resize(900, 800);
    auto groupOf = [this](const std::string& name) -> std::optional<std::string> {
        const auto config = library->loadConfig(name, true);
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
    QTRY_VERIFY(window->groupPopover() == nullptr);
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
    QTRY_VERIFY(window->groupPopover() == nullptr);
    window->batchBar()->groupButton()->click();
    batch = window->groupPopover()->findChild<GroupAssignView*>();
    ASSERT_NE(batch, nullptr);
    ASSERT_NE(batch->removeButton(), nullptr);
    batch->removeButton()->click();
    EXPECT_EQ(groupOf(F::kSuse), std::nullopt);
    EXPECT_EQ(groupOf(F::kRocky), std::nullopt);
    EXPECT_EQ(window->groupHeader("Build"), nullptr);

    // The picker on a machine's row.
    QTRY_VERIFY(window->groupPopover() == nullptr);
    window->showGroupPicker(F::kKali);
    auto* picker = window->groupPopover()->findChild<GroupPickerView*>();
    ASSERT_NE(picker, nullptr);
    picker->groupButtons().front()->click();
    EXPECT_EQ(groupOf(F::kKali), "Lab");
    EXPECT_FALSE(window->model().flags.showGroupPickerPopover);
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
    auto config = *library->loadConfig(F::kRocky, true);
    config.schedule = {true, {1, 2, 3, 4, 5, 6, 7}, "", "23:59"};
    ASSERT_TRUE(library->saveConfig(config));
    EXPECT_FALSE(nextEvent());
    ui->events.bus().post(AppEvent::scheduleChanged());
    mainQueue.runPending();
    ASSERT_TRUE(nextEvent());
    EXPECT_NE(nextEvent()->find("23:59"), std::string::npos);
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
    QTRY_COMPARE(published(), 8u);
    window->setAllVMExtras({});
    ui->events.bus().post(AppEvent::refreshExtraDetails());
    QTRY_COMPARE(published(), 8u);
}

}  // namespace
}  // namespace brennix::test
