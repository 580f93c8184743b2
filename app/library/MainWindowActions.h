#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "core/OperationSource.h"

namespace brennix {

class BrennixManager;

// What code outside the windows (control URLs, shortcut commands, the tray, the REST routes)
// may ask of the main window. The main window implements it and registers itself in
// DockMenu; every call is made on the main thread.
class MainWindowActions {
public:
    virtual ~MainWindowActions() = default;

    // The one machine library the windows share.
    virtual BrennixManager& library() = 0;

    // --- Machine lifecycle. With `select` the machine first becomes the list's selection.
    virtual void startVM(const std::string& name, bool select, OperationSource source) = 0;
    virtual void stopVM(const std::string& name, bool select, OperationSource source) = 0;
    virtual void shutdownVM(const std::string& name, bool select, OperationSource source) = 0;
    virtual void pauseVM(const std::string& name, OperationSource source) = 0;
    virtual void suspendVM(const std::string& name, OperationSource source) = 0;
    virtual void restartVM(const std::string& name, OperationSource source) = 0;
    virtual void takeSnapshot(const std::string& name) = 0;
    virtual void createTemplate(const std::string& name) = 0;

    // --- Machine management; nothing where the window does not offer it.
    // The clone sheet, unless the machine is paused or has a saved state.
    virtual void cloneVM(const std::string&) {}
    // The rename sheet for the machine.
    virtual void showRename(const std::string&) {}
    // The password prompt of a password-protected machine; the right password unlocks it.
    virtual void showUnlock(const std::string&) {}
    // Asks, then deletes the machine.
    virtual void deleteVM(const std::string&) {}
    // Ask for a folder, then write the machine's archive or its diagnostics into it.
    virtual void exportVM(const std::string&) {}
    virtual void collectDiagnostics(const std::string&) {}
    // The terminal or log-file window of the running machine's serial port `index`.
    virtual void openSerialPort(std::size_t, const std::string&) {}
    // Installs the command-line client that ships beside the application for this user.
    virtual void installCommandLineTool() {}
    virtual void openDiskAnalyzer() {}
    // Writes every machine's search-index entry again, in the background.
    virtual void rebuildSearchIndex() {}

    // --- Windows.
    virtual void openSnapshots(const std::string& name) = 0;
    // A new machine when no name is given.
    virtual void openConfiguration(const std::optional<std::string>& name) = 0;
    virtual void openQuickCreate() = 0;
    virtual void openDashboard() = 0;
    virtual void openTemplates() = 0;
    // Starts every machine whose search identifier (lower-case MD5 hex of its name) matches.
    virtual void openSearchResult(const std::string& identifier) = 0;
    virtual void showChangelog() = 0;
    // The first-run walkthrough; nothing where the window does not offer it.
    virtual void showOnboarding() {}
    // The What's New sheet of this version, else the version history.
    virtual void showWhatsNew() { showChangelog(); }
    // `topic` is the help page's path, e.g. "changelog" or "import".
    virtual void openHelp(const std::string& topic) = 0;
    virtual void openSettings() = 0;
    // Opens a window by its id; a null value opens it without one.
    virtual void openWindow(const std::string& id, const nlohmann::json& value) = 0;
};

}  // namespace brennix
