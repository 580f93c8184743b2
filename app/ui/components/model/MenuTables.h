#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/GlobalHotkeyManager.h"
#include "ui/components/model/HostFeatures.h"
#include "ui/components/model/MenuSpec.h"

namespace brennix {

// A host USB device that can be passed through.
struct UsbCandidate {
    std::uint64_t registryId = 0;
    std::string displayName;
    bool operator==(const UsbCandidate&) const = default;
};

// A device or disk attached to a running machine, by its place in the machine's list.
struct UsbAttachment {
    std::size_t index = 0;
    std::string path;
    // A passthrough device's host registry id, which still names it after the list changed.
    std::optional<std::uint64_t> registryId;
    bool operator==(const UsbAttachment&) const = default;
};

// The USB passthrough lists of a running machine: the devices passed through to it (in attach
// order), the host's devices, and the registry ids attached to any machine (which are not
// offered again).
struct UsbMenuLists {
    std::vector<UsbAttachment> attached;
    std::vector<UsbCandidate> candidates;
    std::vector<std::uint64_t> attachedAnywhere;
};

// The host devices of `usb` that no machine has attached, in the host's order.
std::vector<UsbCandidate> availableUsbCandidates(const UsbMenuLists& usb);

// The machine states the menus tell apart (the library's machine state numbers).
inline constexpr int kMachineStopped = 0;
inline constexpr int kMachineRunning = 1;
inline constexpr int kMachinePaused = 2;

// What the main window's "Virtual Machine" menu depends on: the selected machine and its state.
struct ContentMenuState {
    std::optional<std::string> selected;
    int machineState = kMachineStopped;
    // The machine has a run-time manager in this run.
    bool hasManager = false;
    bool locked = false;
    bool hasSuspendState = false;
    // Whether snapshots and templates are made of it, or why that cannot be told.
    common::StoredRead<bool> snapshotAllowed = true;
    // The machine's configuration loads and allows its statistics.
    bool statsEnabled = false;
    // The serial ports of the configuration the machine runs with.
    std::vector<std::string> serialPortNames;
    UsbMenuLists usb;
    HostFeatures features;
};

// What a machine window's "Virtual Machine" menu depends on.
struct MachineMenuState {
    std::optional<std::string> name;
    int machineState = kMachineStopped;
    bool hasSuspendState = false;
    // Whether snapshots are made of it, or why that cannot be told.
    common::StoredRead<bool> snapshotAllowed = true;
    // The window holds the machine's run-time manager; the fields below come from it.
    bool hasManager = false;
    bool screenshot = false;
    bool screenRecord = false;
    bool recording = false;
    bool macOSGuest = false;
    // The disk images hot-plugged as USB mass storage, by file name, in attach order.
    std::vector<std::string> usbDiskPaths;
    std::vector<std::string> serialPortNames;
    UsbMenuLists usb;
    HostFeatures features;
};

struct CheckpointsMenuState {
    bool hasSelection = false;
    // The selection names the last checkpoint of a non-empty list.
    bool isMostRecent = false;
};

// The settings the Tools menu reads each time it is built.
struct ToolsMenuState {
    bool cliServer = true;
    bool logs = false;
    bool spotlightIndex = false;
    bool serverMode = false;
    HostFeatures features;
};

struct HelpMenuState {
    // The stored switcher shortcut.
    Hotkey switcherHotkey{GlobalHotkeyManager::kDefaultKeyCode,
                          std::int64_t(GlobalHotkeyManager::kDefaultModifiers)};
};

// The menus of every window, as tables. Items a state does not offer are left out.
MenuSpec contentViewMenu(const ContentMenuState& state);
// None without a machine name (the window then has no "Virtual Machine" menu).
std::optional<MenuSpec> machineWindowMenu(const MachineMenuState& state);
MenuSpec snapshotsMenu(bool hasSelection);
// None without a selected template.
std::optional<MenuSpec> templatesMenu(bool hasSelection);
// None on a host without checkpoints.
std::optional<MenuSpec> checkpointsMenu(const CheckpointsMenuState& state,
                                        const HostFeatures& features);
MenuSpec toolsMenu(const ToolsMenuState& state);
MenuSpec helpMenu(const HelpMenuState& state);

// The browser dashboard's address on this host: "http://127.0.0.1:49152/dashboard".
std::string webDashboardAddress(int port, bool https);

// The switcher shortcut in Qt's portable text ("Ctrl+Alt+V"); empty when the key code types no
// character. A negative modifier value is not a bit set and reads as the default.
std::string switcherShortcut(const Hotkey& hotkey);
// The modifier bits of a stored value, the default for a negative one.
std::uint64_t storedModifierBits(std::int64_t stored);

}  // namespace brennix
