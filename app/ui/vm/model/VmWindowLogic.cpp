/*
 * Decides what a machine window shows, how it answers a close request, and where the guest's
 * picture goes. Each function works from its arguments alone and keeps no state, so the caller
 * gathers the inputs and asks again whenever one changes. The content case is chosen first and
 * then turned into its text; title, close decision, border and sizes are independent of it and of
 * each other.
 */
#include "ui/vm/model/VmWindowLogic.h"

#include <algorithm>

#include "core/Color.h"
#include "ui/components/model/DateText.h"

namespace brennix {

// The busy flags outrank even a missing manager, so a flag left set hides the display and the play
// button until its owner clears it. A snapshot shows only for a startable machine that is stopped
// or paused; while the machine runs, the display stays.
VmContent selectVmContent(const VmContentInputs& inputs) {
    if (inputs.showStarting) return VmContent::starting;
    if (inputs.showResuming) return VmContent::resuming;
    if (inputs.showSuspending) return VmContent::suspending;
    if (!inputs.hasManager) {
        return inputs.buildFailed ? VmContent::buildFailed : VmContent::placeholder;
    }
    if (inputs.state == MachineState::running) return VmContent::display;
    if (inputs.state == MachineState::stopped || inputs.state == MachineState::paused) {
        if (!inputs.startable) return VmContent::pleaseWait;
        return inputs.showSnapshotting ? VmContent::snapshotting : VmContent::startOverlay;
    }
    return VmContent::changingState;
}

const char* vmContentText(VmContent content) {
    switch (content) {
        case VmContent::starting: return "Starting...";
        case VmContent::resuming: return "Resuming...";
        case VmContent::suspending: return "Suspending...";
        case VmContent::placeholder: return "Starting Virtual Machine...";
        case VmContent::snapshotting: return "Snapshotting...";
        case VmContent::pleaseWait: return "Please wait...";
        case VmContent::changingState: return "Changing state of Virtual Machine...";
        case VmContent::buildFailed:
            return "The Virtual Machine could not be built";
        case VmContent::display:
        case VmContent::startOverlay: return "";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new case lacks its text.
    return "";
}

std::string vmWindowTitle(const std::optional<std::string>& name, MachineState state,
                          std::optional<std::chrono::system_clock::time_point> lastStartedAt,
                          std::chrono::system_clock::time_point now) {
    if (!name) return "Virtual Machine";
    if (state != MachineState::running || !lastStartedAt) return *name;
    // Any time after the start counts: the first minute reads "0m".
    const auto elapsed = now - *lastStartedAt;
    // A start time equal to or later than now, as after a clock change, gives the plain name
    // instead of a zero or negative uptime.
    if (elapsed <= std::chrono::system_clock::duration::zero()) return *name;
    return *name + " \u2014 " +
           Durations::compact(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

VmCloseDecision decideVmClose(bool backgroundAttach, bool hasName, MachineState state,
                              std::optional<WindowCloseBehavior> behavior) {
    if (backgroundAttach) return VmCloseDecision::close;
    if (hasName && state == MachineState::stopped) return VmCloseDecision::close;
    // Reached by a machine that is not stopped, and by a window without a name in any state. A
    // paused machine without a known behaviour therefore asks.
    switch (behavior.value_or(WindowCloseBehavior::ask)) {
        case WindowCloseBehavior::ask: return VmCloseDecision::ask;
        case WindowCloseBehavior::suspend: return VmCloseDecision::suspend;
        case WindowCloseBehavior::shutdown: return VmCloseDecision::shutdown;
        case WindowCloseBehavior::stop: return VmCloseDecision::stop;
        case WindowCloseBehavior::background: return VmCloseDecision::close;
    }
    return VmCloseDecision::ask;
}

const char* vmCloseQuestion(bool headlessAttach) {
    return headlessAttach ? "Close this window? The VM will continue running in the background."
                          : "Are you sure you want to stop the Virtual Machine and Close the Window?";
}

RgbColor vmBorderColor(const std::optional<std::string>& tagColor) {
    const auto parsed = tagColor ? Color::fromHex(*tagColor) : std::nullopt;
    if (!parsed) return Color::defaultWindowBorder();
    // Blended half toward the system's gray.
    constexpr double kGray = 0.5;
    // Each channel is averaged with 0.5: a full 1.0 becomes 0.75 and 0 becomes 0.25. The last
    // component is fixed at 1.
    return RgbColor{(parsed->red + kGray) / 2, (parsed->green + kGray) / 2,
                    (parsed->blue + kGray) / 2, 1};
}

bool vmBorderShown(bool settingOn, bool fullScreen, bool maximized) {
    return settingOn && !fullScreen && !maximized;
}

QRectF letterboxRect(QSize frame, QSizeF area) {
    if (frame.isEmpty() || area.isEmpty()) return {};
    // The smaller ratio keeps both sides inside. A 1920x1080 frame in a 1000x1000 area scales by
    // about 0.52 to 1000x562.5 and starts 218.75 from the top.
    const double scale = std::min(area.width() / frame.width(), area.height() / frame.height());
    const QSizeF drawn(frame.width() * scale, frame.height() * scale);
    return QRectF(QPointF((area.width() - drawn.width()) / 2, (area.height() - drawn.height()) / 2),
                  drawn);
}

QSize fittedScreenArea(QSize wanted, QSize chrome, QSize available) {
    if (wanted.isEmpty()) return {};
    // At least one pixel is left, so chrome larger than the available space cannot give a zero or
    // negative size.
    const int roomWidth = std::max(1, available.width() - chrome.width());
    const int roomHeight = std::max(1, available.height() - chrome.height());
    if (wanted.width() <= roomWidth && wanted.height() <= roomHeight) return wanted;
    // The side that runs out of room first sets the scale; the other follows, rounded down.
    const qint64 width = wanted.width();
    const qint64 height = wanted.height();
    // Compares the two ratios by cross multiplication, in 64 bits so that the products do not
    // overflow an int. For 1920x1200 in a room of 1600x900, 1920000 exceeds 1728000, so the height
    // decides and the result is 1440x900.
    if (qint64(roomWidth) * height <= qint64(roomHeight) * width) {
        return QSize(roomWidth, std::max<int>(1, int(height * roomWidth / width)));
    }
    return QSize(std::max<int>(1, int(width * roomHeight / height)), roomHeight);
}

}  // namespace brennix
