#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace brennix {

// One keyboard or pointer event for the guest, in the emulator's own vocabulary: a key by its
// QEMU key code name ("a", "shift", "ret"), a pointer button ("left", "right", "wheel-up",
// "wheel-down", "wheel-left", "wheel-right"), or an absolute pointer position on one axis in
// 0...32767 (0 = left or top).
struct InputEvent {
    enum class Kind { key, button, absolute };
    enum class Axis { x, y };

    Kind kind = Kind::key;
    // Key code name or button name; empty for positions.
    std::string name;
    // Pressed (true) or released; positions ignore it.
    bool down = false;
    Axis axis = Axis::x;
    int value = 0;
    // A key's release: how long the person held the key, as their browser measured it. The
    // release reaches the guest no sooner than that after the press, however the two travelled.
    std::chrono::milliseconds heldFor{0};

    static InputEvent key(std::string qcode, bool down);
    static InputEvent button(std::string button, bool down);
    static InputEvent absolute(Axis axis, int value);

    // The event as one element of the monitor's "input-send-event" list.
    nlohmann::json toMonitorJSON() const;

    bool operator==(const InputEvent&) const = default;
};

}  // namespace brennix
