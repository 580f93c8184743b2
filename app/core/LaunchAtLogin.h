#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brennix {

// The login item that starts Brennix when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/brennix.desktop. It is enabled while that file exists.
class LaunchAtLogin {
public:
    static std::filesystem::path entryPath();
    static bool isEnabled();

    // Writes the entry (for `executable`, by default this program) when enabling and it is
    // missing; removes it when disabling and it exists. A failure is reported as an error
    // ("Failed to toggle launch at login: ...") through the server-mode rule.
    static void setEnabled(bool on,
                           const std::optional<std::filesystem::path>& executable = std::nullopt);

    // The entry's content for `executable`.
    static std::string desktopEntry(const std::filesystem::path& executable);
    // The value of the entry's Exec key that runs `executable` with no arguments: quoted
    // when it holds a blank or reserved character, then escaped as a string value.
    static std::string execValue(std::string_view executable);
};

}  // namespace brennix
