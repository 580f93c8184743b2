/*
 * Writes the state of the library's machines to a JSON file that widgets read. refresh does
 * nothing unless the setting is on; otherwise it collects the snapshots, encodes them and replaces
 * the file as a whole. withdraw removes the file again.
 */
#include "lifecycle/WidgetData.h"

#include <system_error>

#include "common/AtomicFile.h"
#include "common/XDGPaths.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"

namespace brennix {

std::filesystem::path WidgetData::filePath() {
    return common::dataHome() / "Brennix" / std::string(kFileName);
}

// A live state wins over a suspend state. With no state, or one not named here, the suspend state
// decides: none with a suspend state gives suspended, without it stopped.
VMWidgetStatus WidgetData::status(std::optional<MachineState> state, bool hasSuspendState) {
    if (state == MachineState::running || state == MachineState::starting) {
        return VMWidgetStatus::running;
    }
    if (state == MachineState::paused) return VMWidgetStatus::paused;
    return hasSuspendState ? VMWidgetStatus::suspended : VMWidgetStatus::stopped;
}

std::vector<WidgetVMSnapshot> WidgetData::snapshots(BrennixManager& library) {
    const auto handles = library.virtualMachines();
    std::vector<WidgetVMSnapshot> result;
    for (const auto& name : library.items()) {
        const auto config = library.configRead(name, true);
        // A machine whose configuration does not read is left out, whereas suggestedEntities lists
        // it with the reason.
        if (!config) continue;
        std::optional<MachineState> state;
        // A name without a handle, or with a null one, keeps an empty state.
        if (auto found = handles.find(name); found != handles.end() && found->second) {
            state = found->second->state();
        }
        WidgetVMSnapshot snapshot;
        snapshot.name = name;
        snapshot.os = config->general.os == OperatingSystem::linux ? "Linux" : "macOS";
        snapshot.distro = std::string(toText(config->general.distro));
        snapshot.status = status(state, library.hasSuspendState(name));
        if (config->tagColor) snapshot.tagColor = config->tagColor->str();
        result.push_back(std::move(snapshot));
    }
    return result;
}

std::optional<std::string> WidgetData::encode(const std::vector<WidgetVMSnapshot>& snapshots) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& snapshot : snapshots) list.push_back(snapshot);
    try {
        // dump throws on text that is not valid UTF-8, so one such machine name makes the whole
        // list none, and refresh then leaves the previous file in place. An empty list is valid
        // and gives "[]".
        return list.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void WidgetData::refresh(BrennixManager& library) {
    if (!UserDefaultManager::shared().boolForKey(kEnabledKey)) return;
    const auto text = encode(snapshots(library));
    // There is no widget host to notify; the file is all a widget reads.
    if (!text) return;
    const auto path = filePath();
    std::error_code error;
    // An existing folder is no error here, so this can run on each refresh.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return;
    (void)common::writeFileAtomically(path, *text, 0600);
}

void WidgetData::withdraw() {
    std::error_code ignored;
    // Removing a file that isn't there is no error either, so withdraw can be called repeatedly.
    std::filesystem::remove(filePath(), ignored);
}

}  // namespace brennix
