#pragma once

#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <chrono>
#include <optional>
#include <string>

#include "model/MachineState.h"
#include "model/RgbColor.h"
#include "model/WindowCloseBehavior.h"

namespace brennix {

// What a machine window's content area shows, in the order the choice is made.
enum class VmContent {
    starting,       // busy: "Starting..."
    resuming,       // busy: "Resuming..."
    suspending,     // busy: "Suspending..."
    placeholder,    // "Starting Virtual Machine...": no run-time manager yet
    display,        // the machine's screen
    snapshotting,   // busy: "Snapshotting..."
    startOverlay,   // the play button (stopped or paused)
    pleaseWait,     // busy: "Please wait..." (a guest still to be installed)
    changingState,  // "Changing state of Virtual Machine..."
    buildFailed,    // the reason the machine could not be built, "Configure" and "Try Again"
};

// What the choice reads.
struct VmContentInputs {
    bool showStarting = false;
    bool showResuming = false;
    bool showSuspending = false;
    bool showSnapshotting = false;
    bool hasManager = false;
    MachineState state = MachineState::stopped;
    // The guest is Linux, or a guest that has been installed.
    bool startable = true;
    // The window's run-time manager could not be built: the start failed before the machine
    // existed.
    bool buildFailed = false;
};

// The first matching case wins: the busy flags, then the missing manager (after a failed build,
// the reason with the way to the configuration and to another try), then the state.
VmContent selectVmContent(const VmContentInputs& inputs);

// The text a content case shows (the headline of a failed build); empty for the display and
// the start overlay.
const char* vmContentText(VmContent content);

// The window's title: "Virtual Machine" without a name, the name alone unless the machine runs
// and has a start time before `now`, else the name, an em dash and the uptime ("Ubuntu — 2h 5m",
// "Ubuntu — 59m").
std::string vmWindowTitle(const std::optional<std::string>& name, MachineState state,
                          std::optional<std::chrono::system_clock::time_point> lastStartedAt,
                          std::chrono::system_clock::time_point now);

// What a close request of the machine window does.
enum class VmCloseDecision {
    close,     // the window closes now
    ask,       // the person is asked first
    suspend,   // the machine is suspended; the window stays
    shutdown,  // the guest is asked to power off; the window stays
    stop,      // the machine is stopped; the window stays until it has stopped
};

// A window opened onto a machine in the background always closes; one without a name never at
// once; otherwise a stopped machine closes and a running one follows its close behaviour (ask
// without a run-time manager).
VmCloseDecision decideVmClose(bool backgroundAttach, bool hasName, MachineState state,
                              std::optional<WindowCloseBehavior> behavior);

// The question of the ask behaviour.
const char* vmCloseQuestion(bool headlessAttach);

// The colour of the frame around a machine's window: the tag colour halfway toward gray, or
// the default border colour when the tag is absent or not a hexadecimal colour.
RgbColor vmBorderColor(const std::optional<std::string>& tagColor);
// Whether the frame is drawn: the setting is on and the window is neither full screen nor
// maximized.
bool vmBorderShown(bool settingOn, bool fullScreen, bool maximized);

// The largest rectangle with the frame's aspect ratio inside `area`, centred in it; empty when
// either is empty.
QRectF letterboxRect(QSize frame, QSizeF area);

// The size of a machine window's screen area for a guest screen of `wanted` pixels, in a
// window whose bars, margins and frame take `chrome` around that area and that must fit in
// `available` (the screen without its panels): `wanted` when it fits, else scaled down with its
// aspect ratio kept. Empty when `wanted` is empty.
QSize fittedScreenArea(QSize wanted, QSize chrome, QSize available);

}  // namespace brennix
