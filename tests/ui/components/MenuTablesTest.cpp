/*
 * Checks the functions that turn a state struct into a menu table, by flattening each menu to text
 * rows and comparing it whole, so a moved, missing or extra item fails. The case tables start from
 * a base state, apply one change to a copy and name the rows expected. Two further tests look
 * across the menus: one for shortcuts used twice, the other for symbols without an icon. The
 * hotkey conversion behind the VM Switcher item and the dashboard address are checked directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/ui/UiTestApplication.h"
#include "ui/components/model/MenuTables.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix::test {
namespace {

using Rows = std::vector<std::string>;

// One row per item: "id title key", "-" for a separator; a disabled item ends in " off", a
// checked one in " on".
Rows rows(const MenuSpec& menu) {
    Rows result;
    for (const auto& item : menu.items) {
        if (item.separator) {
            result.push_back("-");
            continue;
        }
        // The key is left out when empty, so such a row ends with its title. A full key sequence
        // is not part of the row and has to be checked apart.
        std::string row = item.id + " " + item.title + (item.key.empty() ? "" : " " + item.key);
        if (item.enabled == false) row += " off";
        // An unset value means the item cannot be checked and adds nothing; a value of false gives
        // " unchecked", so the two differ in the rows.
        if (item.checked) row += *item.checked ? " on" : " unchecked";
        result.push_back(row);
    }
    return result;
}

// What remains when no machine is selected: creating one, the templates and the dashboard of all
// machines.
const Rows kNoSelection = {"quickCreate Quick Create n", "create Create N", "template Templates t",
                           "-", "statsAll Dashboard All d"};

TEST(MenuTablesTest, MainWindowMenuFollowsTheSelectedMachine) {
    // The base of each case below: a selected, stopped machine with statistics on. Snapshots are
    // not set here, so the "stopped" rows also rely on them being allowed by default.
    ContentMenuState stopped;
    stopped.selected = "alpha";
    stopped.statsEnabled = true;
    stopped.features = HostFeatures::linuxHost();

    struct Case {
        std::string name;
        // Gets a copy of the base state and changes only what the case is about.
        std::function<void(ContentMenuState&)> change;
        Rows expected;
    };
    const std::vector<Case> cases = {
        {"no selection", [](auto& s) { s.selected.reset(); }, kNoSelection},
        {"stopped",
         [](auto&) {},
         {"start Start p",
          "-",
          "quickCreate Quick Create n",
          "create Create N",
          "delete Delete x",
          "clone Clone C",
          "export Export e",
          "rename Rename... r",
          "-",
          "createTemplate Create Template T",
          "template Templates t",
          "-",
          "statsAll Dashboard All d",
          "stats Dashboard D",
          "-",
          "createSnapshot Take Snapshot K",
          "snapshots Snapshots k",
          "-",
          "finder Show in Folder f",
          "diagnostics Diagnostic Logs L",
          "-",
          "config Configuration i"}},
        {"suspended",
         [](auto& s) {
             // Start turns into Resume. With the two flags off, the machine's own dashboard and
             // the snapshot rows go, and "createTemplate" is gone as well, while the dashboard of
             // all machines stays.
             s.hasSuspendState = true;
             s.statsEnabled = false;
             s.snapshotAllowed = false;
         },
         {"start Resume p", "-", "quickCreate Quick Create n", "create Create N", "delete Delete x",
          "clone Clone C", "export Export e", "rename Rename... r", "-", "template Templates t",
          "-", "statsAll Dashboard All d", "-", "finder Show in Folder f",
          "diagnostics Diagnostic Logs L", "-", "config Configuration i"}},
        {"paused",
         [](auto& s) { s.machineState = kMachinePaused; },
         {"start Resume p", "-", "quickCreate Quick Create n", "create Create N",
          "template Templates t", "-", "statsAll Dashboard All d"}},
        {"locked",
         [](auto& s) { s.locked = true; },
         {"unlock Unlock u", "-", "quickCreate Quick Create n", "create Create N",
          "template Templates t", "-", "statsAll Dashboard All d"}},
        {"running without a manager",
         [](auto& s) {
             // Two serial ports are named, yet no row appears for them, because the state has no
             // manager.
             s.machineState = kMachineRunning;
             s.serialPortNames = {"Console", "Log"};
         },
         {"restart Restart R", "shutdown Shutdown o", "stop Stop O", "pause Pause P", "-",
          "quickCreate Quick Create n", "create Create N", "template Templates t", "-",
          "statsAll Dashboard All d"}},
        {"running with serial ports and USB, one device attached elsewhere",
         [](auto& s) {
             // The attached keyboard gives a detach row numbered by its index, 0. Of the
             // candidates 7, 8 and 9, the first two are attached somewhere already, so only 9 is
             // offered. The serial rows are numbered by position, from 0.
             s.machineState = kMachineRunning;
             s.hasManager = true;
             s.serialPortNames = {"Console", "Log"};
             s.usb.attached = {{0, "Keyboard", std::nullopt}};
             s.usb.candidates = {{7, "Keyboard"}, {8, "Stick"}, {9, "Mouse"}};
             s.usb.attachedAnywhere = {7, 8};
         },
         {"restart Restart R", "shutdown Shutdown o", "stop Stop O", "pause Pause P", "-",
          "Serial0 Console", "Serial1 Log", "-", "USBDetach0 Detach Keyboard", "USBAttach9 Mouse",
          "-", "quickCreate Quick Create n", "create Create N", "template Templates t", "-",
          "statsAll Dashboard All d"}},
        {"running, USB passthrough off",
         [](auto& s) {
             // A free device is there and so is a manager, but without the host feature it gets no
             // row.
             s.machineState = kMachineRunning;
             s.hasManager = true;
             s.usb.candidates = {{9, "Mouse"}};
             s.features.usbPassthrough = false;
         },
         {"restart Restart R", "shutdown Shutdown o", "stop Stop O", "pause Pause P", "-",
          "quickCreate Quick Create n", "create Create N", "template Templates t", "-",
          "statsAll Dashboard All d"}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so one case's change cannot reach the next.
        ContentMenuState state = stopped;
        c.change(state);
        const MenuSpec menu = contentViewMenu(state);
        EXPECT_EQ(menu.title, "Virtual Machine");
        EXPECT_EQ(rows(menu), c.expected) << c.name;
    }
    ContentMenuState serial = stopped;
    serial.machineState = kMachineRunning;
    serial.hasManager = true;
    serial.serialPortNames = {"Console", "Log"};
    const auto items = contentViewMenu(serial).items;
    // The four run-state items and a separator take places 0 to 4, so the ports stand at 5 and 6.
    // Their data holds the port's index, which a handler can use instead of parsing the id.
    EXPECT_EQ(items[5].data, 0u);
    EXPECT_EQ(items[6].data, 1u);
}

// The table for a machine's own window is optional: without a name there is no menu at all, which
// the first case expects as nullopt.
TEST(MenuTablesTest, MachineWindowMenuFollowsItsMachine) {
    MachineMenuState base;
    base.name = "alpha";
    base.features = HostFeatures::linuxHost();
    struct Case {
        std::string name;
        std::function<void(MachineMenuState&)> change;
        std::optional<Rows> expected;
    };
    // The rows that open each running case; a running machine without a manager shows these alone.
    const Rows running = {"restart Restart R", "shutdown Shutdown o", "stop Stop O",
                          "pause Pause P"};
    // Takes the first list by value, so appending leaves `running` unchanged for the other cases.
    const auto plus = [](Rows rows, const Rows& more) {
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    };
    const std::vector<Case> cases = {
        {"no name", [](auto& s) { s.name.reset(); }, std::nullopt},
        {"stopped", [](auto&) {},
         Rows{"start Start p", "-", "createSnapshot Take Snapshot K", "snapshots Snapshots k", "-",
              "config Configuration i"}},
        {"suspended, snapshots not allowed",
         [](auto& s) {
             // Snapshots are off in this case, so both their rows go, and their separator with
             // them.
             s.hasSuspendState = true;
             s.snapshotAllowed = false;
         },
         Rows{"start Resume p", "-", "config Configuration i"}},
        {"paused", [](auto& s) { s.machineState = kMachinePaused; },
         Rows{"start Resume p", "-", "createSnapshot Take Snapshot K", "snapshots Snapshots k", "-",
              "config Configuration i"}},
        {"running without a manager", [](auto& s) { s.machineState = kMachineRunning; }, running},
        {"running, screenshots and recording, media, disks, serial, USB",
         [](auto& s) {
             // Each kind of item forms its own group behind a separator. Device 5 is attached
             // somewhere already, so only 6 is offered, and the disk's detach row is numbered by
             // its place in the list.
             s.machineState = kMachineRunning;
             s.hasManager = true;
             s.screenshot = true;
             s.screenRecord = true;
             s.usbDiskPaths = {"data.img"};
             s.serialPortNames = {"Console", "Log"};
             s.usb.candidates = {{5, "Stick"}, {6, "Mouse"}};
             s.usb.attachedAnywhere = {5};
         },
         plus(running, {"-", "screenshotFile Screenshot to File B",
                        "screenshotClipboard Screenshot to Clipboard b",
                        "screenRecord Record Video v", "-", "attachCD Attach CD/DVD a",
                        "attachDisk Attach Disk A", "-", "Detach0 Detach data.img", "-",
                        "Serial0 Console", "Serial1 Log", "-", "USBAttach6 Mouse"})},
        {"recording, macOS guest, a device attached here",
         [](auto& s) {
             // While recording, the stop item stands alone: the screenshot rows are missing
             // although screenshots are allowed. A macOS guest adds the guest tools row. Device 5
             // is attached here, so it shows up as a detach row and not as one to attach.
             s.machineState = kMachineRunning;
             s.hasManager = true;
             s.screenshot = true;
             s.recording = true;
             s.macOSGuest = true;
             s.usb.attached = {{0, "Stick", std::nullopt}};
             s.usb.candidates = {{5, "Stick"}};
             s.usb.attachedAnywhere = {5};
         },
         plus(running, {"-", "stopRecord Stop Recording V", "-", "attachCD Attach CD/DVD a",
                        "attachDisk Attach Disk A", "attachGuestTools Install Guest Tools g", "-",
                        "USBDetach0 Detach Stick"})},
        {"running, no screen rights, host without hot-plug or passthrough",
         [](auto& s) {
             // With empty host features, the disk and the USB device given here produce no rows,
             // and the CD and disk items are gone too. Serial ports do not depend on those
             // features.
             s.machineState = kMachineRunning;
             s.hasManager = true;
             s.usbDiskPaths = {"data.img"};
             s.serialPortNames = {"Console"};
             s.usb.candidates = {{6, "Mouse"}};
             s.features = {};
         },
         plus(running, {"-", "Serial0 Console"})},
    };
    for (const auto& c : cases) {
        MachineMenuState state = base;
        c.change(state);
        const auto menu = machineWindowMenu(state);
        // Both sides must agree on whether a menu exists before either is dereferenced below.
        ASSERT_EQ(menu.has_value(), c.expected.has_value()) << c.name;
        if (menu) {
            EXPECT_EQ(rows(*menu), *c.expected) << c.name;
        }
    }
}

TEST(MenuTablesTest, ListWindowMenus) {
    // The argument says whether an entry is selected. Without one, snapshots still offer creation
    // and the timeline, while templates below have no menu at all.
    EXPECT_EQ(rows(snapshotsMenu(false)), (Rows{"create Create n", "timeline Show Timeline l"}));
    EXPECT_EQ(rows(snapshotsMenu(true)),
              (Rows{"create Create n", "timeline Show Timeline l", "edit Edit e", "delete Delete x",
                    "-", "restore Restore r", "template Create Template t",
                    "createvm Create Virtual Machine m", "-", "config Configuration i"}));

    EXPECT_EQ(templatesMenu(false), std::nullopt);
    ASSERT_TRUE(templatesMenu(true));
    EXPECT_EQ(rows(*templatesMenu(true)),
              (Rows{"edit Edit e", "delete Delete x", "-", "createVM Create Virtual Machine n", "-",
                    "config Configuration i"}));

    HostFeatures features;
    // Checkpoints are off in default features, and that outweighs the selection: there is no menu
    // even with both flags set.
    EXPECT_EQ(checkpointsMenu({true, true}, features), std::nullopt);
    features.checkpoints = true;
    // The first flag brings the rows for a selected entry. The second decides between two of them:
    // when true, Delete is enabled and Restore is off, and when false it is the other way round.
    EXPECT_EQ(rows(*checkpointsMenu({false, false}, features)),
              (Rows{"create Create n", "takesnapshot Take Snapshot"}));
    // Delete and Restore are never enabled together.
    EXPECT_EQ(
        rows(*checkpointsMenu({true, true}, features)),
        (Rows{"create Create n", "takesnapshot Take Snapshot", "edit Edit e", "delete Delete x",
              "-", "restore Restore r off", "finder Show Overlay in Folder"}));
    EXPECT_EQ(
        rows(*checkpointsMenu({true, false}, features)),
        (Rows{"create Create n", "takesnapshot Take Snapshot", "edit Edit e", "delete Delete x off",
              "-", "restore Restore r", "finder Show Overlay in Folder"}));
}

TEST(MenuTablesTest, ToolsMenuFollowsItsSettings) {
    const Rows tail = {"downloadCliZip Download Command Line"};
    const Rows end = {"-", "permissions Permissions\u2026", "-"};
    // Names the five switches in one call, so each expectation reads as one combination of
    // settings.
    const auto build = [](bool cli, bool logs, bool spotlight, bool server, bool linked) {
        ToolsMenuState state;
        state.cliServer = cli;
        state.logs = logs;
        state.spotlightIndex = spotlight;
        state.serverMode = server;
        state.features.linkedClones = linked;
        return rows(toolsMenu(state));
    };
    // With everything off, only the rows that depend on no setting remain. Server Mode is among
    // them and shows as unchecked, so it can be switched on from here.
    EXPECT_EQ(build(false, false, false, false, false),
              (Rows{"diskAnalyzer Disk Space Analyzer", "networkTopology Network Topology",
                    "imageCatalog Image Catalog", "-", "downloadCliZip Download Command Line", "-",
                    "permissions Permissions\u2026", "-", "serverMode Server Mode unchecked"}));
    // Each switch adds its own rows: linked clones one, the command line server three for the web,
    // logging three for the logs, and the search index one.
    EXPECT_EQ(build(true, true, true, true, true),
              (Rows{"diskAnalyzer Disk Space Analyzer",
                    "networkTopology Network Topology",
                    "linkedCloneTopology Linked Clone Topology",
                    "imageCatalog Image Catalog",
                    "-",
                    "openWebDashboard Open Web Dashboard",
                    "webClients Active Web Clients\u2026",
                    "accessTokens Access Tokens\u2026",
                    "-",
                    "logs Logs l",
                    "clearLogs Clear Logs X",
                    "showInFinder Show Logs in Folder",
                    "-",
                    "downloadCliZip Download Command Line",
                    "-",
                    "spotlightReindex Rebuild Search Index",
                    "-",
                    "permissions Permissions\u2026",
                    "-",
                    "serverMode Server Mode on"}));
    // Asks for a rebuild each time the menu opens, because the settings behind it can change while
    // the window stays open.
    EXPECT_TRUE(toolsMenu({}).rebuildOnShow);
    EXPECT_EQ(webDashboardAddress(49152, false), "http://127.0.0.1:49152/dashboard");
    EXPECT_EQ(webDashboardAddress(8443, true), "https://127.0.0.1:8443/dashboard");
}

// The main window's menu bar with everything offered: no two items share a shortcut, or
// neither would answer it.
TEST(MenuTablesTest, TheMainWindowsMenusShareNoShortcut) {
    // A stopped machine is used because it offers the longest version of this menu, the one with
    // the most keys.
    ContentMenuState content;
    content.selected = "alpha";
    content.statsEnabled = true;
    content.features = HostFeatures::linuxHost();
    ToolsMenuState tools;
    tools.cliServer = true;
    tools.logs = true;
    tools.spotlightIndex = true;
    tools.features.linkedClones = true;
    std::map<std::string, std::string> owners;
    for (const MenuSpec& menu : {contentViewMenu(content), toolsMenu(tools), helpMenu({})}) {
        for (const auto& item : menu.items) {
            // A full sequence takes the place of the key. The texts are compared with their case,
            // so "x" for Delete and "X" for Clear Logs do not clash: the capital letter adds
            // Shift.
            const std::string shortcut = item.sequence.empty() ? item.key : item.sequence;
            if (shortcut.empty()) continue;
            // emplace keeps the first entry when the key exists, so `owner` still names the
            // earlier item and the message can show both titles.
            const auto [owner, fresh] = owners.emplace(shortcut, item.title);
            EXPECT_TRUE(fresh) << "\"" << shortcut << "\" is both " << owner->second << " and "
                               << item.title;
        }
    }
}

TEST(MenuTablesTest, HelpMenuAndTheSwitcherShortcut) {
    const MenuSpec help = helpMenu({});
    EXPECT_EQ(rows(help),
              (Rows{"showOnboarding Show Onboarding...", "help Brennix Help h",
                    "whatsNew What's New... W", "versionHistory Version History", "-",
                    "checkForUpdates Check for updates", "-", "vmSwitcher VM Switcher"}));
    // The rows above carry no sequences, so the default switcher shortcut is checked on the item
    // itself, which must stay last.
    EXPECT_EQ(help.items.back().sequence, "Ctrl+Alt+V");

    struct Case {
        Hotkey hotkey;
        std::string shortcut;
    };
    // Each pair is a key code and a set of modifier bits. In the first row 0x40000 gives Ctrl and
    // 0x80000 gives Alt, and code 40 gives K; in the second, 0x100000 and 0x20000 give Meta and
    // Shift.
    for (const auto& c : std::vector<Case>{
             {{40, 0x40000 | 0x80000}, "Ctrl+Alt+K"},
             {{9, 0x100000 | 0x20000}, "Shift+Meta+V"},
             // A negative stored value is not a set of bits: the default modifiers.
             {{9, -1}, "Ctrl+Alt+V"},
             {{36, 0x40000}, "Ctrl+Return"},
             // Keys that type no character give no shortcut.
             {{24, 0x40000}, ""},
             {{123, 0x40000}, ""},
         }) {
        EXPECT_EQ(switcherShortcut(c.hotkey), c.shortcut) << c.hotkey.keyCode;
    }
    // The conversion itself falls back to the default for a negative number, apart from any key
    // code.
    EXPECT_EQ(storedModifierBits(-5), GlobalHotkeyManager::kDefaultModifiers);
}

TEST(MenuTablesTest, EverySymbolOfTheTablesHasAnIcon) {
    // Icons are drawn from pixmaps, which need a running GUI application.
    makeUiTestApplication();
    ContentMenuState content;
    content.selected = "alpha";
    content.statsEnabled = true;
    // No single state offers all rows, since a running, a locked and a stopped machine show
    // different ones. The states are copied and varied until each kind of row turns up in one of
    // the menus.
    ContentMenuState running = content;
    running.machineState = kMachineRunning;
    running.hasManager = true;
    running.serialPortNames = {"Console"};
    running.usb.attached = {{0, "Stick", std::nullopt}};
    running.usb.candidates = {{9, "Mouse"}};
    running.features = HostFeatures::linuxHost();
    ContentMenuState locked = content;
    locked.locked = true;
    MachineMenuState machine;
    machine.name = "alpha";
    machine.machineState = kMachineRunning;
    machine.hasManager = true;
    machine.screenshot = true;
    machine.screenRecord = true;
    machine.macOSGuest = true;
    machine.usbDiskPaths = {"a.img"};
    machine.serialPortNames = {"Console"};
    machine.features = HostFeatures::linuxHost();
    // Recording hides the screenshot and record rows and shows the stop row, so both states are
    // needed to collect their symbols.
    MachineMenuState recording = machine;
    recording.recording = true;
    // All flags are on, so every optional Tools row adds its symbol.
    ToolsMenuState tools{true, true, true, true, HostFeatures::linuxHost()};
    HostFeatures features = HostFeatures::linuxHost();

    // The optional menus are dereferenced directly, which holds because each state has a name, a
    // selection or the needed host feature.
    std::vector<MenuSpec> menus = {contentViewMenu(content),
                                   contentViewMenu(running),
                                   contentViewMenu(locked),
                                   *machineWindowMenu(machine),
                                   *machineWindowMenu(recording),
                                   snapshotsMenu(true),
                                   *templatesMenu(true),
                                   *checkpointsMenu({true, true}, features),
                                   toolsMenu(tools),
                                   helpMenu({})};
    // A set, so a symbol shared by several items is looked up once.
    std::set<std::string> symbols;
    for (const auto& menu : menus) {
        for (const auto& item : menu.items) {
            // Separators are skipped because they show no icon.
            if (!item.separator) symbols.insert(item.symbol);
        }
    }
    // The symbols of the shared views.
    for (const auto& row : machineSortRows()) symbols.insert(row.symbol.toStdString());
    for (const char* name :
         {"tag", "rectangle.grid.1x2", "square.grid.2x2", "star", "clock", "magnifyingglass",
          "info.circle", "arrow.up.arrow.down", "folder", "externaldrive.fill",
          "folder.badge.questionmark", "exclamationmark.triangle.fill", "clear", "gearshape",
          "largecircle.fill.circle", "circle", "xmark.circle.fill"}) {
        symbols.insert(name);
    }
    // Guards against an empty run: the names listed by hand number 17, so more than 40 is reached
    // only if the menus and sort rows delivered theirs.
    EXPECT_GT(symbols.size(), 40u);
    for (const auto& symbol : symbols) {
        EXPECT_FALSE(SymbolIcon::icon(QString::fromStdString(symbol)).isNull()) << symbol;
    }
    // An unknown name gives a null icon, which shows that the check in the loop is able to fail.
    EXPECT_TRUE(SymbolIcon::icon("no.such.symbol").isNull());
}

}  // namespace
}  // namespace brennix::test
