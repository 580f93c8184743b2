/*
 * Prepares machine bundles on disk, registers window factories on a router and offers the clicks
 * that bring each window into a state worth looking at. WindowGalleryTest::SetUp first lets
 * writeGalleryDisks change the files, then reads them back into a new library and builds the UI
 * context and the gallery over it. WindowGallery::open goes through the router to those factories
 * and waits until the window has settled. Work handed to the ManualMainQueue runs only when it is
 * served here, so the waits pump that queue. Windows refer to objects the gallery and the context
 * own, so they have to be deleted first.
 */
#include "support/ui/WindowGallery.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QTest>
#include <QVariantAnimation>
#include <fstream>

#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/ScopedToken.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "common/AtomicFile.h"
#include "model/Checkpoint.h"
#include "model/Stats.h"
#include "model/SnapshotConfigViewParam.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "stores/LinkedCloneManager.h"
#include "support/ManualMainQueue.h"
#include "support/ui/ServeEvents.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/catalog/view/ImageCatalogView.h"
#include "ui/checkpoints/view/CheckpointsWindow.h"
#include "ui/checkpoints/view/LinkedCloneTopologyWindow.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/TopologyCanvas.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"
#include "ui/diskanalyzer/view/DisclosureGroup.h"
#include "ui/diskanalyzer/view/DiskAnalyzerView.h"
#include "ui/help/model/HelpContext.h"
#include "ui/help/model/WebViewModel.h"
#include "ui/help/view/HelpWindow.h"
#include "ui/importer/view/ImportWindow.h"
#include "ui/logs/view/LogsView.h"
#include "ui/main/view/MainWindow.h"
#include "ui/networks/view/NetworkTopologyView.h"
#include "ui/permissions/view/PermissionsWindow.h"
#include "ui/quickviews/view/QuickCreateWindow.h"
#include "ui/settings/view/SettingsWindow.h"
#include "ui/snapshots/view/SnapshotsTimelineWindow.h"
#include "ui/snapshots/view/SnapshotsWindow.h"
#include "ui/stats/view/StatsAllDashboardView.h"
#include "ui/templates/view/TemplatesWindow.h"
#include "ui/terminal/view/TerminalWindow.h"
#include "ui/textviewer/view/TextFileWindow.h"
#include "ui/tokens/view/AccessTokensView.h"
#include "ui/vm/view/VmWindow.h"
#include "ui/webclients/view/WebClientsWindow.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// A sparse image of `length` bytes with `written` bytes of data at its start.
void writeImage(const std::filesystem::path& file, std::uint64_t length, std::uint64_t written) {
    {
        std::ofstream out(file, std::ios::binary);
        const std::string chunk(1 << 20, 'x');
        // The last chunk is cut to what is left: 920,000,000 bytes are 877 chunks of 1,048,576
        // bytes and one of 398,848. With `written` at 0 the loop writes nothing and the file is
        // only created.
        for (std::uint64_t done = 0; done < written; done += chunk.size()) {
            out.write(chunk.data(), std::streamsize(std::min<std::uint64_t>(chunk.size(),
                                                                           written - done)));
        }
    }
    // Runs after the block above has closed the stream, so that all buffered bytes are in the file
    // before its length is set. The added tail reads as zeros; a `length` below `written` would
    // cut data off.
    std::filesystem::resize_file(file, length);
}

// An overlay layer of `size` bytes whose header reads as a qcow2 image on no backing file, as
// the guards of a machine's layers read every layer in the bundles folder.
void writeOverlayOfSize(const std::filesystem::path& file, std::size_t size) {
    // Zero bytes throughout, so the header fields after the first eight bytes read as zero. The
    // literal below is given its length because it contains zero bytes, at which a plain C string
    // would end.
    std::string bytes(size, '\0');
    // Magic, version 3, then a backing file offset and length of zero.
    bytes.replace(0, 8, std::string("QFI\xfb\0\0\0\x03", 8));
    std::ofstream(file, std::ios::binary) << bytes;
}

// Gives `machine` one bundle disk of `configuredGB` and answers its id.
common::UUID addDisk(BrennixManager& library, const std::string& machine, std::int64_t configuredGB,
                     DiskType type) {
    VirtualMachineConfig config = library.configRead(machine, true).value();
    Disk disk = Disk::initDefault();
    disk.name = "Disk";
    disk.size = configuredGB;
    disk.type = type;
    // Replaces whatever disks the configuration had, so the answered id belongs to the machine's
    // only disk.
    config.disks = {disk};
    library.saveConfig(config);
    return disk.id;
}

