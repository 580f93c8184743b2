#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/virt/InputEvent.h"

namespace brennix {

// Turns the remote input messages of one display into the guest's input events, to be sent as
// one batch per message.
//
// A message is either a JSON object ({"type":"mousedown","x":0.5,"y":0.25,"modifiers":131072})
// or an 11-byte record (type, two 16-bit fields, two reserved bytes, 32-bit modifier flags,
// little-endian); both name a position as a fraction of the screen (0 = left or top edge),
// scroll amounts in pixels, and macOS virtual key codes with the AppKit modifier flags. A
// message that cannot be read, names an unknown kind or key, or carries an impossible number
// gives no events; nothing is reported.
//
// The decoder remembers which modifier keys the client holds down through "flagschanged"
// messages. A modifier that a later key or left-button message names in its flags without
// holding it is pressed before that message's events and released after them, so clients that
// send flags only still type chords and shift-click. Keep one decoder per display for as long
// as its client may hold keys. Safe from any thread; messages are decoded one at a time.
class InputDecoder {
public:
    // The AppKit modifier flags the decoder acts on.
    static constexpr std::uint32_t kShiftFlag = 0x20000;
    static constexpr std::uint32_t kControlFlag = 0x40000;
    static constexpr std::uint32_t kOptionFlag = 0x80000;
    static constexpr std::uint32_t kCommandFlag = 0x100000;

    // Every started step of this many pixels of a scroll amount is one wheel click.
    static constexpr int kScrollStepPixels = 40;
    // The most wheel clicks one message gives on each axis.
    static constexpr int kMaxWheelClicks = 10;

    // The longest hold a "keypress" message may carry (a browser sends shorter ones).
    static constexpr std::uint32_t kMaxHeldMilliseconds =
        static_cast<std::uint32_t>(InputEvent::kMaxHeld.count());

    // Chooses the form by the first byte: "{" is JSON, anything else the binary record; an
    // empty message gives nothing. Besides the kinds of both forms, JSON has "keypress": a key
    // pressed and released "heldMs" milliseconds later, sent as one message by a browser once
    // the key is up, so that the guest sees the hold the person made however late the message
    // arrives.
    std::vector<InputEvent> decodeInputMessage(std::span<const std::uint8_t> message);
    std::vector<InputEvent> decodeJSONInputMessage(std::string_view message);
    std::vector<InputEvent> decodeBinaryInputMessage(std::span<const std::uint8_t> message);

    // Forgets the modifiers held through "flagschanged" (for a new client).
    void reset();

    // The key code name of a macOS virtual key code on the ANSI layout; empty when the code
    // has none (unknown codes, the function key).
    static std::string_view qcodeForKeyCode(std::uint16_t keyCode);

private:
    enum class Kind {
        mouseMove,
        mouseDragged,
        mouseDown,
        mouseUp,
        rightMouseDown,
        rightMouseUp,
        scroll,
        keyDown,
        keyUp,
        flagsChanged,
    };

    // One message, read from either form.
    struct Message {
        Kind kind = Kind::mouseMove;
        double x = 0;
        double y = 0;
        double dx = 0;
        double dy = 0;
        std::uint16_t keyCode = 0;
        std::uint32_t modifiers = 0;
    };

    std::vector<InputEvent> eventsFor(const Message& message);
    std::vector<InputEvent> decodeKeyPress(const nlohmann::json& object);
    std::vector<InputEvent> flagsChangedEvents(const Message& message);
    bool isHeld(std::uint32_t flag) const;

    std::mutex mutex_;
    // Key code names of the modifier keys held down through "flagschanged".
    std::set<std::string, std::less<>> heldModifiers_;
};

}  // namespace brennix
