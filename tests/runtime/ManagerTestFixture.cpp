/*
 * Builds the surroundings in which the manager tests run: a real library on a temporary bundles
 * folder, hand-driven queues, and doubles for the emulator, stores, displays and outgoing
 * messages. Most doubles that report something write a line into the one event list, which lets a
 * test compare the order of unrelated effects. SetUp creates the library, makeManager saves the
 * config and has the library build the manager through services(), and drain runs both queues.
 * Snapshots wait in the stores until a test finishes them, and time moves only with the main
 * queue.
 */
#include "ManagerTestFixture.h"

#include <fstream>
#include <sstream>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "platform/search/FileSearchIndex.h"

namespace brennix::test {

// A fixed base for the test clock, so recorded dates can be written as whole seconds since this
// point and do not depend on the real time.
const std::chrono::system_clock::time_point ManagerTest::kEpoch =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// GoogleTest finds this function by its name and argument type and uses it to print records when a
// comparison fails, instead of dumping raw bytes.
void PrintTo(const LogRecord& record, std::ostream* out) {
    *out << "{" << record.source << ", " << toText(record.type) << ", \"" << record.message
         << "\"}";
}

namespace {

// Turns statistics calls into event lines. It holds references only, so the event list and the
// stores must outlive it.
class RecordingStatistics : public MachineStatistics {
public:
    RecordingStatistics(EventLog& events, RecordingStores& stores)
        : events_(events), stores_(stores) {}

    bool log() const override { return log_; }
    void setLog(bool on) override { log_ = on; }
    // Read from the stores at each call, so a test can set the start time after the manager was
    // built.
    std::optional<std::chrono::system_clock::time_point> vmStartTime() const override {
        return stores_.vmStartTime;
    }
    void recordStart() override { events_.push_back("recordStart"); }
    // Writes the date as seconds after kEpoch and adds the uptime only if there is one. A date 90
    // seconds after kEpoch with an uptime of 90 gives "recordStop 90 uptime 90"; without an uptime
    // it is "recordStop 90".
    void recordStop(std::chrono::system_clock::time_point date,
                    std::optional<double> uptime) override {
        std::ostringstream text;
        text
            << "recordStop "
            << std::chrono::duration_cast<std::chrono::seconds>(date - ManagerTest::kEpoch).count();
        if (uptime) text << " uptime " << *uptime;
        events_.push_back(text.str());
    }

private:
    EventLog& events_;
    RecordingStores& stores_;
    bool log_ = true;
};

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// --- RecordingStores.

std::shared_ptr<MachineStatistics> RecordingStores::makeStatistics(BrennixManager&,
                                                                   const std::string&) {
    // Each call gives a new object, but the start time lives in the stores, so all of them see the
    // same value.
    return std::make_shared<RecordingStatistics>(events_, *this);
}

// Notes the request and keeps the finish callbacks without running them. The start stays parked
// until the test calls finishStartSnapshot.
void RecordingStores::takeStartSnapshot(BrennixManager&, const std::string& name,
                                        AutoSnapshotType type, const AutoSnapshots&,
                                        StartSnapshotFinish finish) {
    events_.push_back("snapshot " + std::string(toText(type)) + " " + name);
    startFinishes_.push_back(std::move(finish));
}

// Parked like a start snapshot but in a list of its own, so the two kinds can be counted and
// finished separately.
void RecordingStores::takeShutdownSnapshot(BrennixManager&, const std::string& name,
                                           const AutoSnapshots&, ShutdownSnapshotFinish finish) {
    events_.push_back("snapshot On Shutdown " + name);
    shutdownFinishes_.push_back(std::move(finish));
}

// Finishes the oldest waiting snapshot; at least one must be waiting, since front() needs a
// non-empty list. The two optional callbacks run first and startMachine last.
void RecordingStores::finishStartSnapshot() {
    // Taken out of the list before anything runs, so a callback that asks for another snapshot can
    // add to the list without disturbing this one.
    auto finish = std::move(startFinishes_.front());
    startFinishes_.erase(startFinishes_.begin());
    if (finish.first) finish.first();
    if (finish.second) finish.second();
    finish.startMachine();
}

// Also needs a waiting entry. The action may be empty, but finalAction is called without a check
// and must be set.
void RecordingStores::finishShutdownSnapshot() {
    auto finish = std::move(shutdownFinishes_.front());
    shutdownFinishes_.erase(shutdownFinishes_.begin());
    if (finish.action) finish.action();
    finish.finalAction();
}

// --- Display doubles.

void FakeBackgroundDisplay::captureScreenshotJpeg(double quality, ImageDataCompletion completion) {
    // The quality becomes part of the returned bytes, so a test can see both which source made the
    // picture and which quality was asked for: 0.5 gives "own-jpeg 0.5". The completion runs
    // before the call returns.
    std::ostringstream text;
    text << "own-jpeg " << quality;
    completion(bytes(text.str()));
}

void FakeBackgroundDisplay::captureScreenshotPng(ImageDataCompletion completion) {
    completion(bytes("own-png"));
}

void FakeBackgroundDisplay::setDisplayResolution(int width, int height) {
    calls.push_back("resolution " + std::to_string(width) + "x" + std::to_string(height));
}

void FakeBackgroundDisplay::injectInput(const std::string& message) {
    calls.push_back("input " + message);
}

void FakeScreenStream::updateCaptureSize(int width, int height) {
    calls.push_back("capture size " + std::to_string(width) + "x" + std::to_string(height));
}

std::optional<std::vector<std::uint8_t>> FakeScreenStream::encodeJpeg(const RasterImage&,
                                                                      double quality) const {
    // Switching encodes off makes the encoder give no data, which lets a test follow the path of a
    // failed encoding.
    if (!encodes) return std::nullopt;
    std::ostringstream text;
    text << "stream-jpeg " << quality;
    return bytes(text.str());
}

std::optional<std::vector<std::uint8_t>> FakeScreenStream::encodePng(const RasterImage&) const {
    if (!encodes) return std::nullopt;
    return bytes("stream-png");
}

// --- FakeRunner.

void FakeRunner::start(OperationSource source) {
    events_.push_back(std::string("runner start ") +
                      (source == OperationSource::ui ? "ui" : "remote"));
}

void FakeRunner::stop(bool quiet) {
    // A bool goes through to_string as a number, so the line ends in quiet=1 or quiet=0, not in
    // true or false.
    events_.push_back("runner stop quiet=" + std::to_string(quiet));
}

void FakeRunner::pause(bool quiet) {
    events_.push_back("runner pause quiet=" + std::to_string(quiet));
}

void FakeRunner::suspend(bool quiet) {
    events_.push_back("runner suspend quiet=" + std::to_string(quiet));
}

// --- ManagerTest.

void ManagerTest::SetUp() {
    CoreTestEnvironment::SetUp();
    UserDefaultManager::shared().set("logs", true);
    // The folder object must exist before bundle() can be used, and the bundles folder must be in
    // the settings before the library is built further down.
    bundles_.emplace();
    std::filesystem::create_directories(bundle());
    UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                     SecurityBookmarks::makeBookmark(bundles()));
    BrennixManager::Services libraryServices;
    libraryServices.searchIndex =
        std::make_shared<FileSearchIndex>(dataHome() / "Brennix" / "search");
    library = std::make_unique<BrennixManager>(libraryServices);
    // Each change signal of the library becomes a "refreshRunningState" event, which is how the
    // tests see that the list of machines was told.
    willChange_ = library->willChange.connect([this] { events.push_back("refreshRunningState"); });

