/*
 * Checks the rules that turn disk analyzer records into texts, warnings, buttons, menus, selection
 * keys and reveal targets. The inputs are built by hand and go straight into the rule functions,
 * so no library, scan or window takes part. Tables pair inputs with expected results, and menus
 * are flattened to text lines before they are compared. Only the reveal test touches the file
 * system, in a temporary folder, because its answer depends on which files lie there.
 */
#include <gtest/gtest.h>

#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"

namespace brennix::test {
namespace {

DiskAnalyzerItem itemOf(DiskAnalyzerItemType type, std::int64_t configuredGB = 0,
                        double allocatedBytes = 0) {
    DiskAnalyzerItem item;
    item.id = common::UUID::random();
    item.name = "web";
    item.type = std::move(type);
    // Bytes come first here and gigabytes second, the reverse of this function's parameters and of
    // UsageTotals.
    item.usage = {allocatedBytes, configuredGB};
    return item;
}

TEST(DiskAnalyzerRules, UsageFiguresTable) {
    struct Case {
        std::int64_t configuredGB;
        double allocatedBytes;
        std::string text;
        double barValue;
        bool warning;
    };
    // The bar is bytes / (GB * 1e9), capped at 1: 41e9 bytes of 40 GB would be 1.025 and give 1.0.
    // The warning starts strictly above 0.85, which 34e9 / 40e9 just meets. A configured size of 0
    // gives a text without a total and an empty bar.
    const std::vector<Case> cases = {
        {40, 34'000'000'000, "34.0 / 40 GB", 0.85, false},  // exactly 0.85: no warning
        {40, 34'000'000'001, "34.0 / 40 GB", 0.85, true},
        {40, 41'000'000'000, "41.0 / 40 GB", 1.0, true},  // over full: a full bar
        {0, 0, "0.0 GB", 0.0, false},
        {0, 5'500'000'000, "5.5 GB", 0.0, false},  // no configured size: never warns
        {64, 12'345'678'901, "12.3 / 64 GB", 12'345'678'901 / 64e9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto figures = usageFigures(c.configuredGB, c.allocatedBytes);
        EXPECT_EQ(figures.text, c.text);
        // One byte over the limit moves the bar by only 2.5e-11, within this tolerance, so the
        // first two rows differ in the warning alone.
        EXPECT_NEAR(figures.barValue, c.barValue, 1e-9);
        EXPECT_EQ(figures.warning, c.warning);
    }
}

// A section's header warns when its only item does; a second, empty item can calm it.
TEST(DiskAnalyzerRules, HeaderTotalsFollowTheItems) {
    std::vector<DiskAnalyzerItem> items = {
        itemOf(DiskAnalyzerItemType::virtualMachine(), 40, 34'000'000'001)};
    items[0].checkpoints.resize(1);
    items[0].checkpoints[0].allocatedBytes = 9e9;  // overlays do not count in headers
    const auto alone = usageTotals(items);
    EXPECT_EQ(alone, (UsageTotals{40, 34'000'000'001}));
    EXPECT_TRUE(usageFigures(alone.configuredGB, alone.allocatedBytes).warning);
    // The second item doubles the configured size and adds no bytes: 34,000,000,001 of 80 GB is
    // 0.425, below the limit.
    items.push_back(itemOf(DiskAnalyzerItemType::virtualMachine(), 40, 0));
    const auto both = usageTotals(items);
    EXPECT_FALSE(usageFigures(both.configuredGB, both.allocatedBytes).warning);
    EXPECT_EQ(usageTotals({}), UsageTotals{});

    std::map<std::string, std::vector<DiskAnalyzerItem>> groups;
    groups["alpha"] = {itemOf(DiskAnalyzerItemType::snapshot("alpha"), 10, 1e9)};
    groups["Zeta"] = {itemOf(DiskAnalyzerItemType::snapshot("Zeta"), 5, 2e9),
                      itemOf(DiskAnalyzerItemType::snapshot("Zeta"), 5, 3e9)};
    EXPECT_EQ(allSnapshotTotals(groups), (UsageTotals{20, 6e9}));
    // Upper case sorts before lower case, so the order goes by character code and not by the
    // alphabet.
    EXPECT_EQ(snapshotGroupNames(groups), (std::vector<std::string>{"Zeta", "alpha"}));
}

TEST(DiskAnalyzerRules, StatusBadgeTable) {
    using Tone = StatusBadge::Tone;
    // Suspension is looked at before the state, so a running machine with the flag still reads
    // Suspended. States without a badge of their own (starting, stopping, error) read Stopped.
    const std::vector<std::tuple<bool, MachineState, StatusBadge>> cases = {
        {true, MachineState::running, {"Suspended", Tone::suspended}},
        {true, MachineState::stopped, {"Suspended", Tone::suspended}},
        {false, MachineState::running, {"Running", Tone::running}},
        {false, MachineState::paused, {"Paused", Tone::paused}},
        {false, MachineState::stopped, {"Stopped", Tone::stopped}},
        {false, MachineState::starting, {"Stopped", Tone::stopped}},
        {false, MachineState::stopping, {"Stopped", Tone::stopped}},
        {false, MachineState::error, {"Stopped", Tone::stopped}},
    };
    for (const auto& [suspended, state, badge] : cases) {
        EXPECT_EQ(statusBadge(suspended, state), badge) << int(state) << suspended;
    }
}

TEST(DiskAnalyzerRules, IconsAndKeys) {
    EXPECT_EQ(displayIconName("mac", true), "mac-white");
    EXPECT_EQ(displayIconName("mac", false), "mac");
    EXPECT_EQ(displayIconName("ubuntu", true), "ubuntu");

    auto item = itemOf(DiskAnalyzerItemType::virtualMachine());
    item.id = *common::UUID::parse("aaaaaaaa-0000-4000-8000-000000000001");
    DiskAnalyzerDisk disk;
    disk.id = *common::UUID::parse("bbbbbbbb-0000-4000-8000-000000000002");
    CheckpointOverlayItem checkpoint;
    checkpoint.id = *common::UUID::parse("cccccccc-0000-4000-8000-000000000003");
    // Keys are upper-case ids joined by colons. The extra "cp" part keeps a checkpoint's key apart
    // from a disk's, even if the two ids were equal.
    EXPECT_EQ(itemSelectionKey(item), "AAAAAAAA-0000-4000-8000-000000000001");
    EXPECT_EQ(diskSelectionKey(item, disk),
              "AAAAAAAA-0000-4000-8000-000000000001:BBBBBBBB-0000-4000-8000-000000000002");
    EXPECT_EQ(checkpointSelectionKey(item, checkpoint),
              "AAAAAAAA-0000-4000-8000-000000000001:cp:CCCCCCCC-0000-4000-8000-000000000003");
}

// Resize only for an own resizable disk of a machine or template; no reveal for an inherited one.
TEST(DiskAnalyzerRules, DiskRowButtons) {
    DiskAnalyzerDisk own;
    own.canResize = true;
    DiskAnalyzerDisk inherited;
    inherited.isInherited = true;
    const auto machine = itemOf(DiskAnalyzerItemType::virtualMachine());
    const auto snapshot = itemOf(DiskAnalyzerItemType::snapshot("web"));
    const auto tpl = itemOf(DiskAnalyzerItemType::templateItem());
    EXPECT_TRUE(showsResizeButton(machine, own));
    EXPECT_TRUE(showsResizeButton(tpl, own));
    EXPECT_FALSE(showsResizeButton(snapshot, own));
    EXPECT_FALSE(showsResizeButton(machine, inherited));
    EXPECT_TRUE(showsRevealButton(own));
    EXPECT_FALSE(showsRevealButton(inherited));
    // Rounded to one decimal, not cut off: 1.26 becomes 1.3.
    EXPECT_EQ(checkpointsHeaderText(1'260'000'000), "1.3 GB");
    EXPECT_EQ(windowTitleWithTotal(51'234'567'890), "Disk Space Analyzer \u2014 Total: 51.2 GB");
    EXPECT_EQ(windowTitleWithTotal(0), "Disk Space Analyzer \u2014 Total: 0.0 GB");
}

// Flattens a menu to one line per entry, so a single comparison covers the order, the separators
// and each entry's id, title and symbol, and a failure prints readable text.
std::vector<std::string> menuText(const std::vector<MenuItemSpec>& items) {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        lines.push_back(item.separator ? "---" : item.id + "|" + item.title + "|" + item.symbol);
    }
    return lines;
}

TEST(DiskAnalyzerRules, ActionMenuTables) {
    using Lines = std::vector<std::string>;
    const Lines notRunning = {"start|Start|play.fill",
                              "---",
                              "takeSnapshot|Take Snapshot|plus",
                              "rename|Rename...|pencil",
                              "---",
                              "configuration|Configuration|gearshape",
                              "showInFinder|Show in Folder|folder"};
    // Resume is the start entry under another title. Its id and symbol stay the same, so the id
    // alone does not tell the two apart.
    Lines resumable = notRunning;
    resumable[0] = "start|Resume|play.fill";
    const Lines running = {"stop|Stop|power",
                           "shutdown|Shutdown|stop.fill",
                           "pause|Pause|pause.fill",
                           "---",
                           "configuration|Configuration|gearshape",
                           "showInFinder|Show in Folder|folder"};
    const auto machine = itemOf(DiskAnalyzerItemType::virtualMachine());
    EXPECT_EQ(menuText(itemActionMenu(machine, MachineState::stopped, false)), notRunning);
    EXPECT_EQ(menuText(itemActionMenu(machine, MachineState::starting, false)), notRunning);
    EXPECT_EQ(menuText(itemActionMenu(machine, MachineState::stopped, true)), resumable);
    EXPECT_EQ(menuText(itemActionMenu(machine, MachineState::paused, false)), resumable);
    EXPECT_EQ(menuText(itemActionMenu(machine, MachineState::running, false)), running);
    // Here the running state wins over the suspended flag, the other way round from statusBadge.
    EXPECT_EQ(menuText(itemActionMenu(machine, MachineState::running, true)), running);

    const auto snapshot = itemOf(DiskAnalyzerItemType::snapshot("web"));
    // Asked with the running state, a snapshot still gets its own menu without stop or pause
    // entries.
    EXPECT_EQ(
        menuText(itemActionMenu(snapshot, MachineState::running, false)),
        (Lines{"restore|Restore|arrow.clockwise.circle", "---",
               "configuration|Configuration|gearshape", "showInFinder|Show in Folder|folder"}));
    const auto tpl = itemOf(DiskAnalyzerItemType::templateItem());
    EXPECT_EQ(
        menuText(itemActionMenu(tpl, MachineState::stopped, false)),
        (Lines{"createVM|Create Virtual Machine|document.badge.plus", "---",
               "configuration|Configuration|gearshape", "showInFinder|Show in Folder|folder"}));
}

// The current checkpoint reveals its single "active-" overlay, else the folder; another
// checkpoint its single valid layer file, else the folder.
TEST(DiskAnalyzerRules, CheckpointRevealTargets) {
    TemporaryDirectory folder;
    CheckpointOverlayItem current;
    current.isCurrent = true;
    current.checkpointsDir = folder.path();
    // Neither of these two names may match: this one starts with a dot instead of "active-", the
    // next ends in ".bak" instead of ".asif".
    writeText(folder.path() / ".active-hidden.asif", "x");
    writeText(folder.path() / "active-one.asif.bak", "x");
    EXPECT_EQ(checkpointRevealTarget(current), folder.path());
    writeText(folder.path() / "active-one.asif", "x");
    EXPECT_EQ(checkpointRevealTarget(current), folder.path() / "active-one.asif");
    // Two matching overlays leave no single answer, so the folder is shown.
    writeText(folder.path() / "active-two.asif", "x");
    EXPECT_EQ(checkpointRevealTarget(current), folder.path());
    // A folder that does not exist is returned as it is; looking for overlays in it must not
    // throw.
    current.checkpointsDir = folder.path() / "missing";
    EXPECT_EQ(checkpointRevealTarget(current), folder.path() / "missing");

    CheckpointOverlayItem sealed;
    sealed.checkpointsDir = folder.path();
    EXPECT_EQ(checkpointRevealTarget(sealed), folder.path());
    sealed.layers.push_back({common::UUID::random(), "layer.asif", std::nullopt});
    // No layer.asif was written, so the answer comes from the name in the record without asking
    // whether the file exists.
    EXPECT_EQ(checkpointRevealTarget(sealed), folder.path() / "layer.asif");
    // A name that climbs out of the checkpoints folder is refused, and the folder itself is the
    // answer.
    sealed.layers[0].overlayFilename = "../../etc/passwd";
    EXPECT_EQ(checkpointRevealTarget(sealed), folder.path());
    sealed.layers[0].overlayFilename = "layer.asif";
    // Both names are valid, but with two layers no single file stands for the checkpoint.
    sealed.layers.push_back({common::UUID::random(), "other.asif", std::nullopt});
    EXPECT_EQ(checkpointRevealTarget(sealed), folder.path());
}

TEST(DiskAnalyzerRules, RenameTrimsBlanksAndLineBreaks) {
    // Spaces, tabs and line breaks all count as blank, so a name of nothing else is refused like
    // an empty one; blanks around real text do no harm.
    EXPECT_FALSE(canRename(" \n\t "));
    EXPECT_FALSE(canRename(""));
    EXPECT_TRUE(canRename(" x "));

    const auto machine = itemOf(DiskAnalyzerItemType::virtualMachine());
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    const auto record = takeSnapshotRecord(machine, now);
    EXPECT_EQ(record.name, "Snapshot web");
    EXPECT_EQ(record.date, now);
    EXPECT_FALSE(record.favorite || record.auto_ || record.tagColor || record.group);
    // The id is drawn anew on each call: the same machine and the same time still give two
    // distinct records.
    EXPECT_NE(record.id, takeSnapshotRecord(machine, now).id);
}

}  // namespace
}  // namespace brennix::test
