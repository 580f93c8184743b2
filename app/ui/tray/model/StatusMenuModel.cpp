/*
 * Builds the tray menu as plain data, so its contents can be worked out without any widget. The
 * common entries come first, and the state then decides whether a block for the active machine
 * follows. The tray variant extends that same list with the quit entry. Nothing is kept between
 * calls, so a changed state shows only after the list is built again.
 */
#include "ui/tray/model/StatusMenuModel.h"

namespace brennix {

namespace {

StatusMenuEntry item(std::string title, StatusMenuAction action, std::string key,
                     std::string iconName) {
    return StatusMenuEntry{std::move(title), action, std::move(key), std::move(iconName)};
}

StatusMenuEntry separator() {
    StatusMenuEntry entry;
    entry.separator = true;
    return entry;
}

}  // namespace

std::vector<StatusMenuEntry> statusMenuEntries(const StatusMenuState& state) {
    using enum StatusMenuAction;
    std::vector<StatusMenuEntry> entries = {
        item("Quick Virtual Machine\u2026", quickCreate, "n", "media-playback-start"),
        item("New Virtual Machine\u2026", newVM, "N", "list-add"),
        item("Open Templates", openTemplates, "t", "document-new"),
        separator(),
        item("Open Dashboard", openDashboard, "d", "utilities-system-monitor"),
        separator(),
        item("Settings", openSettings, ",", "preferences-system"),
        item("Server Mode", toggleServerMode, "", "network-server"),
    };
    // Relies on "Server Mode" being the last entry of the list above; an entry added after it
    // would receive the check mark instead.
    entries.back().checked = state.serverMode;

    // Returns before the next separator is added, so a menu without a machine block has no stray
    // line at its end.
    if (!state.activeMachine || state.activeMachine->name.empty()) return entries;
    entries.push_back(separator());
    if (state.activeMachine->running) {
        entries.push_back(item("Restart", restartVM, "R", "view-refresh"));
        entries.push_back(item("Shutdown", shutdownVM, "o", "media-playback-stop"));
        entries.push_back(item("Stop", stopVM, "O", "system-shutdown"));
        entries.push_back(item("Pause", pauseVM, "P", "media-playback-pause"));
    } else {
        entries.push_back(item("Start", startVM, "p", "media-playback-start"));
        entries.push_back(separator());
        entries.push_back(item("Take Snapshot", createSnapshot, "K", "list-add"));
        entries.push_back(item("Snapshots", openSnapshots, "k", "view-refresh"));
        entries.push_back(separator());
        entries.push_back(item("Configuration", configureVM, "i", "preferences-system"));
    }
    return entries;
}

std::vector<StatusMenuEntry> trayMenuEntries(const StatusMenuState& state) {
    auto entries = statusMenuEntries(state);
    entries.push_back(separator());
    entries.push_back(item("Quit Brennix", StatusMenuAction::quit, "q", "application-exit"));
    return entries;
}

std::string statusItemToolTip(int runningCount) {
    // Zero and negative counts both give the bare name; 3 gives "Brennix (3)".
    if (runningCount < 1) return "Brennix";
    return "Brennix (" + std::to_string(runningCount) + ")";
}

}  // namespace brennix
