// Shows the disk analyzer over the window tests' bundles folder, for screenshots:
//
//   diskanalyzer-gallery [--dark] [--sheet resize|rename] [--png out.png] [--seconds n]
//   diskanalyzer-gallery --write-fixture <bundles folder>
//
// The folder gets disk images in three machines (one nearly full), two checkpoints of
// "Ubuntu Desktop", a linked clone of it, its snapshots and templates. Every section, snapshot
// group and row is opened. --sheet opens the resize sheet of nixos-build's disk or the rename
// sheet of "Ubuntu Desktop"; --png writes the export page there and ends. The program ends
// after --seconds (default 5). --write-fixture only writes the bundles into the folder (for a
// walk through the application).
#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "core/BundleLayout.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "model/Checkpoint.h"
#include "model/LinkedCloneOrigin.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/components/QtMainQueue.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"
#include "ui/diskanalyzer/view/DisclosureGroup.h"
#include "ui/diskanalyzer/view/DiskAnalyzerExportPage.h"
#include "ui/diskanalyzer/view/DiskAnalyzerRows.h"
#include "ui/diskanalyzer/view/DiskAnalyzerView.h"

namespace {

using namespace brennix;
using F = test::UiLibraryFixture;

// A sparse image of `length` bytes with `written` bytes of data at its start.
void writeImage(const std::filesystem::path& file, std::uint64_t length, std::uint64_t written) {
    {
        std::ofstream out(file, std::ios::binary);
        const std::string chunk(1 << 20, 'x');
        for (std::uint64_t done = 0; done < written; done += chunk.size()) {
            out.write(chunk.data(), std::streamsize(std::min<std::uint64_t>(chunk.size(),
                                                                           written - done)));
        }
    }
    std::filesystem::resize_file(file, length);
}

void writeFileOfSize(const std::filesystem::path& file, std::size_t size) {
    std::ofstream(file, std::ios::binary) << std::string(size, 'c');
}

// Gives `machine` one bundle disk of `configuredGB` and answers its id.
common::UUID addDisk(BrennixManager& library, const std::string& machine, std::int64_t configuredGB,
                     DiskType type) {
    auto config = library.loadConfig(machine, true);
    Disk disk = Disk::initDefault();
    disk.name = "Disk";
    disk.size = configuredGB;
    disk.type = type;
    config->disks = {disk};
    library.saveConfig(*config);
    return disk.id;
}

void prepare(BrennixManager& library, const std::filesystem::path& bundles) {
    const auto ubuntu = bundles / (std::string(F::kUbuntu) + ".zelk");
    F::writeSnapshots(bundles, F::kUbuntu);
    F::writeTemplates(library, F::kUbuntu);

    const auto web = addDisk(library, F::kUbuntu, 64, DiskType::dynamic);
    writeImage(diskImagePath(ubuntu, web), 64'000'000'000ULL, 300ULL << 20);
    const auto fedora = addDisk(library, F::kFedora, 1, DiskType::fixed);
    writeImage(diskImagePath(bundles / (std::string(F::kFedora) + ".zelk"), fedora),
               1'000'000'000ULL, 920'000'000ULL);
    const auto nixos = library.loadConfig(F::kNixos, true)->disks.at(0).id;
    writeImage(diskImagePath(bundles / (std::string(F::kNixos) + ".zelk"), nixos),
               40'000'000'000ULL, 120ULL << 20);

    // Two checkpoints of Ubuntu Desktop: a sealed one and the current one.
    Checkpoint fresh;
    fresh.id = common::UUID::random();
    fresh.name = "Fresh install";
    fresh.layers = {{web, sealedLayerFileName(fresh.id, web), std::nullopt}};
    Checkpoint current;
    current.id = common::UUID::random();
    current.name = "Before update";
    std::filesystem::create_directories(checkpointsFolder(ubuntu));
    writeFileOfSize(checkpointsFolder(ubuntu) / fresh.layers[0].overlayFilename, 3 << 20);
    writeFileOfSize(activeOverlayPath(ubuntu, web), 1 << 20);
    std::ofstream(checkpointListPath(ubuntu)) << checkpointsToJSONText({fresh, current});

    // A linked clone inheriting Ubuntu's disk.
    auto clone = *library.loadConfig(F::kUbuntu, true);
    const auto parentId = clone.general.id;
    clone.general.id = common::UUID::random();
    clone.general.name = "web-clone";
    const auto cloneBundle = bundles / "web-clone.zelk";
    std::filesystem::create_directories(cloneBundle);
    library.writeConfig(cloneBundle, clone);
    LinkedCloneOrigin origin;
    origin.parentId = parentId;
    origin.parentName = F::kUbuntu;
    origin.forkCheckpointId = fresh.id;
    std::ofstream(originPath(cloneBundle)) << origin.toJSONText();
}

void openEverything(DiskAnalyzerView& window) {
    for (auto* section : window.sections()) section->setExpanded(true);
    for (const auto& key : window.rowKeys()) {
        if (auto* group = window.itemGroup(key)) group->setExpanded(true);
    }
    for (const auto& [machine, items] : window.viewModel().snapshotItems()) {
        if (auto* group = window.snapshotGroup(machine)) group->setExpanded(true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool dark = false;
    int seconds = 5;
    std::string sheet;
    std::string png;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dark") dark = true;
        if (args[i] == "--seconds" && i + 1 < args.size()) seconds = std::atoi(args[++i].c_str());
        if (args[i] == "--sheet" && i + 1 < args.size()) sheet = args[++i];
        if (args[i] == "--png" && i + 1 < args.size()) png = args[++i];
    }
    if (args.size() == 2 && args[0] == "--write-fixture") {
        const std::filesystem::path folder = args[1];
        F::write(folder);
        test::TemporaryDirectory home;
        ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / ".local" / "share").c_str(), 1);
        test::storeBundlesFolder(folder);
        QApplication app(argc, argv);
        BrennixManager library;
        prepare(library, folder);
        return 0;
    }
    test::TemporaryDirectory home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local" / "share").c_str(), 1);
    const auto bundles = home.path() / "bundles";
    F::write(bundles);
    test::storeBundlesFolder(bundles);

    QApplication app(argc, argv);
    SymbolIcon::installFallbackTheme();
    applyAppearance(dark ? AppAppearance::dark : AppAppearance::light);
    QtMainQueue mainQueue;
    MainQueue::install(&mainQueue);
    auto library = std::make_unique<BrennixManager>();
    prepare(*library, bundles);
    library = std::make_unique<BrennixManager>();

    WindowRouter router;
    test::TestUiContext ui(*library, router);
    registerDiskAnalyzerWindow(router, ui.context);
    auto* window = dynamic_cast<DiskAnalyzerView*>(router.open("disk-analyzer"));
    window->resize(820, 900);
    window->move(40, 20);
    QObject::connect(&window->viewModel(), &DiskAnalyzerViewModel::loadFinished, window,
                     [&, window] {
                         openEverything(*window);
                         if (!png.empty()) {
                             ui.services.panelAnswers.push_back(std::filesystem::path(png));
                             window->exportPNG();
                             QApplication::quit();
                             return;
                         }
                         const DiskAnalyzerItem* item = nullptr;
                         for (const auto& entry : window->viewModel().vmItems()) {
                             if (entry.name == (sheet == "rename" ? F::kUbuntu : F::kNixos)) {
                                 item = &entry;
                             }
                         }
                         if (item == nullptr) return;
                         if (sheet == "resize") window->requestResize(*item, item->disks.at(0));
                         if (sheet == "rename") window->runMenuEntry(*item, "rename");
                     });
    QTimer::singleShot(seconds * 1000, [] { QApplication::quit(); });
    const int status = QApplication::exec();
    MainQueue::install(nullptr);
    return status;
}
