/*
 * Runs the commands of `--action` and answers each with a text and an exit code.
 * runShortcutCommand is the entry: it answers a listing at once, turns a machine id into a name
 * through suggestedEntities and filterEntities, and queues the rest on the main queue. The queued
 * step looks up the main window, replies with dialogText and then lets performShortcutAction call
 * the window. Server mode is switched in the queued step itself, through the shared settings.
 */
#include "lifecycle/ShortcutActions.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/MainQueue.h"
#include "core/TextUtilities.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/ConfigUnreadable.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "model/OperatingSystem.h"
#include "model/OperatingSystemDistro.h"

namespace brennix {

namespace {

// Waited before every queued command; a listing and an unmatched id are answered without it.
constexpr std::chrono::milliseconds kPerformDelay{1000};

}  // namespace

// An action added to the enum counts as needing no machine until it is listed here, and its id
// would then not be resolved to a name.
bool actionNeedsMachine(ShortcutAction action) {
    switch (action) {
        case ShortcutAction::launchVM:
        case ShortcutAction::takeSnapshot:
        case ShortcutAction::createTemplate:
        case ShortcutAction::openSnapshots:
            return true;
        default:
            return false;
    }
}

// `name` appears only in the texts of the four actions that need a machine, and `serverMode` only
// in that of the toggle; the other actions ignore both.
std::string dialogText(ShortcutAction action, const std::string& name, bool serverMode) {
    switch (action) {
        case ShortcutAction::launchVM:
            return "Requested launch of " + name + ".";
        case ShortcutAction::newVM:
        case ShortcutAction::newVMEditor:
            return "Requested to create new VM.";
        case ShortcutAction::takeSnapshot:
            return "Requested Snapshot of " + name + ".";
        case ShortcutAction::createTemplate:
            return "Requested Template of " + name + ".";
        case ShortcutAction::openTemplates:
            return "Requested to Open Templates screen.";
        case ShortcutAction::openSnapshots:
            return "Requested to open Snapshots of " + name + ".";
        case ShortcutAction::openDashboard:
            return "Requested to Open Dashboard.";
        case ShortcutAction::openSettings:
            return "Requested to Open Settings in Brennix.";
        case ShortcutAction::toggleServerMode:
            return serverMode ? "Server Mode is on." : "Server Mode is off.";
        case ShortcutAction::listVMs:
            return {};
    }
    // Reached only by a value outside the enumerators, as each enumerator returns above.
    return {};
}

void performShortcutAction(ShortcutAction action, const std::string& name,
                           MainWindowActions& view) {
    switch (action) {
        case ShortcutAction::launchVM:
            view.startVM(name, true, OperationSource::ui);
            break;
        case ShortcutAction::newVM:
            view.openQuickCreate();
            break;
        case ShortcutAction::takeSnapshot:
            view.takeSnapshot(name);
            break;
        case ShortcutAction::createTemplate:
            view.createTemplate(name);
            break;
        case ShortcutAction::openTemplates:
            view.openTemplates();
            break;
        case ShortcutAction::openSnapshots:
            view.openSnapshots(name);
            break;
        case ShortcutAction::openDashboard:
            view.openDashboard();
            break;
        case ShortcutAction::openSettings:
            view.openSettings();
            break;
        case ShortcutAction::newVMEditor:
            view.openConfiguration(std::nullopt);
            break;
        // runShortcutCommand completes these two itself, so no call on the window is left to make.
        case ShortcutAction::listVMs:
        case ShortcutAction::toggleServerMode:
            break;
    }
}

VirtualMachineEntity makeVirtualMachineEntity(const std::string& name, const General& general) {
    VirtualMachineEntity entity;
    // The id follows from the name alone, so an id printed by list-vms still matches in a later
    // command although the entities are built anew each time. A renamed machine gets another id.
    entity.id = md5UUID(name);
    entity.name = name;
    entity.os = general.os == OperatingSystem::linux ? "Linux" : "macOS";
    if (general.distro != OperatingSystemDistro::macOS &&
        general.distro != OperatingSystemDistro::linux) {
        entity.distro = std::string(toText(general.distro));
    }
    return entity;
}

std::vector<VirtualMachineEntity> suggestedEntities() {
    // Without a stored bundles folder the library isn't even constructed.
    if (!UserDefaultManager::shared().dataForKey(BrennixManager::kBundlesFolderKey)) return {};
    BrennixManager library;
    std::vector<VirtualMachineEntity> entities;
    for (const auto& name : library.items()) {
        const auto config = library.configRead(name, false);
        if (config) {
            entities.push_back(makeVirtualMachineEntity(name, config->general));
            continue;
        }
        // A machine with an unreadable configuration stays in the list under the same kind of id,
        // so it can still be found by id. Its subtitle then gives the reason instead of os and
        // distro.
        VirtualMachineEntity entity;
        entity.id = md5UUID(name);
        entity.name = name;
        entity.configUnreadable = configUnreadableLine(config.failure());
        entities.push_back(std::move(entity));
    }
    return entities;
}

std::vector<VirtualMachineEntity> filterEntities(const std::vector<VirtualMachineEntity>& all,
                                                 const std::vector<common::UUID>& ids) {
    std::vector<VirtualMachineEntity> result;
    // Looping over `all` on the outside gives its order and drops repeated ids: ids {B, A, B}
    // against entities A, B, C give A, B.
    for (const auto& entity : all) {
        if (std::find(ids.begin(), ids.end(), entity.id) != ids.end()) result.push_back(entity);
    }
    return result;
}

std::string listText(const std::vector<VirtualMachineEntity>& entities) {
    std::string text;
    for (const auto& entity : entities) {
        // Every line ends in a newline, the last one too, and an empty list gives an empty text.
        // The blank that subtitle puts after "Linux" for a generic machine is kept.
        text += entity.id.toString() + "\t" + entity.name + "\t" + entity.subtitle() + "\n";
    }
    return text;
}

void runShortcutCommand(const ShortcutCommand& command, std::function<bool()> isCancelled,
                        std::function<void(ShortcutReply)> reply) {
    // The reply is called before this function returns, and `isCancelled` is not asked.
    if (command.action == ShortcutAction::listVMs) {
        reply({listText(suggestedEntities()), 0});
        return;
    }
    std::string name = command.vmName.value_or("");
    // A given name wins over an id and is passed on without a lookup; the id is resolved only when
    // the name is absent.
    if (actionNeedsMachine(command.action) && !command.vmName && command.vmId) {
        auto found = filterEntities(suggestedEntities(), {*command.vmId});
        if (found.empty()) {
            reply({"No Virtual Machine matches " + command.vmId->toString(), 1});
            // Code 1 stands for a machine that was not found, apart from the 2 that LaunchRequests
            // gives for an unknown action.
            return;
        }
        name = found.front().name;
    }
    // The lambda runs after this call has returned, so it captures copies of the action and name
    // rather than the `command` reference.
    const ShortcutAction action = command.action;
    MainQueue::shared().postAfter(
        kPerformDelay,
        [action, name, isCancelled = std::move(isCancelled), reply = std::move(reply)] {
            if (isCancelled && isCancelled()) return;
            bool serverMode = false;
            // Looked up after the delay, so a main window registered during the wait is still
            // used.
            MainWindowActions* view = DockMenu::shared().mainView();
            if (action == ShortcutAction::toggleServerMode) {
                auto& settings = UserDefaultManager::shared();
                serverMode = settings.serverMode();
                // The mode changes only when a main window exists. With one, off becomes on and
                // the answer is "Server Mode is on."; without one, the stored mode stays and is
                // reported as it is.
                if (view != nullptr) {
                    serverMode = !serverMode;
                    settings.setServerMode(serverMode);
                }
                reply({dialogText(action, name, serverMode), 0});
                return;
            }
            // The asker has its answer before the action runs: starting a machine can keep
            // this thread busy longer than the asker waits.
            reply({dialogText(action, name, serverMode), 0});
            if (view != nullptr) performShortcutAction(action, name, *view);
        });
}

}  // namespace brennix
