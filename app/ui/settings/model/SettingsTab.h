/*
 * Lists the settings window's tabs with their labels and symbols, and converts a tab to its
 * position and a label back to its tab.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brennix {

// The tabs of the settings window, in their order; the raw value is the button's label.
enum class SettingsTab { storage, general, interface_, cli, advanced, network };

struct SettingsTabInfo {
    SettingsTab tab;
    std::string_view label;
    std::string_view symbol;
};

inline constexpr std::array<SettingsTabInfo, 6> kSettingsTabs{{
    {SettingsTab::storage, "Storage", "externaldrive"},
    {SettingsTab::general, "General", "gearshape"},
    {SettingsTab::interface_, "Interface", "rectangle.3.group"},
    {SettingsTab::cli, "CLI", "terminal"},
    {SettingsTab::advanced, "Advanced", "wrench.and.screwdriver"},
    {SettingsTab::network, "Network", "network"},
}};

// The position is the enumerator's value, so cli gives 3; it matches the row in kSettingsTabs only
// while both keep the same order.
inline int settingsTabPosition(SettingsTab tab) { return int(tab); }

inline std::optional<SettingsTab> settingsTabFromRaw(std::string_view text) {
    for (const auto& info : kSettingsTabs) {
        if (info.label == text) return info.tab;
    }
    return std::nullopt;
}

}  // namespace brennix
