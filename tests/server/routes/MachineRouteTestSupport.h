#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "RouteTestSupport.h"
#include "core/AppEvent.h"
#include "core/LogEntry.h"
#include "core/MachineHandle.h"
#include "library/BrennixManager.h"
#include "library/MachineActions.h"
#include "library/MainWindowActions.h"
#include "catalog/DownloadManager.h"
#include "server/access/Clock.h"
#include "server/access/TOTPManager.h"
#include "server/routes/USBPassthroughAccess.h"
#include "support/ImmutableEntry.h"
#include "support/LibraryMainView.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ScriptedDownloadTransport.h"
#include "support/TestFiles.h"

namespace brennix::test {

// The main window as the routes see it: the library, and every action recorded as
// "<action> <name> [select] <source>".
class FakeMainView : public LibraryMainView {
public:
    using LibraryMainView::LibraryMainView;

    void startVM(const std::string& name, bool select, OperationSource source) override;
    void stopVM(const std::string& name, bool select, OperationSource source) override;
    void shutdownVM(const std::string& name, bool select, OperationSource source) override;
    void pauseVM(const std::string& name, OperationSource source) override;
    void suspendVM(const std::string& name, OperationSource source) override;
    void restartVM(const std::string& name, OperationSource source) override;

    std::vector<std::string> actions;
    // A start goes to the machine's window, as at a desktop, and the window answers it on the
    // main queue: started, or with this failure when set (its build failed).
    std::optional<std::string> windowStartFailure;
    // When set, the window's start does not end until endHeldWindowStart.
    bool windowStartHeld = false;
    void endHeldWindowStart(const std::string& name, const Outcome& outcome);
};

// The main window whose start and stop are carried out by the run-time side's installed
// machine actions, as the application's main window does; recorded as FakeMainView records.
class RunningMainView : public FakeMainView {
public:
    using FakeMainView::FakeMainView;

    void startVM(const std::string& name, bool select, OperationSource source) override;
    void stopVM(const std::string& name, bool select, OperationSource source) override;
};

// Every entry under `folder` by its path: a file's content, "<folder>" for a folder, "<link>"
// and its target for a symbolic link.
std::map<std::string, std::string> treeContents(const std::filesystem::path& folder);

// What differs between two trees, one line a path ("gone: …", "changed: …", "added: …"), so
// that a failing check prints the difference, not both trees.
std::vector<std::string> treeDifferences(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after);

// Templates kept in memory with their bundles on disk; saving writes through the library.
struct TestTemplate {
    VirtualMachineConfig config;
    std::optional<std::filesystem::path> bundle;
};

// The application's view of the server over the registered main window's library, with the
// host networks and the ARP table the test sets.
class LibraryServerContext : public ServerContext {
public:
    std::vector<CustomNetwork> networks;
    std::map<std::string, std::string> arp;
    std::shared_ptr<std::map<std::string, TestTemplate>> templates =
        std::make_shared<std::map<std::string, TestTemplate>>();
    // Answers the saves of templates with this failure when set.
    std::optional<std::string> templateSaveFailure;
    // The routes then reach the templates through the application's own store over the
    // library ("template.json" and the bundles in its "templates" folder) instead of `templates`.
    bool storedTemplates = false;

    bool hasMainWindow() const override;
    std::optional<RunningMachine> runningMachine(const std::string&) const override {
        return std::nullopt;
    }
    common::StoredRead<VirtualMachineConfig> configRead(const std::string& name,
                                                        bool quiet) override;
    common::StoredRead<std::vector<CustomNetwork>> customNetworks() const override {
        return networks;
    }
    std::map<std::string, std::string> arpTable() const override { return arp; }
    std::vector<std::string> items() const override;
    bool isLocked(const std::string& name) const override;
    std::optional<MachineState> machineState(const std::string& name) const override;
    bool hasSuspendState(const std::string& name) const override;
    std::optional<std::filesystem::path> bundlesFolder() const override;
    std::shared_ptr<TemplateStore> makeTemplateManager() override;
    // "Default (NAT)" and the custom networks: no host bridge takes part in the tests.
    common::StoredRead<std::vector<std::string>> networkSourceNames() const override;
};

// The machine routes over a real library in a temporary bundles folder, with a fake main view
// registered, logging on and the whole request road (intake, authentication, dispatcher) of
// RouteTestEnvironment.
class MachineRouteTest : public RouteTestEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;
    // Fills `table` with the application's routes over `clock`, nonceSource(), the downloads
    // and the USB passthrough below.
    void registerRoutes();
    // The unlock challenges' nonces: "NONCE-1", "NONCE-2", … recorded in `nonces`.
    std::function<std::string()> nonceSource();

