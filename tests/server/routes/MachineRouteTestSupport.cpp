/*
 * Runs the application's routes against a library in temporary folders. SetUp builds the library,
 * a fake main view and a server context, then registers the routes; send() passes a request in and
 * runs the main queue until an answer is there. The context finds the library through the view
 * registered with DockMenu, so taking the view away also takes the library away from the routes.
 * The views record actions as text, and the running view also passes starts and stops on to the
 * installed machine actions. TearDown releases everything in an order that keeps queued work from
 * reaching a library that is gone.
 */
#include "MachineRouteTestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/MainQueue.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/CredentialCipher.h"
#include "common/Digest.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "library/MachineActions.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "platform/search/FileSearchIndex.h"
#include "runtime/RuntimeInstall.h"
#include "runtime/RuntimeMachineActions.h"
#include "runtime/VirtualMachineHeadless.h"
#include "runtime/VirtualMachineManager.h"
#include "server/routes/ApplicationRoutes.h"
#include "server/routes/CheckpointRoutes.h"
#include "server/routes/CreatePatchParameters.h"
#include "server/routes/LinkedCloneRoutes.h"
#include "server/routes/NetworkRoutes.h"
#include "server/routes/RouteDispatch.h"
#include "server/routes/SnapshotRoutes.h"
#include "server/routes/TemplateManagerStore.h"
#include "server/routes/TemplateRoutes.h"
#include "server/routes/VMConfigRoutes.h"
#include "server/routes/VMCreateRoutes.h"
#include "server/routes/VMDeviceRoutes.h"
#include "server/routes/VMDiskRoutes.h"
#include "server/routes/VMInfoRoutes.h"
#include "server/routes/VMLifecycleRoutes.h"
#include "server/routes/VMNetworkRoutes.h"
#include "support/LibrarySetup.h"

namespace brennix::test {

namespace {

std::string sourceText(OperationSource source) {
    return source == OperationSource::remote ? "remote" : "ui";
}

// Carries the spaces on both sides, so "start alpha" and "ui" join to "start alpha select ui" or
// to "start alpha ui".
std::string selectText(bool select) { return select ? " select " : " "; }

// Looks the library up through the view at each call and keeps no pointer, so a replaced or
// cleared view takes effect at once. Null while no view is registered.
BrennixManager* registeredLibrary() {
    MainWindowActions* view = DockMenu::shared().mainView();
    return view ? &view->library() : nullptr;
}

// A template store over a map shared with the test, so a saved config shows up there. A failure
// text, when set, makes saves fail before the map or the disk is touched.
class TestTemplates : public ServerContext::TemplateStore {
public:
    TestTemplates(std::shared_ptr<std::map<std::string, TestTemplate>> entries,
                  std::optional<std::string> failure)
        : entries_(std::move(entries)), failure_(std::move(failure)) {}

