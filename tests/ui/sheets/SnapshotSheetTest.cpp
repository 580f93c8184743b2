/*
 * Drives the snapshot sheet through its two modes, taking a new snapshot and editing a listed one,
 * over a machine whose list starts with five snapshots. A take copies on a worker and finishes on
 * the main queue, which the tests serve by hand, so they can stop between the two and look or
 * interfere. An edit is done by the time save() returns. Outcomes are read from the context's
 * reports, the sheet's saved signal and snapshot.json itself.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <thread>

#include "SheetTestFixture.h"
#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "support/StateHandle.h"
#include "support/TestFiles.h"
#include "support/ui/SheetOpening.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/sheets/view/SnapshotSheet.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

// Keeps the order of the list, which the tests compare along with the names.
Names sheetNames(const std::vector<Snapshot>& snapshots) {
    Names names;
    for (const auto& snapshot : snapshots) names.push_back(snapshot.name);
    return names;
}

// The snapshot sheet opened through the router over the fixture's Ubuntu snapshots, above a
// plain window.
class SnapshotSheetTest : public SheetTest {
protected:
    // With `edit` false the sheet takes a new snapshot, with true it changes the listed one. The
    // result is null if the router refuses, so callers assert it.
    SnapshotSheet* openSheet(const Snapshot& record, bool edit) {
        return dynamic_cast<SnapshotSheet*>(
            openSheetNamed(router, *library, "snapshot-sheet",
                           {{"vm", F::kUbuntu}, {"snapshot", record}, {"edit", edit}}, opener));
    }

    Snapshot newRecord(const std::string& name) {
        Snapshot record;
        // A new id for each record lets several sheets or takes in one test stay apart even if
        // names repeat.
        record.id = common::UUID::random();
        record.name = name;
        record.date = ui->services.fixedNow;
        return record;
    }

    Names listedOnDisk() {
        // Reads the file and not a store, so it shows what was really written. The file has to
        // exist, since the optional is dereferenced unchecked; the set-up writes it for this
        // machine.
        return sheetNames(snapshotsFromJSONText(
            *test::fileText(bundles.path() / "snapshots" / F::kUbuntu / "snapshot.json")));
    }
};

TEST_F(SnapshotSheetTest, OpenSheetMakesOneWindowModalDialogPerCall) {
    auto* first = openSheet(newRecord("one"), false);
    auto* second = openSheet(newRecord("two"), false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);
    EXPECT_EQ(first->parentWidget(), opener);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->testAttribute(Qt::WA_DeleteOnClose));
    // An unknown sheet name and a value without its "vm" both give null instead of a sheet. The
    // call further down leaves out "edit" and still opens, so only that key is optional.
    EXPECT_EQ(openSheetNamed(router, *library, "no-such-sheet", {}, opener), nullptr);
    EXPECT_EQ(
        openSheetNamed(router, *library, "snapshot-sheet", {{"snapshot", newRecord("x")}}, opener),
        nullptr);
    // Without an opener the sheet is a window of its own.
    auto* alone = openSheetNamed(router, *library, "snapshot-sheet",
                                 {{"vm", F::kUbuntu}, {"snapshot", newRecord("y")}}, nullptr);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->parentWidget(), nullptr);
}

TEST_F(SnapshotSheetTest, TypedTextIsTheValueAtOnceAndTheNameIsNeverTrimmed) {
    auto* sheet = openSheet(newRecord("Snapshot Ubuntu Desktop"), false);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle(), "");
    EXPECT_EQ(sheet->confirmButton()->text(), "Snapshot");
    // Watches from before the first edit, so that changes to the name and to the notes are both
    // counted.
    QSignalSpy values(sheet, &CreationSheet::valueChanged);
    sheet->nameField()->clear();
    QTest::keyClicks(sheet->nameField(), "");
    sheet->nameField()->setText("");
    // QLineEdit emits textEdited only for edits by the user, not for clear() or setText(), so the
    // signal is sent by hand here.
    emit sheet->nameField()->textEdited("");
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // A single space is enough to enable the button and is stored as it is, which shows that the
    // name isn't trimmed before it is judged or kept.
    QTest::keyClick(sheet->nameField(), Qt::Key_Space);
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    EXPECT_EQ(sheet->record().name, " ");
    sheet->notesField()->setPlainText("why");
    ASSERT_GE(values.count(), 2);
    // The signal carries the whole value, not just the changed field: the last one, sent for the
    // notes, still holds the name typed earlier.
    const auto last = values.last().at(0).value<nlohmann::json>();
    EXPECT_EQ(last["snapshot"]["name"], " ");
    EXPECT_EQ(last["snapshot"]["notes"], "why");
    EXPECT_EQ(last["vm"], F::kUbuntu);
}

TEST_F(SnapshotSheetTest, ATakeIsAddedOnceAndKeepsASnapshotListedMeanwhile) {
    const Snapshot fresh = newRecord("Fresh");
    QPointer<SnapshotSheet> sheet = openSheet(fresh, false);
    ASSERT_NE(sheet, nullptr);
    QSignalSpy saved(sheet, &CreationSheet::saved);
    sheet->save();
    EXPECT_TRUE(sheet->isBusy());
    // The copy is finished at this point, but the step that lists the record is still waiting in
    // the main queue. That gap is what the test needs.
    ASSERT_TRUE(waitForWorker());
    // Another store lists a snapshot between the copy and the append.
    SnapshotManager other(library->openedTarget(F::kUbuntu), *library);
    // The sheet has to append to the list as it stands on disk now. Writing back a list read
    // before the copy would lose this entry.
    ASSERT_TRUE(other.addSnapshot(newRecord("From elsewhere")).success);
    mainQueue.runPending();
    QCoreApplication::processEvents();
    // The five original entries come first, then the one added in the gap, then "Fresh", whose
    // append ran last.
    EXPECT_EQ(listedOnDisk(), (Names{"Base install", "Before update", "Kernel 6.8", "Clean state",
                                     "nightly", "From elsewhere", "Fresh"}));
    EXPECT_EQ(reports(), (std::vector<std::string>{"report|Snapshot successful!|false|"}));
    EXPECT_EQ(saved.count(), 1);
    EXPECT_TRUE(std::filesystem::exists(
        snapshotBundlePath(bundles.path() / "snapshots" / F::kUbuntu, fresh.id) / "config.json"));
    // The sheet closed itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
}

TEST_F(SnapshotSheetTest, AFailedTakeKeepsTheSheetOpenAndAddsNothing) {
    auto handle = std::make_shared<StateHandle>(MachineState::running);
    // Makes the library hand out a machine that claims to be running. It must be set before the
    // manager is made below, as that is when the handle is asked for.
    library->setMachineBuilder(
        [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                 OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
    library->makeVirtualMachineManager(F::kUbuntu, OperationSource::ui);
    mainQueue.runPending();
    auto* sheet = openSheet(newRecord("Fresh"), false);
    ASSERT_NE(sheet, nullptr);
    QSignalSpy saved(sheet, &CreationSheet::saved);
    sheet->save();
    // This refusal comes back from the worker like any result, so the queue has to be served
    // before the report appears.
    ASSERT_TRUE(waitForWorker());
    mainQueue.runPending();
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             "report|Please stop the virtual machine before creating a "
                             "snapshot.|true|"}));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->isBusy());
    EXPECT_EQ(saved.count(), 0);
    // Still the five snapshots of the set-up.
    EXPECT_EQ(listedOnDisk().size(), 5u);
}

// While another operation holds the machine (a restore copying it), a click on Snapshot is
// refused at once with what is under way; the sheet stays open and takes once it has ended.
TEST_F(SnapshotSheetTest, ATakeOnABusyMachineIsRefusedAtOnce) {
    QPointer<SnapshotSheet> sheet = openSheet(newRecord("Fresh"), false);
    ASSERT_NE(sheet, nullptr);
    QSignalSpy saved(sheet, &CreationSheet::saved);
    {
        // Holds the machine for as long as this block lasts; the lease ends with the scope, and
        // the click after it goes through.
        const MachineLease restore =
            MachineLocks::acquire(F::kUbuntu, MachineLocks::kRestoringSnapshot);
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        // Checked without serving the queue, so the refusal must have been made during the click
        // itself and not by the worker.
        EXPECT_EQ(reports(), (std::vector<std::string>{"report|VM '" + std::string(F::kUbuntu) +
                                                       "' is busy: restoring snapshot|true|"}));
        EXPECT_FALSE(sheet->isBusy());
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(listedOnDisk().size(), 5u);
    }
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->isBusy());
    // The take now runs through the worker, so the queue is served until the sheet is no longer
    // busy or is gone.
    ASSERT_TRUE(serveWhile(sheet, [](const SnapshotSheet& open) { return open.isBusy(); }));
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(listedOnDisk().back(), "Fresh");
}

// A file where the machine's snapshot folder belongs: opening the sheet says nothing, and a
// take says once, in words, what is in the way; the file stays as it was.
TEST_F(SnapshotSheetTest, AFileInPlaceOfTheSnapshotFolderIsNamedOnceWhenATakeIsTried) {
    // The set-up writes snapshots for the Ubuntu machine only, so this path is expected to be free
    // for the file.
    const auto folder = bundles.path() / "snapshots" / F::kDebian;
    ASSERT_FALSE(std::filesystem::exists(folder));
    std::filesystem::create_directories(folder.parent_path());
    writeText(folder, "not a folder");
    // Drops what the set-up left behind, so a report seen later comes from this sheet.
    clearRecords();
    // Alerts are not cleared but counted, and later checks look only at those added after this
    // number.
    const std::size_t alertsBefore = alerts.alerts().size();
    QPointer<SnapshotSheet> sheet = dynamic_cast<SnapshotSheet*>(openSheetNamed(
        router, *library, "snapshot-sheet",
        {{"vm", F::kDebian}, {"snapshot", newRecord("Fresh")}, {"edit", false}}, opener));
    ASSERT_NE(sheet, nullptr);
    mainQueue.runPending();
    QCoreApplication::processEvents();
    EXPECT_TRUE(alerts.alertsSince(alertsBefore).empty());
    EXPECT_TRUE(reports().empty());

    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(serveWhile(sheet, [](const SnapshotSheet& open) { return open.isBusy(); }));
    mainQueue.runPending();
    const std::string said = "Snapshot error: The snapshots folder " + folder.string() +
                             " is a file, not a folder. Move it out of the way, then try again.";
    EXPECT_EQ(reports(), std::vector<std::string>{"report|" + said + "|true|"});
    // The message is expected once among the reports and once among the alerts; comparing whole
    // lists also catches a repeat.
    std::vector<std::string> shown;
    for (const auto& alert : alerts.alertsSince(alertsBefore)) shown.push_back(alert.message);
    EXPECT_EQ(shown, std::vector<std::string>{said});
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(test::fileText(folder).value_or("(unread)"), "not a folder");
}

TEST_F(SnapshotSheetTest, EditingRefusesOnlyAnotherSnapshotsExactName) {
    SnapshotManager store(library->openedTarget(F::kUbuntu), *library);
    // Index 2 is "Kernel 6.8", and an edit must leave it in that place, as the checks after each
    // save read the same index.
    const Snapshot kernel = store.snapshots().value()[2];
    ASSERT_EQ(kernel.name, "Kernel 6.8");
    struct Case {
        std::string name;
        bool refused;
    };
    // Names are compared exactly. "Clean state" belongs to another snapshot and is refused, while
    // a different case or a trailing space makes it a different name. "Kernel 6.8" is accepted
    // because it is the edited snapshot's own.
    const std::vector<Case> cases = {
        {"Kernel 6.8", false},     {"Clean state", true}, {"clean state", false},
        {"Clean state ", false},   {"Kernel 6.9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mainQueue.runPending();
        // The cases share one context, so the previous case's reports must go before this one is
        // judged.
        ui->services.calls.clear();
        // The copy keeps the id of the listed snapshot, so the sheet can tell its own entry from
        // another with the same name.
        Snapshot edited = kernel;
        edited.name = c.name;
        edited.notes = "edited";
        auto* sheet = openSheet(edited, true);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->confirmButton()->text(), "Save");
        QSignalSpy saved(sheet, &CreationSheet::saved);
        sheet->save();
        QCoreApplication::processEvents();
        if (c.refused) {
            EXPECT_EQ(reports(), (std::vector<std::string>{
                                     "report|A Snapshot with this name already exists.|true|"}));
            EXPECT_EQ(saved.count(), 0);
            // A refusal leaves the sheet open, so it is closed here before the next case opens its
            // own.
            sheet->close();
        } else {
            // Edit mode reports nothing and posts nothing.
            EXPECT_TRUE(reports().empty());
            EXPECT_EQ(saved.count(), 1);
            EXPECT_EQ(mainQueue.pendingCount(), 0u);
            // A store made after the save reads the result afresh, independent of the one opened
            // at the start.
            SnapshotManager reread(library->openedTarget(F::kUbuntu), *library);
            EXPECT_EQ(reread.snapshots().value()[2].name, c.name);
            EXPECT_EQ(reread.snapshots().value()[2].notes, "edited");
        }
    }
}

TEST_F(SnapshotSheetTest, InServerModeTheRefusalIsLoggedNotShown) {
    // Set before the save, because the refusal is what has to take the other route: to the log and
    // not to an alert.
    UserDefaultManager::shared().set("serverMode", true);
    UserDefaultManager::shared().set("logs", true);
    SnapshotManager store(library->openedTarget(F::kUbuntu), *library);
    Snapshot edited = store.snapshots().value()[0];
    // "nightly" is the last of the five and the edited one is the first, so this name is refused.
    edited.name = "nightly";
    auto* sheet = openSheet(edited, true);
    ASSERT_NE(sheet, nullptr);
    sheet->save();
    mainQueue.runPending();
    EXPECT_TRUE(logged("Server", "A Snapshot with this name already exists."));
    EXPECT_TRUE(alertMessages().empty());
}

}  // namespace
}  // namespace brennix::test
