/*
 * Turns input messages from clients, in JSON or as a fixed binary record, into key, button and
 * pointer events for the emulator. Both decoders fill the same Message, and eventsFor turns it
 * into events, so the two forms behave alike from there on. The decoder remembers which modifier
 * keys are held: a flag named in a message without its key being held gets a temporary press and
 * release around the events. That memory is guarded by a mutex and makes the order of messages
 * matter. Malformed or unknown messages give an empty list.
 */
#include "runtime/InputDecoders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace brennix {

namespace {

using Axis = InputEvent::Axis;

// The highest value of an absolute pointer axis.
constexpr int kAxisMaximum = 32767;
// The length of the binary record; later bytes are ignored.
constexpr std::size_t kBinaryRecordSize = 11;

// One row of the lookup table. The name views a string literal, so views handed out by the lookup
// stay valid for the whole run.
struct KeyName {
    std::uint16_t keyCode;
    std::string_view qcode;
};

// macOS virtual key codes of the ANSI layout and the emulator's names for the same keys.
constexpr std::array kKeyNames{
    // Letters.
    KeyName{0x00, "a"},
    KeyName{0x01, "s"},
    KeyName{0x02, "d"},
    KeyName{0x03, "f"},
    KeyName{0x04, "h"},
    KeyName{0x05, "g"},
    KeyName{0x06, "z"},
    KeyName{0x07, "x"},
    KeyName{0x08, "c"},
    KeyName{0x09, "v"},
    KeyName{0x0B, "b"},
    KeyName{0x0C, "q"},
    KeyName{0x0D, "w"},
    KeyName{0x0E, "e"},
    KeyName{0x0F, "r"},
    KeyName{0x10, "y"},
    KeyName{0x11, "t"},
    KeyName{0x1F, "o"},
    KeyName{0x20, "u"},
    KeyName{0x22, "i"},
    KeyName{0x23, "p"},
    KeyName{0x25, "l"},
    KeyName{0x26, "j"},
    KeyName{0x28, "k"},
    KeyName{0x2D, "n"},
    KeyName{0x2E, "m"},
    // Digits.
    KeyName{0x12, "1"},
    KeyName{0x13, "2"},
    KeyName{0x14, "3"},
    KeyName{0x15, "4"},
    KeyName{0x16, "6"},
    KeyName{0x17, "5"},
    KeyName{0x19, "9"},
    KeyName{0x1A, "7"},
    KeyName{0x1C, "8"},
    KeyName{0x1D, "0"},
    // Punctuation.
    KeyName{0x18, "equal"},
    KeyName{0x1B, "minus"},
    KeyName{0x1E, "bracket_right"},
    KeyName{0x21, "bracket_left"},
    KeyName{0x27, "apostrophe"},
    KeyName{0x29, "semicolon"},
    KeyName{0x2A, "backslash"},
    KeyName{0x2B, "comma"},
    KeyName{0x2C, "slash"},
    KeyName{0x2F, "dot"},
    KeyName{0x32, "grave_accent"},
    // Editing keys.
    KeyName{0x24, "ret"},
    KeyName{0x30, "tab"},
    KeyName{0x31, "spc"},
    KeyName{0x33, "backspace"},
    KeyName{0x35, "esc"},
    KeyName{0x72, "insert"},  // Help sits where other keyboards have Insert
    KeyName{0x73, "home"},
    KeyName{0x74, "pgup"},
    KeyName{0x75, "delete"},
    KeyName{0x77, "end"},
    KeyName{0x79, "pgdn"},
    // Arrows.
    KeyName{0x7B, "left"},
    KeyName{0x7C, "right"},
    KeyName{0x7D, "down"},
    KeyName{0x7E, "up"},
    // Modifiers (the function key 0x3F has no counterpart).
    KeyName{0x36, "meta_r"},
    KeyName{0x37, "meta_l"},
    KeyName{0x38, "shift"},
    KeyName{0x39, "caps_lock"},
    KeyName{0x3A, "alt"},
    KeyName{0x3B, "ctrl"},
    KeyName{0x3C, "shift_r"},
    KeyName{0x3D, "alt_r"},
    KeyName{0x3E, "ctrl_r"},
    // Function keys.
    KeyName{0x7A, "f1"},
    KeyName{0x78, "f2"},
    KeyName{0x63, "f3"},
    KeyName{0x76, "f4"},
    KeyName{0x60, "f5"},
    KeyName{0x61, "f6"},
    KeyName{0x62, "f7"},
    KeyName{0x64, "f8"},
    KeyName{0x65, "f9"},
    KeyName{0x6D, "f10"},
    KeyName{0x67, "f11"},
    KeyName{0x6F, "f12"},
    KeyName{0x69, "f13"},
    KeyName{0x6B, "f14"},
    KeyName{0x71, "f15"},
    KeyName{0x6A, "f16"},
    KeyName{0x40, "f17"},
    KeyName{0x4F, "f18"},
    KeyName{0x50, "f19"},
    KeyName{0x5A, "f20"},
    // Keypad.
    KeyName{0x41, "kp_decimal"},
    KeyName{0x43, "kp_multiply"},
    KeyName{0x45, "kp_add"},
    KeyName{0x47, "num_lock"},  // Clear sits where other keyboards have Num Lock
    KeyName{0x4B, "kp_divide"},
    KeyName{0x4C, "kp_enter"},
    KeyName{0x4E, "kp_subtract"},
    KeyName{0x51, "kp_equals"},
    KeyName{0x52, "kp_0"},
    KeyName{0x53, "kp_1"},
    KeyName{0x54, "kp_2"},
    KeyName{0x55, "kp_3"},
    KeyName{0x56, "kp_4"},
    KeyName{0x57, "kp_5"},
    KeyName{0x58, "kp_6"},
    KeyName{0x59, "kp_7"},
    KeyName{0x5B, "kp_8"},
    KeyName{0x5C, "kp_9"},
};

// A left and a right key share one flag, so the flag alone cannot tell which side moved; the key
// code does that.
struct ModifierKey {
    std::uint16_t keyCode;
    std::string_view qcode;
    std::uint32_t flag;
};

// The modifier keys that "flagschanged" reports, with the flag each one sets.
constexpr std::array kModifierKeys{
    ModifierKey{0x37, "meta_l", InputDecoder::kCommandFlag},
    ModifierKey{0x36, "meta_r", InputDecoder::kCommandFlag},
    ModifierKey{0x38, "shift", InputDecoder::kShiftFlag},
    ModifierKey{0x3C, "shift_r", InputDecoder::kShiftFlag},
    ModifierKey{0x3B, "ctrl", InputDecoder::kControlFlag},
    ModifierKey{0x3E, "ctrl_r", InputDecoder::kControlFlag},
    ModifierKey{0x3A, "alt", InputDecoder::kOptionFlag},
    ModifierKey{0x3D, "alt_r", InputDecoder::kOptionFlag},
};

// Kept out of the modifier table because this key toggles a state instead of being held.
constexpr std::uint16_t kCapsLockKeyCode = 0x39;

// One key stands for each flag, the left one where there are two sides, since a flag does not name
// a side.
struct ChordModifier {
    std::uint32_t flag;
    std::string_view qcode;
};

// The keys pressed for flags named but not held, in pressing order.
constexpr std::array kChordModifiers{
    ChordModifier{InputDecoder::kShiftFlag, "shift"},
    ChordModifier{InputDecoder::kControlFlag, "ctrl"},
    ChordModifier{InputDecoder::kOptionFlag, "alt"},
    ChordModifier{InputDecoder::kCommandFlag, "meta_l"},
};

// Answers a pointer into the constant table, or null for a key that is not a held modifier, Caps
// Lock included.
const ModifierKey* modifierKey(std::uint16_t keyCode) {
    auto found = std::find_if(kModifierKeys.begin(), kModifierKeys.end(),
                              [&](const ModifierKey& key) { return key.keyCode == keyCode; });
    return found == kModifierKeys.end() ? nullptr : &*found;
}

// A fraction of the screen as an absolute axis value.
int axisValue(double fraction) {
    double scaled = fraction * kAxisMaximum;
    // NaN must be caught here, because clamp passes it through and lround has no defined value for
    // it.
    if (std::isnan(scaled)) {
        return 0;
    }
    // 0.5 scales to 16383.5 and rounds to 16384; 1.5 is held at 32767 and -0.2 at 0.
    return static_cast<int>(std::lround(std::clamp(scaled, 0.0, double(kAxisMaximum))));
}

// The wheel clicks of a scroll amount: one for every started step, at most the maximum.
int wheelClicks(double pixels) {
    if (std::isnan(pixels)) {
        return 0;
    }
    // Whole pixels, toward zero, as the amount's signed 32-bit value.
    double whole = std::trunc(std::clamp(pixels, double(std::numeric_limits<std::int32_t>::min()),
                                         double(std::numeric_limits<std::int32_t>::max())));
    // The sign is dropped, as the caller picks the button by direction. A scroll of 0.9 pixels was
    // cut to 0 and makes no click; exactly one step makes one click, and a pixel more makes two.
    double steps = std::ceil(std::abs(whole) / InputDecoder::kScrollStepPixels);
    return static_cast<int>(std::min(steps, double(InputDecoder::kMaxWheelClicks)));
}

// A click is a press followed by a release. Zero clicks add nothing, so the button named for a
// zero amount has no effect.
void appendWheel(std::vector<InputEvent>& events, const char* button, int clicks) {
    for (int click = 0; click < clicks; ++click) {
        events.push_back(InputEvent::button(button, true));
        events.push_back(InputEvent::button(button, false));
    }
}

// Callers add the position before any button event, so that the click lands at the message's place
// and not at the previous one.
void appendPosition(std::vector<InputEvent>& events, double x, double y) {
    events.push_back(InputEvent::absolute(Axis::x, axisValue(x)));
    events.push_back(InputEvent::absolute(Axis::y, axisValue(y)));
}

// A number under `key`; 0 when it is missing or not a number.
double numberValue(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    // A number written as a string, such as "12", is not a number here and gives 0.
    return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

// A whole number under `key` within 0...maximum (2.0 counts as 2): 0 when it is missing or
// not a whole number (a fraction included), nothing when it lies outside.
std::optional<std::uint32_t> wholeValue(const nlohmann::json& object, const char* key,
                                        std::uint32_t maximum) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) {
        return 0;
    }
    // The library stores fractions, unsigned and signed integers apart, so each form is read in
    // its own type and checked against the range before it is narrowed.
    if (found->is_number_float()) {
        double value = found->get<double>();
        // 2.5 differs from its truncated value 2 and gives 0, while 2.0 passes on to the range
        // check.
        if (value != std::trunc(value)) {
            return 0;
        }
        // The range is tested before the cast, since converting a double that does not fit the
        // integer type is undefined.
        return value >= 0 && value <= maximum
                   ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value))
                   : std::nullopt;
    }
    // Integers parsed without a minus sign arrive here. With a maximum of 65535, the value 70000
    // gives nothing.
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        return value <= maximum ? std::optional<std::uint32_t>(value) : std::nullopt;
    }
    // Parsed negative integers arrive here, so -1 gives nothing and rejects the message, unlike a
    // missing value, which gives 0.
    auto value = found->get<std::int64_t>();
    return value >= 0 && value <= std::int64_t(maximum) ? std::optional<std::uint32_t>(value)
                                                        : std::nullopt;
}

