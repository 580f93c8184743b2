/*
 * Checks the functions that turn plain state into what a machine's window shows: the items of the
 * toolbar, the rows of its popovers and the state of USB rows. Each toolbar test starts from one
 * of two base states, changes some fields and passes the result to toolbarItems, whose order
 * counts as much as its content. The popover and USB tests hand small lists to free functions and
 * compare the rows, texts or indexes that come back. File checks and device descriptions go in as
 * lambdas, so the tests decide the answers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/ui/UiTestApplication.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/vm/model/UsbRowState.h"
#include "ui/vm/model/VmPopoverRows.h"
#include "ui/vm/model/VmToolbarModel.h"

namespace brennix::test {
namespace {

using S = MachineState;

// Joins the item names with single blanks, so that one string comparison checks content and order
// together. An empty list gives "", which the rows without a toolbar expect.
std::string names(const std::vector<VmToolbarItem>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        out += toolbarItemName(item.id);
    }
    return out;
}

// Fields not set here keep the defaults of ToolbarState, and the tables lean on them: the row that
// only clears installed needs a Linux guest by default, and the row that only clears linuxGuest
// needs an installed one.
ToolbarState running() {
    ToolbarState state;
    state.hasName = true;
    state.hasManager = true;
    state.machineState = S::running;
    state.features = HostFeatures::linuxHost();
    return state;
}

// Differs from running() in the machine state alone, so the name, the manager and the host
// features are still there and a different item list can only come from the state.
ToolbarState stopped() {
    ToolbarState state = running();
    state.machineState = S::stopped;
    return state;
}

TEST(VmToolbarModel, ItemsFollowTheModeAndTheMachine) {
    struct Case {
        const char* name;
        // Edits a copy of base before the call. Rows written with {} leave it empty, which the
        // loop has to test for.
        std::function<void(ToolbarState&)> change;
        ToolbarState base;
        std::string items;
    };
    // Closes every non-empty list of the table. Under the starting, resuming and suspending
    // overlays these three are all that is left.
    const std::string tail = "sharedFolders quickInfo help";
    // Expected only for a running machine with no overlay and no installation under way.
    const std::string lifecycle = "restart shutdown stop pause alwaysOnTop";
    const Case cases[] = {
        {"running, plain", {}, running(), lifecycle + " attachDisks " + tail},
        {"display.host adds the resolution first",
         [](ToolbarState& s) { s.displayHost = true; }, running(),
         "displayResolution " + lifecycle + " attachDisks " + tail},
        {"screenshots allowed", [](ToolbarState& s) { s.screenshotAllowed = true; }, running(),
         "takeScreenshot " + lifecycle + " attachDisks " + tail},
        {"recording allowed only", [](ToolbarState& s) { s.screenRecordAllowed = true; },
         running(), "takeScreenshot " + lifecycle + " attachDisks " + tail},
        {"recording in progress",
         [](ToolbarState& s) {
             // Both flags are needed. Together they put the indicator and stopRecording where
             // takeScreenshot would stand; the next row sets only the second flag and gets the
             // plain list.
             s.screenRecordAllowed = true;
             s.isRecordingVideo = true;
         },
         running(), "recordingIndicator stopRecording " + lifecycle + " attachDisks " + tail},
        {"recording flag without permission shows nothing of it",
         [](ToolbarState& s) { s.isRecordingVideo = true; }, running(),
         lifecycle + " attachDisks " + tail},
        {"serial ports", [](ToolbarState& s) { s.hasSerialPorts = true; }, running(),
         lifecycle + " serialTerminal attachDisks " + tail},
        {"attached USB disks add Eject",
         [](ToolbarState& s) { s.hasUsbDisks = true; }, running(),
         lifecycle + " attachDisks ejectDisk " + tail},
        {"no disk hot-plug on the host",
         [](ToolbarState& s) {
             // A USB disk is attached as well, to show that ejectDisk disappears along with
             // attachDisks when the host lacks hot-plug.
             s.features.usbDiskHotplug = false;
             s.hasUsbDisks = true;
         },
         running(), lifecycle + " " + tail},
        {"passthrough setting on", [](ToolbarState& s) { s.usbPassthroughEnabled = true; },
         running(), lifecycle + " attachDisks usbPassthrough " + tail},
        {"passthrough setting on, feature off",
         [](ToolbarState& s) {
             // The plain row has the feature without the setting, this one the setting without the
             // feature, and neither shows usbPassthrough.
             s.usbPassthroughEnabled = true;
             s.features.usbPassthrough = false;
         },
         running(), lifecycle + " attachDisks " + tail},
        {"balloon: Linux, setting and device",
         [](ToolbarState& s) {
             // The balloon item needs three things: this setting, the device and a Linux guest.
             // The three rows that follow each take one of them away.
             s.memoryBalloon = true;
             s.hasBalloonDevice = true;
         },
         running(), lifecycle + " attachDisks balloon " + tail},
        {"balloon: no device",
         [](ToolbarState& s) { s.memoryBalloon = true; }, running(),
         lifecycle + " attachDisks " + tail},
        {"balloon: device but setting off",
         [](ToolbarState& s) { s.hasBalloonDevice = true; }, running(),
         lifecycle + " attachDisks " + tail},
        {"balloon: never for a guest other than Linux",
         [](ToolbarState& s) {
             // Setting and device are both present, so only the kind of guest can keep the balloon
             // out.
             s.linuxGuest = false;
             s.memoryBalloon = true;
             s.hasBalloonDevice = true;
         },
         running(), lifecycle + " attachDisks " + tail},
        {"everything at once",
         [](ToolbarState& s) {
             // Recording stays off, so takeScreenshot appears and not the recording pair. This row
             // fixes the order of the optional items among themselves, which the rows with a
             // single flag can't show.
             s.displayHost = s.screenshotAllowed = s.hasSerialPorts = s.hasUsbDisks = true;
             s.usbPassthroughEnabled = s.memoryBalloon = s.hasBalloonDevice = true;
         },
         running(),
         "displayResolution takeScreenshot " + lifecycle +
             " serialTerminal attachDisks ejectDisk usbPassthrough balloon " + tail},
        {"stopped", {}, stopped(), "start configure " + tail},
        {"stopped with snapshots allowed", [](ToolbarState& s) { s.snapshotAllowed = true; },
         stopped(), "start configure takeSnapshot snapshots " + tail},
        {"checkpoints supported",
         [](ToolbarState& s) { s.snapshotAllowed = s.supportsCheckpoints = true; }, stopped(),
         "start configure takeSnapshot snapshots checkpoints " + tail},
        {"checkpoints supported, host without checkpoints",
         [](ToolbarState& s) {
             // The host feature removes checkpoints alone; takeSnapshot and snapshots depend on
             // snapshotAllowed and stay.
             s.snapshotAllowed = s.supportsCheckpoints = true;
             s.features.checkpoints = false;
         },
         stopped(), "start configure takeSnapshot snapshots " + tail},
        {"checkpoints need snapshots allowed",
         [](ToolbarState& s) { s.supportsCheckpoints = true; }, stopped(),
         "start configure " + tail},
        {"paused", [](ToolbarState& s) { s.machineState = S::paused; }, stopped(),
         "pausedIndicator start configure " + tail},
        {"suspended wins over paused",
         [](ToolbarState& s) {
             // The state alone would give pausedIndicator. With a suspend state there is still
             // just one indicator, the suspended one.
             s.machineState = S::paused;
             s.hasSuspendState = true;
         },
         stopped(), "suspendedIndicator start configure " + tail},
        {"suspended while stopped", [](ToolbarState& s) { s.hasSuspendState = true; },
         stopped(), "suspendedIndicator start configure " + tail},
        {"a transition counts as not running",
         [](ToolbarState& s) { s.machineState = S::stopping; }, stopped(),
         "start configure " + tail},
        {"error counts as not running", [](ToolbarState& s) { s.machineState = S::error; },
         stopped(), "start configure " + tail},
        {"starting overlay", [](ToolbarState& s) { s.showStarting = true; }, running(), tail},
        {"resuming overlay", [](ToolbarState& s) { s.showResuming = true; }, stopped(), tail},
        {"suspending overlay", [](ToolbarState& s) { s.showSuspending = true; }, running(),
         tail},
        {"installing guest",
         [](ToolbarState& s) {
             // Installing needs both to be false; the next two rows clear one each and get the
             // normal running list. The single installing item then replaces the lifecycle items
             // and attachDisks.
             s.linuxGuest = false;
             s.installed = false;
         },
         running(), "installing " + tail},
        {"installed guest other than Linux",
         [](ToolbarState& s) { s.linuxGuest = false; }, running(),
         lifecycle + " attachDisks " + tail},
        {"a Linux guest never installs",
         [](ToolbarState& s) { s.installed = false; }, running(),
         lifecycle + " attachDisks " + tail},
        {"hidden toolbar", [](ToolbarState& s) { s.toolbarHidden = true; }, running(), ""},
        {"no name", [](ToolbarState& s) { s.hasName = false; }, running(), ""},
        {"no manager", [](ToolbarState& s) { s.hasManager = false; }, stopped(), ""},
    };
    for (const Case& c : cases) {
        // The table is const, so the change works on a copy.
        ToolbarState state = c.base;
        // Calling an empty std::function throws std::bad_function_call, so rows without a change
        // skip the call.
        if (c.change) c.change(state);
        EXPECT_EQ(names(toolbarItems(state)), c.items) << c.name;
    }
}

// Gathers the items of four states, because no single state shows them all: the recording pair
// excludes takeScreenshot, and running excludes stopped. The parts add up to 16 + 2 + 9 + 1 = 28
// entries, which are compared with the table by position.
TEST(VmToolbarModel, ItemsCarryTheirSymbolsTooltipsAndPlacement) {
    ToolbarState state = running();
    state.displayHost = state.hasSerialPorts = state.hasUsbDisks = true;
    state.usbPassthroughEnabled = state.memoryBalloon = state.hasBalloonDevice = true;
    state.screenRecordAllowed = state.isRecordingVideo = true;
    std::vector<VmToolbarItem> items = toolbarItems(state);
    ToolbarState off = state;
    off.isRecordingVideo = false;
    // screenRecordAllowed is still true in this copy, so ending the recording brings
    // takeScreenshot back. Being on top gives alwaysOnTop a filled pin, another tooltip and the
    // accent tint.
    off.isAlwaysOnTop = true;
    for (const auto& item : toolbarItems(off)) {
        // Keeps just the two items that are new or look different; the others would repeat entries
        // already gathered. They arrive in toolbar order, takeScreenshot first.
        if (item.id == VmToolbarItemId::takeScreenshot || item.id == VmToolbarItemId::alwaysOnTop) {
            items.push_back(item);
        }
    }
    ToolbarState halted = stopped();
    halted.snapshotAllowed = halted.supportsCheckpoints = true;
    // Paused and not merely stopped, so that the list opens with pausedIndicator.
    halted.machineState = S::paused;
    for (const auto& item : toolbarItems(halted)) items.push_back(item);
    halted.hasSuspendState = true;
    // The suspended indicator now stands in front in place of the paused one. Only that item is
    // taken, as the rest of this list was added just before.
    items.push_back(toolbarItems(halted).front());

    // Blinking and passive have no column here, because the loop derives both from the name.
    struct Expected {
        std::string name, symbol, tooltip;
        VmToolbarPlacement placement;
        VmToolbarTint tint;
        int size;
    };
    using P = VmToolbarPlacement;
    using T = VmToolbarTint;
    // The rows follow the order in which the items were gathered, not one toolbar from left to
    // right. That is why sharedFolders, quickInfo, help and alwaysOnTop appear twice. A new
    // toolbar item needs its row at the matching place, or all later rows are compared with the
    // wrong item.
    const std::vector<Expected> expected = {
        {"displayResolution", "display", "Set Display Resolution", P::automatic, T::primary, 20},
        {"recordingIndicator", "record.circle.fill", "Screen Recording in progress..",
         P::navigation, T::red, 20},
        {"stopRecording", "record.circle", "Stop Recording", P::automatic, T::red, 20},
        {"restart", "restart", "Restart the Virtual Machine", P::automatic, T::primary, 20},
        {"shutdown", "stop.fill", "Shutdown the Virtual Machine", P::automatic, T::primary, 20},
        {"stop", "power", "Stop the Virtual Machine", P::automatic, T::primary, 20},
        {"pause", "pause.fill", "Pause the Virtual Machine", P::automatic, T::primary, 20},
        {"alwaysOnTop", "pin", "Always on Top", P::automatic, T::primary, 20},
        {"serialTerminal", "serialport", "Open Serial Terminal", P::automatic, T::primary, 20},
        {"attachDisks", "opticaldiscdrive", "Attach Disks", P::automatic, T::primary, 20},
        {"ejectDisk", "eject", "Eject Disk", P::automatic, T::primary, 20},
        {"usbPassthrough", "usb", "USB Devices", P::automatic, T::primary, 20},
        {"balloon", "memorychip", "Adjust Guest Memory (Balloon)", P::automatic, T::primary, 20},
        {"sharedFolders", "folder", "Shared Folders", P::automatic, T::primary, 20},
        {"quickInfo", "info.circle", "Quick Info", P::automatic, T::primary, 20},
        {"help", "questionmark.circle", "Help", P::automatic, T::primary, 20},
        {"takeScreenshot", "camera", "Take Screenshot", P::automatic, T::primary, 20},
        {"alwaysOnTop", "pin.fill", "Disable Always on Top", P::automatic, T::accent, 20},
        {"pausedIndicator", "pause.fill", "Virtual Machine is paused", P::navigation,
         T::favorites, 18},
        {"start", "play.fill", "Start the Virtual Machine", P::automatic, T::primary, 20},
        {"configure", "gearshape", "Configure Virtual Machine", P::automatic, T::primary, 20},
        {"takeSnapshot", "plus", "Take Snapshot", P::automatic, T::primary, 20},
        {"snapshots", "arrow.clockwise.circle", "Snapshots", P::automatic, T::primary, 20},
        {"checkpoints", "checklist", "Checkpoints", P::automatic, T::primary, 20},
        {"sharedFolders", "folder", "Shared Folders", P::automatic, T::primary, 20},
        {"quickInfo", "info.circle", "Quick Info", P::automatic, T::primary, 20},
        {"help", "questionmark.circle", "Help", P::automatic, T::primary, 20},
        {"suspendedIndicator", "powersleep", "Virtual Machine is suspended", P::navigation,
         T::favorites, 18},
    };
    // Ends the test when the lengths differ, since the loop reads both lists with the same index.
    // The message prints the gathered names to show which item is extra or absent.
    ASSERT_EQ(items.size(), expected.size()) << names(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& e = expected[i];
        const auto& item = items[i];
        EXPECT_EQ(toolbarItemName(item.id), e.name) << i;
        EXPECT_EQ(item.symbol, e.symbol) << e.name;
        EXPECT_EQ(item.tooltip, e.tooltip) << e.name;
        EXPECT_EQ(item.placement, e.placement) << e.name;
        EXPECT_EQ(item.tint, e.tint) << e.name;
        EXPECT_EQ(item.size, e.size) << e.name;
        EXPECT_EQ(item.blinking, e.name == "recordingIndicator") << e.name;
        // Holds for the recording, paused and suspended indicators. The installing item is passive
        // too but its name doesn't fit this rule, so it is checked in a test of its own.
        EXPECT_EQ(item.passive, e.name.ends_with("Indicator")) << e.name;
        EXPECT_TRUE(item.enabled) << e.name;
    }
}

TEST(VmToolbarModel, InstallingTextShowsTheProgress) {
    ToolbarState state = running();
    state.linuxGuest = false;
    state.installed = false;
    // The number is printed as it stands, 42 as "42%", so progress counts in percent and not as a
    // fraction.
    state.progress = 42;
    const auto items = toolbarItems(state);
    // front() on an empty vector is undefined behaviour, so the test has to stop here if nothing
    // came back.
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().text, "Installing 42%");
    EXPECT_TRUE(items.front().symbol.empty());
    EXPECT_TRUE(items.front().passive);
}

TEST(VmToolbarModel, EverySymbolOfTheToolbarHasAnIcon) {
    // The order matters: Qt needs its application object before it can make pixmaps, and the
    // fallback theme goes in before the first icon is looked up.
    makeUiTestApplication();
    SymbolIcon::installFallbackTheme();
    // A list kept by hand, not taken from toolbarItems, so a symbol newly used by the toolbar has
    // to be added here as well. The last three, clipboard, video and rectangle, don't occur in the
    // table of items above.
    for (const char* symbol :
         {"display", "camera", "record.circle.fill", "record.circle", "restart", "stop.fill",
          "power", "pause.fill", "pin", "pin.fill", "serialport", "opticaldiscdrive", "eject",
          "usb", "memorychip", "powersleep", "play.fill",
          "gearshape", "plus", "arrow.clockwise.circle", "checklist", "folder", "info.circle",
          "questionmark.circle", "clipboard", "video", "rectangle"}) {
        EXPECT_FALSE(SymbolIcon::icon(symbol).isNull()) << symbol;
    }
}

TEST(VmPopoverRows, ResolutionsAreSortedByWidthThenHeightEachOnce) {
    // 1920 x 1080 is given twice and the set keeps it once, so six entries make five rows. The set
    // has no order of its own; the sorting has to put 1080 before 1200 at equal width.
    const std::unordered_set<Resolution> sizes = {
        {1920, 1200}, {1280, 800}, {1920, 1080}, {640, 480}, {1280, 720}, {1920, 1080}};
    const auto sorted = sortedResolutions(sizes);
    std::string shown;
    // The semicolon after each row makes a doubled or absent row visible in the one string
    // compared.
    for (const auto& size : sorted) shown += resolutionRowText(size) + ";";
    EXPECT_EQ(shown, "640 x 480;1280 x 720;1280 x 800;1920 x 1080;1920 x 1200;");
    // This text uses the multiplication sign U+00D7, while the rows use a plain letter x.
    EXPECT_EQ(currentSizeText(1024, 768), "Current: 1024 \u00d7 768");
    EXPECT_TRUE(sortedResolutions({}).empty());
}

TEST(VmPopoverRows, ASerialPortOpensItsConsoleOrItsLog) {
    SerialPort console;
    console.name = "Console";
    console.mode = SerialMode::console;
    SerialPort file;
    file.name = "Log";
    file.mode = SerialMode::file;
    file.file = "serial.log";
    const std::vector<SerialPort> ports = {console, file};
    const std::filesystem::path bundle = "/vms/Ubuntu.zelk";
    bool logExists = false;
    std::filesystem::path asked;
    // Stands in for the file system: it notes the path it was asked about and answers with
    // logExists. Both are captured by reference, so the test can change the answer between calls.
    const auto exists = [&](const std::filesystem::path& path) {
        asked = path;
        return logExists;
    };

    auto opening = serialPortOpening("Ubuntu", ports, 0, bundle, exists);
    ASSERT_TRUE(opening);
    EXPECT_FALSE(opening->error);
    EXPECT_EQ(opening->windowId, "terminal-view");
    // The console is passed on by its index in ports, together with the machine's name.
    EXPECT_EQ(opening->value, nlohmann::json({{"name", "Ubuntu"}, {"index", 0}}));

    opening = serialPortOpening("Ubuntu", ports, 1, bundle, exists);
    ASSERT_TRUE(opening);
    // The file name is resolved against the bundle folder before the check.
    EXPECT_EQ(asked, bundle / "serial.log");
    // A file that isn't there still gives an opening, one with an error text and no window. An
    // empty result is kept for an index without a port.
    EXPECT_EQ(opening->error, "File not found: /vms/Ubuntu.zelk/serial.log");
    EXPECT_TRUE(opening->windowId.empty());

    logExists = true;
    opening = serialPortOpening("Ubuntu", ports, 1, bundle, exists);
    ASSERT_TRUE(opening);
    EXPECT_FALSE(opening->error);
    EXPECT_EQ(opening->windowId, "text-file-view");
    // The value carries the file name as stored in the port, not the joined path.
    EXPECT_EQ(opening->value, nlohmann::json({{"name", "Ubuntu"}, {"fileName", "serial.log"}}));

    // Two ports have the indexes 0 and 1, so 2 is just past the end and gives no opening.
    EXPECT_FALSE(serialPortOpening("Ubuntu", ports, 2, bundle, exists));
}

TEST(VmPopoverRows, FolderRowsAndDiskRows) {
    struct Case {
        std::string sharedName, path, title;
    };
    // A share name wins over the path; without one the last folder of the path is the title. The
    // trailing slash has its own row because std::filesystem::path::filename() returns an empty
    // name for such a path.
    const Case cases[] = {
        {"docs", "/home/me/Documents", "docs"},
        {"", "/home/me/Documents", "Documents"},
        {"", "/home/me/Documents/", "Documents"},
        {"", "/data/sp ace", "sp ace"},
    };
    for (const Case& c : cases) {
        SharedFolder folder;
        folder.sharedFolderName = c.sharedName;
        folder.path = c.path;
        EXPECT_EQ(sharedFolderTitle(folder), c.title) << c.path;
    }
    const auto& rows = attachDiskRows();
    // Both rows are read by index below, so a different count must end the test.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "Attach CD/DVD");
    EXPECT_FALSE(rows[0].readOnly) << "an optical image attaches writable";
    EXPECT_EQ(rows[1].text, "Attach Disk");
    EXPECT_TRUE(rows[1].readOnly) << "a disk image attaches read-only";
}

TEST(UsbRowState, ElsewhereWinsThenAttachedHereElseFree) {
    const auto device = [](std::uint64_t id) {
        HostUsbDevice made;
        made.registryID = id;
        return made;
    };
    // The accessory number is what ties an attached device to a host device: it is matched with
    // registryID. The path holds the name here.
    const auto attached = [](std::uint64_t id, std::string name) {
        UsbDevice made;
        made.path = std::move(name);
        made.accessory = id;
        return made;
    };
    // A disk image with no accessory number set. It matches no host device but still takes index 0
    // in the list below.
    UsbDevice stick;
    stick.path = "stick.img";
    const std::vector<HostUsbDevice> available = {device(1), device(2), device(3), device(4)};
    const std::vector<UsbDevice> here = {stick, attached(2, "Keyboard"), attached(3, "Mouse")};
    // Device 3 is held by two other machines, and the row names Fedora, whose entry comes first.
    const OtherPassthroughLists others = {
        {"Ubuntu", {attached(1, "Key")}},  // this machine's own entry is skipped
        {"Fedora", {attached(3, "Mouse")}},
        {"Debian", {attached(3, "Mouse")}},
    };
    // Supplies the text of each row. For device 3 the holder's name is added to it in brackets;
    // the other texts are used unchanged.
    const auto rows = usbRows(available, here, others, "Ubuntu", [](const HostUsbDevice& d) {
        return d.registryID == 4 ? std::string("USB Device (046D:C52B)")
                                 : "Device " + std::to_string(d.registryID);
    });
    using K = UsbRowState::Kind;
    // Device 3 is also in this machine's own list, yet its row says in use elsewhere, which shows
    // that this check comes first. Device 2 is only here, and 1 and 4 are free.
    const std::vector<UsbRowState> expected = {
        {1, K::free, "usb", "Device 1", ""},
        {2, K::attachedHere, "checkmark.circle.fill", "Device 2", ""},
        {3, K::inUseElsewhere, "exclamationmark.triangle.fill", "Device 3 (Fedora)", "Fedora"},
        {4, K::free, "usb", "USB Device (046D:C52B)", ""},
    };
    EXPECT_EQ(rows, expected);
    // The index counts the whole list, the disk image included: stick is 0, Keyboard 1 and Mouse
    // 2.
    EXPECT_EQ(passthroughIndex(here, 3), 2u);
    EXPECT_EQ(passthroughIndex(here, 9), std::nullopt);
    // Rows come from the host's devices only, so attached devices alone produce none.
    EXPECT_TRUE(usbRows({}, here, others, "Ubuntu", {}).empty());
}

}  // namespace
}  // namespace brennix::test
