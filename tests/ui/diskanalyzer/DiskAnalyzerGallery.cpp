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
#include <iostream>

#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/WindowGallery.h"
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
        test::writeGalleryDisks(library, folder);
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
    test::writeGalleryDisks(*library, bundles);
    library = std::make_unique<BrennixManager>();

    WindowRouter router;
    test::TestUiContext ui(*library, router);
    registerDiskAnalyzerWindow(router, ui.context);
    auto* window = dynamic_cast<DiskAnalyzerView*>(router.open("disk-analyzer"));
    window->resize(820, 900);
    window->move(40, 20);
    QObject::connect(&window->viewModel(), &DiskAnalyzerViewModel::loadFinished, window,
                     [&, window] {
                         test::openEveryGroup(*window);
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
