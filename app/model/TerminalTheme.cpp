#include "model/TerminalTheme.h"

#include <cstddef>

namespace brennix {

const std::array<std::string_view, 20> kTerminalThemeEntryNames{
    "background",  "foreground",    "cursor",      "selectionBackground",
    "black",       "red",           "green",       "yellow",
    "blue",        "magenta",       "cyan",        "white",
    "brightBlack", "brightRed",     "brightGreen", "brightYellow",
    "brightBlue",  "brightMagenta", "brightCyan",  "brightWhite",
};

namespace {

using ThemeColors = std::array<std::string_view, 20>;

constexpr ThemeColors kDarkColors{
    "#1a1a1a",  // background
    "#f0f0f0",  // foreground
    "#f0f0f0",  // cursor
    "#4a6080",  // selectionBackground
    "#1a1a1a",  // black
    "#e06c75",  // red
    "#98c379",  // green
    "#e5c07b",  // yellow
    "#61afef",  // blue
    "#c678dd",  // magenta
    "#56b6c2",  // cyan
    "#abb2bf",  // white
    "#5c6370",  // brightBlack
    "#e06c75",  // brightRed
    "#98c379",  // brightGreen
    "#e5c07b",  // brightYellow
    "#61afef",  // brightBlue
    "#c678dd",  // brightMagenta
    "#56b6c2",  // brightCyan
    "#ffffff",  // brightWhite
};

constexpr ThemeColors kLightColors{
    "#ffffff",  // background
    "#1a1a1a",  // foreground
    "#1a1a1a",  // cursor
    "#b5d5ff",  // selectionBackground
    "#000000",  // black
    "#c91b00",  // red
    "#00c200",  // green
    "#c7c400",  // yellow
    "#0225c7",  // blue
    "#ca30c7",  // magenta
    "#00c5c7",  // cyan
    "#c7c7c7",  // white
    "#686868",  // brightBlack
    "#ff6e67",  // brightRed
    "#5ffa68",  // brightGreen
    "#fffc67",  // brightYellow
    "#6871ff",  // brightBlue
    "#ff76ff",  // brightMagenta
    "#60fdff",  // brightCyan
    "#ffffff",  // brightWhite
};

constexpr ThemeColors kDraculaColors{
    "#282a36",  // background
    "#f8f8f2",  // foreground
    "#f8f8f2",  // cursor
    "#44475a",  // selectionBackground
    "#21222c",  // black
    "#ff5555",  // red
    "#50fa7b",  // green
    "#f1fa8c",  // yellow
    "#bd93f9",  // blue
    "#ff79c6",  // magenta
    "#8be9fd",  // cyan
    "#bbbbbb",  // white
    "#555555",  // brightBlack
    "#ff5555",  // brightRed
    "#50fa7b",  // brightGreen
    "#f1fa8c",  // brightYellow
    "#bd93f9",  // brightBlue
    "#ff79c6",  // brightMagenta
    "#8be9fd",  // brightCyan
    "#ffffff",  // brightWhite
};

constexpr ThemeColors kNordColors{
    "#2e3440",  // background
    "#d8dee9",  // foreground
    "#d8dee9",  // cursor
    "#4c566a",  // selectionBackground
    "#3b4252",  // black
    "#bf616a",  // red
    "#a3be8c",  // green
    "#ebcb8b",  // yellow
    "#81a1c1",  // blue
    "#b48ead",  // magenta
    "#88c0d0",  // cyan
    "#e5e9f0",  // white
    "#4c566a",  // brightBlack
    "#bf616a",  // brightRed
    "#a3be8c",  // brightGreen
    "#ebcb8b",  // brightYellow
    "#81a1c1",  // brightBlue
    "#b48ead",  // brightMagenta
    "#8fbcbb",  // brightCyan
    "#eceff4",  // brightWhite
};

constexpr ThemeColors kSolarizedDarkColors{
    "#002b36",  // background
    "#839496",  // foreground
    "#839496",  // cursor
    "#073642",  // selectionBackground
    "#073642",  // black
    "#dc322f",  // red
    "#859900",  // green
    "#b58900",  // yellow
    "#268bd2",  // blue
    "#d33682",  // magenta
    "#2aa198",  // cyan
    "#eee8d5",  // white
    "#002b36",  // brightBlack
    "#cb4b16",  // brightRed
    "#586e75",  // brightGreen
    "#657b83",  // brightYellow
    "#839496",  // brightBlue
    "#6c71c4",  // brightMagenta
    "#93a1a1",  // brightCyan
    "#fdf6e3",  // brightWhite
};

constexpr ThemeColors kMonokaiColors{
    "#272822",  // background
    "#f8f8f2",  // foreground
    "#f8f8f2",  // cursor
    "#49483e",  // selectionBackground
    "#272822",  // black
    "#f92672",  // red
    "#a6e22e",  // green
    "#f4bf75",  // yellow
    "#66d9e8",  // blue
    "#ae81ff",  // magenta
    "#a1efe4",  // cyan
    "#f8f8f2",  // white
    "#75715e",  // brightBlack
    "#f92672",  // brightRed
    "#a6e22e",  // brightGreen
    "#f4bf75",  // brightYellow
    "#66d9e8",  // brightBlue
    "#ae81ff",  // brightMagenta
    "#a1efe4",  // brightCyan
    "#f9f8f5",  // brightWhite
};

constexpr std::size_t kPaletteStart = 4;

}  // namespace

const std::array<std::string_view, 20>& terminalThemeColors(TerminalTheme theme) {
    switch (theme) {
        case TerminalTheme::dark:
            return kDarkColors;
        case TerminalTheme::light:
            return kLightColors;
        case TerminalTheme::dracula:
            return kDraculaColors;
        case TerminalTheme::nord:
            return kNordColors;
        case TerminalTheme::solarizedDark:
            return kSolarizedDarkColors;
        case TerminalTheme::monokai:
            return kMonokaiColors;
    }
    return kDarkColors;
}

RgbColor backgroundColor(TerminalTheme theme) {
    return colorFromHexString(terminalThemeColors(theme)[0]);
}

RgbColor foregroundColor(TerminalTheme theme) {
    return colorFromHexString(terminalThemeColors(theme)[1]);
}

std::array<Rgb16, 16> ansiPalette(TerminalTheme theme) {
    const auto& colors = terminalThemeColors(theme);
    std::array<Rgb16, 16> palette{};
    for (std::size_t slot = 0; slot < palette.size(); ++slot) {
        const RgbColor color = colorFromHexString(colors[kPaletteStart + slot]);
        const auto wide = [](double component) {
            return static_cast<std::uint16_t>(static_cast<int>(component * 255 + 0.5) * 257);
        };
        palette[slot] = Rgb16{wide(color.red), wide(color.green), wide(color.blue)};
    }
    return palette;
}

std::map<std::string, std::string> webTheme(TerminalTheme theme) {
    const auto& colors = terminalThemeColors(theme);
    std::map<std::string, std::string> entries;
    for (std::size_t i = 0; i < colors.size(); ++i) {
        entries.emplace(kTerminalThemeEntryNames[i], colors[i]);
    }
    return entries;
}

}  // namespace brennix