    common::StoredRead<std::optional<VirtualMachineConfig>> templateConfig(
        const std::string& name) override {
        const auto found = entries_->find(name);
        // An unknown name is a successful read of nothing, not a read failure.
        if (found == entries_->end()) return std::optional<VirtualMachineConfig>();
        return std::optional<VirtualMachineConfig>(found->second.config);
    }
    common::StoredRead<std::optional<std::filesystem::path>> bundleURLForTemplate(
        const std::string& name) override {
        const auto found = entries_->find(name);
        if (found == entries_->end()) return std::optional<std::filesystem::path>();
        return found->second.bundle;
    }
    Outcome saveTemplateConfig(const std::string& name, const VirtualMachineConfig& config,
                               const ConfigStamp&) override {
        if (failure_) return Outcome::failure(*failure_);
        const auto found = entries_->find(name);
        if (found == entries_->end() || !found->second.bundle) {
            return Outcome::failure("No Template found for " + name);
        }
        BrennixManager* library = registeredLibrary();
        // The bundle is written first and the map entry changed only once that has succeeded, so a
        // failed write leaves the old config in the map.
        if (!library || !library->applyConfigToBundle(*found->second.bundle, config)) {
            return Outcome::failure("Failed to save config for " + name);
        }
        found->second.config = config;
        return Outcome::ok();
    }

private:
    std::shared_ptr<std::map<std::string, TestTemplate>> entries_;
    std::optional<std::string> failure_;
};

}  // namespace

// Records the start and then plays the window's part: a queued task takes the waiters for this
// name and gives each the outcome, success or the set failure. While windowStartHeld is set
// nothing is queued, and the waiters stay until endHeldWindowStart is called.
void FakeMainView::startVM(const std::string& name, bool select, OperationSource source) {
    actions.push_back("start " + name + selectText(select) + sourceText(source));
    library().expectWindowStart(name);
    if (windowStartHeld) return;
    // The failure text is copied here, so changing windowStartFailure later does not alter a start
    // already queued. The library is captured by reference and has to outlive the task.
    MainQueue::shared().post([&owner = library(), name, failure = windowStartFailure] {
        for (const auto& waiter : owner.takeWindowStartWaiters(name)) {
            waiter(failure ? Outcome::failure(*failure) : Outcome::ok());
        }
    });
}

void FakeMainView::endHeldWindowStart(const std::string& name, const Outcome& outcome) {
    for (const auto& waiter : library().takeWindowStartWaiters(name)) waiter(outcome);
}

void FakeMainView::stopVM(const std::string& name, bool select, OperationSource source) {
    actions.push_back("stop " + name + selectText(select) + sourceText(source));
}

// Needs installed machine actions, which runMachinesOnQemu sets up before it registers this view.
// The start is recorded here and not through the base method, because that one would also queue an
// invented outcome for the waiters. The base stop only records, so stopVM can call it.
void RunningMainView::startVM(const std::string& name, bool select, OperationSource source) {
    actions.push_back("start " + name + selectText(select) + sourceText(source));
    MachineActions::installed()->startVM(MachineTarget::resolvedNow(name), select, source);
}

void RunningMainView::stopVM(const std::string& name, bool select, OperationSource source) {
    FakeMainView::stopVM(name, select, source);
    MachineActions::installed()->stopVM(MachineTarget::resolvedNow(name), select, source);
}

void FakeMainView::shutdownVM(const std::string& name, bool select, OperationSource source) {
    actions.push_back("shutdown " + name + selectText(select) + sourceText(source));
}

void FakeMainView::pauseVM(const std::string& name, OperationSource source) {
    actions.push_back("pause " + name + " " + sourceText(source));
}

void FakeMainView::suspendVM(const std::string& name, OperationSource source) {
    actions.push_back("suspend " + name + " " + sourceText(source));
}

void FakeMainView::restartVM(const std::string& name, OperationSource source) {
    actions.push_back("restart " + name + " " + sourceText(source));
}

namespace {

// A file's content; for a large one (a sparse disk image) its size and a digest of its data
// ranges with their offsets, so that its holes are never read.
std::string fileContent(const std::filesystem::path& path) {
    // A file that cannot be opened yields the error text as its content, so the walk over the tree
    // goes on. O_NOFOLLOW refuses a symbolic link at the end of the path; treeContents records
    // links itself.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::string("<unreadable> ") + std::strerror(errno);
    struct stat status {};
    ::fstat(descriptor, &status);
    std::string content;
    // Reads from the first offset up to, but not including, the second. A short read shortens the
    // result, and a failed one leaves it empty.
    const auto readRange = [&](off_t from, off_t to) {
        std::string bytes(static_cast<std::size_t>(to - from), '\0');
        const ssize_t count = ::pread(descriptor, bytes.data(), bytes.size(), from);
        bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        return bytes;
    };
    // 1048576 bytes. It is both the largest size kept as plain content and the largest piece read
    // at once from a bigger file.
    constexpr off_t kWhole = 1 << 20;
    if (status.st_size <= kWhole) {
        content = readRange(0, status.st_size);
    } else {
        std::string ranges;
        // Goes from one data range to the next; SEEK_DATA returns -1 when no data follows, which
        // ends the loop. With data at 0 to 65536 and at 2097152 to 2162688, ranges receives "0:"
        // and the first bytes, then "2097152:" and the second.
        for (off_t at = ::lseek(descriptor, 0, SEEK_DATA); at >= 0 && at < status.st_size;) {
            // A long data range is cut into pieces. With data from 0 to 3 MiB the first end is
            // 1048576, and SEEK_DATA from there returns that same offset, so three pieces follow
            // one another without a gap.
            const off_t end = std::min<off_t>(::lseek(descriptor, at, SEEK_HOLE), at + kWhole);
            ranges += std::to_string(at) + ":" + readRange(at, end);
            at = ::lseek(descriptor, end, SEEK_DATA);
        }
        // The size is part of the text because a hole at the end of the file adds nothing to the
        // digest.
        content = "<" + std::to_string(status.st_size) + " bytes> " + common::sha256Hex(ranges);
    }
    ::close(descriptor);
    return content;
}

}  // namespace

std::map<std::string, std::string> treeContents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Links are tested first, since is_regular_file follows a link and would describe its
        // target.
        if (entry.is_symlink()) {
            contents[entry.path().string()] = "<link>" + std::filesystem::read_symlink(entry).string();
        } else if (!entry.is_regular_file()) {
            contents[entry.path().string()] = "<folder>";
        } else {
            contents[entry.path().string()] = fileContent(entry.path());
        }
    }
    return contents;
}

