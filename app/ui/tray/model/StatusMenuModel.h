#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brennix {

// What a tray menu entry does when chosen.
enum class StatusMenuAction {
    none,
    quickCreate,
    newVM,
    openTemplates,
    openDashboard,
    openSettings,
    toggleServerMode,
    startVM,
    restartVM,
    shutdownVM,
    stopVM,
    pauseVM,
    createSnapshot,
    openSnapshots,
    configureVM,
    quit,
};

// One row of the tray menu; a separator has no title and the action `none`.
struct StatusMenuEntry {
    std::string title;
    StatusMenuAction action = StatusMenuAction::none;
    // A single key; an upper-case letter means Shift as well. Empty for none.
    std::string key;
    // A freedesktop icon-theme name; empty for none.
    std::string iconName;
    bool checked = false;
    bool separator = false;

    bool operator==(const StatusMenuEntry&) const = default;
};

// The machine whose window is the active view, as far as the menu cares.
struct StatusMenuMachine {
    std::string name;
    bool running = false;

    bool operator==(const StatusMenuMachine&) const = default;
};

struct StatusMenuState {
    bool serverMode = false;
    std::optional<StatusMenuMachine> activeMachine;
};

// The common entries, then those of the active machine (none when its name is empty).
std::vector<StatusMenuEntry> statusMenuEntries(const StatusMenuState& state);

// The tray menu: the common and machine entries, then a separator and "Quit Brennix".
std::vector<StatusMenuEntry> trayMenuEntries(const StatusMenuState& state);

// The tray item's tooltip: "Brennix", or "Brennix (N)" while N machines run.
std::string statusItemToolTip(int runningCount);

}  // namespace brennix
