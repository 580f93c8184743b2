/*
 * Builds the library the window tests work on and can run real guests in it. One half writes
 * bundles to disk: the machines first, then, for a machine already written, its snapshots,
 * templates and disk images. Dates are offsets from a base passed in, not from the clock, so they
 * come out the same on each run, while snapshot and template identifiers are random. The other
 * half installs the run-time and the machine actions over a library of test guests and takes the
 * actions out again on destruction. UiLibraryTest joins the first half to a test: it fills the
 * folder, stores its path and only then constructs the library.
 */
#include "support/ui/UiLibraryFixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>
#include <thread>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "model/Snapshot.h"
#include "model/Stats.h"
#include "model/Template.h"
#include "stores/TemplateManager.h"
#include "model/VirtualMachineConfig.h"
#include "support/LibrarySetup.h"
#include "support/TestGuest.h"
#include "library/MachineActions.h"
#include "runtime/RuntimeInstall.h"
#include "runtime/RuntimeMachineActions.h"
#include "runtime/VirtualMachineManager.h"
#include "support/ManualMainQueue.h"
#include "support/ManualHostPowerEvents.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/main/view/MainWindow.h"

namespace brennix::test {

namespace {

using std::chrono::hours;

// Starts from fresh statistics and gives the last start and the last stop the same moment, `last`.
void writeStats(const std::filesystem::path& bundle, std::chrono::system_clock::time_point last) {
    Stats stats = Stats::fresh();
    stats.lastStartedAt = last;
    stats.lastStoppedAt = stats.lastStartedAt;
    stats.lastStartedAt = last;
    common::writeFileAtomically(bundle / "stats.json", stats.toJSONText());
}

}  // namespace

// Kept by hand in step with the table in write(): a machine added, removed or moved there needs
// the same change here.
std::vector<std::string> UiLibraryFixture::names() {
    return {kUbuntu, kDebian, kFedora, kAlpine, kKali, kNixos, kSuse, kRocky};
}

void UiLibraryFixture::write(const std::filesystem::path& folder,
                             std::chrono::system_clock::time_point base) {
    std::filesystem::create_directories(folder);
    struct Machine {
        std::string name;
        OperatingSystemDistro distro;
        bool favorite;
        std::optional<std::string> tag;
        std::optional<std::string> group;
        // Hours after `base` of the last start; none for no "stats.json".
        std::optional<int> lastStartedHours;
    };
    // The last starts run in another order than the creation dates, so the two sortings can be
    // told apart: newest start first gives nixos-build (600), Fedora (500), Ubuntu (400), debian
    // (300), alpine (200), Kali (100). Each start also falls after its machine's creation; Kali is
    // the closest, made at 4 * 24 = 96 hours and started at 100. "alpha" comes before "Lab" only
    // when case is ignored.
    const std::vector<Machine> machines = {
        {kUbuntu, OperatingSystemDistro::ubuntu, true, "#FF3B30", "Lab", 400},
        {kDebian, OperatingSystemDistro::debian, false, "#34C759", "Lab", 300},
        {kFedora, OperatingSystemDistro::fedora, true, std::nullopt, "alpha", 500},
        {kAlpine, OperatingSystemDistro::alpine, false, "#FF9500", "alpha", 200},
        {kKali, OperatingSystemDistro::kali, false, std::nullopt, std::nullopt, 100},
        {kNixos, OperatingSystemDistro::nixos, false, "#34C759", std::nullopt, 600},
        {kSuse, OperatingSystemDistro::opensuse, false, std::nullopt, std::nullopt, std::nullopt},
        {kRocky, OperatingSystemDistro::rocky, false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const Machine& machine = machines[i];
        const auto bundle = folder / (machine.name + ".zelk");
        writeMachineConfig(bundle, machine.name, [&](VirtualMachineConfig& config) {
            config.general.distro = machine.distro;
            config.general.descr = "Notes of " + machine.name;
            config.favorite = machine.favorite;
            if (machine.tag) config.tagColor = *machine.tag;
            if (machine.group) config.group = *machine.group;
            config.date = base + hours(24 * int(i));
            // Processors go 2, 4, 6 and round again while memory alternates between 2048 and 4096,
            // so the first six machines all differ in the pair; the seventh (index 6) has the
            // first one's 2 and 2048 again.
            config.cpuMemory.cpuCount = 2 + int(i % 3) * 2;
            config.cpuMemory.memorySize = 2048 * (1 + int(i % 2));
            if (machine.name == kKali) {
                config.security.passwordHashed = std::string(64, 'a');
            }
            if (machine.name == kAlpine) {
                SharedFolder shared;
                shared.path = "/nonexistent/brennix-fixture/shared";
                config.sharedFolders.push_back(shared);
            }
            if (machine.name == kNixos) {
                // Both disks are appended to those the config already has. This one keeps its
                // default path, while the next gets a path and a bookmark of its own;
                // writeDiskImages() tells such disks apart by isExternal().
                Disk inner = Disk::initDefault();
                inner.size = 40;
                config.disks.push_back(inner);
                Disk external = Disk::initDefault();
                external.path = "/nonexistent/brennix-fixture/external.img";
                external.bookmark = std::vector<std::uint8_t>{'b'};
                external.size = 10;
                config.disks.push_back(external);
            }
            if (machine.name == kDebian) {
                config.general.headless = true;
                config.schedule.enabled = true;
                config.schedule.days = {1, 2, 3, 4, 5};
                config.schedule.startTime = "08:00";
                config.schedule.shutdownTime = "18:00";
            }
        });
        if (machine.lastStartedHours) writeStats(bundle, base + hours(*machine.lastStartedHours));
    }
}

std::vector<std::string> UiLibraryFixture::writeSnapshots(
    const std::filesystem::path& folder, const std::string& machine,
    std::chrono::system_clock::time_point base) {
    struct Entry {
        std::string name;
        std::optional<std::string> group;
        bool favorite;
        std::optional<std::string> tag;
        bool automatic;
    };
    const std::vector<Entry> entries = {
        {"Base install", "Work", true, "#34C759", false},
        {"Before update", "Work", false, std::nullopt, false},
        {"Kernel 6.8", "Lab", false, "#FF3B30", false},
        {"Clean state", std::nullopt, true, std::nullopt, false},
        {"nightly", std::nullopt, false, std::nullopt, true},
    };
    // Works on the files alone, without a library, so the machine's bundle must already be in
    // `folder`: the copy below throws when it is missing.
    const auto directory = folder / "snapshots" / machine;
    std::filesystem::create_directories(directory);
    std::vector<Snapshot> records;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Snapshot record;
        record.id = common::UUID::random();
        record.name = entries[i].name;
        record.notes = "Notes of " + entries[i].name;
        record.date = base + hours(24 * int(i));
        record.favorite = entries[i].favorite;
        record.tagColor = entries[i].tag;
        record.auto_ = entries[i].automatic;
        record.group = entries[i].group;
        // The fresh identifier gives each copy a path of its own, so a second call for the same
        // machine does not collide with the first.
        std::filesystem::copy(folder / (machine + ".zelk"),
                              snapshotBundlePath(directory, record.id),
                              std::filesystem::copy_options::recursive);
        records.push_back(record);
        names.push_back(record.name);
    }
    // Written once every copy is there, so a copy that throws leaves no list naming a bundle that
    // was not made. The file is replaced, not extended: after a second call it lists only the five
    // new snapshots.
    common::writeFileAtomically(directory / "snapshot.json", snapshotsToJSONText(records));
    return names;
}

std::vector<std::string> UiLibraryFixture::writeTemplates(
    BrennixManager& library, const std::string& machine,
    std::chrono::system_clock::time_point base) {
    struct Entry {
        std::string name;
        std::optional<std::string> group;
        bool favorite;
        std::optional<std::string> tag;
    };
    // Capitals are mixed on purpose of sorting: ignoring case the order is "build box",
    // "database", "Desktop", "Web server", while a plain byte comparison puts the two capitalised
    // names first.
    const std::vector<Entry> entries = {
        {"Web server", "Zeta", true, "#FF3B30"},
        {"database", "alpha", false, "#34C759"},
        {"Desktop", std::nullopt, true, std::nullopt},
        {"build box", std::nullopt, false, std::nullopt},
    };
    TemplateManager store(library);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Template record;
        record.id = common::UUID::random();
        record.source = machine;
        record.name = entries[i].name;
        record.notes = "Notes of " + entries[i].name;
        record.date = base + hours(24 * int(i));
        record.favorite = entries[i].favorite;
        record.tagColor = entries[i].tag;
        record.group = entries[i].group;
        // Two steps through the store: the template is made from the machine, then listed. The
        // second runs only if the first succeeded; otherwise `added` carries the first one's
        // result, so the check below reports whichever step failed.
        const auto made =
            store.createTemplateFromVM(MachineTarget::resolvedNow(record.source), record);
        const auto added = made.success ? store.addTemplate(record) : made;
        if (!added.success) {
            // Stops at the first failure; templates made before it stay in the store.
            throw std::runtime_error("the fixture template " + record.name +
                                     " was not made: " + added.message);
        }
        names.push_back(record.name);
    }
    return names;
}

