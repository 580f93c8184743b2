#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/StoredRead.h"
#include "model/MachineState.h"
#include "ui/components/model/HostFeatures.h"

namespace brennix {

// Everything the machine window's toolbar reads, gathered by the window at each rebuild.
struct ToolbarState {
    bool hasName = false;
    bool hasManager = false;
    bool toolbarHidden = false;
    // The start, resume and suspend overlays.
    bool showStarting = false;
    bool showResuming = false;
    bool showSuspending = false;
    // The installation's progress in percent.
    int progress = 0;
    bool isRecordingVideo = false;
    bool isAlwaysOnTop = false;
    // From the machine's configuration.
    bool linuxGuest = true;
    bool installed = true;
    bool displayHost = false;
    bool screenshotAllowed = false;
    bool screenRecordAllowed = false;
    bool hasSerialPorts = false;
    bool memoryBalloon = false;
    // From the running manager and machine.
    bool hasUsbDisks = false;
    bool hasBalloonDevice = false;
    // The stored setting "usbPassthroughEnabled".
    bool usbPassthroughEnabled = false;
    HostFeatures features;
    // From the library, asked anew at every rebuild.
    MachineState machineState = MachineState::stopped;
    bool hasSuspendState = false;
    // Each: whether it is allowed, or why that cannot be told.
    common::StoredRead<bool> snapshotAllowed = false;
    common::StoredRead<bool> supportsCheckpoints = false;
};

enum class VmToolbarItemId {
    installing,
    sharedFolders,
    quickInfo,
    help,
    displayResolution,
    takeScreenshot,
    recordingIndicator,
    stopRecording,
    restart,
    shutdown,
    stop,
    pause,
    alwaysOnTop,
    serialTerminal,
    attachDisks,
    ejectDisk,
    usbPassthrough,
    balloon,
    suspendedIndicator,
    pausedIndicator,
    start,
    configure,
    takeSnapshot,
    snapshots,
    checkpoints,
};

// The leading end of the toolbar (navigation) or the place the toolbar chooses (automatic).
enum class VmToolbarPlacement { automatic, navigation };

enum class VmToolbarTint { primary, accent, red, favorites };

// One item of the toolbar, in the order the toolbar shows them.
struct VmToolbarItem {
    VmToolbarItemId id = VmToolbarItemId::help;
    // Empty for the installing text.
    std::string symbol;
    std::string tooltip;
    VmToolbarPlacement placement = VmToolbarPlacement::automatic;
    bool enabled = true;
    // The installing item's text ("Installing 42%").
    std::string text;
    VmToolbarTint tint = VmToolbarTint::primary;
    // Buttons are 20 points, the state indicators 18.
    int size = 20;
    bool blinking = false;
    // An indicator: shows, runs nothing.
    bool passive = false;

    bool operator==(const VmToolbarItem&) const = default;
};

// The toolbar's items for `state`, in order; none while the toolbar is hidden or the window
// has no machine.
std::vector<VmToolbarItem> toolbarItems(const ToolbarState& state);

// A stable name of each item (object names of the buttons, test output).
std::string_view toolbarItemName(VmToolbarItemId id);

}  // namespace brennix
