// Shows one quick view over the window tests' bundles folder, for screenshots:
//
//   quickviews-gallery password|switcher|quickcreate [--dark] [--seconds n]
//
// "password" opens the unlock prompt of "Kali" over a plain window with a wrong password tried;
// "switcher" opens the switcher over three live machines (one with a thumbnail, one paused, one
// suspended); "quickcreate" opens the quick-create window with the popover of its disabled
// reason. The program ends after --seconds (default 4).
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include "common/CredentialCipher.h"
#include "core/BundleLayout.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/components/QtMainQueue.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/SymbolIcon.h"
#include "support/ui/TestUiContext.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/quickviews/view/PasswordLockView.h"
#include "ui/quickviews/view/QuickCreateWindow.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"

namespace {

using namespace brennix;
using F = test::UiLibraryFixture;

// Paints a 640 by 400 desktop picture and saves it in the bundle as thumbnail.png. A new QImage
// has undefined pixels, so the gradient has to cover the whole area before the bar and the text
// are drawn.
void writeThumbnail(const std::filesystem::path& bundle) {
    QImage image(640, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 640, 400);
    sky.setColorAt(0, QColor(0x77, 0x21, 0x6f));
    sky.setColorAt(1, QColor(0xe9, 0x54, 0x20));
    painter.fillRect(image.rect(), sky);
    painter.fillRect(QRect(0, 370, 640, 30), QColor(0x2c, 0x00, 0x1e));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPointSize(28);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, "ubuntu");
    // Ends the painting before the image is saved, so the painter no longer holds it.
    painter.end();
    image.save(QString::fromStdString((bundle / "thumbnail.png").string()));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The first argument has to name the view; options before it are not accepted, and a wrong
    // call ends with status 2.
    if (args.empty() ||
        (args[0] != "password" && args[0] != "switcher" && args[0] != "quickcreate")) {
        std::cerr << "usage: quickviews-gallery password|switcher|quickcreate [--dark] "
                     "[--seconds n]\n";
        return 2;
    }
    bool dark = false;
    int seconds = 4;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--dark") dark = true;
        // Takes the following argument as the value and steps over it. A trailing --seconds
        // without a value is ignored and the default of 4 stays. Text that is not a number gives
        // 0, which ends the program as soon as the event loop runs.
        if (args[i] == "--seconds" && i + 1 < args.size()) seconds = std::atoi(args[++i].c_str());
    }
    // A temporary home with its own XDG folders. The variables are set before the bundles folder
    // is stored and the library is built, so that both use these folders and not the ones of the
    // person running the program.
    test::TemporaryDirectory home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local" / "share").c_str(), 1);
    const auto bundles = home.path() / "bundles";
    F::write(bundles);
    test::storeBundlesFolder(bundles);

    QApplication app(argc, argv);
    // Drawing text needs fonts, which Qt provides only once the application object exists, so this
    // cannot move above it.
    writeThumbnail(bundles / (std::string(F::kUbuntu) + ".zelk"));
    SymbolIcon::installFallbackTheme();
    applyAppearance(dark ? AppAppearance::dark : AppAppearance::light);
    QtMainQueue mainQueue;
    // Installed before the library is built, so that work for the main thread has a queue to go to
    // from the start.
    MainQueue::install(&mainQueue);
    auto library = std::make_unique<BrennixManager>();

    WindowRouter router;
    std::unique_ptr<test::TestUiContext> ui;
    std::unique_ptr<QWidget> owner;
    std::unique_ptr<VMSwitcherPanel> switcher;
    // Keeps the handle made for each machine, so that its state can be set after the library has
    // taken it.
    std::map<std::string, std::shared_ptr<test::StateHandle>> handles;
    if (args[0] == "quickcreate") {
        ui = std::make_unique<test::TestUiContext>(*library, router);
        auto* window = new QuickCreateWindow(ui->context);
        // The unique pointer owns the window. If closing it also deleted it, the later reset would
        // delete it a second time.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        owner.reset(window);
        window->move(100, 60);
        window->show();
        // Waits half a second so that the window is on screen before the popover is opened.
        // Passing the window as context cancels the click if the window is gone by then.
        QTimer::singleShot(500, window, [window] { window->reasonButton()->click(); });
    } else if (args[0] == "password") {
        auto config = library->configRead(F::kKali, true);
        // The stored hash is for "Open Sesame", while the text typed below is all lower case. The
        // hashes differ, so the prompt shows its wrong-password state.
        config->security.passwordHashed = *common::sha256Base64("Open Sesame");
        library->saveConfig(*config);
        owner = std::make_unique<QWidget>();
        owner->setWindowTitle("Control Center");
        owner->resize(675, 600);
        auto* layout = new QVBoxLayout(owner.get());
        layout->addWidget(new QLabel("Main window", owner.get()), 0, Qt::AlignCenter);
        owner->show();
        PasswordLockSheet* sheet =
            showPasswordLock(owner.get(), F::kKali, *library, [](bool unlocked) {
                std::cout << (unlocked ? "unlocked" : "cancelled") << "\n";
            });
        sheet->move(owner->geometry().center() - QPoint(150, 200));
        sheet->lockView()->passwordField()->setText("open sesame");
        sheet->lockView()->okButton()->click();
    } else {
        // Must be set before the machines are made: it puts a state handle in place of a real
        // machine and notes it under the machine's name.
        library->setMachineBuilder([&handles](BrennixManager&, const std::string& name,
                                              const VirtualMachineConfig&, OperationSource) {
            auto handle = std::make_shared<test::StateHandle>();
            handles[name] = handle;
            return handle;
        });
        const std::vector<std::pair<std::string, MachineState>> live = {
            {F::kUbuntu, MachineState::running},
            {F::kFedora, MachineState::paused},
            {F::kRocky, MachineState::stopped},
            {F::kSuse, MachineState::starting},
            {F::kAlpine, MachineState::running}};
        for (const auto& [name, state] : live) {
            library->makeVirtualMachineManager(name, OperationSource::ui);
            // Relies on the builder having run inside the call above; without that the map would
            // give a null handle.
            handles[name]->setState(state);
        }
        // The suspended machine is a stopped one with a saved-state file in its bundle, so this
        // file is needed besides the state set above.
        std::ofstream(suspendStatePath(bundles / (std::string(F::kRocky) + ".zelk"))) << "state";
        switcher = std::make_unique<VMSwitcherPanel>(*library, [](const std::string& name) {
            std::cout << "open " << name << "\n";
        });
        switcher->show();
        // The second card selected, as one press of the right arrow leaves it.
        if (switcher->window() != nullptr) switcher->window()->moveSelection(1);
    }
    QTimer::singleShot(seconds * 1000, [] { QApplication::quit(); });
    const int status = QApplication::exec();
    // The widgets go first, while the library and the UI context they use still exist. The main
    // queue is a local object, so it is uninstalled before it goes out of scope.
    switcher.reset();
    owner.reset();
    MainQueue::install(nullptr);
    return status;
}
