#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "common/StoredRead.h"
#include "common/UUID.h"
#include "core/NetworkSources.h"
#include "core/Secrets.h"
#include "library/ConfigStamp.h"
#include "model/Display.h"
#include "model/MachineState.h"
#include "model/SerialPort.h"
#include "model/VirtualMachineConfig.h"
#include "runtime/BackgroundDisplay.h"
#include "runtime/ScreenStream.h"
#include "runtime/TerminalPipes.h"
#include "runtime/WebClient.h"
#include "server/access/WebTokenGuard.h"
#include "server/http/MachineRun.h"
#include "stores/HostNetwork.h"

namespace brennix {

// What the server reads of the application's main-thread state: whether the main window
// exists, the running machines' run-time managers, stored configurations, the custom host
// networks and the host's ARP table. Every call is made on the main thread.
class ServerContext {
public:
    // The parts of a machine's run-time manager the server looks at.
    struct RunningMachine {
        // The token of the run in progress; empty when the manager's run ended.
        std::string webSessionToken;
        // The serial ports of the configuration the manager was built with.
        std::vector<SerialPort> serialPorts;
        std::size_t terminalPipeCount = 0;
        // The host forwards the emulator accepted for this run, in the order they were set up.
        std::vector<HostForward> activeForwards;
        // The host forwards refused at this run's start, with the reasons.
        std::vector<RefusedHostForward> refusedForwards = {};

        bool operator==(const RunningMachine&) const = default;
    };

    // A custom host network: its name and its subnet in dotted form ("192.168.64.0").
    struct CustomNetwork {
        std::string name;
        std::string subnet;

        bool operator==(const CustomNetwork&) const = default;
    };

    // A template store made for one request: it reads the template list when made, and the
    // route saves a template's configuration through the same store.
    class TemplateStore {
    public:
        virtual ~TemplateStore() = default;
        // None for a template that is not listed; a failure says why the template list or
        // the template's configuration did not read.
        virtual common::StoredRead<std::optional<VirtualMachineConfig>> templateConfig(
            const std::string& name) = 0;
        virtual common::StoredRead<std::optional<std::filesystem::path>> bundleURLForTemplate(
            const std::string& name) = 0;
        // The identifier of the listed template `name`, under which it is marked busy
        // (MachineLocks::acquireTemplate); none for a store whose templates have none.
        virtual std::optional<common::UUID> templateIdentifier(const std::string&) {
            return std::nullopt;
        }
        // The stamp of the named template's configuration as it is now (none without a file).
        virtual ConfigStamp templateConfigStamp(const std::string&) { return {}; }
        // Writes the configuration into the named template's bundle, creating missing disk
        // images; the store reports its own failures and answers them too. A configuration
        // that changed since `read` was taken is refused.
        virtual Outcome saveTemplateConfig(const std::string& name, const VirtualMachineConfig&,
                                           const ConfigStamp&) {
            return Outcome::failure("No Template found for " + name);
        }
    };

    // What the live sockets and the screen endpoints drive of a machine's run-time manager.
    // Main thread only. Once the manager is gone every call does nothing (and answers none or
    // false).
    class LiveMachine {
    public:
        virtual ~LiveMachine() = default;
        virtual std::string webSessionToken() const = 0;
        // The pipes of the serial port at `index`; none past the end.
        virtual std::shared_ptr<TerminalPipes> terminalPipes(std::size_t index) const = 0;
        // Hands one input message to the machine; false when it has no input hook.
        virtual bool injectInput(const std::string& message) = 0;
        // Starts a capture that ends in `completion` (on any thread); false when the machine
        // has no such capture hook.
        virtual bool captureScreenshotPng(ImageDataCompletion completion) = 0;
        virtual bool captureScreenshotJpeg(double quality, ImageDataCompletion completion) = 0;
        // The screen's pixels, for a client that is sent only what changed; false when the
        // machine has no such capture hook.
        virtual bool captureScreenshotRaster(RasterCompletion) { return false; }
        virtual void acquireWebDisplay() = 0;
        virtual void releaseWebDisplay() = 0;
        virtual void noteWebHttpActivity() = 0;
        virtual void addWebClientSession(WebClientSession session) = 0;
        virtual void removeWebClientSession(const common::UUID& id) = 0;
        // The stream of the window that shows the machine's screen; none without one.
        virtual std::shared_ptr<ScreenStream> windowStream() const { return nullptr; }
        // The display of the running configuration.
        virtual Display configuredDisplay() const { return {}; }
    };

