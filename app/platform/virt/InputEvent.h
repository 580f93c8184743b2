#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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
    // A key's release: how long the person held the key, as their browser or the machine
    // window measured it. The release reaches the guest no sooner than that after the press,
    // however the two travelled.
    std::chrono::milliseconds heldFor{0};

    // The longest hold a release carries: a key held longer is no longer a tap.
    static constexpr std::chrono::milliseconds kMaxHeld{1000};

    static InputEvent key(std::string qcode, bool down);
    static InputEvent button(std::string button, bool down);
    static InputEvent absolute(Axis axis, int value);

    // Whether `name` is a key whose hold changes what other keys and buttons mean.
    static bool isModifierKey(std::string_view name);
    // Appends `release` to `events`; the release of key `name` among it carries `held`, kept
    // within 0...kMaxHeld.
    static void appendRelease(std::vector<InputEvent>& events, std::vector<InputEvent> release,
                              std::string_view name, std::chrono::milliseconds held);

    // The event as one element of the monitor's "input-send-event" list.
    nlohmann::json toMonitorJSON() const;

    bool operator==(const InputEvent&) const = default;
};

}  // namespace brennix