    config = VirtualMachineConfig::initDefault();
    config.general.name = kName;
    config.disks.clear();
    config.webhookUrls = {ConfigText(kWebhook)};
    machineQueue = std::make_shared<ManualMachineQueue>();
    // Shares the fixture's event list, so snapshots and statistics appear in order with the other
    // events.
    stores = std::make_shared<RecordingStores>(events);
    powerEvents = std::make_shared<ManualHostPowerEvents>(mainQueue);
}

void ManagerTest::TearDown() {
    // The order matters: pending work runs while the library still exists, the signal is cut so
    // that taking the library down adds no events, and the queue runs once more for whatever that
    // left behind. The bundles folder goes only after its users.
    mainQueue.runPending();
    willChange_.disconnect();
    library.reset();
    LogManager::shared().flush();
    mainQueue.runPending();
    bundles_.reset();
    CoreTestEnvironment::TearDown();
}

std::filesystem::path ManagerTest::bundle() const { return bundlePath(bundles(), kName); }

std::filesystem::path ManagerTest::savedStatePath() const { return suspendStatePath(bundle()); }

VirtualMachineManager::Services ManagerTest::services() {
    VirtualMachineManager::Services services;
    // Managers made in one test share this queue, so a single drain serves them all.
    services.makeQueue = [this] { return machineQueue; };
    services.makeMachine = [this](MachineSpec machineSpec, std::shared_ptr<MachineQueue> queue,
                                  const std::string&) {
        auto made = std::make_shared<FakeMachine>(std::move(machineSpec), std::move(queue));
        // A plain pointer without ownership. It is replaced whenever a new machine is made, so
        // tests see the latest one, and it is valid only while something else keeps that machine
        // alive.
        machine = made.get();
        return made;
    };
    services.stores = stores;
    services.hostPowerEvents = powerEvents;
    services.makeBackgroundDisplay =
        [this](BackgroundDisplayRequest request) -> std::shared_ptr<BackgroundDisplay> {
        // Returning null lets a test act as if no background display could be made.
        if (!makesDisplays) return nullptr;
        displays.push_back(std::make_shared<FakeBackgroundDisplay>(std::move(request)));
        return displays.back();
    };
    services.makeScreenStream =
        [this](std::shared_ptr<DisplayWindow> window) -> std::shared_ptr<ScreenStream> {
        if (screenStreamFactory) return screenStreamFactory(std::move(window));
        streams.push_back(std::make_shared<FakeScreenStream>(window->windowNumber()));
        return streams.back();
    };
    // Runs the work on the spot, so background steps are finished when the call returns and need
    // no waiting.
    services.runInBackground = [](std::function<void()> work) { work(); };
    services.usbDeviceRoot = usbDeviceRoot;
    services.notify = [this](const std::string& title, const std::string& body) {
        events.push_back("notify " + title + ": " + body);
    };
    services.sendWebhooks = [this](std::string_view event, const std::string& name,
                                   const std::vector<std::string>& urls) {
        std::string text = "webhook " + std::string(event) + " " + name;
        for (const auto& url : urls) text += " " + url;
        events.push_back(text);
    };
    services.postEvent = [this](AppEvent event) {
        // Indexed by the numeric value of the event kind, so the names must stay in the order of
        // the enum. The isMachineRequest check below comes before any use of the table.
        static const char* const kNames[] = {"vmStart",   "vmStop",     "vmPause",
                                             "vmSuspend", "vmShutdown", "vmRestart"};
        if (event.isMachineRequest()) {
            events.push_back("event " + std::string(kNames[static_cast<int>(event.kind)]) + " " +
                             event.name);
        } else if (event.kind == AppEventKind::refreshExtraDetails) {
            events.push_back("event refreshExtraDetails");
        } else if (event.kind == AppEventKind::scheduleChanged) {
            events.push_back("event scheduleChanged");
        } else {
            events.push_back("event other");
        }
    };
    // The clock is tied to the main queue: advancing the queue by 90 seconds moves the time by the
    // same 90 seconds.
    services.clock = [this] { return kEpoch + mainQueue.now(); };
    // Comes last, so a test can replace any of the defaults set above.
    if (adjustServices) adjustServices(services);
    return services;
}

// Goes the way of the real library: save the config, load the list, then let the library build the
// manager by name. Changes to config must therefore be made before this call. The library keeps
// its own reference to the manager beside the one returned.
std::shared_ptr<VirtualMachineManager> ManagerTest::makeManager() {
    EXPECT_TRUE(library->saveConfig(config));
    library->loadItems();
    library->setMachineBuilder([this](BrennixManager& owner, const std::string& name,
                                      const VirtualMachineConfig& loaded,
                                      OperationSource) -> std::shared_ptr<MachineHandle> {
        return VirtualMachineManager::create(name, spec, owner, loaded, services());
    });
    auto handle = library->makeVirtualMachineManager(kName, OperationSource::ui);
    // Lets the work queued by the construction run and then forgets its events, so a test starts
    // with an empty list.
    drain();
    events.clear();
    // Gives null if the library returned no handle or one of another type.
    return std::dynamic_pointer_cast<VirtualMachineManager>(handle);
}

void ManagerTest::drain() { drainQueues(mainQueue, *machineQueue); }

// Adds the place of the call to the result: " vm" on the machine queue and " main" anywhere else,
// for example "completion true main".
VirtualMachineManager::UsbCompletion ManagerTest::outcomeRecorder() {
    return [this](bool success) {
        events.push_back(std::string("completion ") + (success ? "true" : "false") +
                         (machineQueue->isCurrent() ? " vm" : " main"));
    };
}

// The label is copied, but the hook writes through the fixture, so it must not be called after the
// fixture is gone.
VirtualMachineManager::Hook ManagerTest::recorder(const std::string& label) {
    return [this, label] { events.push_back(label); };
}

std::vector<LogRecord> ManagerTest::logRecords() {
    // Work still waiting on the main queue may write log lines, so it runs first; the flush then
    // brings them into the file before it is read.
    mainQueue.runPending();
    auto& log = LogManager::shared();
    log.flush();
    std::vector<LogRecord> records;
    std::ifstream in(log.logFileURL());
    for (std::string line; std::getline(in, line);) {
        // Lines that do not decode as an entry are skipped and not counted.
        if (const auto entry = LogEntry::decodeLine(line)) {
            records.push_back({entry->vmName, entry->type, entry->message});
        }
    }
    return records;
}

// With 5 records and skip 3, the last 2 remain. The minimum keeps the range valid if the log is
// shorter than skip, and the result is then empty.
std::vector<LogRecord> ManagerTest::logRecordsAfter(std::size_t skip) {
    auto records = logRecords();
    records.erase(records.begin(),
                  records.begin() + static_cast<std::ptrdiff_t>(std::min(skip, records.size())));
    return records;
}

// Missing data becomes "none", while data that is present but empty becomes an empty string, so a
// test can tell the two apart.
std::string ManagerTest::text(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) return "none";
    return {data->begin(), data->end()};
}

}  // namespace brennix::test
