#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace brennix::common {

// The words both programs show for this desktop's facilities. A text that names a facility of
// another desktop names the Linux one instead: "Show in Folder" (the file manager over
// org.freedesktop.FileManager1), "this computer", the secret store, the search index, the tray
// menu, shortcuts as Qt prints them ("Ctrl+Alt+V"), and for a condition on that desktop's
// version, the condition that really gates the feature here. Texts about a macOS guest keep
// their words.

// The architecture token of this build, as the file names of the built-in installer images
// carry it ("Ubuntu_26.04_amd64.iso").
#if defined(__aarch64__)
inline constexpr std::string_view kImageArchitecture = "arm64";
#else
inline constexpr std::string_view kImageArchitecture = "amd64";
#endif

// What a text says of a setting kept for another system (a macOS guest's, a Mac's): Brennix stores
// it with the machine or template, and nothing on this computer reads it.
inline constexpr char kOnlyStoredOnLinux[] =
    "On Linux this is only stored and has no effect on this computer.";

// What a request that needs a macOS guest is refused with.
inline constexpr char kMacGuestsUnsupported[] = "macOS guests are not supported on Linux.";

// Revealing a file in the desktop's file manager.
inline constexpr char kShowInFolder[] = "Show in Folder";
inline constexpr char kShowOverlayInFolder[] = "Show Overlay in Folder";
inline constexpr char kShowLogsInFolder[] = "Show Logs in Folder";

// A word of another desktop and what a text here says instead.
struct ForeignWord {
    std::string_view word;
    std::string_view instead;

    bool operator==(const ForeignWord&) const = default;
};

inline constexpr std::array kForeignWords{
    ForeignWord{"Finder", "Show in Folder (the desktop's file manager)"},
    ForeignWord{"Mac's", "this computer's"},
    ForeignWord{"your Mac", "this computer"},
    ForeignWord{"macOS 2", "the condition that gates the feature on Linux, or none"},
    ForeignWord{"Apple Silicon", "the condition that gates the feature on Linux, or none"},
    ForeignWord{"System Settings", "the desktop's settings, or no pointer"},
    ForeignWord{"Keychain", "the secret store"},
    ForeignWord{"Spotlight", "the search index"},
    ForeignWord{"Dock", "the tray menu"},
    ForeignWord{"Menu Bar Icon", "Tray Icon"},
    ForeignWord{"from the menu bar", "from the tray icon"},
    ForeignWord{"App Store", "the download page"},
    ForeignWord{"QuickTime", "MOV"},
    ForeignWord{"macOS and Linux virtual machines", "Linux virtual machines"},
    ForeignWord{"macOS and Linux VMs", "Linux VMs"},
    ForeignWord{"x86_64 translation", "what the setting does on Linux: it is only stored"},
    ForeignWord{"\u2303", "Ctrl+"},
    ForeignWord{"\u2325", "Alt+"},
    ForeignWord{"\u21e7", "Shift+"},
    ForeignWord{"\u2318", "Meta+"},
};

// The foreign words `text` (UTF-8) holds, in the table's order. A word that begins or ends
// with a letter counts only where no letter or digit adjoins it there: the identifier
// "showInFinder" and the program "Docker" hold none, "macOS 27+" holds "macOS 2".
std::vector<ForeignWord> foreignWordsIn(std::string_view text);

}  // namespace brennix::common