std::filesystem::path bundleOf(const std::filesystem::path& bundles, const std::string& name) {
    return bundles / (name + ".zelk");
}

}  // namespace

// The ids addDisk answers go into the image file names and the checkpoint layers, so each
// machine's disk is configured before files are written for it.
void writeGalleryDisks(BrennixManager& library, const std::filesystem::path& bundles) {
    const auto ubuntu = bundleOf(bundles, F::kUbuntu);
    F::writeSnapshots(bundles, F::kUbuntu);
    F::writeTemplates(library, F::kUbuntu);

    // The image claims 64,000,000,000 bytes but holds only 300 MiB of data, so its length and its
    // use differ widely.
    const auto web = addDisk(library, F::kUbuntu, 64, DiskType::dynamic);
    writeImage(diskImagePath(ubuntu, web), 64'000'000'000ULL, 300ULL << 20);
    // The nearly full disk: 920,000,000 of 1,000,000,000 bytes are written, which is 92 percent.
    const auto fedora = addDisk(library, F::kFedora, 1, DiskType::fixed);
    writeImage(diskImagePath(bundleOf(bundles, F::kFedora), fedora), 1'000'000'000ULL,
               920'000'000ULL);
    // This machine keeps the disk it already has; at(0) throws if its configuration lists none.
    const auto nixos = library.configRead(F::kNixos, true)->disks.at(0).id;
    writeImage(diskImagePath(bundleOf(bundles, F::kNixos), nixos), 40'000'000'000ULL,
               120ULL << 20);

    // Runs of Ubuntu Desktop (over a month) and of Fedora (one) for the statistics' charts.
    const auto day = std::chrono::system_clock::time_point(std::chrono::hours(24 * 19'600));
    // Runs are counted from a fixed day instead of the current time, so the charts get the same
    // dates in every test run.
    Stats ubuntuRuns = Stats::fresh();
    ubuntuRuns.lastStartedAt = day;
    ubuntuRuns.lastStoppedAt = ubuntuRuns.lastStartedAt;
    // Twelve runs three days apart, each 25 minutes longer than the one before: the first lasts 40
    // minutes, the last starts 33 days after the first and lasts 315.
    for (int i = 0; i < 12; ++i) {
        const auto start = day + std::chrono::hours(24 * 3 * i);
        ubuntuRuns.sessionHistory.push_back({start, start + std::chrono::minutes(40 + 25 * i)});
    }
    common::writeFileAtomically(ubuntu / "stats.json", ubuntuRuns.toJSONText());
    Stats fedoraRuns = Stats::fresh();
    fedoraRuns.lastStartedAt = day;
    fedoraRuns.lastStoppedAt = fedoraRuns.lastStartedAt;
    fedoraRuns.sessionHistory.push_back({day, day + std::chrono::hours(2)});
    common::writeFileAtomically(bundleOf(bundles, F::kFedora) / "stats.json",
                                fedoraRuns.toJSONText());

    // Two checkpoints of Ubuntu Desktop: a sealed one and the current one.
    Checkpoint fresh;
    fresh.id = common::UUID::random();
    fresh.name = "Fresh install";
    fresh.layers = {{web, sealedLayerFileName(fresh.id, web), std::nullopt}};
    // Has no layers of its own in the list; the overlay that goes with it is the machine's active
    // one, written below under activeOverlayPath.
    Checkpoint current;
    current.id = common::UUID::random();
    current.name = "Before update";
    // An output stream does not create folders, so this has to come before the two overlays are
    // written.
    std::filesystem::create_directories(checkpointsFolder(ubuntu));
    writeOverlayOfSize(checkpointsFolder(ubuntu) / fresh.layers[0].overlayFilename, 3 << 20);
    writeOverlayOfSize(activeOverlayPath(ubuntu, web), 1 << 20);
    std::ofstream(checkpointListPath(ubuntu)) << checkpointsToJSONText({fresh, current});

    // Linked clones made by the clone store: two of Rocky Linux (given a disk of its own) and one
    // of the first of them. What the store hands to the main queue is served here, while
    // `library` lives.
    const auto rocky = addDisk(library, F::kRocky, 8, DiskType::dynamic);
    writeImage(diskImagePath(bundleOf(bundles, F::kRocky), rocky), 8'000'000'000ULL, 0);
    ManualMainQueue queue;
    // Remembered so that the queue of the test, if one is installed, can be put back at the end.
    MainQueue* const previous = MainQueue::isInstalled() ? &MainQueue::shared() : nullptr;
    MainQueue::install(&queue);
    // Reads the machines again, so the clone store works on the disks that were configured above.
    library.loadItems();
    // The order counts: "build-runner" has to exist before "runner-canary" can be cloned from it.
    for (const auto& [parent, clone] :
         {std::pair{F::kRocky, "build-runner"}, std::pair{F::kRocky, "build-runner-2"},
          std::pair{"build-runner", "runner-canary"}}) {
        const auto made = LinkedCloneManager(library.openedTarget(parent), library)
                              .createLinkedClone(clone, true, {});
        // Serves what the clone store queued before the result is looked at and before the next
        // round opens a clone as a parent.
        queue.runPending();
        if (!made.success) throw std::runtime_error(made.message);
    }
    // The local queue dies with this function, so it must not stay installed; null goes back in
    // when there was none before.
    MainQueue::install(previous);
}

void openEveryGroup(DiskAnalyzerView& window) {
    for (auto* section : window.sections()) section->setExpanded(true);
    // Not every row key or machine has a group to open; those answered with null are passed over.
    for (const auto& key : window.rowKeys()) {
        if (auto* group = window.itemGroup(key)) group->setExpanded(true);
    }
    for (const auto& [machine, items] : window.viewModel().snapshotItems()) {
        if (auto* group = window.snapshotGroup(machine)) group->setExpanded(true);
    }
}

bool storeGalleryTokens() {
    std::vector<ScopedToken> tokens;
    for (const auto scope : {ScopedToken::Scope::operator_, ScopedToken::Scope::admin}) {
        ScopedToken token;
        token.tokenId = scope == ScopedToken::Scope::admin ? "admin-token" : "operator-token";
        token.secret = "SECRET-" + token.tokenId;
        token.label = scope == ScopedToken::Scope::admin ? "Deploy" : "Monitoring";
        token.vmNames = {"*"};
        token.scope = scope;
        token.createdAt = std::chrono::system_clock::now() - std::chrono::hours(2);
        tokens.push_back(token);
    }
    // Both tokens go in with a single call, so the answer stands for the pair.
    return UserDefaultManager::shared().setScopedTokens(tokens).success;
}

// Goes by the window's actual type; a window that is neither the main window nor the log window is
// left as it is.
void showGalleryContent(QWidget& window) {
    if (auto* main = dynamic_cast<MainWindow*>(&window)) {
        main->setSelectedName(F::kUbuntu);
        for (auto* button : main->findChildren<IconButtonView*>()) {
            if (button->toolTip() == "Show Search" && button->isVisible()) {
                QTest::mouseClick(button, Qt::LeftButton);
            }
        }
    }
    if (auto* logs = dynamic_cast<LogsView*>(&window)) logs->selectName("Server");
}

void chooseFirstRows(QWidget& window) {
    for (auto* view : window.findChildren<QAbstractItemView*>()) {
        // Besides hidden and empty views this passes over views with a selection, so a choice made
        // earlier, such as by showGalleryContent, is not replaced.
        if (!view->isVisible() || view->model() == nullptr || view->selectionModel() == nullptr ||
            view->model()->rowCount() == 0 || view->selectionModel()->hasSelection()) {
            continue;
        }
        // The click needs a point inside the viewport: a row without a laid-out rectangle, or one
        // whose center is scrolled out of view, is not clicked.
        const QRect first = view->visualRect(view->model()->index(0, 0));
        if (!first.isEmpty() && view->viewport()->rect().contains(first.center())) {
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, first.center());
        }
    }
}

// The first visible list whose chosen row can be clicked decides the answer; later lists are not
// looked at. A window without such a list answers true, since there is nothing to focus.
bool focusChosenList(QWidget& window) {
    for (auto* view : window.findChildren<QAbstractItemView*>()) {
        if (!view->isVisible() || view->selectionModel() == nullptr ||
            !view->selectionModel()->hasSelection()) {
            continue;
        }
        // value(0) gives an invalid index when the list of selected indexes is empty; its
        // rectangle is empty too, and the next line moves on to the next view.
        const QRect row = view->visualRect(view->selectionModel()->selectedIndexes().value(0));
        if (row.isEmpty() || !view->viewport()->rect().contains(row.center())) continue;
        // A widget has the keyboard focus only while its window is active, so activation is
        // awaited before the click.
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window)) return false;
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.center());
        return view->hasFocus();
    }
    return true;
}