// The bytes 0x34, 0x12 give 0x1234. There is no bounds check: the caller must have made sure that
// offset + 1 lies inside the span.
std::uint16_t littleEndian16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Each byte is widened to 32 unsigned bits before the shift; as a plain int, a high byte of 0x80
// or more would be shifted into the sign bit.
std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t(bytes[offset]) | (std::uint32_t(bytes[offset + 1]) << 8) |
           (std::uint32_t(bytes[offset + 2]) << 16) | (std::uint32_t(bytes[offset + 3]) << 24);
}

}  // namespace

// A linear search, as the table is grouped by kind of key and not sorted by code. An unknown code
// such as 0x3F gives an empty view, which callers take as "no such key".
std::string_view InputDecoder::qcodeForKeyCode(std::uint16_t keyCode) {
    auto found = std::find_if(kKeyNames.begin(), kKeyNames.end(),
                              [&](const KeyName& name) { return name.keyCode == keyCode; });
    return found == kKeyNames.end() ? std::string_view() : found->qcode;
}

std::vector<InputEvent> InputDecoder::decodeInputMessage(std::span<const std::uint8_t> message) {
    if (message.empty()) {
        return {};
    }
    // "{" is byte 123, outside the record types 1 to 10, so the first byte is enough to tell the
    // two forms apart.
    if (message[0] == '{') {
        return decodeJSONInputMessage(
            std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    }
    return decodeBinaryInputMessage(message);
}

std::vector<InputEvent> InputDecoder::decodeJSONInputMessage(std::string_view message) {
    static constexpr std::array<std::pair<std::string_view, Kind>, 10> kKinds{{
        {"mousemove", Kind::mouseMove},
        {"mousedragged", Kind::mouseDragged},
        {"mousedown", Kind::mouseDown},
        {"mouseup", Kind::mouseUp},
        {"rightmousedown", Kind::rightMouseDown},
        {"rightmouseup", Kind::rightMouseUp},
        {"scroll", Kind::scroll},
        {"keydown", Kind::keyDown},
        {"keyup", Kind::keyUp},
        {"flagschanged", Kind::flagsChanged},
    }};

    // The last argument turns exceptions off: bad text, including extra characters after the
    // object, gives a discarded value that is tested next.
    auto object = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return {};
    }
    auto type = object.find("type");
    if (type == object.end() || !type->is_string()) {
        return {};
    }
    const auto& typeText = type->get_ref<const std::string&>();
    // Handled apart from the table because one such message stands for both a press and a release.
    if (typeText == "keypress") return decodeKeyPress(object);
    auto kind = std::find_if(kKinds.begin(), kKinds.end(),
                             [&](const auto& entry) { return entry.first == typeText; });
    if (kind == kKinds.end()) {
        return {};
    }
    // Missing modifiers count as 0, but a value outside 32 bits rejects the whole message.
    auto modifiers = wholeValue(object, "modifiers", std::numeric_limits<std::uint32_t>::max());
    if (!modifiers) {
        return {};
    }

    Message decoded;
    decoded.kind = kind->second;
    decoded.modifiers = *modifiers;
    // Each kind reads just the fields it uses, so a stray field of another kind, even a malformed
    // one, is ignored.
    switch (decoded.kind) {
        case Kind::scroll:
            decoded.dx = numberValue(object, "dx");
            decoded.dy = numberValue(object, "dy");
            break;
        case Kind::keyDown:
        case Kind::keyUp:
        case Kind::flagsChanged: {
            auto keyCode = wholeValue(object, "keyCode", std::numeric_limits<std::uint16_t>::max());
            if (!keyCode) {
                return {};
            }
            decoded.keyCode = static_cast<std::uint16_t>(*keyCode);
            break;
        }
        // The pointer kinds. Coordinates are fractions of the screen, with 0 for a missing one;
        // values outside 0 to 1 are accepted here and clamped later by axisValue.
        default:
            decoded.x = numberValue(object, "x");
            decoded.y = numberValue(object, "y");
            break;
    }
    return eventsFor(decoded);
}

