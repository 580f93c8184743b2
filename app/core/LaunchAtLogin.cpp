/*
 * Turns launch at login on and off by writing or deleting one desktop entry, whose presence is the
 * whole state. `setEnabled` does nothing when that state already fits; otherwise it removes the
 * file, or finds the program's path, makes the folder and writes the text that `desktopEntry`
 * builds around `execValue`.
 */
#include "core/LaunchAtLogin.h"

#include <system_error>

#include "common/AtomicFile.h"
#include "common/XDGPaths.h"
#include "core/Alerts.h"

namespace brennix {

namespace {

constexpr std::string_view kFailurePrefix = "Failed to toggle launch at login: ";

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

void reportFailure(const std::string& reason) {
    reportMessage(std::string(kFailurePrefix) + reason, true);
}

}  // namespace

std::filesystem::path LaunchAtLogin::entryPath() {
    return common::configHome() / "autostart" / "brennix.desktop";
}

bool LaunchAtLogin::isEnabled() {
    // The link itself is examined, so an entry that is a dangling link counts as enabled and can
    // still be removed.
    std::error_code error;
    return std::filesystem::symlink_status(entryPath(), error).type() !=
               std::filesystem::file_type::not_found &&
           !error;
}

std::string LaunchAtLogin::execValue(std::string_view executable) {
    // The argument, quoted where needed; "%" starts a field code and is doubled.
    std::string argument;
    const bool quoted = executable.find_first_of(kReservedCharacters) != std::string_view::npos;
    if (quoted) argument += '"';
    for (const char c : executable) {
        // Inside the quotes these four need a backslash, which the second pass doubles: the path
        // /opt/a$b becomes "/opt/a\$b" here and "/opt/a\\$b" in the file.
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        if (c == '%') argument += '%';
        argument += c;
    }
    if (quoted) argument += '"';

    // The key's value is read as a string first, which undoes these escapes.
    std::string value;
    for (const char c : argument) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string LaunchAtLogin::desktopEntry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brennix\n"
           "Exec=" +
           execValue(executable.native()) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void LaunchAtLogin::setEnabled(bool on, const std::optional<std::filesystem::path>& executable) {
    const auto path = entryPath();
    // An entry that exists is not rewritten, even when it names another program; disable first to
    // change the path.
    if (on == isEnabled()) return;

    std::error_code error;
    if (!on) {
        std::filesystem::remove(path, error);
        if (error) reportFailure(error.message());
        return;
    }

    std::filesystem::path program;
    if (executable) {
        program = *executable;
    } else {
        // This link names the running program's file, whatever the working directory or the name
        // it was started by.
        program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            reportFailure(error.message());
            return;
        }
    }
    // An existing folder is no error here, and the atomic write below needs the folder in place.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        reportFailure(error.message());
        return;
    }
    const auto outcome = common::writeFileAtomically(path, desktopEntry(program));
    if (!outcome.success) reportFailure(outcome.message);
}

}  // namespace brennix
