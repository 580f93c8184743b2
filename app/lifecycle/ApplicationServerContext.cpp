#include "lifecycle/ApplicationServerContext.h"

#include "core/ARPTable.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "runtime/VirtualMachineManager.h"
#include "server/routes/TemplateManagerStore.h"
#include "stores/NetworkStore.h"

namespace brennix {

bool ApplicationServerContext::hasMainWindow() const {
    return DockMenu::shared().mainView() != nullptr;
}

std::optional<ServerContext::RunningMachine> ApplicationServerContext::runningMachine(
    const std::string& name) const {
    const auto manager =
        std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name));
    if (!manager) return std::nullopt;
    return RunningMachine{manager->webSessionToken(), manager->config().serialPorts,
                          manager->terminalPipes().size()};
}

std::vector<ServerContext::CustomNetwork> ApplicationServerContext::customNetworks() const {
    std::vector<CustomNetwork> networks;
    for (const auto& network : NetworkStore::shared().networks()) {
        networks.push_back({network.name, network.subnet});
    }
    return networks;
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