// Builds a press and a release from one message by sending two Messages through eventsFor. All
// three numbers are checked first, so a rejected message leaves the held modifiers untouched.
std::vector<InputEvent> InputDecoder::decodeKeyPress(const nlohmann::json& object) {
    const auto modifiers =
        wholeValue(object, "modifiers", std::numeric_limits<std::uint32_t>::max());
    const auto keyCode = wholeValue(object, "keyCode", std::numeric_limits<std::uint16_t>::max());
    const auto held = wholeValue(object, "heldMs", kMaxHeldMilliseconds);
    if (!modifiers || !keyCode || !held) return {};
    Message press;
    press.kind = Kind::keyDown;
    press.keyCode = static_cast<std::uint16_t>(*keyCode);
    press.modifiers = *modifiers;
    std::vector<InputEvent> events = eventsFor(press);
    // A key without a name produced nothing to press, so no release is made either.
    if (events.empty()) return {};
    Message release = press;
    release.kind = Kind::keyUp;
    const std::string qcode(qcodeForKeyCode(press.keyCode));
    // The release must be decoded after the press: for a modifier key the press records it as held
    // and the release takes it out again, so the tap leaves no modifier behind.
    InputEvent::appendRelease(events, eventsFor(release), qcode, std::chrono::milliseconds(*held));
    return events;
}

