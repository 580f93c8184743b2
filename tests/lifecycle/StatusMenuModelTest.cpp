/*
 * Checks the tray and status menus as plain data: which entries appear for which machine, their
 * actions and keys, the check mark and the tooltip. `outline` turns entries into lines of text and
 * `common` puts the shared first part in front of a case's own tail, so a whole menu is compared
 * at once, order and separators included.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/tray/model/StatusMenuModel.h"

namespace brennix::test {
namespace {

// The menu as one line per entry: "-" for a separator, "[x] " before a checked title.
std::vector<std::string> outline(const std::vector<StatusMenuEntry>& entries) {
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        // A separator wins over everything else, so its title and check mark never show up in the
        // outline.
        lines.push_back(entry.separator ? "-" : (entry.checked ? "[x] " : "") + entry.title);
    }
    return lines;
}

const std::vector<std::string> kCommon = {"Quick Virtual Machine\u2026",
                                          "New Virtual Machine\u2026",
                                          "Open Templates",
                                          "-",
                                          "Open Dashboard",
                                          "-",
                                          "Settings",
                                          "Server Mode"};

std::vector<std::string> common(std::vector<std::string> tail) {
    // Works on a copy, which leaves the shared list unchanged for the next case.
    auto lines = kCommon;
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

TEST(StatusMenuModelTest, EntriesFollowTheActiveMachine) {
    struct Case {
        const char* name;
        std::optional<StatusMenuMachine> machine;
        std::vector<std::string> expected;
    };
    // An empty name counts as no machine even with the flag set to true. With a name, the flag
    // chooses between the entries for a running machine and those for a stopped or paused one.
    const std::vector<Case> cases = {
        {"main window only", std::nullopt, common({"-", "Quit Brennix"})},
        {"empty name", StatusMenuMachine{"", true}, common({"-", "Quit Brennix"})},
        {"running machine", StatusMenuMachine{"alpha", true},
         common({"-", "Restart", "Shutdown", "Stop", "Pause", "-", "Quit Brennix"})},
        {"stopped or paused machine", StatusMenuMachine{"alpha", false},
         common({"-", "Start", "-", "Take Snapshot", "Snapshots", "-", "Configuration", "-",
                 "Quit Brennix"})},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(outline(trayMenuEntries({false, testCase.machine})), testCase.expected);
    }
}

TEST(StatusMenuModelTest, ServerModeIsCheckedOnlyWhenOn) {
    // Without a machine this list ends at Server Mode, whereas the tray menu goes on with a
    // separator and Quit. That is why `back()` finds the entry.
    auto lines = outline(statusMenuEntries({true, std::nullopt}));
    EXPECT_EQ(lines.back(), "[x] Server Mode");
    lines = outline(statusMenuEntries({false, std::nullopt}));
    EXPECT_EQ(lines.back(), "Server Mode");
}

TEST(StatusMenuModelTest, EntriesCarryTheirActionsAndKeys) {
    const auto entries = trayMenuEntries({false, StatusMenuMachine{"alpha", true}});
    std::vector<std::pair<StatusMenuAction, std::string>> actions;
    for (const auto& entry : entries) {
        // Separators are left out, since only real entries have an action and key to compare.
        if (!entry.separator) actions.emplace_back(entry.action, entry.key);
    }
    using enum StatusMenuAction;
    // Keys are case-sensitive: "n" and "N" or "o" and "O" belong to different actions. Server mode
    // has none.
    const std::vector<std::pair<StatusMenuAction, std::string>> expected = {
        {quickCreate, "n"},  {newVM, "N"},           {openTemplates, "t"}, {openDashboard, "d"},
        {openSettings, ","}, {toggleServerMode, ""}, {restartVM, "R"},     {shutdownVM, "o"},
        {stopVM, "O"},       {pauseVM, "P"},         {quit, "q"},
    };
    EXPECT_EQ(actions, expected);
}

TEST(StatusMenuModelTest, TheTooltipCountsRunningMachines) {
    // Zero and a negative count both give the bare name, and 12 is shown in full.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Brennix"}, {1, "Brennix (1)"}, {12, "Brennix (12)"}, {-1, "Brennix"}};
    for (const auto& [count, text] : cases) EXPECT_EQ(statusItemToolTip(count), text) << count;
}

}  // namespace
}  // namespace brennix::test