    virtual ~ServerContext() = default;

    // The sockets of the machines' pages and the web tokens taken back.
    WebTokenGuard webTokenGuard;

    // A machine's run began or ended (main thread): every channel of a run that is no longer
    // its machine's current one closes at once. The application calls it at each run's start
    // and end; the guard also looks every second.
    void runsChanged() { webTokenGuard.sweep(*this); }

    // False before the main window has been created; every machine check then refuses.
    virtual bool hasMainWindow() const = 0;
    // The run-time manager of the machine with exactly this name, if it has one.
    virtual std::optional<RunningMachine> runningMachine(const std::string& name) const = 0;
    // The machine's stored configuration, or why it does not read; with `quiet` nothing is
    // reported on failure.
    virtual common::StoredRead<VirtualMachineConfig> configRead(const std::string& name,
                                                                bool quiet) = 0;
    // The custom host networks in the store's order, or why they did not read.
    virtual common::StoredRead<std::vector<CustomNetwork>> customNetworks() const = 0;
    // The live side of the machine's run-time manager, if it has one. A channel that lives
    // longer than one request reaches its machine through liveRun instead.
    virtual std::shared_ptr<LiveMachine> liveMachine(const std::string&) { return nullptr; }
    // The live side of `run` while it is its machine's current run; none once that run ended,
    // whatever runs under the name now.
    std::shared_ptr<LiveMachine> liveRun(const MachineRun& run) {
        if (run.runToken.empty()) return nullptr;
        auto machine = liveMachine(run.machineName);
        if (!machine || !secretEquals(machine->webSessionToken(), run.runToken)) return nullptr;
        return machine;
    }
    // Normalised MAC address to IPv4 address.
    virtual std::map<std::string, std::string> arpTable() const = 0;

    // --- The machine library, for changing a configuration. The defaults describe an empty
    // library without templates.
    // The machine names in the library's order.
    virtual std::vector<std::string> items() const { return {}; }
    // The machine names, or why the library could not be listed (the file that did not read).
    virtual common::StoredRead<std::vector<std::string>> listing() const { return items(); }
    // Whether the machine is password protected.
    virtual bool isLocked(const std::string&) const { return false; }
    // The state of the machine's run-time manager; absent when it has none (counts as stopped).
    virtual std::optional<MachineState> machineState(const std::string&) const {
        return std::nullopt;
    }
    // Whether the machine's bundle holds a saved suspend state.
    virtual bool hasSuspendState(const std::string&) const { return false; }
    // The folder of the machine bundles, once chosen.
    virtual std::optional<std::filesystem::path> bundlesFolder() const { return std::nullopt; }
    // A fresh template store per call; none while templates are not available.
    virtual std::shared_ptr<TemplateStore> makeTemplateManager() { return nullptr; }
    // The names a network adapter may use as its type, or why the custom networks did not read.
    virtual common::StoredRead<std::vector<std::string>> networkSourceNames() const {
        return customNetworks().decoded([](const std::vector<CustomNetwork>& networks) {
            std::vector<std::string> custom;
            for (const auto& network : networks) custom.push_back(network.name);
            return brennix::networkSourceNames(custom);
        });
    }
};

// The context of an application without a main window: every check refuses.
class NoMainWindowServerContext : public ServerContext {
public:
    bool hasMainWindow() const override { return false; }
    std::optional<RunningMachine> runningMachine(const std::string&) const override {
        return std::nullopt;
    }
    common::StoredRead<VirtualMachineConfig> configRead(const std::string& name, bool) override {
        return common::ReadFailure{name, common::ReadFailureReason::missing,
                                   "the application has no main window yet"};
    }
    common::StoredRead<std::vector<CustomNetwork>> customNetworks() const override {
        return std::vector<CustomNetwork>{};
    }
    std::map<std::string, std::string> arpTable() const override { return {}; }
};

}  // namespace brennix
