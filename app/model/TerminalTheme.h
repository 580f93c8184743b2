#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "model/EnumText.h"
#include "model/Rgb16.h"
#include "model/RgbColor.h"

namespace brennix {

// The colour scheme of a serial console.
enum class TerminalTheme { dark, light, dracula, nord, solarizedDark, monokai };

template <>
struct EnumTexts<TerminalTheme> {
    static constexpr std::string_view kName = "TerminalTheme";
    static constexpr std::array<EnumCase<TerminalTheme>, 6> kCases{{
        {TerminalTheme::dark, "Dark"},
        {TerminalTheme::light, "Light"},
        {TerminalTheme::dracula, "Dracula"},
        {TerminalTheme::nord, "Nord"},
        {TerminalTheme::solarizedDark, "Solarized Dark"},
        {TerminalTheme::monokai, "Monokai"},
    }};
};

// The names of a theme's 20 colours, in table order: "background", "foreground", "cursor",
// "selectionBackground", then the 16 ANSI colours from "black" to "brightWhite".
extern const std::array<std::string_view, 20> kTerminalThemeEntryNames;

// The theme's colour texts ("#rrggbb"), in the order of kTerminalThemeEntryNames.
const std::array<std::string_view, 20>& terminalThemeColors(TerminalTheme theme);

RgbColor backgroundColor(TerminalTheme theme);
RgbColor foregroundColor(TerminalTheme theme);

// Palette slots 0 to 15 ("black" to "brightWhite"); each 8-bit component times 257.
std::array<Rgb16, 16> ansiPalette(TerminalTheme theme);

// All 20 entries, name to colour text: the terminal theme of the browser console.
std::map<std::string, std::string> webTheme(TerminalTheme theme);

}  // namespace brennix
