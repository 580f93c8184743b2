#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Schedule.h"
#include "platform/image/RasterImage.h"
#include "ui/main/model/SchedulePlanner.h"
#include "ui/main/model/VMExtras.h"

namespace brennix {

class BrennixManager;

// The controls and symbols a row or card shows for the machine's run state, in order.
enum class RowControl { installing, start, stop, shutdown, unlock, suspendedSymbol, pausedSymbol };

// The next scheduled start or shutdown as a row shows it: the action's mark (drawn from the
// symbols, as the other marks are) beside when it comes ("Today 08:00", "Thu 18:00").
struct NextScheduleEvent {
    ScheduleAction action = ScheduleAction::start;
    std::string when;

    bool operator==(const NextScheduleEvent&) const = default;
};

// The symbol of an event's mark: "play.fill" for a start, "stop.fill" for a shutdown.
const char* scheduleMarkSymbol(ScheduleAction action);

// The settings and surroundings a row is drawn in.
struct RowSettings {
    bool favorites = true;
    bool tagColors = true;
    bool showExtraDetails = false;
    bool schedulerEnabled = true;
    bool dark = false;
    // Linked-clone parents are named (the host offers linked clones).
    bool linkedClones = true;
};

// What a row shows in place of the parent of a machine whose linked-clone record does not read.
inline constexpr std::string_view kCloneRecordUnreadable = "Linked-clone record cannot be read";

// Everything one machine's row or card shows, read afresh from the library.
struct MachineRowState {
    std::string name;
    // Which picture: the screen thumbnail (cards only), else the bundle's icon, else the
    // asset named `iconName`.
    std::optional<RasterImage> thumbnail;
    std::optional<RasterImage> bundleIcon;
    std::string iconName;

    bool showStar = true;
    // Whether the star's place is kept in the row while the star is not shown, so that the
    // name stands where the other rows' names stand.
    bool starColumn = true;
    bool favorite = false;
    std::string starTooltip;
    bool showTag = true;
    // A colour the tag bar and dot can draw ("#RRGGBB"); none for no or an unreadable tag.
    std::optional<std::string> tagColor;
    // The machine's notes, as the name's tooltip; when its configuration does not read, the
    // line that says so with its file and why.
    std::string tooltip;
    // "Configuration cannot be read" (or "… is being read"), shown on the row and the card in
    // place of the details, for a machine whose configuration gave no value.
    std::optional<std::string> configUnreadable;

    // The extra-details line: the non-empty texts joined with " · "; none while hidden or
    // without extras. The card shows the disk text only.
    std::optional<std::string> detailsLine;
    std::string diskText;
    // The next scheduled start or shutdown, with the scheduler's setting.
    std::optional<NextScheduleEvent> nextEvent;
    bool schedulerEnabled = true;
    // The warning badge's contents; shown when either is set. The missing paths are the
    // machine's missing disk images (always looked for), then the extras' missing paths.
    bool diskWarning = false;
    std::vector<std::string> missingPaths;
    bool showWarning() const { return diskWarning || !missingPaths.empty(); }

    // The parent of a linked clone, by its current name when it still has one; or why the
    // machine's linked-clone record does not read (then there is no parent to show).
    std::optional<std::string> cloneParent;
    std::optional<std::string> cloneRecordProblem;

    int machineState = 0;
    bool running = false;
    bool locked = false;
    bool suspended = false;
    bool paused = false;
    // "Installing 42%": the list shows it while running, the card whenever it applies.
    std::optional<int> listInstallProgress;
    std::optional<int> cardInstallProgress;
    std::vector<RowControl> listControls;
    std::vector<RowControl> cardControls;
    // The card's information bar: suspended and paused whatever the other state.
    std::vector<RowControl> cardSymbols;
};

// The row of `name` as the library answers now. `extras` is the machine's entry of the
// window's extras, if any.
MachineRowState makeMachineRowState(BrennixManager& library, const std::string& name,
                                    const VMExtras* extras, const RowSettings& settings,
                                    std::chrono::system_clock::time_point now);

// The machine's next start ("Today 08:00") or shutdown ("Thu 18:00") within a week from `now`
// (today and the six following days, local time); none without one.
std::optional<NextScheduleEvent> nextScheduledEvent(const Schedule& schedule,
                                                    std::chrono::system_clock::time_point now);

// The asset name the window shows: "mac" turns "mac-white" in the dark appearance.
std::string machineIconName(const std::string& assetName, bool dark);

}  // namespace brennix
