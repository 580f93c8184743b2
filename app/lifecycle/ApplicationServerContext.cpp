#include "lifecycle/ApplicationServerContext.h"

#include "core/ARPTable.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "server/routes/TemplateManagerStore.h"

namespace brennix {

bool ApplicationServerContext::hasMainWindow() const {
    return DockMenu::shared().mainView() != nullptr;
}

// The run-time managers' web sessions and terminal pipes are not reachable from here yet.
std::optional<ServerContext::RunningMachine> ApplicationServerContext::runningMachine(
    const std::string&) const {
    return std::nullopt;
}

std::optional<VirtualMachineConfig> ApplicationServerContext::loadConfig(const std::string& name,
                                                                         bool quiet) {
    return library_.loadConfig(name, quiet);
}

std::map<std::string, std::string> ApplicationServerContext::arpTable() const {
    return readARPTable();
}

std::vector<std::string> ApplicationServerContext::items() const { return library_.items(); }

bool ApplicationServerContext::isLocked(const std::string& name) const {
    return library_.isLocked(name);
}

std::optional<MachineState> ApplicationServerContext::machineState(const std::string& name) const {
    if (!library_.virtualMachine(name)) return std::nullopt;
    return library_.machineState(name);
}

bool ApplicationServerContext::hasSuspendState(const std::string& name) const {
    return library_.hasSuspendState(name);
}

std::optional<std::filesystem::path> ApplicationServerContext::bundlesFolder() const {
    return library_.appURL();
}

std::shared_ptr<ServerContext::TemplateStore> ApplicationServerContext::makeTemplateManager() {
    return std::make_shared<TemplateManagerStore>(library_);
}

}  // namespace brennix
