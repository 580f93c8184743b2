/*
 * Derives the machine window's toolbar from a state snapshot; nothing is kept between calls, so
 * the same state gives the same items. A hidden toolbar or a missing name or manager gives an
 * empty list, and an installing guest gets only its progress and the common tail. Otherwise the
 * running or not-running group comes first, left out during a transition, and the tail follows.
 * Items appear in the order in which they are appended.
 */
#include "ui/vm/model/VmToolbarModel.h"

namespace brennix {
namespace {

// Sets only the id, symbol and tooltip; placement, tint, size and the flags keep the item's
// defaults until a caller changes them.
VmToolbarItem button(VmToolbarItemId id, std::string symbol, std::string tooltip) {
    VmToolbarItem item;
    item.id = id;
    item.symbol = std::move(symbol);
    item.tooltip = std::move(tooltip);
    return item;
}

// Builds on button() and then marks the item passive, as it shows a state and offers no action.
VmToolbarItem indicator(VmToolbarItemId id, std::string symbol, std::string tooltip) {
    VmToolbarItem item = button(id, std::move(symbol), std::move(tooltip));
    item.placement = VmToolbarPlacement::navigation;
    item.tint = VmToolbarTint::favorites;
    item.size = 18;
    item.passive = true;
    return item;
}

// While recording, the indicator and the stop button take the place of the screenshot button, so
// the two forms never appear together.
void addScreenshotGroup(std::vector<VmToolbarItem>& items, const ToolbarState& state) {
    if (!state.isRecordingVideo) {
        items.push_back(button(VmToolbarItemId::takeScreenshot, "camera", "Take Screenshot"));
        return;
    }
    VmToolbarItem recording = button(VmToolbarItemId::recordingIndicator, "record.circle.fill",
                                   "Screen Recording in progress..");
    recording.placement = VmToolbarPlacement::navigation;
    recording.tint = VmToolbarTint::red;
    recording.blinking = true;
    recording.passive = true;
    items.push_back(std::move(recording));
    VmToolbarItem stop = button(VmToolbarItemId::stopRecording, "record.circle", "Stop Recording");
    stop.tint = VmToolbarTint::red;
    items.push_back(std::move(stop));
}

void addRunningGroup(std::vector<VmToolbarItem>& items, const ToolbarState& state) {
    if (state.displayHost) {
        items.push_back(
            button(VmToolbarItemId::displayResolution, "display", "Set Display Resolution"));
    }
    // Either permission is enough to bring in the group; which of its forms appears depends on the
    // recording state alone.
    if (state.screenshotAllowed || state.screenRecordAllowed) addScreenshotGroup(items, state);
    items.push_back(button(VmToolbarItemId::restart, "restart", "Restart the Virtual Machine"));
    items.push_back(button(VmToolbarItemId::shutdown, "stop.fill", "Shutdown the Virtual Machine"));
    items.push_back(button(VmToolbarItemId::stop, "power", "Stop the Virtual Machine"));
    items.push_back(button(VmToolbarItemId::pause, "pause.fill", "Pause the Virtual Machine"));
    // Both branches use the same id, so the action is one toggle; only the symbol, tooltip and
    // tint tell whether the window is pinned.
    if (state.isAlwaysOnTop) {
        VmToolbarItem pin = button(VmToolbarItemId::alwaysOnTop, "pin.fill", "Disable Always on Top");
        pin.tint = VmToolbarTint::accent;
        items.push_back(std::move(pin));
    } else {
        items.push_back(button(VmToolbarItemId::alwaysOnTop, "pin", "Always on Top"));
    }
    if (state.hasSerialPorts) {
        items.push_back(
            button(VmToolbarItemId::serialTerminal, "serialport", "Open Serial Terminal"));
    }
    if (state.features.usbDiskHotplug) {
        items.push_back(button(VmToolbarItemId::attachDisks, "opticaldiscdrive", "Attach Disks"));
        // Nested in the hotplug test, so disks that are present bring no eject button when the
        // feature is missing.
        if (state.hasUsbDisks) {
            items.push_back(button(VmToolbarItemId::ejectDisk, "eject", "Eject Disk"));
        }
    }
    if (state.features.usbPassthrough && state.usbPassthroughEnabled) {
        items.push_back(button(VmToolbarItemId::usbPassthrough, "usb", "USB Devices"));
    }
    // All three must hold: a Linux guest, the balloon setting and an actual balloon device.
    if (state.linuxGuest && state.memoryBalloon && state.hasBalloonDevice) {
        items.push_back(
            button(VmToolbarItemId::balloon, "memorychip", "Adjust Guest Memory (Balloon)"));
    }
}

void addNotRunningGroup(std::vector<VmToolbarItem>& items, const ToolbarState& state) {
    // A suspend state wins over paused, so at most one indicator is shown. A machine that is
    // neither, such as a stopped one, gets none.
    if (state.hasSuspendState) {
        items.push_back(indicator(VmToolbarItemId::suspendedIndicator, "powersleep",
                                  "Virtual Machine is suspended"));
    } else if (state.machineState == MachineState::paused) {
        items.push_back(
            indicator(VmToolbarItemId::pausedIndicator, "pause.fill", "Virtual Machine is paused"));
    }
    items.push_back(button(VmToolbarItemId::start, "play.fill", "Start the Virtual Machine"));
    items.push_back(button(VmToolbarItemId::configure, "gearshape", "Configure Virtual Machine"));
    // A button whose gate could not be told stays, disabled, saying why.
    const auto gated = [&items](VmToolbarItem item, const common::StoredRead<bool>& allowed) {
        if (!allowed) {
            item.enabled = false;
            item.tooltip = allowed.message();
        }
        items.push_back(std::move(item));
    };
    // Only a successful read of false hides a button; a failed read counts as offered, and value()
    // is not called on it.
    const auto offers = [](const common::StoredRead<bool>& allowed) {
        return !allowed || allowed.value();
    };
    // Leaves the whole function, so a clear "no" to snapshots drops the checkpoints button too,
    // whatever its own gate says.
    if (!offers(state.snapshotAllowed)) return;
    gated(button(VmToolbarItemId::takeSnapshot, "plus", "Take Snapshot"), state.snapshotAllowed);
    gated(button(VmToolbarItemId::snapshots, "arrow.clockwise.circle", "Snapshots"),
          state.snapshotAllowed);
    if (state.features.checkpoints && offers(state.supportsCheckpoints)) {
        // The checkpoints button depends on two reads, and the snapshot one goes first. If that
        // read failed, its message disables the button even when checkpoints are supported; if it
        // gave true, the checkpoint read decides and supplies its own message.
        gated(button(VmToolbarItemId::checkpoints, "checklist", "Checkpoints"),
              state.snapshotAllowed ? state.supportsCheckpoints : state.snapshotAllowed);
    }
}

void addCommonTail(std::vector<VmToolbarItem>& items) {
    items.push_back(button(VmToolbarItemId::sharedFolders, "folder", "Shared Folders"));
    items.push_back(button(VmToolbarItemId::quickInfo, "info.circle", "Quick Info"));
    items.push_back(button(VmToolbarItemId::help, "questionmark.circle", "Help"));
}

}  // namespace

std::vector<VmToolbarItem> toolbarItems(const ToolbarState& state) {
    std::vector<VmToolbarItem> items;
    // Returns before the common tail, so not even Help is shown.
    if (state.toolbarHidden || !state.hasName || !state.hasManager) return items;
    // Only guests other than Linux pass through this stage. With a progress of 42 the item reads
    // "Installing 42%", and no start or configure button is offered.
    if (!state.linuxGuest && !state.installed) {
        VmToolbarItem installing;
        installing.id = VmToolbarItemId::installing;
        installing.text = "Installing " + std::to_string(state.progress) + "%";
        installing.passive = true;
        items.push_back(std::move(installing));
        addCommonTail(items);
        return items;
    }
    // While the machine is starting, resuming or suspending, neither group is added, so no control
    // can act on a half-changed machine; the tail stays.
    if (!state.showStarting && !state.showResuming && !state.showSuspending) {
        if (state.machineState == MachineState::running) {
            addRunningGroup(items, state);
        } else {
            addNotRunningGroup(items, state);
        }
    }
    addCommonTail(items);
    return items;
}

std::string_view toolbarItemName(VmToolbarItemId id) {
    // There is no default case, so compilers that check switches over enums can point out an id
    // added without a name. The return after the switch covers a value outside the listed ids.
    switch (id) {
        case VmToolbarItemId::installing: return "installing";
        case VmToolbarItemId::sharedFolders: return "sharedFolders";
        case VmToolbarItemId::quickInfo: return "quickInfo";
        case VmToolbarItemId::help: return "help";
        case VmToolbarItemId::displayResolution: return "displayResolution";
        case VmToolbarItemId::takeScreenshot: return "takeScreenshot";
        case VmToolbarItemId::recordingIndicator: return "recordingIndicator";
        case VmToolbarItemId::stopRecording: return "stopRecording";
        case VmToolbarItemId::restart: return "restart";
        case VmToolbarItemId::shutdown: return "shutdown";
        case VmToolbarItemId::stop: return "stop";
        case VmToolbarItemId::pause: return "pause";
        case VmToolbarItemId::alwaysOnTop: return "alwaysOnTop";
        case VmToolbarItemId::serialTerminal: return "serialTerminal";
        case VmToolbarItemId::attachDisks: return "attachDisks";
        case VmToolbarItemId::ejectDisk: return "ejectDisk";
        case VmToolbarItemId::usbPassthrough: return "usbPassthrough";
        case VmToolbarItemId::balloon: return "balloon";
        case VmToolbarItemId::suspendedIndicator: return "suspendedIndicator";
        case VmToolbarItemId::pausedIndicator: return "pausedIndicator";
        case VmToolbarItemId::start: return "start";
        case VmToolbarItemId::configure: return "configure";
        case VmToolbarItemId::takeSnapshot: return "takeSnapshot";
        case VmToolbarItemId::snapshots: return "snapshots";
        case VmToolbarItemId::checkpoints: return "checkpoints";
    }
    return "unknown";
}

}  // namespace brennix