// The value is added as JSON, so strings keep their quotes: the dashboard becomes stats-all-view
// "Dashboard". A kind without a value is its id alone.
std::string GalleryWindow::name() const { return value ? id + " " + value->dump() : id; }

// Each id here needs a factory of the same id, set in the WindowGallery constructor or by the
// register functions it calls. Entries with nullopt are opened by id alone.
std::vector<GalleryWindow> galleryWindows() {
    const nlohmann::json ubuntu = F::kUbuntu;
    return {
        {std::string(kMainWindowId), std::nullopt},
        {std::string(kImportWindowId), std::nullopt},
        {"vm-view", ubuntu},
        {ConfigEditorWindow::kMachineWindowId, ubuntu},
        {ConfigEditorWindow::kTemplateWindowId, "Web server"},
        {ConfigEditorWindow::kSnapshotWindowId,
         nlohmann::json(SnapshotConfigViewParam{"Base install", F::kUbuntu})},
        {"snapshots-view", ubuntu},
        {"checkpoints-view", ubuntu},
        {"snapshots-timeline-view", ubuntu},
        {"templates-view", "templates"},
        {"stats-view", ubuntu},
        {"stats-all-view", "Dashboard"},
        {TerminalWindow::kWindowId, nlohmann::json{{"name", F::kUbuntu}, {"index", 0}}},
        {LogsView::kWindowId, std::nullopt},
        {"disk-analyzer", "disk-analyzer"},
        {TextFileWindow::kWindowId, nlohmann::json{{"name", F::kUbuntu}, {"fileName", "serial.log"}}},
        {"help-view", "index"},
        {QuickCreateWindow::kWindowId, "quickcreate"},
        {"network-topology", "network-topology"},
        {"linkedclone-topology", "linkedclone-topology"},
        {ImageCatalogView::kWindowId, "image-catalog"},
        {WebClientsWindow::kWindowId, "web-clients"},
        {AccessTokensView::kWindowId, "access-tokens"},
        {"permissions-view", "permissions"},
        {std::string(kSettingsWindowId), std::nullopt},
    };
}