std::vector<InputEvent> InputDecoder::decodeBinaryInputMessage(
    std::span<const std::uint8_t> message) {
    // This check covers every fixed offset read below, the last being byte 10.
    if (message.size() < kBinaryRecordSize) {
        return {};
    }
    std::uint8_t type = message[0];
    if (type < 1 || type > 10) {
        return {};
    }
    Message decoded;
    // Types 1 to 10 map to enumerator values 0 to 9, so the order of Kind is part of the binary
    // format and must not change.
    decoded.kind = static_cast<Kind>(type - 1);
    // Byte 0 is the type, bytes 1 to 4 hold two 16-bit values whose meaning depends on it, and
    // bytes 7 to 10 hold the modifiers. Bytes 5 and 6 are not read.
    std::uint16_t first = littleEndian16(message, 1);
    std::uint16_t second = littleEndian16(message, 3);
    decoded.modifiers = littleEndian32(message, 7);
    switch (decoded.kind) {
        case Kind::scroll:
            // Scroll amounts are signed: the bits 0xFFF6, 65526 as unsigned, become -10.
            decoded.dx = static_cast<std::int16_t>(first);
            decoded.dy = static_cast<std::int16_t>(second);
            break;
        case Kind::keyDown:
        case Kind::keyUp:
        case Kind::flagsChanged:
            decoded.keyCode = first;
            break;
        default:
            // The full 16-bit range maps to 0 to 1, so 65535 gives exactly 1.0 and reaches the
            // last position of the axis.
            decoded.x = first / 65535.0;
            decoded.y = second / 65535.0;
            break;
    }
    return eventsFor(decoded);
}

