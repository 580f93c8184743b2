#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "model/EnumText.h"
#include "model/General.h"

namespace brennix {

class MainWindowActions;

// The commands of `brennix --action ID`: the eight shortcut actions, the machine list and the
// two tray entries no action covers.
enum class ShortcutAction {
    launchVM,
    newVM,
    takeSnapshot,
    createTemplate,
    openTemplates,
    openSnapshots,
    openDashboard,
    openSettings,
    listVMs,
    newVMEditor,
    toggleServerMode,
};

template <>
struct EnumTexts<ShortcutAction> {
    static constexpr std::string_view kName = "ShortcutAction";
    static constexpr std::array<EnumCase<ShortcutAction>, 11> kCases{{
        {ShortcutAction::launchVM, "launch-vm"},
        {ShortcutAction::newVM, "new-vm"},
        {ShortcutAction::takeSnapshot, "take-snapshot"},
        {ShortcutAction::createTemplate, "create-template"},
        {ShortcutAction::openTemplates, "open-templates"},
        {ShortcutAction::openSnapshots, "open-snapshots"},
        {ShortcutAction::openDashboard, "open-dashboard"},
        {ShortcutAction::openSettings, "open-settings"},
        {ShortcutAction::listVMs, "list-vms"},
        {ShortcutAction::newVMEditor, "new-vm-editor"},
        {ShortcutAction::toggleServerMode, "toggle-server-mode"},
    }};
};

// The four actions that act on one machine.
bool actionNeedsMachine(ShortcutAction action);

// The text the action answers, whether or not a main window acted. `serverMode` is the mode
// after a toggle.
std::string dialogText(ShortcutAction action, const std::string& name, bool serverMode = false);

// Calls the main window's action (list-vms and toggle-server-mode call none).
void performShortcutAction(ShortcutAction action, const std::string& name, MainWindowActions& view);

// A machine as the shortcut commands offer it.
struct VirtualMachineEntity {
    common::UUID id;  // md5UUID of the name
    std::string name;
    std::string os;      // "Linux" or "macOS"
    std::string distro;  // empty for the two generic distros
    // For a machine whose configuration does not read: that it cannot be read, the file and
    // why (then `os` and `distro` are empty).
    std::optional<std::string> configUnreadable;

    // os, one blank, distro: "Linux " for a generic Linux machine; why, for a machine whose
    // configuration does not read.
    std::string subtitle() const { return configUnreadable.value_or(os + " " + distro); }

    bool operator==(const VirtualMachineEntity&) const = default;
};

VirtualMachineEntity makeVirtualMachineEntity(const std::string& name, const General& general);

// The machines of the bundles folder, read by a fresh library without hooks (a machine whose
// configuration does not read saying so); empty when no bundles folder is chosen. Main thread.
std::vector<VirtualMachineEntity> suggestedEntities();

// The entities of `all` whose id is one of `ids`, in the order of `all`, each once.
std::vector<VirtualMachineEntity> filterEntities(const std::vector<VirtualMachineEntity>& all,
                                                 const std::vector<common::UUID>& ids);

// One line per entity: upper-case id, tab, name, tab, subtitle.
std::string listText(const std::vector<VirtualMachineEntity>& entities);

// Carries out one `--action` command inside the running instance.
struct ShortcutCommand {
    ShortcutAction action = ShortcutAction::listVMs;
    std::optional<std::string> vmName;
    std::optional<common::UUID> vmId;
};

struct ShortcutReply {
    std::string output;
    int exitCode = 0;
    bool operator==(const ShortcutReply&) const = default;
};

// Answers list-vms and unresolvable machines at once; every other command waits one second
// on the main queue, then (unless `isCancelled` says the asker went away, when nothing runs
// and nothing is answered) acts through the registered main window, if any, and answers the
// dialog text.
void runShortcutCommand(const ShortcutCommand& command, std::function<bool()> isCancelled,
                        std::function<void(ShortcutReply)> reply);

}  // namespace brennix
