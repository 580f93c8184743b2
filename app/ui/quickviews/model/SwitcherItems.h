#pragma once

#include <string>
#include <vector>

#include "model/MachineState.h"

namespace brennix {

// What the switcher reads of one machine that has a run-time handle.
struct SwitcherMachineFacts {
    std::string name;
    bool headless = false;
    MachineState state = MachineState::stopped;
    // The bundle holds a saved state ("vm-state.suspend").
    bool suspended = false;
};

enum class SwitcherStateColor { blue, green, orange, secondary };

struct SwitcherItem {
    std::string name;
    std::string stateLabel;
    SwitcherStateColor stateColor = SwitcherStateColor::secondary;

    bool operator==(const SwitcherItem&) const = default;
};

// Whether a machine is listed: shown in a window (not headless) and either not stopped or
// holding a saved state.
bool isSwitcherListed(const SwitcherMachineFacts& facts);

// The listed machines sorted by name in plain byte order, each labelled: "Suspended" (blue)
// before anything else, then "Running" (green), "Starting" (secondary), "Paused" (orange), and
// "Active" (secondary) for every other state.
std::vector<SwitcherItem> switcherItems(const std::vector<SwitcherMachineFacts>& machines);

// `selected` moved by `step`, kept within the list without wrapping (0 for an empty list).
int movedSwitcherSelection(int selected, int step, int count);

// What a key press does while the switcher is shown.
struct SwitcherKeyEffect {
    enum class Kind {
        pass,     // not the switcher's key: the event goes on unchanged
        ignore,   // the switcher's key, but nothing to do (swallowed)
        move,     // move the selection by `value`
        open,     // open the card at `value`
        dismiss,  // close the switcher
    };
    Kind kind = Kind::pass;
    int value = 0;

    bool operator==(const SwitcherKeyEffect&) const = default;
};

// The switcher's key table. `key` is a Qt key code; `keypad` tells a key of the number pad.
// Left and right arrows move, Return and Enter open the selected card, Escape dismisses, and
// the digits 1 to 9 of the main row open the card with that number. A position outside the
// list does nothing, though the key is still the switcher's.
SwitcherKeyEffect switcherKeyEffect(int key, bool keypad, int selected, int count);

}  // namespace brennix