// Only forgets the held keys; it produces no release events for them.
void InputDecoder::reset() {
    std::lock_guard lock(mutex_);
    heldModifiers_.clear();
}

// Either side's key counts as holding the flag. The caller must already hold mutex_, as eventsFor
// does; locking here again would deadlock.
bool InputDecoder::isHeld(std::uint32_t flag) const {
    return std::any_of(kModifierKeys.begin(), kModifierKeys.end(), [&](const ModifierKey& key) {
        return key.flag == flag && heldModifiers_.contains(key.qcode);
    });
}

// The lock covers the whole message, so that the held keys cannot change between updating them and
// choosing the temporary ones. Cases that break get the temporary modifiers below; cases that
// return go out as they are.
std::vector<InputEvent> InputDecoder::eventsFor(const Message& message) {
    std::lock_guard lock(mutex_);
    std::vector<InputEvent> events;
    // The flag of the modifier key this message presses or releases itself, if any.
    std::uint32_t ownFlag = 0;
    switch (message.kind) {
        case Kind::mouseMove:
        case Kind::mouseDragged:
            appendPosition(events, message.x, message.y);
            break;
        case Kind::mouseDown:
        case Kind::mouseUp:
            appendPosition(events, message.x, message.y);
            // The left button goes on to the modifier step, so a click with the Control flag and
            // no held Control key becomes a Control click.
            events.push_back(InputEvent::button("left", message.kind == Kind::mouseDown));
            break;
        case Kind::rightMouseDown:
        case Kind::rightMouseUp:
            appendPosition(events, message.x, message.y);
            events.push_back(InputEvent::button("right", message.kind == Kind::rightMouseDown));
            // Returns before the modifier step, so flags named with a right click press no keys.
            return events;
        case Kind::scroll:
            // Vertical clicks come before horizontal ones. A positive dy scrolls up and a positive
            // dx scrolls left.
            appendWheel(events, message.dy > 0 ? "wheel-up" : "wheel-down",
                        wheelClicks(message.dy));
            appendWheel(events, message.dx > 0 ? "wheel-left" : "wheel-right",
                        wheelClicks(message.dx));
            return events;
        case Kind::keyDown:
        case Kind::keyUp: {
            auto qcode = qcodeForKeyCode(message.keyCode);
            // An unnamed key ends here, before any held state changes and before its flags could
            // press modifiers on their own.
            if (qcode.empty()) {
                return {};
            }
            bool down = message.kind == Kind::keyDown;
            // A client that sends modifier keys as key messages holds them like flag changes.
            if (const ModifierKey* modifier = modifierKey(message.keyCode)) {
                // A Shift press usually arrives with the Shift flag set. Remembering its flag
                // keeps the step below from adding a second Shift press and then releasing the key
                // that was just pressed.
                ownFlag = modifier->flag;
                if (down) {
                    heldModifiers_.emplace(modifier->qcode);
                } else {
                    heldModifiers_.erase(std::string(modifier->qcode));
                }
            }
            events.push_back(InputEvent::key(std::string(qcode), down));
            break;
        }
        case Kind::flagsChanged:
            // Runs under the lock taken above. The flags serve there to tell a press from a
            // release, so no temporary keys are added.
            return flagsChangedEvents(message);
    }

    std::vector<InputEvent> chord;
    for (const ChordModifier& modifier : kChordModifiers) {
        // A temporary key is needed only if the flag is named, is not this key's own and neither
        // side is held. Pressing one that is held would also release it afterwards, while the
        // client still holds it.
        if ((message.modifiers & modifier.flag) != 0 && modifier.flag != ownFlag &&
            !isHeld(modifier.flag)) {
            chord.push_back(InputEvent::key(std::string(modifier.qcode), true));
        }
    }
    if (chord.empty()) {
        return events;
    }
    // Key code 0x08 pressed with the Control flag and nothing held gives ctrl down, c down, ctrl
    // up. These temporary keys are not recorded as held, because the same list releases them.
    std::vector<InputEvent> wrapped = chord;
    wrapped.insert(wrapped.end(), events.begin(), events.end());
    // Released in reverse order, so Shift and Control nest: shift down, ctrl down, the events,
    // ctrl up, shift up.
    for (auto press = chord.rbegin(); press != chord.rend(); ++press) {
        wrapped.push_back(InputEvent::key(press->name, false));
    }
    return wrapped;
}

