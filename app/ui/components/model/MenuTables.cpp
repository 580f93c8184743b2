/*
 * Computes the menus as plain data: each menu function takes the state it is given and returns the
 * entries that apply, touching no widget and keeping nothing between calls. A local Builder
 * collects the entries in display order and gives them up through take. Serial ports, USB devices
 * and the running machine's controls come from helpers that the library and machine window menus
 * share. An empty optional means that there is no such menu at all, as opposed to a short one. The
 * stored switcher hotkey is turned into shortcut text for the Help menu.
 */
#include "ui/components/model/MenuTables.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/HostWords.h"

namespace brennix {

namespace {

using Item = MenuItemSpec;

class Builder {
public:
    void add(std::string id, std::string title, std::string key, std::string symbol) {
        items_.push_back(
            Item::item(std::move(id), std::move(title), std::move(key), std::move(symbol)));
    }
    void addData(std::string id, std::string title, std::string symbol, std::uint64_t data) {
        add(std::move(id), std::move(title), "", std::move(symbol));
        items_.back().data = data;
    }
    void separator() { items_.push_back(Item::separatorItem()); }
    // Refers to the entry added last, so flags are set straight after its add. The list must not
    // be empty, and a later add may move the entry, so the reference is not to be kept.
    Item& last() { return items_.back(); }
    template <class Add>
    void gated(const common::StoredRead<bool>& allowed, Add&& add) {
        // `add` has to append through this same builder, because addGated finds the new entries by
        // how far items_ has grown.
        addGated(items_, allowed, std::forward<Add>(add));
    }
    std::vector<Item> take() { return std::move(items_); }

private:
    std::vector<Item> items_;
};

void addSerialPorts(Builder& items, const std::vector<std::string>& names) {
    for (std::size_t index = 0; index < names.size(); ++index) {
        // The index goes into both the id and the data, so two ports of the same name stay apart:
        // the second gets "Serial1" and 1.
        items.addData("Serial" + std::to_string(index), names[index], "serialport", index);
    }
}

void addUsbDetachAndAttach(Builder& items, const std::vector<UsbAttachment>& attached,
                           const std::vector<UsbCandidate>& candidates) {
    for (const auto& entry : attached) {
        // Here `data` is the attachment's index, while for the candidates below it is a registry
        // id, so the prefix of the entry's id decides how the number is to be read.
        items.addData("USBDetach" + std::to_string(entry.index), "Detach " + entry.path,
                      "minus.circle", entry.index);
    }
    for (const auto& candidate : candidates) {
        items.addData("USBAttach" + std::to_string(candidate.registryId), candidate.displayName,
                      "usb", candidate.registryId);
    }
}

bool isRunning(int state) { return state == kMachineRunning; }

std::string startTitle(bool hasSuspendState, int state) {
    // The || binds before the ?:, so either a saved suspend state or a pause gives "Resume".
    return hasSuspendState || state == kMachinePaused ? "Resume" : "Start";
}

void addRunningLifecycle(Builder& items) {
    // Letter case is part of the shortcut: "o" is Ctrl+O for Shutdown, while "O" is Ctrl+Shift+O
    // for Stop.
    items.add("restart", "Restart", "R", "restart");
    items.add("shutdown", "Shutdown", "o", "stop.fill");
    items.add("stop", "Stop", "O", "power");
    items.add("pause", "Pause", "P", "pause.fill");
}

}  // namespace

std::vector<UsbCandidate> availableUsbCandidates(const UsbMenuLists& usb) {
    std::vector<UsbCandidate> available;
    const auto& attached = usb.attachedAnywhere;
    for (const auto& candidate : usb.candidates) {
        // Compared with attachedAnywhere, not with the `attached` list that the Detach entries
        // come from. With candidates 5, 7 and 9 and 7 in attachedAnywhere, 5 and 9 remain, in
        // their order.
        if (std::find(attached.begin(), attached.end(), candidate.registryId) == attached.end()) {
            available.push_back(candidate);
        }
    }
    return available;
}

MenuSpec contentViewMenu(const ContentMenuState& state) {
    Builder items;
    const bool selected = state.selected.has_value();
    const bool running = isRunning(state.machineState);
    if (selected) {
        // Running is tested before locked, so a locked machine that is running keeps its controls;
        // Unlock shows only when it is not running.
        if (running) {
            addRunningLifecycle(items);
            if (state.hasManager) {
                if (!state.serialPortNames.empty()) {
                    items.separator();
                    addSerialPorts(items, state.serialPortNames);
                }
                if (state.features.usbPassthrough) {
                    const auto candidates = availableUsbCandidates(state.usb);
                    // The separator goes in only when an entry follows; otherwise it would stand
                    // directly before the one that closes this block.
                    if (!state.usb.attached.empty() || !candidates.empty()) {
                        items.separator();
                        addUsbDetachAndAttach(items, state.usb.attached, candidates);
                    }
                }
            }
        } else if (state.locked) {
            items.add("unlock", "Unlock", "u", "lock");
        } else {
            items.add("start", startTitle(state.hasSuspendState, state.machineState), "p",
                      "play.fill");
        }
        items.separator();
    }

    items.add("quickCreate", "Quick Create", "n", "bolt");
    items.add("create", "Create", "N", "plus");

    // Only a stopped machine (not running, not paused) is managed.
    const bool manageable =
        selected && !running && state.machineState != kMachinePaused && !state.locked;
    // An unlocked paused machine therefore gets Resume above, but none of the entries that change,
    // copy or delete it.
    if (manageable) {
        items.add("delete", "Delete", "x", "trash");
        items.add("clone", "Clone", "C", "doc.on.doc");
        items.add("export", "Export", "e", "square.and.arrow.up");
        items.add("rename", "Rename...", "r", "pencil");
        items.separator();
        items.gated(state.snapshotAllowed, [&] {
            items.add("createTemplate", "Create Template", "T", "text.badge.plus");
        });
    }

    items.add("template", "Templates", "t", "document.badge.plus");
    items.separator();
    items.add("statsAll", "Dashboard All", "d", "chart.bar");

    if (manageable) {
        if (state.statsEnabled) items.add("stats", "Dashboard", "D", "chart.bar");
        items.separator();
        items.gated(state.snapshotAllowed, [&] {
            items.add("createSnapshot", "Take Snapshot", "K", "plus");
            items.add("snapshots", "Snapshots", "k", "arrow.clockwise.circle");
            // Added inside the gate, so it goes away together with the two entries and does not
            // double the separator above them.
            items.separator();
        });
        items.add("finder", common::kShowInFolder, "f", "folder");
        items.add("diagnostics", "Diagnostic Logs", "L", "stethoscope");
        items.separator();
        items.add("config", "Configuration", "i", "gearshape");
    }
    return MenuSpec{"Virtual Machine", items.take()};
}

std::optional<MenuSpec> machineWindowMenu(const MachineMenuState& state) {
    if (!state.name) return std::nullopt;
    Builder items;
    if (!isRunning(state.machineState)) {
        items.add("start", startTitle(state.hasSuspendState, state.machineState), "p", "play.fill");
        items.separator();
        items.gated(state.snapshotAllowed, [&] {
            items.add("createSnapshot", "Take Snapshot", "K", "plus");
            items.add("snapshots", "Snapshots", "k", "arrow.clockwise.circle");
            items.separator();
        });
        items.add("config", "Configuration", "i", "gearshape");
        // A machine that is not running, a paused one included, ends here; everything below can
        // take a running machine for granted.
        return MenuSpec{"Virtual Machine", items.take()};
    }

    addRunningLifecycle(items);
    if (!state.hasManager) return MenuSpec{"Virtual Machine", items.take()};

    if (state.screenshot || state.screenRecord) {
        items.separator();
        // While recording, Stop Recording takes the place of the screenshot entries too, even if
        // state.screenshot is set.
        if (state.recording) {
            items.add("stopRecord", "Stop Recording", "V", "record.circle");
        } else {
            if (state.screenshot) {
                items.add("screenshotFile", "Screenshot to File", "B", "folder");
                items.add("screenshotClipboard", "Screenshot to Clipboard", "b", "camera");
            }
            if (state.screenRecord) items.add("screenRecord", "Record Video", "v", "video");
        }
    }

    if (state.features.usbDiskHotplug) {
        items.separator();
        items.add("attachCD", "Attach CD/DVD", "a", "opticaldiscdrive");
        items.add("attachDisk", "Attach Disk", "A", "opticaldiscdrive");
        if (state.macOSGuest) {
            items.add("attachGuestTools", "Install Guest Tools", "g", "opticaldiscdrive");
        }
        if (!state.usbDiskPaths.empty()) {
            items.separator();
            for (std::size_t index = 0; index < state.usbDiskPaths.size(); ++index) {
                items.addData("Detach" + std::to_string(index),
                              "Detach " + state.usbDiskPaths[index], "eject", index);
            }
        }
    }

    if (!state.serialPortNames.empty()) {
        items.separator();
        addSerialPorts(items, state.serialPortNames);
    }

    if (state.features.usbPassthrough) {
        const auto candidates = availableUsbCandidates(state.usb);
        // The helper adds nothing for two empty lists, so just the separator needs the test.
        if (!state.usb.attached.empty() || !candidates.empty()) items.separator();
        addUsbDetachAndAttach(items, state.usb.attached, candidates);
    }
    return MenuSpec{"Virtual Machine", items.take()};
}

MenuSpec snapshotsMenu(bool hasSelection) {
    Builder items;
    items.add("create", "Create", "n", "plus");
    items.add("timeline", "Show Timeline", "l", "clock.arrow.2.circlepath");
    if (hasSelection) {
        items.add("edit", "Edit", "e", "pencil");
        items.add("delete", "Delete", "x", "trash");
        items.separator();
        items.add("restore", "Restore", "r", "arrow.clockwise.circle");
        items.add("template", "Create Template", "t", "text.document");
        items.add("createvm", "Create Virtual Machine", "m", "desktopcomputer.and.arrow.down");
        items.separator();
        items.add("config", "Configuration", "i", "gearshape");
    }
    return MenuSpec{"Snapshots", items.take()};
}

std::optional<MenuSpec> templatesMenu(bool hasSelection) {
    // Unlike the snapshots menu, this one has no entry that is offered without a selection, so the
    // whole menu goes.
    if (!hasSelection) return std::nullopt;
    Builder items;
    items.add("edit", "Edit", "e", "pencil");
    items.add("delete", "Delete", "x", "trash");
    items.separator();
    items.add("createVM", "Create Virtual Machine", "n", "document.badge.plus");
    items.separator();
    items.add("config", "Configuration", "i", "gearshape");
    return MenuSpec{"Templates", items.take()};
}

std::optional<MenuSpec> checkpointsMenu(const CheckpointsMenuState& state,
                                        const HostFeatures& features) {
    if (!features.checkpoints) return std::nullopt;
    Builder items;
    items.add("create", "Create", "n", "plus");
    items.add("takesnapshot", "Take Snapshot", "", "camera.on.rectangle");
    if (state.hasSelection) {
        items.add("edit", "Edit", "e", "pencil");
        items.add("delete", "Delete", "x", "trash");
        // Delete and Restore exclude each other: the most recent checkpoint can be deleted but not
        // restored, any other one restored but not deleted.
        items.last().enabled = state.isMostRecent;
        items.separator();
        items.add("restore", "Restore", "r", "arrow.clockwise.circle");
        items.last().enabled = !state.isMostRecent;
        items.add("finder", common::kShowOverlayInFolder, "", "folder");
    }
    return MenuSpec{"Checkpoints", items.take()};
}

MenuSpec toolsMenu(const ToolsMenuState& state) {
    Builder items;
    items.add("diskAnalyzer", "Disk Space Analyzer", "", "chart.pie.fill");
    items.add("networkTopology", "Network Topology", "", "network");
    if (state.features.linkedClones) {
        items.add("linkedCloneTopology", "Linked Clone Topology", "", "link");
    }
    items.add("imageCatalog", "Image Catalog", "", "photo.stack");
    if (state.cliServer) {
        items.separator();
        items.add("openWebDashboard", "Open Web Dashboard", "", "globe");
        items.add("webClients", "Active Web Clients\u2026", "", "person.2.wave.2");
        items.add("accessTokens", "Access Tokens\u2026", "", "key.horizontal");
    }
    items.separator();
    if (state.logs) {
        items.add("logs", "Logs", "l", "doc.text.magnifyingglass");
        items.add("clearLogs", "Clear Logs", "X", "trash");
        items.add("showInFinder", common::kShowLogsInFolder, "", "folder");
        items.separator();
    }
    // Installs zelk for this user; the partition tool of the other system's guests has no
    // place here.
    items.add("downloadCliZip", "Download Command Line", "", "terminal");
    if (state.spotlightIndex) {
        items.separator();
        items.add("spotlightReindex", "Rebuild Search Index", "", "magnifyingglass");
    }
    items.separator();
    items.add("permissions", "Permissions\u2026", "", "lock.shield");
    items.separator();
    items.add("serverMode", "Server Mode", "", "server.rack");
    // Setting `checked` at all makes the entry checkable; false shows it unticked, which an unset
    // value would not.
    items.last().checked = state.serverMode;
    // The third value is rebuildOnShow: computing the menu again at each opening keeps the Server
    // Mode tick and the conditional entries current.
    return MenuSpec{"Tools", items.take(), true};
}

MenuSpec helpMenu(const HelpMenuState& state) {
    Builder items;
    items.add("showOnboarding", "Show Onboarding...", "", "wand.and.stars");
    items.add("help", "Brennix Help", "h", "questionmark.circle");
    items.add("whatsNew", "What's New...", "W", "sparkles");
    items.add("versionHistory", "Version History", "", "clock.arrow.circlepath");
    items.separator();
    items.add("checkForUpdates", "Check for updates", "", "arrow.clockwise");
    items.separator();
    items.add("vmSwitcher", "VM Switcher", "", "rectangle.on.rectangle");
    items.last().sequence = switcherShortcut(state.switcherHotkey);
    return MenuSpec{"Help", items.take()};
}

std::string webDashboardAddress(int port, bool https) {
    // The host is the loopback address, so the link reaches a server on the same computer only.
    // The scheme is wrapped in std::string because two plain literals cannot be joined with +.
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
           "/dashboard";
}

std::uint64_t storedModifierBits(std::int64_t stored) {
    // Any negative value selects the default modifiers; cast directly, it would become a huge
    // number with unrelated high bits set. Zero is kept and means no modifiers.
    return stored < 0 ? GlobalHotkeyManager::kDefaultModifiers : std::uint64_t(stored);
}

std::string switcherShortcut(const Hotkey& hotkey) {
    const std::string character = keyCodeCharacter(hotkey.keyCode);
    // A key code without a character gives an empty text, which leaves the Help entry without a
    // shortcut.
    if (character.empty()) return {};
    std::string key;
    if (character == "\r") {
        key = "Return";
    } else if (character == "\t") {
        key = "Tab";
    } else if (character == " ") {
        key = "Space";
    } else {
        // The cast keeps a byte above 127 from reaching toupper as a negative number, which is
        // undefined behaviour. Only the first byte of the character is used.
        key = std::string(1, char(std::toupper(static_cast<unsigned char>(character[0]))));
    }
    const std::uint64_t bits = storedModifierBits(hotkey.modifierFlags);
    std::string text;
    // The Control and Option bits with the character "v" give "Ctrl+Alt+V". Command becomes Meta,
    // not Ctrl.
    if (bits & kModifierControl) text += "Ctrl+";
    if (bits & kModifierOption) text += "Alt+";
    if (bits & kModifierShift) text += "Shift+";
    if (bits & kModifierCommand) text += "Meta+";
    return text + key;
}

}  // namespace brennix
