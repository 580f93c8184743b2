#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <chrono>

#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/sheets/view/MachineFromSnapshotSheet.h"
#include "ui/sheets/view/SheetRegistry.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// The sheet over the fixture's Ubuntu snapshots, above a plain window.
class MachineFromSnapshotSheetTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        F::writeSnapshots(bundles.path(), F::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        registerCreationSheets(router, ui->context);
        opener = new QMainWindow;
        opener->show();
        snapshot = SnapshotManager(F::kUbuntu, *library).snapshots()[3];
        EventBus::shared().post(AppEvent::refreshTimeline());
        mainQueue.runPending();
        ui->events.subscribe(&owner, [this](const AppEvent& event) { events.push_back(event.kind); });
        events.clear();
    }

    void TearDown() override {
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    MachineFromSnapshotSheet* openSheet() {
        return dynamic_cast<MachineFromSnapshotSheet*>(router.openSheet(
            "vm-from-snapshot-sheet", {{"vm", F::kUbuntu}, {"snapshot", snapshot}}, opener));
    }

    // Serves the main queue until the sheet is gone or hidden.
    bool waitUntilClosed(QPointer<MachineFromSnapshotSheet>& sheet) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sheet && sheet->isVisible() && std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            QCoreApplication::processEvents();
        }
        mainQueue.runPending();
        return !sheet || !sheet->isVisible();
    }

    std::vector<std::string> reports() const { return ui->services.reports(); }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    QMainWindow* opener = nullptr;
    Snapshot snapshot;
    QObject owner;
    std::vector<AppEventKind> events;
};

TEST_F(MachineFromSnapshotSheetTest, ProposesAFreeNameAndRefusesATakenOne) {
    QPointer<MachineFromSnapshotSheet> sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    const std::string proposed = sheet->nameField()->text().toStdString();
    EXPECT_FALSE(proposed.empty());
    const auto items = library->items();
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
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             "report|Virtual Machine with this name already exists.|false|"}));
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
    EXPECT_NE(std::find(events.begin(), events.end(), AppEventKind::refreshExtraDetails),
              events.end());
    EXPECT_EQ(saved.count(), 1);
}

TEST_F(MachineFromSnapshotSheetTest, AFailedCreationClosesTheSheetToo) {
    std::filesystem::remove_all(
        snapshotBundlePath(bundles.path() / "snapshots" / F::kUbuntu, snapshot.id));
    QPointer<MachineFromSnapshotSheet> sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->setText("Never Made");
    sheet->create();
    ASSERT_TRUE(waitUntilClosed(sheet));
    EXPECT_FALSE(std::filesystem::exists(bundle("Never Made")));
    EXPECT_EQ(reports(),
              (std::vector<std::string>{"report|Snapshot bundle not found.|false|"}));
    EXPECT_EQ(std::find(events.begin(), events.end(), AppEventKind::refreshExtraDetails),
              events.end());
}

}  // namespace
}  // namespace brennix::test
