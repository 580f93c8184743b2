/*
 * Builds the disk analyzer's item, disk and checkpoint rows and its section header from hand-made
 * data, then reads their labels, bars, badges and buttons back. entry() and disk() supply the
 * data, and the fixture supplies the callbacks that a row's buttons call. Each callback appends to
 * a list of the fixture, so a test clicks a button and compares the list with what it expects. An
 * accessor that returns null means that the row was built without that part.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <utility>

#include "support/ui/UiTestApplication.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/diskanalyzer/view/DiskAnalyzerRows.h"

namespace brennix::test {
namespace {

// `allocated` is in bytes while `configured` is in decimal gigabytes, so 34e9 against 40 is 85 %.
// The name "web" is fixed because the tests find it again in the tooltip and in the recorded
// actions.
DiskAnalyzerItem entry(DiskAnalyzerItemType type, double allocated, std::int64_t configured) {
    DiskAnalyzerItem item;
    item.id = common::UUID::random();
    item.name = "web";
    item.type = std::move(type);
    item.usage = {allocated, configured};
    item.icon = "ubuntu";
    item.bundleURL = "/bundles/web.zelk";
    return item;
}

// Resizable and not inherited by default, so a test that expects a missing button has to change
// the flag or the owner that removes it.
DiskAnalyzerDisk disk(double allocated, std::int64_t configured) {
    DiskAnalyzerDisk result;
    result.id = common::UUID::random();
    result.name = "Disk";
    result.allocatedBytes = allocated;
    result.configuredGB = configured;
    result.diskURL = "/bundles/web.zelk/X.img";
    result.canResize = true;
    return result;
}

class DiskAnalyzerRowsTest : public ::testing::Test {
protected:
    // Qt needs the application object before the first widget is built, hence once for the suite
    // and ahead of SetUp().
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void SetUp() override {
        // The callbacks write into this fixture. GoogleTest makes a new fixture for each test, so
        // the lists start empty and can be compared whole.
        actions.select = [this](const std::string& key) { selected.push_back(key); };
        actions.reveal = [this](const std::filesystem::path& path) { revealed.push_back(path); };
        actions.resize = [this](const DiskAnalyzerItem&, const DiskAnalyzerDisk& d) {
            resized.push_back(d.name);
        };
        actions.remove = [this](const DiskAnalyzerItem& item) { removed.push_back(item.name); };
        actions.unlock = [this](const DiskAnalyzerItem& item) { unlocked.push_back(item.name); };
    }

    DiskAnalyzerRowActions actions;
    std::vector<std::string> selected;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> resized;
    std::vector<std::string> removed;
    std::vector<std::string> unlocked;
};

// The warning starts strictly above 85 % of the configured size. Of 40 GB that is 34e9 bytes:
// exactly that gives no badge, one byte more does, although both read "34.0 / 40 GB". The bar
// stops at 1.0 when 41 GB are used of 40, and a configured size of 0 leaves only the used amount
// as text, with an empty bar.
TEST_F(DiskAnalyzerRowsTest, UsageTextBarAndBadgeFollowTheWarningRule) {
    struct Case {
        double allocated;
        std::int64_t configured;
        const char* text;
        bool warning;
        double bar;
    };
    for (const Case& c : {Case{34e9, 40, "34.0 / 40 GB", false, 0.85},
                          Case{34'000'000'001.0, 40, "34.0 / 40 GB", true, 34'000'000'001.0 / 40e9},
                          Case{41e9, 40, "41.0 / 40 GB", true, 1.0},
                          Case{5e9, 0, "5.0 GB", false, 0.0}}) {
        // The empty look carries neither a status nor a lock, which is why the status label is
        // null and the menu button exists below.
        DiskAnalyzerItemRow row(entry(DiskAnalyzerItemType::templateItem(), c.allocated,
                                      c.configured),
                                {}, actions);
        EXPECT_EQ(row.usageLabel()->text(), c.text);
        EXPECT_EQ(row.warningBadge() != nullptr, c.warning) << c.text;
        EXPECT_DOUBLE_EQ(row.bar()->value(), c.bar);
        EXPECT_EQ(row.bar()->color() == DiskAnalyzerColors::red(), c.warning);
        EXPECT_EQ(row.statusLabel(), nullptr);
        EXPECT_NE(row.menuButton(), nullptr);
    }

    // A section header turns red with the warning of its totals.
    DiskAnalyzerSectionHeader header(QPixmap(), "Virtual Machines", false);
    // usageFigures() takes the configured size first and the bytes second, the reverse of entry().
    header.setFigures(usageFigures(40, 34'000'000'001.0));
    EXPECT_EQ(header.usageLabel()->text(), "34.0 / 40 GB");
    EXPECT_EQ(header.usageLabel()->palette().color(QPalette::WindowText),
              DiskAnalyzerColors::red());
    // The same header gets the lower figure, so this also shows that the red is taken back and
    // does not stick after one warning.
    header.setFigures(usageFigures(40, 34e9));
    EXPECT_NE(header.usageLabel()->palette().color(QPalette::WindowText),
              DiskAnalyzerColors::red());
}

TEST_F(DiskAnalyzerRowsTest, MachineRowShowsItsStateAndTheLockInPlaceOfTheMenu) {
    ItemRowLook look;
    look.status = StatusBadge{"Running", StatusBadge::Tone::running};
    look.locked = true;
    DiskAnalyzerItemRow row(entry(DiskAnalyzerItemType::virtualMachine(), 1e9, 40), look, actions);
    EXPECT_EQ(row.statusLabel()->text(), "Running");
    // Stops the test here on null, since the button is clicked below.
    ASSERT_NE(row.lockButton(), nullptr);
    EXPECT_EQ(row.menuButton(), nullptr);
    EXPECT_EQ(row.deleteButton()->toolTip(), "Delete web");
    row.lockButton()->click();
    row.deleteButton()->click();
    // click() runs the callbacks before it returns, so the lists can be read without processing
    // events.
    EXPECT_EQ(unlocked, std::vector<std::string>{"web"});
    EXPECT_EQ(removed, std::vector<std::string>{"web"});
    // A click on the row (not on a button) selects its key.
    QTest::mouseClick(row.nameLabel(), Qt::LeftButton);
    // One key in the list also proves that the two button clicks before did not select the row.
    EXPECT_EQ(selected, std::vector<std::string>{row.key()});
}

TEST_F(DiskAnalyzerRowsTest, EachStateBadgeIsTintedWithItsStatesColour) {
    // Running green, paused yellow, suspended blue, stopped in the secondary text colour: the
    // badge's background is that colour, faint.
    const std::pair<StatusBadge, QColor> cases[] = {
        {{"Running", StatusBadge::Tone::running}, QColor(0x34, 0xC7, 0x59)},
        {{"Paused", StatusBadge::Tone::paused}, QColor(0xE6, 0xB4, 0x00)},
        {{"Suspended", StatusBadge::Tone::suspended}, QColor(0x0A, 0x84, 0xFF)},
        {{"Stopped", StatusBadge::Tone::stopped}, DiskAnalyzerColors::secondary()},
    };
    // Eight hex digits are needed for the match: Qt reads them as #AARRGGBB, so the captured text
    // carries the tint's opacity as well as its colour.
    const QRegularExpression background("background: (#[0-9a-fA-F]{8})");
    for (const auto& [badge, colour] : cases) {
        SCOPED_TRACE(badge.text);
        ItemRowLook look;
        look.status = badge;
        DiskAnalyzerItemRow row(entry(DiskAnalyzerItemType::virtualMachine(), 1e9, 40), look,
                                actions);
        ASSERT_NE(row.statusLabel(), nullptr);
        EXPECT_EQ(row.statusLabel()->text().toStdString(), badge.text);
        const auto match = background.match(row.statusLabel()->styleSheet());
        ASSERT_TRUE(match.hasMatch()) << row.statusLabel()->styleSheet().toStdString();
        const QColor shown(match.captured(1));
        // The mask drops the alpha byte, leaving red, green and blue to compare; the opacity has
        // its own check below.
        EXPECT_EQ(shown.rgb() & 0xFFFFFFu, colour.rgb() & 0xFFFFFFu)
            << shown.name().toStdString() << " instead of " << colour.name().toStdString();
        // Alpha runs from 0 to 255, so below 64 means about a quarter opaque at most.
        EXPECT_LT(shown.alpha(), 64);
    }
}

TEST_F(DiskAnalyzerRowsTest, DiskRowButtonsByOwnerAndInheritance) {
    const auto machine = entry(DiskAnalyzerItemType::virtualMachine(), 1e9, 40);
    const auto snapshot = entry(DiskAnalyzerItemType::snapshot("web"), 1e9, 40);

    // 36 of 40 GB is 90 %, above the 85 % limit, hence the badge.
    DiskAnalyzerDiskRow own(machine, disk(36e9, 40), actions);
    ASSERT_NE(own.revealButton(), nullptr);
    ASSERT_NE(own.resizeButton(), nullptr);
    EXPECT_EQ(own.resizeButton()->toolTip(), "Resize Disk");
    EXPECT_NE(own.warningBadge(), nullptr);
    EXPECT_EQ(own.sizeLabel()->text(), "36.0 / 40 GB");
    own.revealButton()->click();
    own.resizeButton()->click();
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{"/bundles/web.zelk/X.img"});
    EXPECT_EQ(resized, std::vector<std::string>{"Disk"});

    // A snapshot's disk never offers Resize, even when the disk could be resized.
    DiskAnalyzerDiskRow ofSnapshot(snapshot, disk(1e9, 40), actions);
    // disk() sets canResize, so it is the snapshot as owner that removes the button here.
    EXPECT_EQ(ofSnapshot.resizeButton(), nullptr);
    EXPECT_NE(ofSnapshot.revealButton(), nullptr);

    // The disk keeps the diskURL that disk() gave it, so the missing Reveal button does not come
    // from an empty path. The parent's name takes the place of the figures in the size label.
    auto inherited = disk(0, 64);
    inherited.isInherited = true;
    inherited.canResize = false;
    inherited.inheritedFromParentName = "web";
    DiskAnalyzerDiskRow clone(machine, inherited, actions);
    EXPECT_EQ(clone.revealButton(), nullptr);
    EXPECT_EQ(clone.resizeButton(), nullptr);
    EXPECT_EQ(clone.sizeLabel()->text(), "Inherited from web");
    EXPECT_EQ(clone.warningBadge(), nullptr);

    // At exactly 85 % no badge; an empty configured size shows an empty bar.
    DiskAnalyzerDiskRow exact(machine, disk(34e9, 40), actions);
    EXPECT_EQ(exact.warningBadge(), nullptr);
    DiskAnalyzerDiskRow unsized(machine, disk(3e9, 0), actions);
    // With a configured size of 0 there is no share to work out: the bar stays at 0 and no warning
    // appears, however many bytes are used.
    EXPECT_DOUBLE_EQ(unsized.bar()->value(), 0.0);
    EXPECT_EQ(unsized.warningBadge(), nullptr);
}

TEST_F(DiskAnalyzerRowsTest, CheckpointRowMarksTheCurrentOneAndSelectsByItsKey) {
    const auto machine = entry(DiskAnalyzerItemType::virtualMachine(), 1e9, 40);
    CheckpointOverlayItem current;
    current.id = common::UUID::random();
    current.name = "Before update";
    current.isCurrent = true;
    current.allocatedBytes = 1.25e9;
    current.checkpointsDir = "/bundles/web.zelk/checkpoints";
    DiskAnalyzerCheckpointRow row(machine, current, actions);
    ASSERT_NE(row.currentBadge(), nullptr);
    EXPECT_EQ(row.currentBadge()->text(), "Current");
    // 1.25 is exactly representable in binary and lies midway between 1.2 and 1.3; the expected
    // text takes the even digit, 1.2.
    EXPECT_EQ(row.sizeLabel()->text(), "1.2 GB");
    // The key joins the machine's id and the checkpoint's id, so checkpoints of one machine stay
    // apart from each other and from the machine's own row.
    EXPECT_EQ(row.key(), machine.idText() + ":cp:" + current.id.toString());
    row.setSelected(true);
    EXPECT_TRUE(row.isSelected());
    row.revealButton()->click();
    ASSERT_EQ(revealed.size(), 1u);

    // A copy that differs in nothing but the flag, so the badge can depend on nothing else.
    auto older = current;
    older.isCurrent = false;
    DiskAnalyzerCheckpointRow plain(machine, older, actions);
    EXPECT_EQ(plain.currentBadge(), nullptr);
}

}  // namespace
}  // namespace brennix::test
