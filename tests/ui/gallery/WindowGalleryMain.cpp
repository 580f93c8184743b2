// window-gallery: opens windows over the ui tests' fixture folder for people to look at (not a
// test); the appearance is switched at run time as the settings window switches it.
//
//   window-gallery <light|dark> <light|dark> <seconds> <window id>... [warning-popover]
//
// The windows open in the first appearance, which turns to the second one second later; the
// program ends after <seconds>. They show what the gallery test measures: the main window has
// "Ubuntu Desktop" chosen and its search shown, the log window the server's log, two access
// tokens are stored, rows show their details, and every list has its first row chosen. With
// "warning-popover" the main list does not put favourites first, and the warning badge nearest
// its top is clicked (that of the top row, "alpine-router"); with "choose-warning" that row is
// chosen instead. "running" shows "Ubuntu Desktop" running (the diagrams' run state), and
// "vm-switcher" opens the machine switcher with a running and a paused machine. With
// "add-custom-entry" the image catalogue opens its Add Custom Entry sheet; with "snapshot-menu"
// the snapshots window shows the context menu of "Base install". With "https-failed" the settings
// window shows its CLI tab with HTTPS on, a certificate in place and a server that could not load
// it. With "unreadable-token" a third stored token record has an empty secret; with
// "unreadable-config" the configuration of "debian-server" does not read. With "focus-trace" each
// widget that takes the keyboard focus is written to standard output. "unreadable-settings"
// damages settings.json before the library lists, "unreadable-token-list" stores a token list
// that is not a list, "unreadable-group" damages group.json and shows the settings' CLI tab,
// "key-recorder" clicks the settings' shortcut recorder, "webhooks-two" and "webhooks-none" show
// the machine editor's Webhooks page with two addresses or none. With "undecodable-log" the log
// holds a line that is not UTF-8; with "unreadable-log" it is a folder.
#include <QApplication>
#include <QGraphicsItem>
#include <QGraphicsView>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/AtomicFile.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "server/http/CertificateManager.h"
#include "support/LibrarySetup.h"
#include "support/MachineStateSetup.h"
#include "support/ManualMainQueue.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WindowGallery.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/KeyRecorder.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/configeditor/model/ConfigEditorLogic.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/main/view/MainWindow.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"
#include "ui/settings/view/SettingsWindow.h"
#include "ui/snapshots/view/SnapshotsWindow.h"

