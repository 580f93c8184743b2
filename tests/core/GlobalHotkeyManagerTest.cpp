/*
 * Checks which key events count as the switcher shortcut, where that shortcut comes from, and the
 * mapping between key codes and characters. handleKeyEvent() answers at once whether the event
 * matched, while showing or hiding the switcher waits in the main queue until runPending(). The
 * shortcut is read from two settings, and the defaults are key code 9 with modifiers 0xC0000.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/GlobalHotkeyManager.h"
#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

class GlobalHotkeyManagerTest : public test::CoreTestEnvironment {};

TEST_F(GlobalHotkeyManagerTest, DefaultShortcutTogglesTheSwitcherLater) {
    auto& hotkeys = GlobalHotkeyManager::shared();
    EXPECT_EQ(hotkeys.storedHotkey(), (Hotkey{9, 0xC0000}));

    EXPECT_TRUE(hotkeys.handleKeyEvent({9, 0xC0000}));
    // Still 0 although the event was accepted: the handler only posts the toggle and does not call
    // the switcher itself.
    EXPECT_EQ(switcher.showCount(), 0);
    mainQueue.runPending();
    EXPECT_EQ(switcher.showCount(), 1);
    EXPECT_TRUE(switcher.isShown());

    // The same shortcut now hides the switcher, because it is shown when the posted toggle runs.
    EXPECT_TRUE(hotkeys.handleKeyEvent({9, 0xC0000}));
    mainQueue.runPending();
    EXPECT_EQ(switcher.hideCount(), 1);
    EXPECT_FALSE(switcher.isShown());
}

TEST_F(GlobalHotkeyManagerTest, MatchesKeyCodeAndDeviceIndependentModifiersExactly) {
    const struct {
        KeyEvent event;
        bool expected;
    } cases[] = {
        {{9, 0xC0000}, true},     {{9, 0xC0100}, true},  // device-dependent bits are ignored
        {{9, 0x1000C0000}, true},                        // so are bits above the mask
        {{9, 0xD0000}, false},                           // Caps Lock takes part
        {{9, 0xE0000}, false},                           // an extra Shift
        {{9, 0x40000}, false},                           // Control alone
        {{8, 0xC0000}, false},    {{-1, 0xC0000}, false},
    };
    const GlobalHotkeyManager hotkeys;
    for (const auto& [event, expected] : cases) {
        SCOPED_TRACE(testing::Message() << event.keyCode << " " << std::hex << event.modifierFlags);
        EXPECT_EQ(hotkeys.handleKeyEvent(event), expected);
        // The queue is emptied after each case; otherwise a second match would count 2 here.
        EXPECT_EQ(mainQueue.pendingCount(), expected ? 1u : 0u);
        mainQueue.runPending();
    }
}

TEST_F(GlobalHotkeyManagerTest, StoredShortcutReplacesTheDefault) {
    auto& settings = UserDefaultManager::shared();
    // Key code 0 is a real key, "a" in the table below, so a stored 0 must not be taken for a
    // missing setting.
    ASSERT_TRUE(settings.set("vmSwitcherKeyCode", 0).success);
    ASSERT_TRUE(settings.set("vmSwitcherModifiers", kModifierCommand).success);
    GlobalHotkeyManager hotkeys;

    EXPECT_EQ(hotkeys.storedHotkey(), (Hotkey{0, 0x100000}));
    EXPECT_TRUE(hotkeys.handleKeyEvent({0, kModifierCommand}));
    EXPECT_FALSE(hotkeys.handleKeyEvent({9, 0xC0000}));
}

TEST_F(GlobalHotkeyManagerTest, StoredValuesOfAnotherTypeReadAsDefaults) {
    auto& settings = UserDefaultManager::shared();
    // Text and a fraction are both stored successfully but are not integers, so each setting falls
    // back to its own default.
    ASSERT_TRUE(settings.set("vmSwitcherKeyCode", "abc").success);
    ASSERT_TRUE(settings.set("vmSwitcherModifiers", 1.5).success);

    EXPECT_EQ(GlobalHotkeyManager().storedHotkey(), (Hotkey{9, 0xC0000}));
}

TEST_F(GlobalHotkeyManagerTest, ToggleWithoutASwitcherDoesNothing) {
    // The return value depends on the match alone. The event is still accepted, and the posted
    // toggle has to cope with finding no switcher.
    SwitcherPanelHook::install(nullptr);

    EXPECT_TRUE(GlobalHotkeyManager().handleKeyEvent({9, 0xC0000}));
    mainQueue.runPending();

    EXPECT_EQ(switcher.showCount(), 0);
}

TEST(KeyCodeCharacterTest, ANSIKeysAndTheirInverse) {
    // An empty string means that the key has no character here, which also holds for the negative
    // code.
    const struct {
        std::int64_t keyCode;
        std::string character;
    } cases[] = {
        {0, "a"},  {9, "v"},  {10, ""},  {11, "b"},  {17, "t"}, {18, "1"}, {22, "6"},  {23, "5"},
        {24, ""},  {27, "-"}, {29, "0"}, {30, ""},   {33, ""},  {35, "p"}, {36, "\r"}, {39, ""},
        {40, "k"}, {46, "m"}, {47, ""},  {48, "\t"}, {49, " "}, {50, ""},  {-1, ""},
    };
    for (const auto& [keyCode, character] : cases) {
        SCOPED_TRACE(keyCode);
        EXPECT_EQ(keyCodeCharacter(keyCode), character);
    }
    // Going there and back for each code also proves that no two codes share a character, since
    // the inverse could return only one of them.
    for (std::int64_t code = 0; code < 128; ++code) {
        const auto character = keyCodeCharacter(code);
        if (!character.empty()) {
            EXPECT_EQ(keyCodeForCharacter(character), code) << code;
        }
    }
    EXPECT_EQ(keyCodeForCharacter(""), std::nullopt);
    EXPECT_EQ(keyCodeForCharacter("V"), std::nullopt);
    EXPECT_EQ(keyCodeForCharacter("ab"), std::nullopt);
}

}  // namespace
}  // namespace brennix