NetworkConfig UiLibraryFixture::labNetwork() {
    NetworkConfig lab;
    // Each call draws a new identifier, so a test that compares networks must keep the one it was
    // given.
    lab.id = common::UUID::random();
    lab.name = "lab";
    lab.type = NetworkType::shared;
    lab.subnet = "192.168.100.0";
    return lab;
}

void UiLibraryFixture::writeDiskImages(BrennixManager& library, const std::string& machine) {
    const auto bundle = library.bundleURL(machine);
    const auto config = library.configRead(machine);
    // A failed assertion returns from this function only; the calling test goes on unless it
    // checks for the fatal failure itself.
    ASSERT_TRUE(bundle && config) << machine << " is not there to copy";
    for (const Disk& disk : config->disks) {
        // Opening the stream is enough to create the file, and the temporary closes it at once. An
        // image already there is cut to zero bytes.
        if (!disk.isExternal()) std::ofstream(diskImagePath(*bundle, disk.id));
    }
}

bool UiLibraryFixture::addTestGuest(const std::filesystem::path& folder, const std::string& name,
                                    bool headless) {
    const auto guest = findTestGuest();
    // Nothing has been written at this point, so a caller can skip its test on false and leave the
    // folder as it was.
    if (!guest) return false;
    const auto bundle = folder / (name + ".zelk");
    makeTestGuestBundle(*guest, bundle);
    VirtualMachineConfig config = testGuestConfig(name);
    config.general.headless = headless;
    // Written after the bundle is made, so that this config, with the wanted headless flag, is the
    // one that stands.
    common::writeFileAtomically(bundle / "config.json", config.toJSONText());
    return true;
}

