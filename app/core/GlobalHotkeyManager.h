#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brennix {

class UserDefaultManager;

// Modifier bits of a key event in their stored form ("vmSwitcherModifiers").
inline constexpr std::uint64_t kModifierCapsLock = 0x10000;
inline constexpr std::uint64_t kModifierShift = 0x20000;
inline constexpr std::uint64_t kModifierControl = 0x40000;
inline constexpr std::uint64_t kModifierOption = 0x80000;
inline constexpr std::uint64_t kModifierCommand = 0x100000;
// The bits that take part in a comparison; the lower ones tell left from right keys and the
// like.
inline constexpr std::uint64_t kDeviceIndependentModifierMask = 0xFFFF0000;

// A key press: the key's code (ANSI layout, see `keyCodeCharacter`) and its modifier bits.
struct KeyEvent {
    std::int64_t keyCode = 0;
    std::uint64_t modifierFlags = 0;

    bool operator==(const KeyEvent&) const = default;
};

// The shortcut that shows and hides the switcher of running machines.
struct Hotkey {
    std::int64_t keyCode = 0;
    std::int64_t modifierFlags = 0;

    bool operator==(const Hotkey&) const = default;
};

// The character a key code stands for on an ANSI keyboard ("v" for 9, "\r" for 36); empty
// text for a code without one.
std::string keyCodeCharacter(std::int64_t keyCode);
// The key code of such a character; nothing for any other text.
std::optional<std::int64_t> keyCodeForCharacter(std::string_view character);

// Holds the switcher shortcut ("vmSwitcherKeyCode", "vmSwitcherModifiers") and decides whether
// a key press is that shortcut.
class GlobalHotkeyManager {
public:
    static constexpr std::int64_t kDefaultKeyCode = 9;  // V
    static constexpr std::int64_t kDefaultModifiers = kModifierControl | kModifierOption;

    static GlobalHotkeyManager& shared();

    // Reads the shortcut from `settings` (nullptr: the shared store, looked up on each use).
    explicit GlobalHotkeyManager(UserDefaultManager* settings = nullptr);

    // The stored shortcut; each part absent from the settings takes its default.
    Hotkey storedHotkey() const;

    // Main thread. True when the key press is the shortcut; the switcher is then shown, or
    // hidden when it is shown, later on the main queue.
    bool handleKeyEvent(const KeyEvent& event) const;

private:
    UserDefaultManager& settings() const;

    UserDefaultManager* settings_;
};

}  // namespace brennix
