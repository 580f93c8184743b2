/*
 * Builds keyboard and pointer events for the guest, puts measured hold times on key releases, and
 * turns each event into the JSON element that QEMU's monitor expects.
 */
#include "platform/virt/InputEvent.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brennix {

namespace {

// Left and right variants are listed separately because names are compared exactly. InputPacer
// keeps the releases of these keys in their order of arrival.
constexpr std::array<std::string_view, 13> kModifierKeys{
    "shift",   "shift_r", "ctrl",   "ctrl_r",    "alt",      "alt_r",      "altgr",
    "altgr_r", "meta_l",  "meta_r", "caps_lock", "num_lock", "scroll_lock"};

}  // namespace

bool InputEvent::isModifierKey(std::string_view name) {
    return std::find(kModifierKeys.begin(), kModifierKeys.end(), name) != kModifierKeys.end();
}

void InputEvent::appendRelease(std::vector<InputEvent>& events, std::vector<InputEvent> release,
                               std::string_view name, std::chrono::milliseconds held) {
    for (InputEvent& event : release) {
        // Only the release of the named key takes the hold time; other events pass unchanged. The
        // clamp turns 2500 ms into 1000 and a negative measurement into 0.
        if (event.kind == Kind::key && !event.down && event.name == name) {
            event.heldFor = std::clamp(held, std::chrono::milliseconds{0}, kMaxHeld);
        }
        events.push_back(std::move(event));
    }
}

InputEvent InputEvent::key(std::string qcode, bool down) {
    InputEvent event;
    event.kind = Kind::key;
    event.name = std::move(qcode);
    event.down = down;
    return event;
}

InputEvent InputEvent::button(std::string button, bool down) {
    InputEvent event;
    event.kind = Kind::button;
    event.name = std::move(button);
    event.down = down;
    return event;
}

InputEvent InputEvent::absolute(Axis axis, int value) {
    InputEvent event;
    event.kind = Kind::absolute;
    event.axis = axis;
    event.value = value;
    return event;
}

nlohmann::json InputEvent::toMonitorJSON() const {
    switch (kind) {
        case Kind::key:
            // The key is wrapped once more than a button's name, because QEMU accepts keys in
            // several encodings and needs the type "qcode" beside it.
            return {{"type", "key"},
                    {"data", {{"down", down}, {"key", {{"type", "qcode"}, {"data", name}}}}}};
        case Kind::button:
            return {{"type", "btn"}, {"data", {{"down", down}, {"button", name}}}};
        case Kind::absolute:
            return {{"type", "abs"},
                    {"data", {{"axis", axis == Axis::x ? "x" : "y"}, {"value", value}}}};
    }
    // Reached only if `kind` holds a value outside the enum.
    return nlohmann::json::object();
}

}  // namespace brennix
