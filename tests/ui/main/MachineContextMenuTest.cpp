/*
 * Checks the context menu of a machine as a plain function of facts: no window and no library are
 * involved. Each case changes a base set of facts, builds the menu and compares it as one line of
 * ids. The USB tests follow the lists a step further: usbMenuLists turns the host's devices and
 * those held by machines into entries, and usbDetachPosition later maps a detach entry back to the
 * list as it is at that moment, which may have changed since the menu was built.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/main/model/MachineContextMenu.h"

namespace brennix {
namespace {

// The entries' ids in order, "-" for a divider, "id(data)" for entries with data.
std::string ids(const std::vector<MenuItemSpec>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += " ";
        // A divider is written as "-" whatever its id, so misplaced, doubled or trailing dividers
        // show up in the comparison.
        text += item.separator ? "-" : item.id;
        // Tests whether there is data, not its value, so an index of 0 is still written as "(0)".
        if (item.data) text += "(" + std::to_string(*item.data) + ")";
    }
    return text;
}

// The base for the cases: the fields not set here keep their defaults, which stand for a stopped
// machine that is not locked.
MachineMenuFacts stopped() {
    MachineMenuFacts facts;
    // This has three states. False drops only the entry for this machine's statistics, while no
    // value stands for a missing configuration and also takes away the folder, diagnostics,
    // configuration, snapshot and checkpoint entries.
    facts.statsEnabled = true;
    facts.supportsCheckpoints = true;
    facts.supportsLinkedClones = true;
    // Features are given outright, so the expected entries do not depend on the machine that runs
    // the test.
    facts.features = HostFeatures::linuxHost();
    return facts;
}

MachineMenuFacts running() {
    MachineMenuFacts facts = stopped();
    facts.machineState = kMachineRunning;
    facts.hasManager = true;
    return facts;
}

TEST(MachineContextMenu, EntriesByState) {
    // The long tail belongs to a machine that is stopped and unlocked. Running, paused and locked
    // machines share the short one below, which leaves out, among others, clone, delete, export
    // and rename.
    const std::string stoppedTail =
        "- quickCreate create clone delete export rename - createTemplate template - statsAll "
        "stats - createSnapshot snapshots - createCheckpoint checkpoints - createLinkedClone - "
        "finder diagnostics - config - tagColors";
    const std::string otherTail = "- quickCreate create template - statsAll - tagColors";
    // Takes the facts by value and returns the changed copy. The second parameter is generic
    // because each lambda passed in has a type of its own.
    const auto with = [](MachineMenuFacts facts, auto change) {
        change(facts);
        return facts;
    };
    const struct {
        const char* title;
        MachineMenuFacts facts;
        std::string expected;
    } cases[] = {
        {"stopped", stopped(), "start " + stoppedTail},
        {"stopped with a saved state",
         with(stopped(), [](auto& f) { f.hasSuspendState = true; }), "start " + stoppedTail},
        {"paused", with(stopped(), [](auto& f) { f.machineState = kMachinePaused; }),
         "start " + otherTail},
        {"locked", with(stopped(), [](auto& f) { f.locked = true; }), "unlock " + otherTail},
        {"running without a manager in this run",
         with(running(), [](auto& f) { f.hasManager = false; }),
         "restart shutdown stop pause " + otherTail},
        {"running with two serial ports of one name, a balloon and a display",
         with(running(),
              [](auto& f) {
                  // The id counts the ports by position and so stays unique, while the data is the
                  // index of the first port with that name. Both "Console" ports therefore carry
                  // 0, and "Log" carries 2.
                  f.serialPortNames = {"Console", "Console", "Log"};
                  f.balloonAvailable = true;
                  f.openDisplay = true;
              }),
         "restart shutdown stop pause - Serial0(0) Serial1(0) Serial2(2) balloon - openDisplay " +
             otherTail},
        {"running with USB: attached devices are not offered again",
         with(running(),
              [](auto& f) {
                  // A detach entry carries the place in the list of attached devices, an attach
                  // entry the registry id. Candidate 7 is listed as attached somewhere and is
                  // skipped, which leaves only 9 to offer.
                  f.usb.attached = {{0, "Stick", std::nullopt}};
                  f.usb.candidates = {{7, "Stick"}, {9, "Keyboard"}};
                  f.usb.attachedAnywhere = {7};
              }),
         "restart shutdown stop pause - USBDetach0(0) USBAttach9(9) " + otherTail},
        {"USB off on this host",
         with(running(),
              [](auto& f) {
                  f.usb.candidates = {{9, "Keyboard"}};
                  // The switched-off feature wins over the candidate: device 9 is there but gets
                  // no entry.
                  f.features.usbPassthrough = false;
              }),
         "restart shutdown stop pause " + otherTail},
        {"disks outside the bundle, statistics off, host features off",
         with(stopped(),
              [](auto& f) {
                  // Together these three settings remove createTemplate, stats and the snapshot,
                  // checkpoint and linked clone entries. The dividers around those go too, so
                  // finder follows statsAll directly.
                  f.snapshotAllowed = false;
                  f.statsEnabled = false;
                  f.features = HostFeatures{};
              }),
         "start - quickCreate create clone delete export rename - template - statsAll "
         "finder diagnostics - config - tagColors"},
        {"no configuration", with(stopped(), [](auto& f) { f.statsEnabled.reset(); }),
         "start - quickCreate create clone delete export rename - createTemplate template - "
         "statsAll - tagColors"},
        {"tag colours off, groups on",
         with(stopped(),
              [](auto& f) {
                  // Without the tag colours the group entry follows statsAll with no divider
                  // between them. The lock is set only to get the short menu.
                  f.tagColors = false;
                  f.groups = true;
                  f.locked = true;
              }),
         "unlock - quickCreate create template - statsAll assignGroup"},
        {"tag colours and groups off", with(stopped(), [](auto& f) {
             // With both switched off the menu ends at statsAll, and no divider may be left at its
             // end.
             f.tagColors = false;
             f.locked = true;
         }),
         "unlock - quickCreate create template - statsAll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(ids(machineContextMenu(c.facts)), c.expected);
    }
}

TEST(MachineContextMenu, TitlesAndSymbols) {
    MachineMenuFacts facts = stopped();
    facts.hasSuspendState = true;
    const auto items = machineContextMenu(facts);
    EXPECT_EQ(items[0].title, "Resume");
    EXPECT_EQ(items[0].symbol, "play.fill");
    // Returns a copy of the entry. The id asked for has to be in the menu, since the search result
    // is dereferenced directly.
    const auto find = [&items](const std::string& id) {
        return *std::find_if(items.begin(), items.end(),
                             [&id](const auto& item) { return item.id == id; });
    };
    EXPECT_EQ(find("rename").title, "Rename...");
    EXPECT_EQ(find("clone").symbol, "document.on.document");
    EXPECT_EQ(find("finder").title, "Show in Folder");
    facts.hasSuspendState = false;
    EXPECT_EQ(machineContextMenu(facts)[0].title, "Start");
    // A paused machine resumes without any saved state. Only the title changes; the entry keeps
    // the id "start".
    facts.machineState = kMachinePaused;
    EXPECT_EQ(machineContextMenu(facts)[0].title, "Resume");
}

TEST(MachineContextMenu, UsbListsFromTheRuntime) {
    const auto host = [](std::uint64_t id) {
        HostUsbDevice device;
        device.registryID = id;
        return device;
    };
    // The accessory is the registry id of the host device behind the attached one; this link is
    // what lets the lists match the two.
    const auto held = [](std::string path, std::optional<std::uint64_t> accessory) {
        UsbDevice device;
        device.path = std::move(path);
        device.accessory = accessory;
        return device;
    };
    // Supplies the titles of the attach entries. Detach entries take theirs from the path of the
    // attached device instead, as the checks at the end show.
    const auto name = [](const HostUsbDevice& device) {
        return "Device " + std::to_string(device.registryID);
    };
    const struct {
        const char* title;
        std::vector<HostUsbDevice> host;
        std::vector<UsbDevice> here;
        // One list for each other machine, which may be empty. A device found in one of them is
        // not offered here, and gets no detach entry either.
        std::vector<std::vector<UsbDevice>> elsewhere;
        std::string expected;
    } cases[] = {
        {"nothing plugged in", {}, {}, {}, ""},
        {"host devices only, in the host's order", {host(9), host(7)}, {}, {},
         "USBAttach9(9) USBAttach7(7)"},
        {"held here: detached by place, not offered again",
         {host(7), host(9)},
         {held("Stick", 7), held("Mouse", 9)},
         {},
         "USBDetach0(0) USBDetach1(1)"},
        {"held by another machine: neither offered nor detachable here",
         {host(7), host(9)},
         {},
         {{held("Stick", 7)}, {}},
         "USBAttach9(9)"},
        {"held here after the host lost it: still detachable",
         {host(9)},
         {held("Stick", 7)},
         {},
         "USBDetach0(0) USBAttach9(9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        MachineMenuFacts facts = running();
        facts.usb = usbMenuLists(c.host, c.here, c.elsewhere, name);
        std::string usb;
        for (const auto& item : machineContextMenu(facts)) {
            // Dividers and entries of other kinds are skipped first, because the data is read
            // below without a check and only the USB entries are sure to carry it.
            if (item.separator || !item.id.starts_with("USB")) continue;
            if (!usb.empty()) usb += " ";
            usb += item.id + "(" + std::to_string(*item.data) + ")";
        }
        EXPECT_EQ(usb, c.expected);
    }
    MachineMenuFacts facts = running();
    facts.usb = usbMenuLists({host(9)}, {held("Stick", 7)}, {}, name);
    const auto items = machineContextMenu(facts);
    const auto title = [&items](const std::string& id) {
        return std::find_if(items.begin(), items.end(),
                            [&id](const auto& item) { return item.id == id; })
            ->title;
    };
    EXPECT_EQ(title("USBDetach0"), "Detach Stick");
    EXPECT_EQ(title("USBAttach9"), "Device 9");
}

TEST(MachineContextMenu, UsbDetachFindsTheListedDeviceWhereverItIsNow) {
    const auto held = [](std::string path, std::optional<std::uint64_t> accessory) {
        UsbDevice device;
        device.path = std::move(path);
        device.accessory = accessory;
        return device;
    };
    const auto stick = held("Stick", 7);
    const auto mouse = held("Mouse", 9);
    const auto loose = held("Loose", std::nullopt);
    const auto none = [](const HostUsbDevice&) { return std::string(); };
    // Only the detach side matters in this test, so there are no host devices and the naming
    // function can return an empty text.
    const UsbMenuLists shown = usbMenuLists({}, {stick, mouse}, {}, none);
    const UsbMenuLists shownLoose = usbMenuLists({}, {loose, mouse}, {}, none);
    const struct {
        const char* title;
        const UsbMenuLists& shown;
        // The place the entry had when the menu was built, to be looked up in the list as it is
        // now.
        std::size_t index;
        std::vector<UsbDevice> now;
        std::optional<std::size_t> expected;
    } cases[] = {
        {"unchanged list: the same place", shown, 1, {stick, mouse}, 1},
        {"an earlier device left: found by its registry id", shown, 1, {mouse}, 0},
        {"devices added before it", shown, 0, {mouse, held("Pad", 3), stick}, 2},
        {"the listed device has gone: nothing, not its neighbour", shown, 0, {mouse}, {}},
        {"nothing attached any more", shown, 1, {}, {}},
        {"no registry id: the place while the list reaches it", shownLoose, 0, {mouse}, 0},
        {"no registry id, list shorter", shownLoose, 0, {}, {}},
        {"a place the menu never listed: range checked", shown, 5, {stick}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The registry id decides where there is one: entry 1 was "Mouse" with id 9, so in a list
        // of "Mouse" alone it is found at 0. If the id has gone, the answer is no position, so
        // that a neighbour is not detached by mistake. Only a device without an id falls back to
        // its old place, and only while the list is long enough.
        EXPECT_EQ(usbDetachPosition(c.shown, c.index, c.now), c.expected);
    }
}

}  // namespace
}  // namespace brennix