    // The answer of a request with the master token (or `credential`), parsed.
    nlohmann::json call(const std::string& uri, const std::string& method = "GET",
                        const std::string& body = {});
    nlohmann::json callWith(const std::optional<std::string>& credential, const std::string& uri);
    // Sends a GET with the master token on a connection whose handler stays alive until the
    // test ends, for routes that reply later; answers the connection.
    std::shared_ptr<FakeConnection> sendKeepingOpen(const std::string& uri);
    // The same with `credential` in "X-Auth-Token".
    std::shared_ptr<FakeConnection> sendKeepingOpenWith(const std::string& credential,
                                                        const std::string& uri);
    // RouteTestEnvironment's send and sendWith, answering once the request has its answer: a
    // route that reads a machine's configuration first runs once a reading thread has read it.
    std::vector<HTTPResponse> send(const std::string& method, const std::string& uri,
                                   const std::vector<HTTPHeader>& headers = {},
                                   const std::string& body = {});
    std::vector<HTTPResponse> sendWith(const std::optional<std::string>& credential,
                                       const std::string& uri, const std::string& method = "GET");
    // The "message" of an answer, "(none)" when it has none.
    static std::string messageOf(const nlohmann::json& answer);
    static nlohmann::json error(const std::string& message);
    static nlohmann::json success(const std::string& message);

    // A stopped Linux machine written through the model's writer and listed.
    VirtualMachineConfig writeMachine(
        const std::string& name, const std::function<void(VirtualMachineConfig&)>& change = {});
    VirtualMachineConfig readConfig(const std::string& name) const;
    std::filesystem::path bundle(const std::string& name) const;
    std::filesystem::path images() const { return folder() / "images"; }
    std::filesystem::path folder() const { return bundles_->path(); }
    // A dynamic disk "Disk <n>" of `sizeGB` with its sparse image in the bundle.
    Disk addDiskWithImage(VirtualMachineConfig& config, const std::string& machine,
                          std::int64_t sizeGB);
    // Gives the machine a run-time handle in the given state.
    std::shared_ptr<StateHandle> setState(const std::string& name, MachineState state);
    void writeSuspendState(const std::string& name);
    // The library's password lock: the password's digest in the configuration.
    static std::string passwordDigest(const std::string& password);

    // The events posted on the bus since the test began (drained).
    std::vector<AppEventKind> postedEvents();
    // Serves the main queue until `done` holds, adding the events posted meanwhile to `events`
    // when given. Route tasks copy files on the stores' workers (some run qemu-img, slow on a
    // loaded machine): the limit of 60 s only bounds a hang.
    void serveUntil(const std::function<bool()>& done, std::vector<AppEventKind>* events = nullptr);
    void unregisterMainView();
    // The application's machine builder and run-time actions over `library`, and a
    // RunningMainView in place of the fake one: a start or stop asked of the main window runs
    // QEMU on the host that currentHostCapabilities tells. TearDown undoes it before the library
    // goes, so that a stop's follow-up posted to the main queue finds no machine instead of a
    // library that is gone.
    void runMachinesOnQemu();
    // A library without a bundles folder behind a registered main window, as after a start
    // where none was chosen.
    void forgetBundlesFolder();
    // A new library over the settings as they are now, behind a registered main window, as at
    // the application's next start.
    void restartLibrary();

    // The USB passthrough the application's routes are built with; none by default (the routes
    // then say that passthrough is not available). Called once while the table is filled.
    virtual std::shared_ptr<USBPassthroughAccess> usbPassthrough() { return nullptr; }

    ManualAccessClock clock;
    // The downloads the image routes drive, over a scripted transport, with their log lines.
    std::shared_ptr<ScriptedDownloadTransport> transport =
        std::make_shared<ScriptedDownloadTransport>();
    std::vector<std::string> downloadLog;
    std::unique_ptr<DownloadManager> downloads;
    std::unique_ptr<TOTPManager> totp;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<FakeMainView> view;
    std::shared_ptr<LibraryServerContext> libraryContext;
    std::map<std::string, std::shared_ptr<MachineHandle>> handles;
    std::vector<std::string> nonces;

private:
    std::unique_ptr<MachineActions> runtimeActions_;
    std::unique_ptr<TemporaryDirectory> bundles_;
    std::unique_ptr<TemporaryDirectory> outside_;
    std::vector<AppEventKind> events_;
    std::vector<std::shared_ptr<RequestHandler>> openHandlers_;
    std::optional<boost::signals2::scoped_connection> subscription_;
};

}  // namespace brennix::test