// The factories run later, when the router opens a window, and hold `this`, the context, the
// library or the router by reference. All of these have to stay alive for as long as the router
// may open windows.
WindowGallery::WindowGallery(BrennixManager& library, WindowRouter& router, TestUiContext& ui,
                             ManualMainQueue& mainQueue)
    : library_(library),
      router_(router),
      ui_(ui),
      mainQueue_(mainQueue),
      sessions_(std::make_unique<SessionManager>(mainQueue, AccessClock::system())),
      webView_(std::make_unique<WebViewModel>()) {
    UiContext& context = ui.context;
    TopMenuManager::shared().setAppHooks({&ui.services, context.features, {}});
    // Log lines for the log window within the range it shows by the services' clock (the
    // newest, an error, is listed first and chosen), and the serial log the text window shows.
    UserDefaultManager::shared().set("logs", true);
    // One hour before the services' clock; the error follows a minute later, 59 minutes before it.
    const auto logged = ui.services.now() - std::chrono::hours(1);
    LogManager::shared().writeImmediately(LogEntry{logged, "Server", LogType::info, "listening"});
    LogManager::shared().writeImmediately(LogEntry{logged + std::chrono::minutes(1), "Server",
                                                   LogType::error, "Port 8080 is in use"});
    if (const auto ubuntu = library.bundleURL(F::kUbuntu)) {
        std::ofstream(*ubuntu / "serial.log") << "boot\nready\n";
    }

    router.setFactory(std::string(kMainWindowId),
                      [&context](const auto&) -> QWidget* { return new MainWindow(context); });
    router.setFactory(std::string(kImportWindowId), [&library, &router](const auto&) -> QWidget* {
        return new ImportWindow(library, router);
    });
    // Fixed answers take the place of a running server: no sessions, plain HTTP on port 8080 and a
    // help action that does nothing.
    router.setFactory(WebClientsWindow::kWindowId, [](const auto&) -> QWidget* {
        WebClientsWindow::Sources sources;
        sources.sessions = [] { return std::vector<std::vector<WebClientSession>>{}; };
        sources.now = [] { return std::chrono::system_clock::now(); };
        sources.servesHttps = [] { return false; };
        sources.httpPort = [] { return 8080; };
        sources.openHelp = [](const std::string&) {};
        return new WebClientsWindow(std::move(sources));
    });
    router.setFactory(QuickCreateWindow::kWindowId, [&context](const auto&) -> QWidget* {
        return new QuickCreateWindow(context);
    });
    router.setFactory(ImageCatalogView::kWindowId, [&context](const auto&) -> QWidget* {
        return new ImageCatalogView(context);
    });
    // The window gets a reference to the gallery's web view model and does not own it, so it has
    // to be deleted before the gallery.
    router.setFactory("help-view", [this](const auto&) -> QWidget* {
        return new HelpWindow(*webView_, ui_.services, HelpContext::index);
    });
    router.setFactory("permissions-view", [&ui](const auto&) -> QWidget* {
        return new PermissionsWindow(ui.settings);
    });
    router.setFactory(AccessTokensView::kWindowId, [this](const auto&) -> QWidget* {
        return new AccessTokensView(ui_.context, *sessions_);
    });
    // Only the session manager is filled in; the other parts keep their default values.
    router.setFactory(std::string(kSettingsWindowId), [this](const auto&) -> QWidget* {
        SettingsWindow::Parts parts;
        parts.sessions = sessions_.get();
        return new SettingsWindow(ui_.context, std::move(parts));
    });
    registerLogWindows(router, context);
    registerStatsWindows(router, context);
    registerSnapshotWindows(router, context);
    registerSnapshotsTimelineWindow(router, context);
    registerTemplateWindows(router, context);
    registerCheckpointWindows(router, context);
    registerDiskAnalyzerWindow(router, context);
    registerLinkedCloneTopologyWindow(router, context);
    registerNetworkTopologyWindow(router, context);
    registerVmWindow(router, context);
    registerTerminalWindow(router, context);
    registerTextFileWindow(router, context);
    registerConfigEditorWindows(router, context, ConfigEditorEnvironment::system());
}

