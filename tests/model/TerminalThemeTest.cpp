/*
 * Checks the colours of the terminal themes and the conversion between hex text and RgbColor. One
 * table holds the expected colours, and the first test compares each theme's web map, ANSI
 * palette, background and foreground with it. Rows and columns are addressed by position, so the
 * table's order must match both allCases<TerminalTheme>() and the palette slots.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "model/TerminalTheme.h"
#include "tests/support/RecordPrinting.h"

namespace brennix {
namespace {

// The colour table of the themes: entry name, then dark, light, dracula, nord, solarized dark
// and monokai.
const std::array<std::array<std::string_view, 7>, 20> kColorTable = {{
    {"background", "#1a1a1a", "#ffffff", "#282a36", "#2e3440", "#002b36", "#272822"},
    {"foreground", "#f0f0f0", "#1a1a1a", "#f8f8f2", "#d8dee9", "#839496", "#f8f8f2"},
    {"cursor", "#f0f0f0", "#1a1a1a", "#f8f8f2", "#d8dee9", "#839496", "#f8f8f2"},
    {"selectionBackground", "#4a6080", "#b5d5ff", "#44475a", "#4c566a", "#073642", "#49483e"},
    {"black", "#1a1a1a", "#000000", "#21222c", "#3b4252", "#073642", "#272822"},
    {"red", "#e06c75", "#c91b00", "#ff5555", "#bf616a", "#dc322f", "#f92672"},
    {"green", "#98c379", "#00c200", "#50fa7b", "#a3be8c", "#859900", "#a6e22e"},
    {"yellow", "#e5c07b", "#c7c400", "#f1fa8c", "#ebcb8b", "#b58900", "#f4bf75"},
    {"blue", "#61afef", "#0225c7", "#bd93f9", "#81a1c1", "#268bd2", "#66d9e8"},
    {"magenta", "#c678dd", "#ca30c7", "#ff79c6", "#b48ead", "#d33682", "#ae81ff"},
    {"cyan", "#56b6c2", "#00c5c7", "#8be9fd", "#88c0d0", "#2aa198", "#a1efe4"},
    {"white", "#abb2bf", "#c7c7c7", "#bbbbbb", "#e5e9f0", "#eee8d5", "#f8f8f2"},
    {"brightBlack", "#5c6370", "#686868", "#555555", "#4c566a", "#002b36", "#75715e"},
    {"brightRed", "#e06c75", "#ff6e67", "#ff5555", "#bf616a", "#cb4b16", "#f92672"},
    {"brightGreen", "#98c379", "#5ffa68", "#50fa7b", "#a3be8c", "#586e75", "#a6e22e"},
    {"brightYellow", "#e5c07b", "#fffc67", "#f1fa8c", "#ebcb8b", "#657b83", "#f4bf75"},
    {"brightBlue", "#61afef", "#6871ff", "#bd93f9", "#81a1c1", "#839496", "#66d9e8"},
    {"brightMagenta", "#c678dd", "#ff76ff", "#ff79c6", "#b48ead", "#6c71c4", "#ae81ff"},
    {"brightCyan", "#56b6c2", "#60fdff", "#8be9fd", "#8fbcbb", "#93a1a1", "#a1efe4"},
    {"brightWhite", "#ffffff", "#ffffff", "#ffffff", "#eceff4", "#fdf6e3", "#f9f8f5"},
}};

// Widens the two hex digits at `offset` to 16 bits. Multiplying by 257 (0x101) repeats the byte:
// 0xff gives 65535, and 0x1a gives 26 * 257 = 6682, which is 0x1a1a. Offsets 1, 3 and 5 skip the
// leading #.
std::uint16_t wide(std::string_view hex, std::size_t offset) {
    return static_cast<std::uint16_t>(std::stoi(std::string(hex.substr(offset, 2)), nullptr, 16) *
                                      257);
}

TEST(TerminalThemeTest, EveryThemeMatchesTheColorTable) {
    const auto themes = allCases<TerminalTheme>();
    // Column 0 holds the entry name, so a theme's colours are at column + 1. The table has room
    // for six themes; another one would index past the row unless the table grows first.
    for (std::size_t column = 0; column < themes.size(); ++column) {
        const TerminalTheme theme = themes[column];
        std::map<std::string, std::string> expected;
        for (const auto& entry : kColorTable) {
            expected.emplace(entry[0], entry[column + 1]);
        }
        // Comparing whole maps also catches an extra or a missing entry.
        EXPECT_EQ(webTheme(theme), expected) << toText(theme);

        const auto palette = ansiPalette(theme);
        for (std::size_t slot = 0; slot < palette.size(); ++slot) {
            // Rows 0 to 3 are not ANSI colours, so slot 0 (black) is row 4 and slot 15
            // (brightWhite) is row 19, the last.
            const std::string_view hex = kColorTable[4 + slot][column + 1];
            EXPECT_EQ(palette[slot], (Rgb16{wide(hex, 1), wide(hex, 3), wide(hex, 5)}))
                << toText(theme) << " slot " << slot;
        }
        EXPECT_EQ(hexString(backgroundColor(theme)), kColorTable[0][column + 1]);
        EXPECT_EQ(hexString(foregroundColor(theme)), kColorTable[1][column + 1]);
    }
}

TEST(TerminalThemeTest, LightPaletteEnds) {
    const auto palette = ansiPalette(TerminalTheme::light);
    // Plain numbers, independent of wide() and the table, for both ends of the 16-bit range.
    EXPECT_EQ(palette[0], (Rgb16{0, 0, 0}));
    EXPECT_EQ(palette[15], (Rgb16{65535, 65535, 65535}));
}

TEST(TerminalThemeTest, DarkForegroundIsOpaqueAndFormatsBack) {
    const RgbColor foreground = foregroundColor(TerminalTheme::dark);
    EXPECT_EQ(foreground, (RgbColor{240.0 / 255, 240.0 / 255, 240.0 / 255, 1}));
    EXPECT_EQ(hexString(foreground), "#f0f0f0");
}

TEST(TerminalThemeTest, ColorTexts) {
    // The leading # is optional and case does not matter. Text that is no hex colour, such as
    // #zzzzzz, gives opaque black instead of an error.
    const std::vector<std::pair<std::string_view, RgbColor>> parsed = {
        {"#1a2b3c", {0x1a / 255.0, 0x2b / 255.0, 0x3c / 255.0, 1}},
        {"1A2B3C", {0x1a / 255.0, 0x2b / 255.0, 0x3c / 255.0, 1}},
        {"#zzzzzz", {0, 0, 0, 1}},
        {"", {0, 0, 0, 1}},
    };
    for (const auto& [text, color] : parsed) {
        EXPECT_EQ(colorFromHexString(text), color) << text;
    }
    // 0.5 * 255 = 127.5 becomes 7f (127), and 0.25 * 255 = 63.75 becomes 3f (63). 1.5 is brought
    // down to ff and -0.2 up to 00.
    const std::vector<std::pair<RgbColor, std::string_view>> formatted = {
        {{0.5, 0.25, 1, 1}, "#7f3fff"},  // truncated, not rounded
        {{1.5, -0.2, 0, 1}, "#ff0000"},  // clamped to two digits
    };
    for (const auto& [color, text] : formatted) {
        EXPECT_EQ(hexString(color), text);
    }
}

}  // namespace
}  // namespace brennix
