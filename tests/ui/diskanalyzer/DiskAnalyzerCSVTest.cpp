/*
 * Checks the CSV export of the disk analyzer and the model behind its resize sheet, using only
 * values built in memory. The CSV tests make items with the small csv helpers, hand them to
 * buildCSV with a fixed time, date style and total, and compare the text with a stored fixture or
 * search it for whole rows. The resize tests drive a ResizeDiskModel through steps and typed sizes
 * and read its state after them. No disk is measured, so a changed literal must be matched by a
 * changed fixture or expectation.
 */
#include <gtest/gtest.h>

#include "support/TestFiles.h"
#include "ui/diskanalyzer/model/DiskAnalyzerCSV.h"
#include "ui/diskanalyzer/model/ResizeDiskModel.h"

namespace brennix::test {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Clock = std::chrono::system_clock;

// Locale and time zone are pinned so that the dated rows match the fixtures whatever the settings
// of the computer running the tests.
const DateStyle kCsvDates{"en_US", "UTC"};
// Dec 12, 2026, 4:05 PM UTC and three earlier times.
const Clock::time_point kGenerated = Clock::time_point(std::chrono::seconds(1'797'091'500));
// Going back 54 h 35 min from 16:05 on the 12th gives 9:30 on the 10th; moving kGenerated shifts
// all three times with it.
const Clock::time_point kDec10 = kGenerated - hours(54) - minutes(35);  // 9:30 AM
const Clock::time_point kDec11 = kGenerated - hours(25) - minutes(20);  // 2:45 PM
const Clock::time_point kDec12 = kGenerated - hours(8) - minutes(5);    // 8:00 AM

// The whole text is compared, so a changed heading, separator or rounding fails the test that
// reads the fixture.
std::string fixture(const std::string& name) {
    return readText(std::filesystem::path(DISK_ANALYZER_FIXTURES) / name);
}

// The id is new on each call, so a fixture can match only while ids stay out of the CSV.
DiskAnalyzerDisk csvDisk(const std::string& name, double bytes, std::int64_t configuredGB) {
    DiskAnalyzerDisk disk;
    disk.id = common::UUID::random();
    disk.name = name;
    disk.allocatedBytes = bytes;
    disk.configuredGB = configuredGB;
    return disk;
}

// The usage is taken as given and not summed from the disks, so a test may let the two differ.
// Without a date the item carries the clock's epoch.
DiskAnalyzerItem csvItem(const std::string& name, DiskAnalyzerItemType type, double bytes,
                         std::int64_t configuredGB, std::vector<DiskAnalyzerDisk> disks = {},
                         Clock::time_point date = {}) {
    DiskAnalyzerItem item;
    item.id = common::UUID::random();
    item.name = name;
    item.type = std::move(type);
    item.usage = {bytes, configuredGB};
    item.disks = std::move(disks);
    item.date = date;
    return item;
}

CheckpointOverlayItem csvCheckpoint(const std::string& name, Clock::time_point date, double bytes,
                                    bool current) {
    CheckpointOverlayItem checkpoint;
    checkpoint.id = common::UUID::random();
    checkpoint.name = name;
    checkpoint.date = date;
    checkpoint.allocatedBytes = bytes;
    checkpoint.isCurrent = current;
    return checkpoint;
}

// One machine "web" with 51,234,567,890 bytes on one 64 GB disk and no checkpoints.
TEST(DiskAnalyzerCSV, OneMachineMatchesTheExample) {
    const auto web = csvItem("web", DiskAnalyzerItemType::virtualMachine(), 51'234'567'890, 64,
                             {csvDisk("Disk", 51'234'567'890, 64)});
    // 51,234,567,890 bytes are 51.23 GB in units of 10^9, and divided by 64 GB that is 80.05
    // percent, written as 80.1%.
    EXPECT_EQ(buildCSV({web}, {}, {}, 51'234'567'890, kGenerated, kCsvDates),
              fixture("one-machine.csv"));
}

// A machine whose configuration does not read is unmeasured: no figures, and why in the
// warning column; the machine beside it is written as always.
TEST(DiskAnalyzerCSV, AnUnmeasuredMachineSaysItsConfigurationCannotBeRead) {
    const auto web = csvItem("web", DiskAnalyzerItemType::virtualMachine(), 51'234'567'890, 64,
                             {csvDisk("Disk", 51'234'567'890, 64)});
    auto broken = csvItem("broken", DiskAnalyzerItemType::virtualMachine(), 0, 0);
    // Set by hand, since no configuration file is read here; the path only serves to build the
    // error.
    broken.configUnreadable = common::undecodable("/b/broken.zelk/config.json", "not JSON");
    const std::string csv = buildCSV({web, broken}, {}, {}, 51'234'567'890, kGenerated, kCsvDates);
    // The newlines at both ends make the search match a complete row. In the second row, the name
    // is followed by three empty fields for size, configured size and percentage, then the reason.
    EXPECT_NE(csv.find("\nweb,51.23,64,80.1%,No\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nbroken,,,,Configuration cannot be read\n"), std::string::npos) << csv;
}

TEST(DiskAnalyzerCSV, NoEntriesGiveTheHeadAndNineEmptySections) {
    EXPECT_EQ(buildCSV({}, {}, {}, 0, kGenerated, kCsvDates), fixture("empty.csv"));
}

// Thresholds, a configured size of 0, snapshot machines in code-point order, checkpoints
// marked by position, overlays in the total only, and quoted fields with commas (every dated
// row, and a name with a comma).
TEST(DiskAnalyzerCSV, MixedEntries) {
    // 85.1 of 100 GB is just above 85 percent, while "db" below sits at exactly 85, so the pair
    // catches a comparison that treats the limit itself wrongly.
    auto first = csvItem("web, the first", DiskAnalyzerItemType::virtualMachine(), 85.1e9, 100,
                         {csvDisk("Disk", 85.1e9, 100)});
    // Listed newest first, with the current flag on the oldest. That one has 0 bytes and adds
    // nothing to the total.
    first.checkpoints = {csvCheckpoint("c3", kDec12, 1.5e9, false),
                         csvCheckpoint("c2", kDec11, 0.3e9, false),
                         csvCheckpoint("c1", kDec10, 0, true)};
    // "Scratch" has a configured size of 0, which leaves no divisor for a percentage. Its 0.5 GB
    // is also missing from the machine's usage of 85 GB.
    const auto db = csvItem("db", DiskAnalyzerItemType::virtualMachine(), 85e9, 100,
                            {csvDisk("Disk", 85e9, 100), csvDisk("Scratch", 0.5e9, 0)});
    const auto tpl = csvItem("tpl", DiskAnalyzerItemType::templateItem(), 0, 0);
    std::map<std::string, std::vector<DiskAnalyzerItem>> snapshots;
    // The map key and the name inside the snapshot type are the same machine, and must be kept
    // equal when a group is added.
    snapshots["beta"] = {csvItem("b1", DiskAnalyzerItemType::snapshot("beta"), 1e9, 10,
                                 {csvDisk("Disk", 1e9, 10)}, kDec10)};
    auto alpha = csvItem("a1", DiskAnalyzerItemType::snapshot("Alpha"), 2e9, 10, {}, kDec11);
    alpha.checkpoints = {csvCheckpoint("ac", kDec12, 0.1e9, false)};
    snapshots["Alpha"] = {alpha};
    // Comes to 175.0 GB: machines 170.1, snapshots 3.0 and checkpoints 1.9. The caller supplies
    // this sum, so a new item with bytes must be added here too.
    const double total = 85.1e9 + 85e9 + 1e9 + 2e9 + 1.5e9 + 0.3e9 + 0.1e9;
    EXPECT_EQ(buildCSV({first, db}, snapshots, {tpl}, total, kGenerated, kCsvDates),
              fixture("mixed.csv"));
}

TEST(DiskAnalyzerCSV, SnapshotMachinesAreOrderedByNormalisedCodePoints) {
    std::map<std::string, std::vector<DiskAnalyzerItem>> groups;
    for (const std::string name : {"beta", "Alpha", "\u00c9t\u00e9", "E\u0301a", "Zeta", "alpha"}) {
        groups[name] = {};
    }
    // "E" + combining acute becomes "\u00c9" first; both sort after every ASCII letter.
    EXPECT_EQ(
        csvSnapshotMachineOrder(groups),
        (std::vector<std::string>{"Alpha", "Zeta", "alpha", "beta", "E\u0301a", "\u00c9t\u00e9"}));
}

// The defaults, a fixed Linux disk, describe a disk without a note, so each note test changes just
// what it is about.
DiskAnalyzerDisk resizeDisk(std::int64_t configuredGB, DiskType type = DiskType::fixed,
                            OperatingSystem os = OperatingSystem::linux) {
    DiskAnalyzerDisk disk;
    disk.name = "Disk";
    disk.configuredGB = configuredGB;
    disk.diskType = type;
    disk.os = os;
    return disk;
}

// A 64 GB disk starts at 69, steps by 5 from there, never below 65.
TEST(ResizeDiskModel, StepsFromConfiguredPlusFive) {
    ResizeDiskModel model(resizeDisk(64));
    EXPECT_EQ(model.newSize(), 69);
    EXPECT_EQ(model.currentSizeText(), "Current size: 64 GB");
    EXPECT_TRUE(model.resizeEnabled());
    model.stepUp();
    EXPECT_EQ(model.newSize(), 74);
    // The first step goes from 74 to 69; the second would reach 64, the present size, and is held
    // at 65.
    model.stepDown();
    model.stepDown();
    EXPECT_EQ(model.newSize(), 65);
    EXPECT_FALSE(model.canStepDown());
    model.stepDown();
    EXPECT_EQ(model.newSize(), 65);
    EXPECT_TRUE(model.resizeEnabled());
    // Typed sizes are not clamped as steps are. Resizing is offered only for a size above the
    // configured one, so both 64 and 12 turn it off.
    model.setNewSize(64);
    EXPECT_FALSE(model.resizeEnabled());
    model.setNewSize(12);
    EXPECT_FALSE(model.resizeEnabled());
    model.setNewSize(900);  // typed values pass unchanged
    EXPECT_EQ(model.newSize(), 900);
    EXPECT_TRUE(model.resizeEnabled());
    EXPECT_FALSE(model.canStepUp());
}

TEST(ResizeDiskModel, LargeDisksAndTheStepperBounds) {
    // The start of 496 + 5 = 501 is already past the stepper's bound of 500, so only stepping down
    // is possible. 501 - 5 = 496 is then raised to the minimum of 497.
    ResizeDiskModel near(resizeDisk(496));
    EXPECT_EQ(near.newSize(), 501);
    EXPECT_TRUE(near.resizeEnabled());
    EXPECT_TRUE(near.stepperEnabled());
    EXPECT_FALSE(near.canStepUp());
    near.stepDown();
    EXPECT_EQ(near.newSize(), 497);

    // The smallest larger size, 501, is beyond the stepper's bound, so steps do nothing and the
    // size stays at 505. Resizing to it is still allowed.
    ResizeDiskModel full(resizeDisk(500));
    EXPECT_FALSE(full.stepperEnabled());
    EXPECT_FALSE(full.canStepUp());
    EXPECT_FALSE(full.canStepDown());
    full.stepUp();
    full.stepDown();
    EXPECT_EQ(full.newSize(), 505);
    EXPECT_TRUE(full.resizeEnabled());

    // At the stepper's bound: a step lands on 500 and stops there, and a disk one below it
    // still has a stepper of the one size 500.
    struct Case {
        std::int64_t configured;
        const char* steps;  // 'u' up, 'd' down
        std::int64_t size;
        bool stepper;
        bool up;
        bool down;
    };
    // From 494 the size starts at 499, and one step up gives 504, cut to 500. From 499 it starts
    // at 504, and one step down gives 499, raised to 500, where neither direction is left.
    const Case cases[] = {
        {494, "", 499, true, true, true},    {494, "u", 500, true, false, true},
        {494, "uu", 500, true, false, true}, {495, "", 500, true, false, true},
        {495, "d", 496, true, true, false},  {499, "", 504, true, false, true},
        {499, "d", 500, true, false, false}, {499, "dd", 500, true, false, false},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, as all cases share the same expectations.
        SCOPED_TRACE(std::to_string(c.configured) + " GB stepped \"" + c.steps + "\"");
        ResizeDiskModel model(resizeDisk(c.configured));
        for (const char* step = c.steps; *step; ++step) {
            if (*step == 'u') model.stepUp();
            if (*step == 'd') model.stepDown();
        }
        EXPECT_EQ(model.newSize(), c.size);
        EXPECT_EQ(model.stepperEnabled(), c.stepper);
        EXPECT_EQ(model.canStepUp(), c.up);
        EXPECT_EQ(model.canStepDown(), c.down);
    }
}

TEST(ResizeDiskModel, OnlyAFixedMacDiskHasANote) {
    const auto note =
        ResizeDiskModel(resizeDisk(64, DiskType::fixed, OperatingSystem::macOS)).note();
    // Must be fatal, because the lines below dereference the note.
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text,
              "macOS fixed disk \u2014 you will be prompted to relocate the recovery partition "
              "after resize.");
    EXPECT_FALSE(note->warning);
    // The other three combinations of disk type and system: each lacks at least one of the two
    // conditions.
    EXPECT_FALSE(ResizeDiskModel(resizeDisk(64)).note());
    EXPECT_FALSE(ResizeDiskModel(resizeDisk(64, DiskType::dynamic, OperatingSystem::macOS)).note());
    EXPECT_FALSE(ResizeDiskModel(resizeDisk(64, DiskType::dynamic)).note());

    DiskAnalyzerItem item;
    item.name = "web";
    EXPECT_EQ(ResizeDiskModel::subtitle(item, resizeDisk(64)), "web \u2014 Disk");
}

}  // namespace
}  // namespace brennix::test