std::vector<std::string> treeDifferences(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
    return entryDifferences(before, after);
}

bool LibraryServerContext::hasMainWindow() const { return registeredLibrary() != nullptr; }

common::StoredRead<VirtualMachineConfig> LibraryServerContext::configRead(const std::string& name,
                                                                         bool quiet) {
    BrennixManager* library = registeredLibrary();
    if (!library) {
        return common::ReadFailure{name, common::ReadFailureReason::missing, "no library"};
    }
    return library->configRead(name, quiet);
}

std::vector<std::string> LibraryServerContext::items() const {
    BrennixManager* library = registeredLibrary();
    return library ? library->items() : std::vector<std::string>{};
}

bool LibraryServerContext::isLocked(const std::string& name) const {
    BrennixManager* library = registeredLibrary();
    return library && library->isLocked(name);
}

std::optional<MachineState> LibraryServerContext::machineState(const std::string& name) const {
    BrennixManager* library = registeredLibrary();
    // A machine for which the library holds no object gives nullopt, as a missing library does, so
    // the caller can tell this from a reported state.
    if (!library || !library->virtualMachine(name)) return std::nullopt;
    return library->machineState(name);
}

bool LibraryServerContext::hasSuspendState(const std::string& name) const {
    BrennixManager* library = registeredLibrary();
    return library && library->hasSuspendState(name);
}

std::optional<std::filesystem::path> LibraryServerContext::bundlesFolder() const {
    BrennixManager* library = registeredLibrary();
    return library ? library->appURL() : std::nullopt;
}

// Chooses the store anew at each call. Without a registered library even storedTemplates falls
// back to the map. Each TestTemplates holds its own copy of templateSaveFailure, so a change
// reaches only stores made afterwards.
std::shared_ptr<ServerContext::TemplateStore> LibraryServerContext::makeTemplateManager() {
    BrennixManager* library = registeredLibrary();
    if (storedTemplates && library) return std::make_shared<TemplateManagerStore>(*library);
    return std::make_shared<TestTemplates>(templates, templateSaveFailure);
}

common::StoredRead<std::vector<std::string>> LibraryServerContext::networkSourceNames() const {
    std::vector<std::string> names{"Default (NAT)"};
    for (const auto& network : networks) names.push_back(network.name);
    return names;
}

// Builds the fixture from the bottom up: settings, library, view, context, routes. The settings
// and the variable store file are there before the library is constructed, and the view is
// registered before anything asks the context for a library.
void MachineRouteTest::SetUp() {
    RouteTestEnvironment::SetUp();
    bundles_ = std::make_unique<TemporaryDirectory>();
    // A second folder, so that the variable store file does not turn up among the bundles.
    outside_ = std::make_unique<TemporaryDirectory>();
    UserDefaultManager::shared().set("logs", true);
    storeBundlesFolder(folder());
    const auto variables = outside_->path() / "VARS.fd";
    writeText(variables, std::string(4096, '\x5a'));

    BrennixManager::Services services = libraryServices(dataHome());
    services.variableStoreTemplate = variables;
    library = std::make_unique<BrennixManager>(services);
    view = std::make_unique<FakeMainView>(*library);
    DockMenu::shared().setMainView(view.get());

    libraryContext = std::make_shared<LibraryServerContext>();
    // Asks the context at each call, so the list follows a library that is replaced later and is
    // empty while no view is registered.
    listedMachines = [this] { return libraryContext->items(); };
    // The dispatcher is given the table while it still lacks the routes; registerRoutes fills that
    // same table below.
    installRouteDispatcher(*hooks, table, libraryContext);
    clock.set(now);
    registerRoutes();

    subscription_.emplace(EventBus::shared().subscribe([this](const std::optional<AppEvent>& e) {
        if (e) events_.push_back(e->kind);
    }));
    // Work queued during the setup is run now and its events are dropped, so that postedEvents
    // reports only what comes after it.
    mainQueue.runPending();
    events_.clear();
}