// Works out press or release from the flags and the held keys, since the message itself does not
// say which it was. The caller must hold mutex_.
std::vector<InputEvent> InputDecoder::flagsChangedEvents(const Message& message) {
    if (message.keyCode == kCapsLockKeyCode) {
        // One change of Caps Lock becomes a full tap, and the key is never recorded as held.
        return {InputEvent::key("caps_lock", true), InputEvent::key("caps_lock", false)};
    }
    const ModifierKey* modifier = modifierKey(message.keyCode);
    if (modifier == nullptr) {
        return {};
    }
    std::string qcode(modifier->qcode);
    // Take left Shift down, right Shift down, right up, left up. The first two find the flag set
    // and the key not held, so they are presses. The third finds the flag still set by the left
    // key but the right one held, so it is a release; the fourth finds the flag clear.
    bool held = heldModifiers_.contains(qcode);
    // With the flag still set, a key already held was released while its twin on the other
    // side keeps the flag; only a key not yet held is going down.
    bool down = (message.modifiers & modifier->flag) != 0 && !held;
    if (down) {
        heldModifiers_.insert(qcode);
    } else {
        // Erasing a key that was not held changes nothing, and its release event is still sent.
        heldModifiers_.erase(qcode);
    }
    return {InputEvent::key(std::move(qcode), down)};
}

}  // namespace brennix
