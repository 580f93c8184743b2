/*
 * Compares key presses with a shortcut kept in the settings and toggles the switcher panel on a
 * match. `handleKeyEvent` reads the shortcut afresh for each press, so a changed setting counts
 * from the next key on, and leaves the showing or hiding to a job on the main queue. The two
 * lookups between key codes and characters share one table and take no part in the matching.
 */
#include "core/GlobalHotkeyManager.h"

#include <array>
#include <memory>

#include "core/MainQueue.h"
#include "core/SharedInstance.h"
#include "core/SwitcherPanelHook.h"
#include "core/UserDefaultManager.h"

namespace brennix {

namespace {

struct KeyCharacter {
    std::int64_t keyCode;
    std::string_view character;
};

// The characters of the ANSI keyboard layout's key codes.
constexpr std::array<KeyCharacter, 40> kKeyCharacters = {{
    {0, "a"},   {1, "s"},  {2, "d"},  {3, "f"},  {4, "h"},  {5, "g"},  {6, "z"},   {7, "x"},
    {8, "c"},   {9, "v"},  {11, "b"}, {12, "q"}, {13, "w"}, {14, "e"}, {15, "r"},  {16, "y"},
    {17, "t"},  {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"},  {25, "9"},
    {26, "7"},  {27, "-"}, {28, "8"}, {29, "0"}, {31, "o"}, {32, "u"}, {34, "i"},  {35, "p"},
    {36, "\r"}, {37, "l"}, {38, "j"}, {40, "k"}, {45, "n"}, {46, "m"}, {48, "\t"}, {49, " "},
}};

}  // namespace

std::string keyCodeCharacter(std::int64_t keyCode) {
    for (const auto& entry : kKeyCharacters) {
        if (entry.keyCode == keyCode) return std::string(entry.character);
    }
    return {};
}

std::optional<std::int64_t> keyCodeForCharacter(std::string_view character) {
    if (character.empty()) return std::nullopt;
    for (const auto& entry : kKeyCharacters) {
        if (entry.character == character) return entry.keyCode;
    }
    return std::nullopt;
}

GlobalHotkeyManager& GlobalHotkeyManager::shared() {
    static SharedInstance<GlobalHotkeyManager> instance;
    return instance.get([] { return std::make_unique<GlobalHotkeyManager>(); });
}

GlobalHotkeyManager::GlobalHotkeyManager(UserDefaultManager* settings) : settings_(settings) {}

UserDefaultManager& GlobalHotkeyManager::settings() const {
    return settings_ ? *settings_ : UserDefaultManager::shared();
}

Hotkey GlobalHotkeyManager::storedHotkey() const {
    const auto& store = settings();
    return {store.integerForKey("vmSwitcherKeyCode", kDefaultKeyCode),
            store.integerForKey("vmSwitcherModifiers", kDefaultModifiers)};
}

bool GlobalHotkeyManager::handleKeyEvent(const KeyEvent& event) const {
    const Hotkey hotkey = storedHotkey();
    // Clears the low bits: 0xC0001 becomes 0xC0000, which equals the default of Control and
    // Option. The comparison is exact, so a bit that survives the mask, such as Caps Lock, must be
    // in the stored shortcut too.
    const auto flags =
        static_cast<std::int64_t>(event.modifierFlags & kDeviceIndependentModifierMask);
    if (event.keyCode != hotkey.keyCode || flags != hotkey.modifierFlags) return false;

    // The panel's state is read when the job runs, so two quick presses show and then hide it. The
    // press counts as handled even when no panel is installed.
    MainQueue::shared().post([] {
        auto* switcher = SwitcherPanelHook::installed();
        if (!switcher) return;
        if (switcher->isShown()) {
            switcher->hide();
        } else {
            switcher->show();
        }
    });
    return true;
}

}  // namespace brennix