// Gives predictable nonces, NONCE-1, NONCE-2 and so on, and keeps each in nonces for comparison.
// The returned function uses this fixture and must not outlive it.
std::function<std::string()> MachineRouteTest::nonceSource() {
    return [this] {
        nonces.push_back("NONCE-" + std::to_string(nonces.size() + 1));
        return nonces.back();
    };
}

void MachineRouteTest::registerRoutes() {
    DownloadManager::Services downloadServices;
    downloadServices.transport = transport;
    downloadServices.log = [this](LogType, const std::string& message) {
        downloadLog.push_back(message);
    };
    // Both managers have to exist before the registration below, which dereferences them.
    downloads = std::make_unique<DownloadManager>(std::move(downloadServices));
    totp = std::make_unique<TOTPManager>(clock);
    // The table the application serves, built by the application's own registration.
    registerApplicationRoutes(*table, ApplicationRouteServices{
                                          .clock = clock,
                                          .totp = *totp,
                                          .downloads = *downloads,
                                          .sessions = nullptr,
                                          .usb = usbPassthrough(),
                                          .nonceSource = nonceSource(),
                                      });
}

// Releases what SetUp and the test built, users before the things they use. Machines run by the
// runtime need the longer way, which starts only if runMachinesOnQemu was called.
void MachineRouteTest::TearDown() {
    if (runtimeActions_) {
        // A failed test may leave a run going: end it and break its runner's cycle. The library
        // goes only once every machine's run-time side has let go, so that no follow-up its
        // threads post to the main queue finds a library that is gone.
        std::vector<std::weak_ptr<MachineHandle>> machines;
        for (const auto& [name, handle] : library->virtualMachines()) {
            machines.push_back(handle);
            const auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(handle);
            // A handle of another type, or one whose runner is already gone, is simply removed
            // from the library.
            if (const auto runner = manager ? manager->virtualMachineHeadless.lock() : nullptr) {
                manager->tearDown();
                runner->setVirtualMachineManager(nullptr);
            }
            library->removeVirtualMachine(name);
        }
        // install was given a bare pointer, so it is cleared before the object behind it is
        // destroyed.
        MachineActions::install(nullptr);
        runtimeActions_.reset();
        // The list holds weak pointers and so keeps no machine alive itself. The queue is served
        // until all of them have expired; if that takes longer than the time limit, a test failure
        // is recorded and the teardown goes on.
        serveUntil([&] {
            return std::all_of(machines.begin(), machines.end(),
                               [](const auto& machine) { return machine.expired(); });
        });
    }
    // Queued tasks run while the library and the view still exist, since a task such as the one
    // from FakeMainView::startVM holds a reference to the library.
    mainQueue.runPending();
    subscription_.reset();
    openHandlers_.clear();
    unregisterMainView();
    handles.clear();
    downloads.reset();
    totp.reset();
    library.reset();
    LogManager::shared().flush();
    // A second run picks up whatever the releases above have posted, before the base class takes
    // its own parts down.
    mainQueue.runPending();
    RouteTestEnvironment::TearDown();
}

// Takes the view out of DockMenu but leaves the object alive. DockMenu was given a bare pointer,
// so this has to happen before the view is replaced or its library destroyed.
void MachineRouteTest::unregisterMainView() {
    if (view) DockMenu::shared().clearMainView(view.get());
}

