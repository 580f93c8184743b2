// window-gallery: opens windows over the ui tests' fixture folder for people to look at (not a
// test); the appearance is switched at run time as the settings window switches it.
//
//   window-gallery <light|dark> <light|dark> <seconds> <window id>...
//
// The windows open in the first appearance, which turns to the second one second later; the
// program ends after <seconds>. The main window has "Ubuntu Desktop" chosen and its search shown.
#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <iostream>

#include "library/BrennixManager.h"
#include "support/LibrarySetup.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WindowGallery.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/main/view/MainWindow.h"

int main(int argc, char** argv) {
    using namespace brennix;
    using F = test::UiLibraryFixture;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 4) {
        std::cerr << "usage: window-gallery <light|dark> <light|dark> <seconds> <window id>...\n";
        return 2;
    }
    const auto appearance = [](const std::string& name) {
        return name == "dark" ? AppAppearance::dark : AppAppearance::light;
    };
    test::TemporaryDirectory home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
    const auto bundles = home.path() / "bundles";
    F::write(bundles);
    test::storeBundlesFolder(bundles);

    QApplication app(argc, argv);
    SymbolIcon::installFallbackTheme();
    test::ManualMainQueue mainQueue;
    MainQueue::install(&mainQueue);
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&mainQueue] { mainQueue.runPending(); });
    pump.start(10);
    {
        auto library = std::make_unique<BrennixManager>();
        test::writeGalleryDisks(*library, bundles);
    }
    BrennixManager library;
    library.loadItems();
    WindowRouter router;
    test::TestUiContext ui(library, router);
    test::WindowGallery gallery(library, router, ui, mainQueue);
    chooseAppearance(ui.settings, appearance(args[0]));
    for (std::size_t i = 3; i < args.size(); ++i) {
        for (const auto& kind : test::galleryWindows()) {
            if (kind.id != args[i]) continue;
            QWidget* window = gallery.open(kind);
            if (auto* main = dynamic_cast<MainWindow*>(window)) {
                main->setSelectedName(F::kUbuntu);
                for (auto* button : main->findChildren<IconButtonView*>()) {
                    if (button->toolTip() == "Show Search" && button->isVisible()) button->click();
                }
            }
        }
    }
    QTimer::singleShot(1000, [&] { chooseAppearance(ui.settings, appearance(args[1])); });
    QTimer::singleShot(std::atoi(args[2].c_str()) * 1000, [] { QApplication::quit(); });
    const int status = QApplication::exec();
    test::deleteUiTopLevelWindows();
    MainQueue::install(nullptr);
    return status;
}