void UiLibraryFixture::installTestGuestRuntime(BrennixManager& library,
                                               const std::filesystem::path& folder,
                                               MainQueue& mainQueue) {
    RuntimeOptions options;
    // Captures the folder by copy, because the builder can be called long after this function and
    // its reference parameter are gone.
    options.makeBuildContext = [folder](BrennixManager&) {
        MachineBuildContext context;
        context.bundlesFolder = folder;
        // Fixed capabilities for software emulation, and below an empty list of bridges, keep the
        // result independent of the host the tests run on.
        context.host = tcgHostCapabilities();
        context.bridges = [] { return std::vector<BridgedInterface>{}; };
        return context;
    };
    options.services.hostPowerEvents = std::make_shared<ManualHostPowerEvents>(mainQueue);
    options.services.notify = [](const std::string&, const std::string&) {};
    options.services.sendWebhooks = [](std::string_view, const std::string&,
                                       const std::vector<std::string>&) {};
    installRuntime(library, options);
}

TestGuestRuntime::TestGuestRuntime(BrennixManager& library, const std::filesystem::path& folder,
                                   ManualMainQueue& mainQueue, std::vector<std::string> guests)
    : library_(library), mainQueue_(mainQueue), guests_(std::move(guests)) {
    library.loadItems();
    UiLibraryFixture::installTestGuestRuntime(library, folder, mainQueue);
    actions_ = std::make_unique<RuntimeMachineActions>(library);
    // Only a raw pointer is installed; `actions_` keeps ownership, so the destructor must
    // uninstall it before the member is destroyed.
    MachineActions::install(actions_.get());
}

TestGuestRuntime::~TestGuestRuntime() {
    // A failed test may leave a machine running: end it.
    for (const auto& name : guests_) {
        // The cast gives null both for a name without a running manager and for a handle of
        // another type, and such names are passed over.
        if (auto manager =
                std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name))) {
            manager->tearDown();
            library_.removeVirtualMachine(name);
        }
    }
    // Runs what is still queued, including anything the tear-down posted, while the actions are
    // still installed and alive.
    mainQueue_.runPending();
    MachineActions::install(nullptr);
}

bool TestGuestRuntime::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
    // `done` is asked after each round of serving, so a round runs before the first answer. The
    // pause leaves the guest time to work, and the last question after the loop catches a
    // condition met during the final pause. With a limit of zero nothing is served, but `done` is
    // still asked.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        mainQueue_.runPending();
        QCoreApplication::processEvents();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

MainWindow* openMainWindow(WindowRouter& router, TestUiContext& ui) {
    // The hooks keep the address of `ui.services`, and the factory below keeps a reference to
    // `ui`: both need `ui` to outlive their use, so reset the hooks before it goes.
    TopMenuManager::shared().setAppHooks({&ui.services, ui.context.features, {}});
    router.setFactory(std::string(kMainWindowId),
                      [&ui](const auto&) -> QWidget* { return new MainWindow(ui.context); });
    // Null when the router opens nothing or a window of another type; then nothing is shown and
    // the caller gets null.
    auto* window = dynamic_cast<MainWindow*>(router.open(std::string(kMainWindowId)));
    if (window != nullptr) window->show();
    return window;
}

// Does nothing when an application already exists, so suites in one process share the first one
// made.
void UiLibraryTest::SetUpTestSuite() { makeUiTestApplication(); }

void UiLibraryTest::SetUp() {
    CoreTestEnvironment::SetUp();
    // The folder is filled and its path stored before the library is constructed, so that the
    // library finds both in place.
    UiLibraryFixture::write(bundles.path());
    storeBundlesFolder(bundles.path());
    library = std::make_unique<BrennixManager>();
}

void UiLibraryTest::TearDown() {
    // The library goes first, while the environment it was built in still stands.
    library.reset();
    CoreTestEnvironment::TearDown();
}

}  // namespace brennix::test