namespace {

// A click at the middle of `widget` as the mouse gives it: a press, then a release.
void clickAsTheMouse(QWidget& widget) {
    const QPointF centre = QRectF(widget.rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, centre, widget.mapToGlobal(centre), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, widget.mapToGlobal(centre),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &press);
    QCoreApplication::sendEvent(&widget, &release);
}

}  // namespace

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
    if (std::find(args.begin(), args.end(), "unreadable-config") != args.end()) {
        // A machine whose configuration does not read, as a damaged disk or a hand edit
        // leaves it.
        std::ofstream(bundles / (std::string(F::kDebian) + ".zelk") / "config.json") << "{ damaged";
    }
    if (std::find(args.begin(), args.end(), "unreadable-settings") != args.end()) {
        // A settings file that does not read: the bundles folder it names is unknown.
        std::ofstream(UserDefaultManager::shared().path()) << "{ damaged";
    }
    BrennixManager library;
    library.loadItems();
    WindowRouter router;
    test::TestUiContext ui(library, router);
    test::WindowGallery gallery(library, router, ui, mainQueue);
    chooseAppearance(ui.settings, appearance(args[0]));
    // A settings file that does not read keeps no choice: the appearance is the desktop's,
    // which the first one stands for.
    if (std::find(args.begin(), args.end(), "unreadable-settings") != args.end()) {
        applyAppearance(appearance(args[0]));
    }
    const auto given = [&args](const char* option) {
        return std::find(args.begin(), args.end(), option) != args.end();
    };
    if (given("undecodable-log") || given("unreadable-log")) {
        // The log as the log window meets it: a line that is not UTF-8 among the records, or a
        // folder where the log should be.
        LogManager::shared().flush();
        const std::filesystem::path log = LogManager::shared().logFileURL();
        if (given("unreadable-log")) {
            std::filesystem::remove(log);
            std::filesystem::create_directory(log);
        } else {
            std::ofstream(log, std::ios::app) << "\xff\xfe not UTF-8\n";
        }
    }
    const bool warningPopover = given("warning-popover");
    const bool chooseWarning = given("choose-warning");
    std::shared_ptr<test::StateHandle> running;
    if (given("running")) running = test::installStateHandle(library, F::kUbuntu, MachineState::running);
    ui.settings.set(SettingsKeys::showExtraDetails, true);
    ui.settings.set(SettingsKeys::favorites, !warningPopover && !chooseWarning);
    if (!test::storeGalleryTokens()) std::cerr << "window-gallery: the tokens were not stored\n";
    if (given("unreadable-token")) {
        // A third stored record with an empty secret, which does not read.
        const auto path = UserDefaultManager::shared().path();
        auto settings = nlohmann::json::parse(test::fileText(path).value_or("{}"), nullptr, false);
        auto& tokens = settings[std::string(UserDefaultManager::kScopedTokensKey)];
        if (tokens.is_array() && !tokens.empty()) {
            auto broken = tokens.front();
            broken["tokenId"] = "broken-token";
            broken["secret"] = "";
            tokens.push_back(broken);
            common::writeFileAtomically(path, settings.dump(2));
        }
    }
    if (given("unreadable-token-list")) {
        // A token list that is not a list.
        const auto path = UserDefaultManager::shared().path();
        auto settings = nlohmann::json::parse(test::fileText(path).value_or("{}"), nullptr, false);
        settings[std::string(UserDefaultManager::kScopedTokensKey)] = "damaged";
        common::writeFileAtomically(path, settings.dump(2));
    }
    if (given("unreadable-group")) {
        // A shared group store that does not read.
        std::ofstream(home.path() / ".config" / "Brennix" / "group.json") << "{ damaged";
    }
    test::FellBackServer fellBack;
    if (given("https-failed")) {
        ui.context.server = &fellBack;
        if (const auto folder = library.appURL()) {
            std::ofstream(*folder / CertificateManager::kCertificateFileName) << "not loadable";
        }
        ui.settings.set(SettingsKeys::httpsEnabled, true);
    }
    std::vector<QPointer<QWidget>> opened;
    for (std::size_t i = 3; i < args.size(); ++i) {
        for (const auto& kind : test::galleryWindows()) {
            if (kind.id != args[i]) continue;
            if (QWidget* window = gallery.open(kind)) {
                test::showGalleryContent(*window);
                opened.emplace_back(window);
            }
        }
    }
    if (given("vm-switcher")) {
        VMSwitcherWindow::Entry first;
        first.item = {F::kUbuntu, "Running", SwitcherStateColor::green};
        VMSwitcherWindow::Entry second;
        second.item = {F::kRocky, "Paused", SwitcherStateColor::orange};
        auto* switcher = new VMSwitcherWindow({first, second});
        switcher->move(40, 40);
        switcher->show();
        opened.emplace_back(switcher);
    }
    QTimer::singleShot(300, [&] {
        for (const auto& window : opened) {
            if (!window.isNull()) test::chooseFirstRows(*window);
            if (auto* settings = dynamic_cast<SettingsWindow*>(window.data());
                settings != nullptr && (given("https-failed") || given("unreadable-group"))) {
                settings->selectTab(SettingsTab::cli);
            }
            if (auto* settings = dynamic_cast<SettingsWindow*>(window.data());
                settings != nullptr && given("key-recorder")) {
                // The switcher shortcut's recorder, clicked: it waits for a shortcut.
                settings->selectTab(SettingsTab::general);
            }
            if (auto* editor = dynamic_cast<ConfigEditorWindow*>(window.data());
                editor != nullptr && (given("webhooks-two") || given("webhooks-none"))) {
                editor->model().edit([&](VirtualMachineConfig& config) {
                    config.webhookUrls.clear();
                    if (given("webhooks-two")) {
                        config.webhookUrls = {"https://hooks.example.test/brennix/state",
                                              "http://192.168.1.20:8080/notify"};
                    }
                });
                editor->model().select(pagetitle::kWebhooks);
            }
            if (auto* view = window->findChild<QGraphicsView*>();
                view != nullptr && given("unreadable-config")) {
                // The card of the machine whose configuration does not read, in sight.
                for (QGraphicsItem* item : view->scene()->items()) {
                    if (item->toolTip().contains(F::kDebian)) {
                        view->centerOn(item);
                        break;
                    }
                }
            }
        }
    });
    QTimer::singleShot(1000, [&] { chooseAppearance(ui.settings, appearance(args[1])); });
    // The warning badge nearest the top of the main list.
    QTimer::singleShot(1500, [&] {
        for (const auto& window : opened) {
            auto* main = dynamic_cast<MainWindow*>(window.data());
            if ((!warningPopover && !chooseWarning) || main == nullptr) continue;
            WarningBadgeView* top = nullptr;
            for (auto* badge : main->findChildren<WarningBadgeView*>()) {
                if (badge->isVisible() && (top == nullptr || badge->mapToGlobal(QPoint()).y() <
                                                                 top->mapToGlobal(QPoint()).y())) {
                    top = badge;
                }
            }
            if (top == nullptr) continue;
            if (warningPopover) {
                top->click();
            } else {
                // A click on the row beside its badge, then the focus in the list.
                QWidget* row = top->parentWidget();
                QMouseEvent press(QEvent::MouseButtonPress, QPointF(4, 4), row->mapToGlobal(QPointF(4, 4)),
                                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
                QMouseEvent release(QEvent::MouseButtonRelease, QPointF(4, 4),
                                    row->mapToGlobal(QPointF(4, 4)), Qt::LeftButton, Qt::NoButton,
                                    Qt::NoModifier);
                QCoreApplication::sendEvent(row, &press);
                QCoreApplication::sendEvent(row, &release);
                test::focusChosenList(*main);
            }
        }
    });
    QTimer::singleShot(1500, [&] {
        for (const auto& window : opened) {
            if (window.isNull()) continue;
            auto* add = window->findChild<QToolButton*>("addCustomEntry");
            if (given("add-custom-entry") && add != nullptr) {
                // The button acts on the release.
                clickAsTheMouse(*add);
            }
            auto* snapshots = dynamic_cast<SnapshotsWindow*>(window.data());
            if (given("snapshot-menu") && snapshots != nullptr) {
                snapshots->makeContextMenu("Base install", snapshots)
                    ->popup(snapshots->mapToGlobal(QPoint(240, 160)));
            }
        }
    });
    if (given("focus-trace")) {
        // Each widget that takes the keyboard focus, one line each, for a person or a script
        // that presses keys from outside (xdotool) to follow the focus chain.
        QObject::connect(qApp, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
            if (now == nullptr) return;
            std::cout << "focus " << static_cast<const void*>(now) << ' '
                      << now->metaObject()->className() << " \"" << now->objectName().toStdString()
                      << "\" \"" << now->accessibleName().toStdString() << "\"" << std::endl;
        });
    }
    QTimer::singleShot(1600, [&] {
        for (const auto& window : opened) {
            auto* recorder = window.isNull() || !given("key-recorder")
                                 ? nullptr
                                 : window->findChild<KeyRecorderButton*>();
            if (recorder == nullptr) continue;
            // The recorder starts on the press.
            window->activateWindow();
            clickAsTheMouse(*recorder);
        }
    });
    // Exits the loop as it is: a window may refuse to be closed by a quit (an open popover).
    QTimer::singleShot(std::atoi(args[2].c_str()) * 1000, [] { QCoreApplication::exit(0); });
    const int status = QApplication::exec();
    test::deleteUiTopLevelWindows();
    MainQueue::install(nullptr);
    return status;
}
