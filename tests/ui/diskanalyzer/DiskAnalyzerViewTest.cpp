/*
 * Drives the disk analyzer window end to end over a library on disk and checks what it shows, what
 * it asks and what it leaves behind. The fixture prepares the files and the UI context, a router
 * opens the window, and each test then waits for the first scan before it touches a row. Tests act
 * through buttons, menu entries and event bus notices, and read the outcome from the view model's
 * load count, the library, the files and the calls recorded by the UI services. Answers to
 * questions and file panels are queued before the action that asks for them. A scan replaces rows,
 * so rows are looked up again after one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <fstream>

#include "common/CredentialCipher.h"
#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "support/ui/IdentitySwaps.h"
#include "support/ui/ServeEvents.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"
#include "ui/diskanalyzer/view/DisclosureGroup.h"
#include "ui/diskanalyzer/view/DiskAnalyzerRows.h"
#include "ui/diskanalyzer/view/DiskAnalyzerView.h"
#include "ui/diskanalyzer/view/RenameMachineSheet.h"
#include "ui/diskanalyzer/view/ResizeDiskSheetView.h"
#include "ui/quickviews/view/PasswordLockView.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// The window opened through the router over the fixture's machines, with a 40 GB sparse image
// for nixos-build's bundle disk (10 MB written) and the snapshots of Ubuntu Desktop.
class DiskAnalyzerViewTest : public UiLibraryTest {
protected:
    // The order matters: the base class provides the library and bundles, the files must be in
    // place before a window scans them, and the context must exist before its services are handed
    // to the menu manager and the window is registered.
    void SetUp() override {
        UiLibraryTest::SetUp();
        F::writeSnapshots(bundles.path(), F::kUbuntu);
        const auto config = library->configRead(F::kNixos, true);
        ASSERT_TRUE(config);
        const auto image = diskImagePath(bundle(F::kNixos), config->disks.at(0).id);
        {
            // The inner block closes the stream, so all ten chunks (10 × 1,048,576 = 10,485,760
            // bytes) have reached the file before its length is changed.
            std::ofstream out(image, std::ios::binary);
            const std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 10; ++i) out << chunk;
        }
        // Moves only the end of the file: 40 decimal GB in length, while no more data is written.
        // The resize tests count from this size.
        std::filesystem::resize_file(image, 40'000'000'000ULL);
        ui = std::make_unique<TestUiContext>(*library, router);
        // The menu manager is shared by the whole process and keeps a plain pointer to the
        // services, so TearDown has to clear it before ui goes.
        TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
        registerDiskAnalyzerWindow(router, ui->context);
    }

    // Undoes SetUp from the outside in: the windows use the context, and the hooks point into it,
    // so both are dropped before ui is destroyed. The library goes last, with the base class.
    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Runs the main queue until the condition holds, for results that arrive from a scan or a
    // resize. The result must be checked, since a wait that gave up would leave the later
    // expectations without a basis.
    [[nodiscard]] bool serve(const std::function<bool()>& done) {
        return serveMainQueueUntil(mainQueue, done);
    }

    // Lets every queued event and main-queue task run.
    void settle() {
        // A task may post an event and an event may queue a task, so the two are served in turn,
        // for up to five such rounds. The bound is fixed: work still running elsewhere is not
        // waited for, which is what serve is for.
        for (int i = 0; i < 5; ++i) {
            mainQueue.runPending();
            QCoreApplication::processEvents();
        }
    }

    // Returns null when the router yields no analyzer window, so callers assert on it. Otherwise
    // it waits until at least the given number of scans has been counted and none is running; a
    // wait that fails marks the test but still returns the window.
    DiskAnalyzerView* open(int loads = 1) {
        auto* window = dynamic_cast<DiskAnalyzerView*>(router.open("disk-analyzer"));
        if (window == nullptr) return nullptr;
        EXPECT_TRUE(serve([&] {
            return window->viewModel().loadCount() >= loads && !window->viewModel().isLoading();
        }));
        return window;
    }

    // Null when there is no row of that name or it is of another type. The pointer is good only
    // until the next scan replaces the rows, so keep it in a QPointer or ask again.
    DiskAnalyzerItemRow* itemRow(DiskAnalyzerView& window, const std::string& name) {
        return dynamic_cast<DiskAnalyzerItemRow*>(window.itemRowNamed(name));
    }

    // Declared before ui, which is built with a reference to it, so that the router is destroyed
    // after the context.
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

// Follows the load count through the whole test: 1 after opening, 2 after the snapshot notice, 4
// after the template and details notices, 6 after two presses of Refresh. Each request adds a scan
// of its own; requests made back to back are not merged into one.
TEST_F(DiskAnalyzerViewTest, OneScanOnOpeningAndOnlyThreeNoticesScanAgain) {
    // A notice posted before the window opens is replayed to it, and must not scan again.
    EventBus::shared().post(AppEvent::refreshSnapshots());
    settle();
    auto* window = open();
    ASSERT_NE(window, nullptr);
    settle();
    EXPECT_EQ(window->viewModel().loadCount(), 1);
    EXPECT_EQ(window->minimumSize(), QSize(700, 600));
    // The total is in decimal gigabytes, bytes divided by 1e9, with one digit after the point.
    EXPECT_EQ(window->windowTitle(), QString::asprintf("Disk Space Analyzer — Total: %.1f GB",
                                                       window->viewModel().totalAllocatedBytes() /
                                                           1e9));
    EXPECT_EQ(window->sections().size(), 3u);
    EXPECT_EQ(window->sections()[0]->objectName(), "Virtual Machines");
    EXPECT_EQ(window->sections()[1]->objectName(), "Templates");
    EXPECT_EQ(window->sections()[2]->objectName(), "Snapshots");
    EXPECT_EQ(TopMenuManager::shared().activeView, window);

    // These three go over the same bus but must not start a scan. Settling after each gives a
    // wrongly started one the chance to be counted before the check.
    for (const AppEvent& ignored : {AppEvent::refreshCheckpoints(), AppEvent::scheduleChanged(),
                                    AppEvent::vmStart(F::kUbuntu)}) {
        EventBus::shared().post(ignored);
        settle();
    }
    EXPECT_EQ(window->viewModel().loadCount(), 1);
    EventBus::shared().post(AppEvent::refreshSnapshots());
    EXPECT_TRUE(serve([&] { return window->viewModel().loadCount() == 2; }));
    EventBus::shared().post(AppEvent::refreshTemplates());
    EventBus::shared().post(AppEvent::refreshExtraDetails());
    EXPECT_TRUE(serve([&] { return window->viewModel().loadCount() == 4; }));

    // Two presses of Refresh: two complete scans.
    window->toolbarAction("Refresh")->trigger();
    window->toolbarAction("Refresh")->trigger();
    EXPECT_TRUE(serve([&] {
        return window->viewModel().loadCount() == 6 && !window->viewModel().isLoading();
    }));
    // Gives a surplus seventh scan time to show up; the wait above stops as soon as the count
    // reaches six.
    settle();
    EXPECT_EQ(window->viewModel().loadCount(), 6);
}

// A rescan while the delete question is open replaces every row, the asking one included; the
// delete runs after the row's handler returned, and the machine stays when the answer is no.
TEST_F(DiskAnalyzerViewTest, ARescanDuringTheDeleteQuestionReplacesTheRowsSafely) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->sections()[0]->setExpanded(true);
    settle();
    // A QPointer turns null when its row is deleted, which is how the end of the test sees that
    // the asking row is gone.
    QPointer<DiskAnalyzerItemRow> asking = itemRow(*window, F::kNixos);
    ASSERT_NE(asking, nullptr);
    const int loads = window->viewModel().loadCount();
    ui->services.confirmAnswers = {false};
    // The question runs its own event loop, as a modal dialog does; the rescan and the deletion
    // of the replaced rows happen inside it.
    ui->services.whileConfirming = [&] {
        QEventLoop dialog;
        // Fires only once dialog.exec() is running, so the rescan takes place inside the nested
        // loop, while the question is still unanswered.
        QTimer::singleShot(0, &dialog, [&] {
            EventBus::shared().post(AppEvent::refreshExtraDetails());
            EXPECT_TRUE(serve([&] { return window->viewModel().loadCount() > loads; }))
                << "no rescan inside the question";
            // Quitting through another timer leaves the loop a further turn after the rescan,
            // instead of ending it from within this callback.
            QTimer::singleShot(0, &dialog, &QEventLoop::quit);
        });
        dialog.exec();
    };
    asking->deleteButton()->click();
    // No question is asked from inside the row's own click handler.
    EXPECT_TRUE(ui->services.calls.empty());
    // The click only queues the question. It is asked when the queue is served, after the row's
    // click handler has returned, so the row may be deleted meanwhile.
    ASSERT_TRUE(serve([&] { return !ui->services.calls.empty(); }));
    settle();
    EXPECT_TRUE(ui->services.calls[0].starts_with("confirm|Are you sure you want to delete " +
                                                  std::string(F::kNixos) + "?"));
    // The row that asked was deleted during the question, while the lookup below finds its
    // successor: the answer was no, so the machine is still listed.
    EXPECT_EQ(asking, nullptr);
    ASSERT_NE(itemRow(*window, F::kNixos), nullptr);
}

// Expansion belongs to one window: it survives a rescan, which rebuilds the content, but not
// closing and opening again.
TEST_F(DiskAnalyzerViewTest, SectionsStartClosedOnEveryOpening) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    for (auto* section : window->sections()) {
        EXPECT_FALSE(section->isExpanded());
        section->triangle()->click();
    }
    EXPECT_TRUE(window->sections()[0]->isExpanded());
    // The machines' rows, the snapshot group of Ubuntu Desktop and the rows kept across a scan.
    auto* group = window->snapshotGroup(F::kUbuntu);
    ASSERT_NE(group, nullptr);
    group->triangle()->click();
    window->toolbarAction("Refresh")->trigger();
    ASSERT_TRUE(serve([&] { return window->viewModel().loadCount() == 2; }));
    settle();
    EXPECT_TRUE(window->sections()[2]->isExpanded());
    // Looked up anew, because the scan may have replaced the group; what has to survive is its
    // expanded state, not the object.
    ASSERT_NE(window->snapshotGroup(F::kUbuntu), nullptr);
    EXPECT_TRUE(window->snapshotGroup(F::kUbuntu)->isExpanded());

    // A new window: the one closed is gone (its address may well be reused).
    const QPointer<DiskAnalyzerView> closed(window);
    window->close();
    settle();
    EXPECT_TRUE(closed.isNull()) << "the closed window was kept";
    auto* again = open();
    ASSERT_NE(again, nullptr);
    for (auto* section : again->sections()) EXPECT_FALSE(section->isExpanded());
}

// Machines and their disks share a single selected key, so choosing a disk takes the selection
// away from its machine.
TEST_F(DiskAnalyzerViewTest, OneSelectionForItemAndDiskRows) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->sections()[0]->setExpanded(true);
    auto* nixos = itemRow(*window, F::kNixos);
    ASSERT_NE(nixos, nullptr);
    ASSERT_EQ(nixos->item().disks.size(), 1u);
    auto* group = window->itemGroup(nixos->key());
    ASSERT_NE(group, nullptr);
    group->setExpanded(true);
    // A disk's key is derived from both the item and the disk, and the same key finds the row and
    // is reported as the selection.
    const std::string diskKey = diskSelectionKey(nixos->item(), nixos->item().disks[0]);
    auto* disk = dynamic_cast<DiskAnalyzerDiskRow*>(window->row(diskKey));
    ASSERT_NE(disk, nullptr);
    EXPECT_NE(disk->revealButton(), nullptr);
    EXPECT_NE(disk->resizeButton(), nullptr);

    // The clicks land on labels inside the rows, not on the rows themselves, so a press on a child
    // widget has to select the row around it.
    QTest::mouseClick(nixos->nameLabel(), Qt::LeftButton);
    EXPECT_EQ(window->selectedItem(), nixos->key());
    EXPECT_TRUE(nixos->isSelected());
    QTest::mouseClick(disk->sizeLabel(), Qt::LeftButton);
    EXPECT_EQ(window->selectedItem(), diskKey);
    EXPECT_TRUE(disk->isSelected());
    EXPECT_FALSE(nixos->isSelected());

    // The disk's buttons: reveal the image, resize.
    disk->revealButton()->click();
    // The services record each call as text, the verb first and its arguments after a bar, so the
    // last entry shows what the button did.
    EXPECT_EQ(ui->services.calls.back(),
              "reveal|" + nixos->item().disks[0].diskURL.string());
}

TEST_F(DiskAnalyzerViewTest, EachResizeRequestOpensAFreshSheetAtFiveAbove) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto* nixos = itemRow(*window, F::kNixos);
    ASSERT_NE(nixos, nullptr);
    // A copy, so the request does not depend on the row staying alive through a rescan.
    const DiskAnalyzerItem item = nixos->item();
    window->requestResize(item, item.disks[0]);
    QPointer<ResizeDiskSheetView> first = window->resizeSheet();
    ASSERT_NE(first, nullptr);
    // The disk has 40 GB, so the proposal is 40 + 5 = 45, and one step up adds another 5 to make
    // 50.
    EXPECT_EQ(first->sizeField()->text(), "45");
    first->stepUpButton()->click();
    EXPECT_EQ(first->sizeField()->text(), "50");
    first->cancelButton()->click();
    settle();
    window->requestResize(item, item.disks[0]);
    ASSERT_NE(window->resizeSheet(), nullptr);
    EXPECT_NE(window->resizeSheet(), first.data());
    // The first sheet was left at 50, so 45 here shows that the value was worked out again and not
    // carried over.
    EXPECT_EQ(window->resizeSheet()->sizeField()->text(), "45");
}

// One press of Resize sets off a chain: the sheet closes at once, the questions are answered, the
// image grows, the configuration is saved and the window scans again.
TEST_F(DiskAnalyzerViewTest, ResizeClosesTheSheetThenGrowsTheImageAndTheConfiguration) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto* nixos = itemRow(*window, F::kNixos);
    ASSERT_NE(nixos, nullptr);
    const DiskAnalyzerItem item = nixos->item();
    // Two answers are queued because the resize may ask twice before it touches the image.
    ui->services.confirmAnswers = {true, true};
    window->requestResize(item, item.disks[0]);
    QPointer<ResizeDiskSheetView> sheet = window->resizeSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->resizeButton()->click();
    // A sheet that is already deleted and one that is merely hidden both count as closed.
    EXPECT_FALSE(sheet && sheet->isVisible());
    const auto image = item.disks[0].diskURL;
    EXPECT_TRUE(serve([&] {
        // The file's new length alone is not enough to go on: the configuration is read below, so
        // the wait also covers the end of the resize and of the scan after it.
        return std::filesystem::file_size(image) == 45'000'000'000ULL &&
               !window->viewModel().isResizing() && !window->viewModel().isLoading();
    }));
    const auto config = library->configRead(F::kNixos, true);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->disks.at(0).size, 45);
}

TEST_F(DiskAnalyzerViewTest, LockedMachineShowsTheLockAndUnlocksThroughThePrompt) {
    // Logging is switched on first, as the checks below look for log entries; without it, finding
    // none after the cancelled prompt would say nothing.
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto* kali = itemRow(*window, F::kKali);
    ASSERT_NE(kali, nullptr);
    ASSERT_NE(kali->lockButton(), nullptr);
    EXPECT_EQ(kali->menuButton(), nullptr);
    EXPECT_EQ(kali->lockButton()->toolTip(), "Unlock the Virtual Machine");
    // The counterpart: a machine without a lock has the menu button, so a row shows one or the
    // other.
    EXPECT_NE(itemRow(*window, F::kUbuntu)->menuButton(), nullptr);
    EXPECT_EQ(itemRow(*window, F::kUbuntu)->statusLabel()->text(), "Stopped");

    // Cancelled: nothing logged, still locked.
    kali->lockButton()->click();
    ASSERT_NE(window->passwordSheet(), nullptr);
    window->passwordSheet()->lockView()->cancelButton()->click();
    settle();
    EXPECT_TRUE(library->isLocked(F::kKali));
    EXPECT_FALSE(logged(F::kKali, "Virtual Machine Unlocked"));
    ASSERT_NE(itemRow(*window, F::kKali), nullptr);
    EXPECT_NE(itemRow(*window, F::kKali)->lockButton(), nullptr);

    // Unlocked with the right password: logged, marked unlocked, the menu in place of the lock.
    auto config = library->configRead(F::kKali, true);
    ASSERT_TRUE(config);
    // Stores the hash of exactly the text typed into the prompt below. The two strings have to
    // stay the same, or the prompt would refuse the password.
    config->security.passwordHashed = *common::sha256Base64("Open Sesame");
    ASSERT_TRUE(library->saveConfig(*config));
    // The row is fetched again, here and in the checks after the unlock, because the earlier
    // pointer may belong to a replaced row.
    itemRow(*window, F::kKali)->lockButton()->click();
    ASSERT_NE(window->passwordSheet(), nullptr);
    window->passwordSheet()->lockView()->passwordField()->setText("Open Sesame");
    window->passwordSheet()->lockView()->okButton()->click();
    settle();
    EXPECT_FALSE(library->isLocked(F::kKali));
    EXPECT_TRUE(logged(F::kKali, "Virtual Machine Unlocked"));
    ASSERT_NE(itemRow(*window, F::kKali), nullptr);
    EXPECT_EQ(itemRow(*window, F::kKali)->lockButton(), nullptr);
    EXPECT_NE(itemRow(*window, F::kKali)->menuButton(), nullptr);
}

TEST_F(DiskAnalyzerViewTest, ActionMenuIsReadWhenItOpensAndHelpNeedsTheMainWindow) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto* ubuntu = itemRow(*window, F::kUbuntu);
    ASSERT_NE(ubuntu, nullptr);
    QMenu menu;
    // Fills a local menu without showing it, so no popup blocks the test. Separators become "-" in
    // the list, which makes their places part of the comparison.
    window->fillActionMenu(menu, ubuntu->item());
    QStringList texts;
    for (QAction* action : menu.actions()) texts << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(texts, (QStringList{"Start", "-", "Take Snapshot", "Rename...", "-", "Configuration",
                                  "Show in Folder"}));

    // No main window exists in this fixture, so Help must leave the number of recorded calls
    // unchanged.
    const auto before = ui->services.calls.size();
    window->toolbarAction("Help")->trigger();
    settle();
    EXPECT_EQ(ui->services.calls.size(), before);

    // Runs the entry by its identifier, as if it had been chosen from the menu.
    window->runMenuEntry(ubuntu->item(), DiskAnalyzerMenuIds::showInFinder);
    EXPECT_EQ(ui->services.calls.back(), "reveal|" + bundle(F::kUbuntu).string());
}

TEST_F(DiskAnalyzerViewTest, RenameClosesTheSheetAndScansAgainEvenWhenRefused) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto* ubuntu = itemRow(*window, F::kUbuntu);
    ASSERT_NE(ubuntu, nullptr);
    window->runMenuEntry(ubuntu->item(), DiskAnalyzerMenuIds::rename);
    ASSERT_NE(window->renameSheet(), nullptr);
    EXPECT_EQ(window->renameSheet()->nameField()->text(), QString(F::kUbuntu));
    // The name of another machine: refused by the library, reported, scanned again.
    window->renameSheet()->nameField()->setText(QString("  ") + F::kDebian + "\n");
    window->renameSheet()->renameButton()->click();
    EXPECT_TRUE(serve([&] {
        // One scan from opening plus one after the refusal: the window reads the disk again even
        // though nothing was renamed.
        return window->viewModel().loadCount() == 2 && !window->viewModel().isLoading();
    }));
    EXPECT_TRUE(library->bundleURL(F::kUbuntu).has_value());
    EXPECT_FALSE(ui->services.reports().empty());
}

// Another machine comes to bear the name while the rename sheet is open: Rename moves nothing,
// and both machines' files stay as they were.
TEST_F(DiskAnalyzerViewTest, RenameMovesNothingOnceAnotherMachineBearsItsName) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Each swap supplies a label, the machine whose sheet is opened and a function that puts
    // another machine under that name. All of them run against the same window.
    for (const auto& swap : identitySwaps(F::kRocky, F::kKali, F::kAlpine, F::kNixos)) {
        SCOPED_TRACE(swap.what);
        // The round before may have left a scan running, which would replace the row fetched next.
        ASSERT_TRUE(serve([&] { return !window->viewModel().isLoading(); }))
            << "the scan did not finish";
        auto* row = itemRow(*window, swap.opened);
        ASSERT_NE(row, nullptr);
        window->runMenuEntry(row->item(), DiskAnalyzerMenuIds::rename);
        ASSERT_NE(window->renameSheet(), nullptr);
        const std::string renamed = std::string("renamed after ") + swap.what;
        window->renameSheet()->nameField()->setText(QString::fromStdString(renamed));
        // The swap comes after the sheet was opened and filled in, so the sheet still refers to
        // the first machine while the name now leads to another.
        const std::string movedTo = swap.replace(*library);
        mainQueue.runPending();
        // Taken after the swap and its queued tasks but before Rename, so the comparison at the
        // end shows only what Rename did.
        const SwapFiles before = swapFiles(*library, swap.opened, movedTo);
        // Forgets the calls of earlier rounds, so that the exact comparison below covers a single
        // report.
        ui->services.calls.clear();
        window->renameSheet()->renameButton()->click();
        EXPECT_EQ(
            ui->services.reports(),
            (std::vector<std::string>{
                "report|" + BrennixManager::replacedWhileOpenMessage(swap.opened) + "|true|"}));
        // The library may still give a path for a name nobody bears, so a path counts only if
        // something exists there.
        EXPECT_FALSE(library->bundleURL(renamed) &&
                     std::filesystem::exists(*library->bundleURL(renamed)))
            << "another machine was renamed";
        EXPECT_EQ(swapFiles(*library, swap.opened, movedTo), before);
    }
}

TEST_F(DiskAnalyzerViewTest, CsvExportWritesTheTextOrNothing) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // An empty answer stands for a cancelled panel. The chooser stays the last recorded call, so
    // neither a success nor an error followed.
    ui->services.panelAnswers.push_back(std::nullopt);
    window->toolbarAction("Export as CSV")->trigger();
    EXPECT_EQ(ui->services.calls.back(), "chooseTextSave|DiskSpaceAnalyzer.csv");

    const auto file = bundles.path() / "out.csv";
    ui->services.panelAnswers.push_back(file);
    window->toolbarAction("Export as CSV")->trigger();
    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "Disk Space Analyzer Export");
    EXPECT_EQ(ui->services.calls.back(),
              "fileSuccess|" + file.string() +
                  "|Disk Space Analyzer exported as CSV successfully!|true");

    // A folder that cannot be written to: a plain file in its place.
    const auto blocked = bundles.path() / "blocked";
    // A plain file where a folder is needed makes the write fail for every user, whereas missing
    // permissions would not stop an administrator.
    std::ofstream(blocked) << "x";
    ui->services.panelAnswers.push_back(blocked / "out.csv");
    window->toolbarAction("Export as CSV")->trigger();
    ASSERT_FALSE(ui->services.reports().empty());
    // rfind with position 0 is a test for the beginning of the text; what follows the prefix is
    // left open, as the reason for the failure can vary.
    EXPECT_EQ(ui->services.reports().back().rfind("report|Export CSV error: ", 0), 0u);
}

}  // namespace
}  // namespace brennix::test