// The menu manager is shared by the whole process and its hooks point into the UI context, so they
// are cleared while that context still exists.
WindowGallery::~WindowGallery() { TopMenuManager::shared().setAppHooks({}); }

// Answers null as soon as one step fails: the router gives no window, the window is not exposed,
// the disk scan does not finish or a diagram keeps moving. A null does not mean that no window was
// created.
QWidget* WindowGallery::open(const GalleryWindow& kind) {
    QWidget* window = kind.value ? router_.open(kind.id, *kind.value) : router_.open(kind.id);
    if (window == nullptr) return nullptr;
    if (!QTest::qWaitForWindowExposed(window)) return nullptr;
    if (auto* analyzer = dynamic_cast<DiskAnalyzerView*>(window)) {
        // Every section and row open, with its sizes, badges and buttons.
        const bool scanned = serveMainQueueUntil(mainQueue_, [analyzer] {
            // Both conditions are needed: a model that has not begun its first load is not loading
            // either, and would pass for finished without the count.
            return analyzer->viewModel().loadCount() >= 1 && !analyzer->viewModel().isLoading();
        });
        if (!scanned) return nullptr;
        // Comes after the scan, because the rows and snapshot groups to open are asked from the
        // window and its model.
        openEveryGroup(*analyzer);
    }
    // Diagrams once their cards have eased in.
    for (auto* canvas : window->findChildren<TopologyCanvas*>()) {
        const bool settled = serveMainQueueUntil(mainQueue_, [canvas] {
            return canvas->diagramAnimation()->state() != QAbstractAnimation::Running;
        });
        if (!settled) return nullptr;
    }
    // Queued work can post events and handling events can queue more work, so the two take turns.
    // Five rounds is a fixed number and not a wait for a condition.
    for (int round = 0; round < 5; ++round) {
        mainQueue_.runPending();
        QCoreApplication::processEvents();
    }
    return window;
}

}  // namespace brennix::test

namespace brennix::test {

void WindowGalleryTest::SetUp() {
    UiLibraryTest::SetUp();
    writeGalleryDisks(*library, bundles.path());
    // A new library reads the configurations, checkpoints and clones from disk, instead of keeping
    // the state of the one that wrote them.
    library = std::make_unique<BrennixManager>();
    library->loadItems();
    // The context refers to the new library and the gallery to both, so they are made in this
    // order, after the library has been replaced.
    ui = std::make_unique<TestUiContext>(*library, router);
    gallery = std::make_unique<WindowGallery>(*library, router, *ui, mainQueue);
}

// Undoes SetUp from the outside in: windows first, since they use the gallery's session manager
// and the context, then the gallery, whose destructor clears the menu hooks, then the context and
// last the base fixture with the library.
void WindowGalleryTest::TearDown() {
    deleteUiTopLevelWindows();
    gallery.reset();
    ui.reset();
    UiLibraryTest::TearDown();
}

}  // namespace brennix::test
