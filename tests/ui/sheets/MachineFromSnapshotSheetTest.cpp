/*
 * Creates machines from a snapshot and from a template through their sheets, and checks the
 * library, the bundles on disk, the reports and the posted events. The template fixture builds on
 * the snapshot one and adds a stored template made from a fixture machine. A taken name is
 * answered at once and leaves the sheet open, while a creation that starts closes it whether it
 * succeeds or fails, so those tests wait for the closing before they check anything.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <chrono>

#include "SheetTestFixture.h"
#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/ui/SheetOpening.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/sheets/view/MachineFromSnapshotSheet.h"
#include "ui/sheets/view/MachineFromTemplateSheet.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// The sheet over the fixture's Ubuntu snapshots.
class MachineFromSnapshotSheetTest : public SheetTest {
protected:
    void SetUp() override {
        SheetTest::SetUp();
        // Takes the fourth snapshot, so the fixture's machine must have at least four.
        snapshot =
            SnapshotManager(library->openedTarget(F::kUbuntu), *library).snapshots().value()[3];
        // Posted before the records are cleared, so this event does not appear in a test's list.
        EventBus::shared().post(AppEvent::refreshTimeline());
        clearRecords();
    }

    // Gives null when the router makes no sheet or one of another type. The snapshot is passed by
    // value in the JSON, so the sheet can open even when the snapshot's bundle is gone.
    MachineFromSnapshotSheet* openSheet() {
        return dynamic_cast<MachineFromSnapshotSheet*>(
            openSheetNamed(router, *library, "vm-from-snapshot-sheet",
                           {{"vm", F::kUbuntu}, {"snapshot", snapshot}}, opener));
    }

    Snapshot snapshot;
};

TEST_F(MachineFromSnapshotSheetTest, ProposesAFreeNameAndRefusesATakenOne) {
    QPointer<MachineFromSnapshotSheet> sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    const std::string proposed = sheet->nameField()->text().toStdString();
    EXPECT_FALSE(proposed.empty());
    const auto items = library->items();
    // The proposed name must be free, otherwise pressing "Create" without typing would be refused.
    EXPECT_EQ(std::find(items.begin(), items.end(), proposed), items.end());
    EXPECT_TRUE(sheet->macSwitch()->isChecked());
    EXPECT_EQ(sheet->regenerateButton()->toolTip(), "Regenerate a unique name");

    // Blanks count as a name; only an empty one disables "Create".
    sheet->nameField()->setText("  ");
    EXPECT_TRUE(sheet->createButton()->isEnabled());
    sheet->nameField()->setText("");
    EXPECT_FALSE(sheet->createButton()->isEnabled());

    sheet->nameField()->setText(QString::fromStdString(F::kDebian));
    sheet->create();
    // Checked without waiting: a taken name is refused inside create(), before any work starts,
    // which is why the sheet is neither busy nor closed.
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             "report|Virtual Machine with this name already exists.|true|"}));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->isBusy());
}

TEST_F(MachineFromSnapshotSheetTest, ACreatedMachineIsListedAndTheSheetCloses) {
    QPointer<MachineFromSnapshotSheet> sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    QSignalSpy saved(sheet.data(), &CreationSheet::saved);
    sheet->nameField()->setText("From Clean");
    sheet->macSwitch()->setChecked(false);
    sheet->create();
    ASSERT_TRUE(waitUntilClosed(sheet));
    EXPECT_TRUE(std::filesystem::exists(bundle("From Clean") / "config.json"));
    const auto items = library->items();
    EXPECT_NE(std::find(items.begin(), items.end(), "From Clean"), items.end());
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             "report|VirtualMachine 'From Clean' created from snapshot.|false|"}));
    // Searches for the event instead of comparing the whole list, so other events posted on the
    // way do not fail the test.
    EXPECT_NE(std::find(events.begin(), events.end(), AppEventKind::refreshExtraDetails),
              events.end());
    EXPECT_EQ(saved.count(), 1);
}

TEST_F(MachineFromSnapshotSheetTest, AFailedCreationClosesTheSheetToo) {
    // The bundle is removed while the record is kept, so the sheet opens normally and the creation
    // fails only when it needs the files.
    std::filesystem::remove_all(
        snapshotBundlePath(bundles.path() / "snapshots" / F::kUbuntu, snapshot.id));
    QPointer<MachineFromSnapshotSheet> sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->setText("Never Made");
    sheet->create();
    ASSERT_TRUE(waitUntilClosed(sheet));
    EXPECT_FALSE(std::filesystem::exists(bundle("Never Made")));
    EXPECT_EQ(reports(),
              (std::vector<std::string>{"report|Snapshot bundle not found.|true|"}));
    // A failed creation must not announce new details, since no machine was added.
    EXPECT_EQ(std::find(events.begin(), events.end(), AppEventKind::refreshExtraDetails),
              events.end());
}

// The machine sheet over a template "Golden" made from the Debian machine.
class MachineFromTemplateSheetTest : public MachineFromSnapshotSheetTest {
protected:
    // The base set-up provides the library from which the template is made. The records are
    // cleared once more at the end, because making the template may leave some of its own.
    void SetUp() override {
        MachineFromSnapshotSheetTest::SetUp();
        TemplateManager store(*library);
        golden.id = common::UUID::random();
        golden.name = "Golden";
        golden.source = F::kDebian;
        // Two steps are needed: the first makes the template from the machine, the second adds it
        // to the store. The target is resolved from the name at this moment.
        ASSERT_TRUE(
            store.createTemplateFromVM(MachineTarget::resolvedNow(golden.source), golden).success);
        ASSERT_TRUE(store.addTemplate(golden).success);
        clearRecords();
    }

    MachineFromTemplateSheet* openTemplateSheet() {
        return dynamic_cast<MachineFromTemplateSheet*>(openSheetNamed(
            router, *library, "vm-from-template-sheet", {{"template", golden}}, opener));
    }

    // Lists the adapters' addresses in config order. The list is empty both when the config cannot
    // be read and when there are no adapters, so a caller has to rule that out before comparing.
    std::vector<std::string> macs(const std::string& machine) {
        std::vector<std::string> found;
        const auto config = library->configRead(machine, false);
        if (!config) return found;
        for (const auto& adapter : config->networks) found.push_back(adapter.macAddress);
        return found;
    }

    Template golden;
};

TEST_F(MachineFromTemplateSheetTest, ProposesAFreeNameAndRefusesATakenOne) {
    QPointer<MachineFromTemplateSheet> sheet = openTemplateSheet();
    ASSERT_NE(sheet, nullptr);
    const std::string proposed = sheet->nameField()->text().toStdString();
    // The bare default word is not proposed, even though it would be free.
    EXPECT_NE(proposed, "VirtualMachine");
    const auto items = library->items();
    EXPECT_EQ(std::find(items.begin(), items.end(), proposed), items.end());
    EXPECT_TRUE(sheet->macSwitch()->isChecked());
    // A number is not a template, so the router makes no sheet for it.
    EXPECT_EQ(openSheetNamed(router, *library, "vm-from-template-sheet", {{"template", 3}}, opener),
              nullptr);
    sheet->nameField()->setText(QString::fromStdString(F::kUbuntu));
    sheet->create();
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             "report|Virtual Machine with this name already exists.|true|"}));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->isBusy());
}

TEST_F(MachineFromTemplateSheetTest, ACreatedMachineIsListedRecentAndTold) {
    struct Case {
        const char* name;
        bool newMac;
    };
    // Both rows run on one library. The first asks for new MAC addresses, the second keeps those
    // of the template's source, and their names differ so that the second is not refused as taken.
    for (const Case c : {Case{"From Golden", true}, Case{"Same Macs", false}}) {
        SCOPED_TRACE(c.name);
        // Events and service calls are emptied for each row, because the checks below expect
        // exactly one report and exactly two events.
        events.clear();
        ui->services.calls.clear();
        QPointer<MachineFromTemplateSheet> sheet = openTemplateSheet();
        ASSERT_NE(sheet, nullptr);
        QSignalSpy saved(sheet.data(), &CreationSheet::saved);
        sheet->nameField()->setText(c.name);
        sheet->macSwitch()->setChecked(c.newMac);
        sheet->create();
        EXPECT_TRUE(sheet->isBusy());
        ASSERT_TRUE(waitUntilClosed(sheet));
        const auto items = library->items();
        EXPECT_NE(std::find(items.begin(), items.end(), c.name), items.end());
        ASSERT_EQ(reports().size(), 1u);
        // The whole list is compared, so the order counts: the schedule change comes before the
        // refresh.
        EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::scheduleChanged,
                                                     AppEventKind::refreshExtraDetails}));
        EXPECT_EQ(UserDefaultManager::shared().recentTemplates().front(), "Golden");
        EXPECT_EQ(saved.count(), 1);
        const auto original = macs(F::kDebian);
        // Guards the comparison below: if no addresses could be read, two empty lists would be
        // equal and the row that keeps them would prove nothing.
        ASSERT_FALSE(original.empty());
        if (c.newMac) {
            EXPECT_NE(macs(c.name), original);
        } else {
            EXPECT_EQ(macs(c.name), original);
        }
    }
}

TEST_F(MachineFromTemplateSheetTest, AFailedCreationStillRelistsAndClosesTheSheet) {
    // Removes the template's bundle, named by its id, but leaves the template in the store, so the
    // failure comes during the creation and not when the sheet opens.
    std::filesystem::remove_all(bundles.path() / "templates" / (golden.id.toString() + ".zelk"));
    QPointer<MachineFromTemplateSheet> sheet = openTemplateSheet();
    ASSERT_NE(sheet, nullptr);
    QSignalSpy saved(sheet.data(), &CreationSheet::saved);
    sheet->nameField()->setText("Never Made");
    sheet->create();
    ASSERT_TRUE(waitUntilClosed(sheet));
    EXPECT_FALSE(std::filesystem::exists(bundle("Never Made")));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_TRUE(reports()[0].ends_with("|true|")) << "reported as an error: " << reports()[0];
    // The same two events as after a success, in the same order. Only the error report, the
    // untouched list of recent templates and the missing saved signal tell the two outcomes apart.
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::scheduleChanged,
                                                 AppEventKind::refreshExtraDetails}));
    EXPECT_TRUE(UserDefaultManager::shared().recentTemplates().empty());
    EXPECT_EQ(saved.count(), 0);
}

}  // namespace
}  // namespace brennix::test
