/*
 * Answers the web server's questions about the running application from the machine library, the
 * custom network store, the host's ARP table and the registered main window. Run-time facts come
 * from casting the library's handle for a name to VirtualMachineManager, so a name without such a
 * manager counts as not running. runningMachine() gathers those facts at once, while liveMachine()
 * returns an object that locks its manager again at each call. The context keeps only a reference
 * to the library, which has to outlive it.
 */
#include "lifecycle/ApplicationServerContext.h"

#include "core/ARPTable.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "runtime/VirtualMachineManager.h"
#include "server/routes/TemplateManagerStore.h"
#include "stores/NetworkStore.h"

namespace brennix {

namespace {

// The live side of one run-time manager, held weakly: once the manager is gone nothing happens.
class ManagerLiveMachine : public ServerContext::LiveMachine {
public:
    // Holding a LiveMachine does not extend the manager's life. Each method locks it for its own
    // duration, so the manager cannot be destroyed halfway through a call but may be gone by the
    // next.
    explicit ManagerLiveMachine(const std::shared_ptr<VirtualMachineManager>& manager)
        : manager_(manager) {}

    std::string webSessionToken() const override {
        const auto manager = manager_.lock();
        return manager ? manager->runToken() : std::string();
    }
    std::shared_ptr<TerminalPipes> terminalPipes(std::size_t index) const override {
        const auto manager = manager_.lock();
        // With two pipes, indexes 0 and 1 pass and 2 gives null. The count from runningMachine()
        // may be out of date by now, so the range is checked here again.
        if (!manager || index >= manager->terminalPipes().size()) return nullptr;
        return manager->terminalPipes()[index];
    }
    bool injectInput(const std::string& message) override {
        const auto manager = manager_.lock();
        // injectInput is a callable member that can be unset, so it is tested before the call.
        // True means the message was handed over, not that the guest took it.
        if (!manager || !manager->injectInput) return false;
        manager->injectInput(message);
        return true;
    }
    bool captureScreenshotPng(ImageDataCompletion completion) override {
        const auto manager = manager_.lock();
        // On false the completion was not passed on and will not be called, so the caller has to
        // answer for itself. The JPEG and raster captures keep the same rule.
        if (!manager || !manager->captureScreenshotPng) return false;
        manager->captureScreenshotPng(std::move(completion));
        return true;
    }
    bool captureScreenshotJpeg(double quality, ImageDataCompletion completion) override {
        const auto manager = manager_.lock();
        if (!manager || !manager->captureScreenshotJpeg) return false;
        manager->captureScreenshotJpeg(quality, std::move(completion));
        return true;
    }
    bool captureScreenshotRaster(RasterCompletion completion) override {
        const auto manager = manager_.lock();
        if (!manager || !manager->captureScreenshotRaster) return false;
        manager->captureScreenshotRaster(std::move(completion));
        return true;
    }
    void acquireWebDisplay() override {
        if (const auto manager = manager_.lock()) manager->acquireWebDisplay();
    }
    void releaseWebDisplay() override {
        if (const auto manager = manager_.lock()) manager->releaseWebDisplay();
    }
    void noteWebHttpActivity() override {
        if (const auto manager = manager_.lock()) manager->noteWebHttpActivity();
    }
    void addWebClientSession(WebClientSession session) override {
        if (const auto manager = manager_.lock()) manager->addWebClientSession(std::move(session));
    }
    void removeWebClientSession(const common::UUID& id) override {
        if (const auto manager = manager_.lock()) manager->removeWebClientSession(id);
    }
    std::shared_ptr<ScreenStream> windowStream() const override {
        const auto manager = manager_.lock();
        return manager ? manager->windowStream() : nullptr;
    }
    Display configuredDisplay() const override {
        const auto manager = manager_.lock();
        // A caller cannot tell this default Display from a configured one with equal values.
        return manager ? manager->config().display : Display{};
    }

private:
    std::weak_ptr<VirtualMachineManager> manager_;
};

}  // namespace

ApplicationServerContext::ApplicationServerContext(BrennixManager& library) : library_(library) {
    // A run's start and end both tell the library's observers of running states; a manager
    // that goes takes its run with it.
    runsChanged_ = library_.willChange.connect([this] { runsChanged(); });
    // Both connections are scoped members: they disconnect when the context is destroyed, so
    // neither lambda outlives the `this` it captures.
    machinesChanged_ = library_.virtualMachinesChanged.connect([this] { runsChanged(); });
}

bool ApplicationServerContext::hasMainWindow() const {
    return DockMenu::shared().mainView() != nullptr;
}

std::optional<ServerContext::RunningMachine> ApplicationServerContext::runningMachine(
    const std::string& name) const {
    const auto manager =
        std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name));
    if (!manager) return std::nullopt;
    return RunningMachine{manager->runToken(), manager->config().serialPorts,
                          manager->terminalPipes().size(), manager->activeHostForwards(),
                          manager->refusedHostForwards()};
}

std::shared_ptr<ServerContext::LiveMachine> ApplicationServerContext::liveMachine(
    const std::string& name) {
    const auto manager =
        std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name));
    if (!manager) return nullptr;
    return std::make_shared<ManagerLiveMachine>(manager);
}

common::StoredRead<std::vector<ServerContext::CustomNetwork>>
ApplicationServerContext::customNetworks() const {
    // Only the name and subnet of a network are passed on, in the store's order. Converting
    // through decoded() keeps the result a StoredRead instead of a bare list.
    return NetworkStore::shared().networks().decoded([](const std::vector<NetworkConfig>& list) {
        std::vector<CustomNetwork> networks;
        for (const auto& network : list) networks.push_back({network.name, network.subnet});
        return networks;
    });
}

common::StoredRead<VirtualMachineConfig> ApplicationServerContext::configRead(
    const std::string& name, bool quiet) {
    return library_.configRead(name, quiet);
}

std::map<std::string, std::string> ApplicationServerContext::arpTable() const {
    return readARPTable();
}

std::vector<std::string> ApplicationServerContext::items() const { return library_.items(); }

common::StoredRead<std::vector<std::string>> ApplicationServerContext::listing() const {
    return library_.listing();
}

bool ApplicationServerContext::isLocked(const std::string& name) const {
    return library_.isLocked(name);
}

std::optional<MachineState> ApplicationServerContext::machineState(const std::string& name) const {
    // No handle under this name gives nullopt, which keeps an absent machine apart from one that
    // has a state. Unlike runningMachine(), this does not ask for a VirtualMachineManager.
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