// Switches the fixture from recorded actions to real runs. The non-null runtimeActions_ later
// tells TearDown that machines may have to be ended.
void MachineRouteTest::runMachinesOnQemu() {
    RuntimeOptions options;
    // Empty functions keep a run from showing notifications or sending webhooks through these
    // services.
    options.services.notify = [](const std::string&, const std::string&) {};
    options.services.sendWebhooks = [](std::string_view, const std::string&,
                                       const std::vector<std::string>&) {};
    installRuntime(*library, options);
    runtimeActions_ = std::make_unique<RuntimeMachineActions>(*library);
    MachineActions::install(runtimeActions_.get());
    // The old view is unregistered before the assignment below destroys it.
    unregisterMainView();
    view = std::make_unique<RunningMainView>(*library);
    DockMenu::shared().setMainView(view.get());
}

// The setting is removed first, so the library built afterwards starts without a stored bundles
// folder.
void MachineRouteTest::forgetBundlesFolder() {
    UserDefaultManager::shared().removeObject(BrennixManager::kBundlesFolderKey);
    restartLibrary();
}

// Puts a new library over the same data folder, as after a restart of the application. The
// assignment destroys the old library while the old view still refers to it, so the view is
// unregistered first and replaced right after. Context and routes can stay, because the context
// looks the library up at each call. The variable store template from SetUp is not set again.
void MachineRouteTest::restartLibrary() {
    unregisterMainView();
    library = std::make_unique<BrennixManager>(libraryServices(dataHome()));
    view = std::make_unique<FakeMainView>(*library);
    DockMenu::shared().setMainView(view.get());
}

// Hands the request in and, if no answer is there yet, runs the main queue until one is. When the
// time limit passes the list comes back empty, which call() and callWith() record as a failure.
std::vector<HTTPResponse> MachineRouteTest::send(const std::string& method, const std::string& uri,
                                                 const std::vector<HTTPHeader>& headers,
                                                 const std::string& body) {
    RouteTestEnvironment::send(method, uri, headers, body);
    // Serves the queue without taking the events the test looks at; the limit bounds a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (connection->responses().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mainQueue.runPending();
    }
    return connection->responses();
}

std::vector<HTTPResponse> MachineRouteTest::sendWith(const std::optional<std::string>& credential,
                                                     const std::string& uri,
                                                     const std::string& method) {
    std::vector<HTTPHeader> headers;
    // Without a credential the header is left out altogether, which is not the same as sending an
    // empty one.
    if (credential) headers.push_back({"X-Auth-Token", *credential});
    return send(method, uri, headers);
}

// Sends with the master token and expects exactly one response. Any other number records a failure
// and returns null, so the test goes on instead of indexing a missing element.
nlohmann::json MachineRouteTest::call(const std::string& uri, const std::string& method,
                                      const std::string& body) {
    const auto responses = send(method, uri, {{"X-Auth-Token", master}}, body);
    if (responses.size() != 1) {
        ADD_FAILURE() << uri << ": " << responses.size() << " responses";
        return nullptr;
    }
    // With exceptions turned off, a body that is not JSON gives a discarded value; messageOf
    // answers "(none)" for it.
    return nlohmann::json::parse(responses[0].body, nullptr, false);
}

std::shared_ptr<FakeConnection> MachineRouteTest::sendKeepingOpen(const std::string& uri) {
    return sendKeepingOpenWith(master, uri);
}

// Does not wait for an answer: the caller gets the connection and watches it while serving the
// queue itself. Each call has its own handler, which openHandlers_ holds until TearDown, so that a
// request can stay open next to those made through send().
std::shared_ptr<FakeConnection> MachineRouteTest::sendKeepingOpenWith(const std::string& credential,
                                                                      const std::string& uri) {
    auto wire = std::make_shared<FakeConnection>(clientAddress);
    openHandlers_.push_back(std::make_shared<RequestHandler>(hooks));
    HTTPRequestHead head;
    head.method = "GET";
    head.uri = uri;
    head.headers = {{"X-Auth-Token", credential}};
    // The head is set on the handler directly, because handleRequest takes only the connection and
    // the body, which is empty here.
    openHandlers_.back()->requestHead = head;
    openHandlers_.back()->handleRequest(wire, {});
    return wire;
}

