/*
 * Drives the resize sheet, the rename sheet and the disclosure group as a user would, with clicks
 * and key presses, and checks the texts, enabled buttons and results. The widgets are opened on a
 * host window that lives for one test. The resize sheet reports through a callback into the
 * fixture's `resized` list, while the rename sheet and the group report through signals that the
 * tests collect themselves. The two sheets end differently: a successful rename closes its sheet,
 * but a resize request leaves its sheet open.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <optional>
#include <vector>

#include "support/ui/UiTestApplication.h"
#include "ui/diskanalyzer/view/DisclosureGroup.h"
#include "ui/diskanalyzer/view/RenameMachineSheet.h"
#include "ui/diskanalyzer/view/ResizeDiskSheetView.h"

namespace brennix::test {
namespace {

class DiskAnalyzerSheetsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void SetUp() override {
        // The host must be shown: Qt reports a child widget as visible only while its ancestors
        // are, and the disclosure test relies on isVisible().
        host = std::make_unique<QWidget>();
        host->resize(500, 400);
        host->show();
    }
    void TearDown() override {
        // Deleting a Qt parent deletes its children, so the tests never delete the sheets they
        // open on the host.
        host.reset();
        deleteUiTopLevelWindows();
    }

    // Opens a sheet for a disk of the given size and lets its pending events run before the test
    // looks at it. The returned pointer is not for the caller to delete. Sheets opened in the same
    // test share the `resized` list.
    ResizeDiskSheetView* resizeSheet(std::int64_t configured, DiskType type, OperatingSystem os) {
        DiskAnalyzerItem item;
        item.name = "web";
        DiskAnalyzerDisk disk;
        disk.name = "Disk";
        disk.configuredGB = configured;
        disk.diskType = type;
        disk.os = os;
        auto* sheet = new ResizeDiskSheetView(
            item, disk, [this](std::int64_t size) { resized.push_back(size); }, host.get());
        sheet->open();
        QCoreApplication::processEvents();
        return sheet;
    }

    // Sends real key events instead of calling setText(), so the field handles the text as user
    // input.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    std::unique_ptr<QWidget> host;
    std::vector<std::int64_t> resized;
};

// The stepper moves by 5 and its lowest value is one above the current size. From 64 the sheet
// starts at 69 and one step up gives 74. Going down gives 69, then 65 instead of 64; there the
// button is disabled, and click() on a disabled button does nothing, so the remaining two clicks
// change nothing.
TEST_F(DiskAnalyzerSheetsTest, ResizeSheetStartsFiveAboveAndStepsInsideItsRange) {
    auto* sheet = resizeSheet(64, DiskType::fixed, OperatingSystem::linux);
    EXPECT_EQ(sheet->findChild<QLabel*>("title")->text(), "Resize Disk");
    EXPECT_EQ(sheet->findChild<QLabel*>("subtitle")->text(), "web — Disk");
    EXPECT_EQ(sheet->findChild<QLabel*>("currentSize")->text(), "Current size: 64 GB");
    EXPECT_EQ(sheet->sizeField()->text(), "69");
    EXPECT_EQ(sheet->noteLabel(), nullptr);
    EXPECT_TRUE(sheet->resizeButton()->isEnabled());

    sheet->stepUpButton()->click();
    EXPECT_EQ(sheet->sizeField()->text(), "74");
    for (int i = 0; i < 4; ++i) sheet->stepDownButton()->click();
    EXPECT_EQ(sheet->sizeField()->text(), "65");
    EXPECT_FALSE(sheet->stepDownButton()->isEnabled());
    EXPECT_TRUE(sheet->resizeButton()->isEnabled());

    // Typed values are taken as they are: the current size disables "Resize", above 500 passes.
    type(sheet->sizeField(), "64");
    EXPECT_FALSE(sheet->resizeButton()->isEnabled());
    // The disabled button swallows the click, so the callback must not run for an unchanged size.
    sheet->resizeButton()->click();
    EXPECT_TRUE(resized.empty());
    type(sheet->sizeField(), "750");
    EXPECT_TRUE(sheet->resizeButton()->isEnabled());
    sheet->resizeButton()->click();
    EXPECT_EQ(resized, (std::vector<std::int64_t>{750}));
    // The caller closes it.
    EXPECT_TRUE(sheet->isVisible());
}

// The stepper's upper limit is 500, but the starting value ignores it: 496 starts at 501. A step
// down would reach 496, the current size, and is held at 497. For 500 the lowest step, 501, is
// already past the limit, so both step buttons are disabled while "Resize" still accepts 505.
TEST_F(DiskAnalyzerSheetsTest, ResizeSheetEdgesOfTheStepperAndCancel) {
    auto* near = resizeSheet(496, DiskType::fixed, OperatingSystem::linux);
    EXPECT_EQ(near->sizeField()->text(), "501");
    EXPECT_TRUE(near->resizeButton()->isEnabled());
    EXPECT_FALSE(near->stepUpButton()->isEnabled());
    near->stepDownButton()->click();
    EXPECT_EQ(near->sizeField()->text(), "497");

    auto* full = resizeSheet(500, DiskType::dynamic, OperatingSystem::linux);
    EXPECT_EQ(full->sizeField()->text(), "505");
    EXPECT_FALSE(full->stepUpButton()->isEnabled());
    EXPECT_FALSE(full->stepDownButton()->isEnabled());
    EXPECT_TRUE(full->resizeButton()->isEnabled());
    full->cancelButton()->click();
    EXPECT_FALSE(full->isVisible());
    EXPECT_TRUE(resized.empty());
}

// Both conditions are needed, so the cases run through the four combinations of disk type and the
// two guest systems used here.
TEST_F(DiskAnalyzerSheetsTest, OnlyAFixedDiskOfAMacGuestGetsTheRelocationNote) {
    struct Case {
        DiskType type;
        OperatingSystem os;
        bool note;
    };
    for (const Case& c : {Case{DiskType::fixed, OperatingSystem::macOS, true},
                          Case{DiskType::dynamic, OperatingSystem::macOS, false},
                          Case{DiskType::dynamic, OperatingSystem::linux, false},
                          Case{DiskType::fixed, OperatingSystem::linux, false}}) {
        auto* sheet = resizeSheet(64, c.type, c.os);
        // An assertion rather than an expectation, because the note is dereferenced below when it
        // should exist.
        ASSERT_EQ(sheet->noteLabel() != nullptr, c.note);
        if (c.note) {
            EXPECT_EQ(sheet->noteLabel()->text(),
                      "macOS fixed disk — you will be prompted to relocate the recovery "
                      "partition after resize.");
        }
    }
}

TEST_F(DiskAnalyzerSheetsTest, RenameTrimsTheNameAndIsDisabledWhileBlank) {
    auto* sheet = new RenameMachineSheet("web", host.get());
    std::vector<QString> requested;
    QObject::connect(sheet, &RenameMachineSheet::renameRequested,
                     [&](const QString& name) { requested.push_back(name); });
    sheet->open();
    EXPECT_EQ(sheet->nameField()->text(), "web");
    EXPECT_EQ(sheet->width(), RenameMachineSheet::kWidth);
    EXPECT_TRUE(sheet->renameButton()->isEnabled());
    sheet->nameField()->setText(" \n\t ");
    EXPECT_FALSE(sheet->renameButton()->isEnabled());
    // Return must respect the same rule as the button: a name of nothing but whitespace sends no
    // request.
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    EXPECT_TRUE(requested.empty());
    sheet->nameField()->setText("  web 2\n");
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    // Only the ends are trimmed; the space inside "web 2" stays.
    EXPECT_EQ(requested, (std::vector<QString>{"web 2"}));
    EXPECT_FALSE(sheet->isVisible());

    auto* cancelled = new RenameMachineSheet("db", host.get());
    QObject::connect(cancelled, &RenameMachineSheet::renameRequested,
                     [&](const QString& name) { requested.push_back(name); });
    cancelled->open();
    cancelled->cancelButton()->click();
    EXPECT_FALSE(cancelled->isVisible());
    // Both sheets append to the same list, so a count still at 1 shows that Cancel sent no
    // request.
    EXPECT_EQ(requested.size(), 1u);
}

TEST_F(DiskAnalyzerSheetsTest, DisclosureShowsItsContentOnlyWhileExpanded) {
    auto* header = new QLabel("Virtual Machines");
    auto* content = new QLabel("rows");
    // The group lives on the stack and is destroyed when the test body ends, before TearDown()
    // deletes the host. It leaves its parent's child list then, so it is not deleted twice.
    DisclosureGroup group(header, content, host.get());
    group.show();
    std::vector<bool> changes;
    QObject::connect(&group, &DisclosureGroup::expandedChanged,
                     [&](bool expanded) { changes.push_back(expanded); });
    EXPECT_FALSE(group.isExpanded());
    EXPECT_FALSE(content->isVisible());
    group.triangle()->click();
    EXPECT_TRUE(group.isExpanded());
    EXPECT_TRUE(content->isVisible());
    // The group is already expanded, so this call must not emit the signal; otherwise the list
    // below would hold a second true.
    group.setExpanded(true);
    group.triangle()->click();
    EXPECT_FALSE(content->isVisible());
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace brennix::test