nlohmann::json MachineRouteTest::callWith(const std::optional<std::string>& credential,
                                          const std::string& uri) {
    const auto responses = sendWith(credential, uri);
    if (responses.size() != 1) {
        ADD_FAILURE() << uri << ": " << responses.size() << " responses";
        return nullptr;
    }
    return nlohmann::json::parse(responses[0].body, nullptr, false);
}

// Lets a test compare the message without first checking the answer's form: null, a discarded
// value or an object without the key gives "(none)". A message that is present must be a string,
// otherwise get throws.
std::string MachineRouteTest::messageOf(const nlohmann::json& answer) {
    if (!answer.is_object() || !answer.contains("message")) return "(none)";
    return answer["message"].get<std::string>();
}

nlohmann::json MachineRouteTest::error(const std::string& message) {
    return {{"result", "error"}, {"message", message}};
}

nlohmann::json MachineRouteTest::success(const std::string& message) {
    return {{"result", "success"}, {"message", message}};
}

// Writes the config into the bundle and then brings the library up to date with it, so the machine
// can be used in the next request. The same steps serve for a new name and for one written before.
VirtualMachineConfig MachineRouteTest::writeMachine(
    const std::string& name, const std::function<void(VirtualMachineConfig&)>& change) {
    VirtualMachineConfig config = writeMachineConfig(bundle(name), name, change);
    library->dropConfig(name);
    library->loadItems();
    return config;
}

// Parses the file in the bundle and does not ask the library, so a test sees what was really
// saved.
VirtualMachineConfig MachineRouteTest::readConfig(const std::string& name) const {
    return VirtualMachineConfig::fromJSONText(readText(bundle(name) / "config.json"));
}

std::filesystem::path MachineRouteTest::bundle(const std::string& name) const {
    return folder() / (name + ".zelk");
}

// Creates the image in the machine's bundle and adds the disk to the given config only; saving
// that config is up to the caller. The name counts on from the disks present, so a config with two
// gets "Disk 3".
Disk MachineRouteTest::addDiskWithImage(VirtualMachineConfig& config, const std::string& machine,
                                        std::int64_t sizeGB) {
    Disk disk;
    disk.id = common::UUID::random();
    disk.name = "Disk " + std::to_string(config.disks.size() + 1);
    disk.size = sizeGB;
    disk.type = DiskType::dynamic;
    std::filesystem::create_directories(bundle(machine));
    EXPECT_TRUE(
        createDynamicDiskImage(diskImagePath(bundle(machine), disk.id), sizeGB, machine).success);
    config.disks.push_back(disk);
    return disk;
}

// Puts a handle with the wanted state into the library without running a machine. The builder
// ignores its arguments and stays set, so a machine built later through it gets this same handle
// until another builder is set.
std::shared_ptr<StateHandle> MachineRouteTest::setState(const std::string& name,
                                                        MachineState state) {
    auto handle = std::make_shared<StateHandle>(state);
    library->setMachineBuilder(
        [handle](BrennixManager&, const std::string&, const VirtualMachineConfig&,
                 OperationSource) -> std::shared_ptr<MachineHandle> { return handle; });
    EXPECT_EQ(library->makeVirtualMachineManager(name, OperationSource::ui), handle);
    handles[name] = handle;
    // Whatever creating the machine has posted is run here, so that it does not mix with the next
    // request.
    mainQueue.runPending();
    return handle;
}

void MachineRouteTest::writeSuspendState(const std::string& name) {
    writeText(suspendStatePath(bundle(name)), "saved");
}

std::string MachineRouteTest::passwordDigest(const std::string& password) {
    return *common::sha256Base64(password);
}

// Hands over the events gathered since the last call. The queue is run first, so that events
// caused by waiting tasks are included.
std::vector<AppEventKind> MachineRouteTest::postedEvents() {
    mainQueue.runPending();
    auto events = std::move(events_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    events_.clear();
    return events;
}

// Runs the main queue until done() holds, asking only after queued tasks have run. Events that
// arrive meanwhile are taken out of the fixture: they go to the given list or, without one, are
// lost to a later postedEvents.
void MachineRouteTest::serveUntil(const std::function<bool()>& done,
                                  std::vector<AppEventKind>* events) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto event : postedEvents()) {
            if (events) events->push_back(event);
        }
        if (done()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the task did not finish";
}

}  // namespace brennix::test
