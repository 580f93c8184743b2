#include "lifecycle/BrennixApplication.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "catalog/DownloadManager.h"
#include "common/AtomicFile.h"
#include "common/GroupUserDefaultManager.h"
#include "core/AppVersionManager.h"
#include "core/BrennixVersion.h"
#include "core/EventBus.h"
#include "core/LaunchAtLogin.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/MainWindowHook.h"
#include "core/Resources.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "lifecycle/AppDelegate.h"
#include "lifecycle/ApplicationServerContext.h"
#include "lifecycle/ApplicationUSBPassthrough.h"
#include "lifecycle/ControlURL.h"
#include "lifecycle/LaunchRequests.h"
#include "lifecycle/UpdateManager.h"
#include "lifecycle/WidgetData.h"
#include "platform/power/LogindPowerEvents.h"
#include "platform/virt/HostProbe.h"
#include "runtime/RuntimeInstall.h"
#include "runtime/RuntimeMachineActions.h"
#include "runtime/USBPassthroughManager.h"
#include "server/access/AuthenticationServices.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/access/SessionRoutes.h"
#include "server/access/TOTPManager.h"
#include "server/access/WebTokenRenewal.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"
#include "server/routes/ApplicationRoutes.h"
#include "server/routes/CheckpointRoutes.h"
#include "server/routes/CreatePatchParameters.h"
#include "server/routes/DashboardEndpoints.h"
#include "server/routes/RouteDispatch.h"
#include "server/routes/RouteTable.h"
#include "server/sockets/LiveSockets.h"
#include "server/sockets/ScreenTimerQueue.h"
#include "server/sockets/WebSocketSSHHandler.h"
#include "stores/HostNetworkStoreAccess.h"
#include "stores/Leftovers.h"
#include "stores/NetworkManager.h"
#include "stores/StoreWorkers.h"
#include "ui/catalog/view/ImageCatalogView.h"
#include "ui/checkpoints/view/CheckpointsWindow.h"
#include "ui/checkpoints/view/LinkedCloneTopologyWindow.h"
#include "ui/components/ApplicationQuit.h"
#include "ui/components/QtMainQueue.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/QtServices.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/diskanalyzer/view/DiskAnalyzerView.h"
#include "ui/help/model/WebViewModel.h"
#include "ui/help/view/HelpWindow.h"
#include "ui/importer/view/ImportWindow.h"
#include "ui/logs/view/LogsView.h"
#include "ui/main/view/MainWindow.h"
#include "ui/networks/view/NetworkManagerView.h"
#include "ui/networks/view/NetworkTopologyView.h"
#include "ui/permissions/view/PermissionsWindow.h"
#include "ui/quickviews/view/QuickCreateWindow.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"
#include "ui/settings/model/ServerControl.h"
#include "ui/settings/view/OnboardingSheet.h"
#include "ui/settings/view/SettingsWindow.h"
#include "ui/sheets/view/SheetRegistry.h"
#include "ui/snapshots/view/SnapshotsTimelineWindow.h"
#include "ui/snapshots/view/SnapshotsWindow.h"
#include "ui/stats/view/StatsAllDashboardView.h"
#include "ui/templates/view/TemplatesWindow.h"
#include "ui/terminal/view/TerminalWindow.h"
#include "ui/textviewer/view/TextFileWindow.h"
#include "ui/tokens/view/AccessTokensView.h"
#include "ui/tray/view/StatusMenuController.h"
#include "ui/vm/view/VmWindow.h"
#include "ui/webclients/model/WebClientsModel.h"
#include "ui/webclients/view/WebClientsWindow.h"
#include "ui/whatsnew/view/WhatsNewView.h"

namespace brennix {

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

QWidget* registeredMainWindow() { return dynamic_cast<QWidget*>(DockMenu::shared().mainView()); }

class QtDelegatePlatform : public DelegatePlatform {
public:
    QtDelegatePlatform(WindowRouter& router, StatusMenuController& statusMenu)
        : router_(router), statusMenu_(statusMenu) {}

    int runModalAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons) override {
        QMessageBox box(QMessageBox::Warning, "Brennix", QString::fromStdString(message));
        box.setInformativeText(QString::fromStdString(informative));
        std::vector<QPushButton*> made;
        for (const auto& title : buttons) {
            made.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
        }
        box.exec();
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (box.clickedButton() == made[i]) return int(i);
        }
        return -1;
    }
    bool isOffscreen() const override {
        return QGuiApplication::platformName() == QLatin1String("offscreen");
    }
    bool hasWindows() const override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isWindow() && widget->windowType() != Qt::Popup &&
                widget->windowType() != Qt::ToolTip) {
                return true;
            }
        }
        return false;
    }
    void openMainWindow() override { router_.open(std::string(kMainWindowId)); }
    void openWindow(const std::string& id, const nlohmann::json& value) override {
        router_.open(id, value);
    }
    void installStatusItem() override { statusMenu_.installStatusItem(); }
    void exit() override {
        applicationQuitInProgress() = true;
        QCoreApplication::exit(0);
    }
    void quit() override {
        applicationQuitInProgress() = true;
        QCoreApplication::quit();
        // A quit that a window refused leaves the application running as it was.
        QTimer::singleShot(0, [] { applicationQuitInProgress() = false; });
    }

private:
    WindowRouter& router_;
    StatusMenuController& statusMenu_;
};

class HttpCommandLineServer : public CommandLineServer {
public:
    explicit HttpCommandLineServer(HTTPServer& server) : server_(server) {}
    void start(int port) override { server_.start(port); }
    void stop() override { server_.stop(); }
    std::optional<std::string> certificateError() const override {
        return server_.certificateError();
    }

private:
    HTTPServer& server_;
};

void printReply(const ShortcutReply& reply) {
    if (reply.output.empty()) return;
    std::cout << reply.output;
    if (reply.output.back() != '\n') std::cout << '\n';
    std::cout.flush();
}

}  // namespace

void BrennixApplication::chooseOffscreenWhenHeadless() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool hasDisplay =
        (display != nullptr && display[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
    if (platform == nullptr && !hasDisplay) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

QIcon BrennixApplication::applicationIcon() {
    const auto folder = resourcesFolder() / "icons";
    QIcon icon;
    for (const char* name : {"brennix-32.png", "brennix-64.png"}) {
        icon.addFile(QString::fromStdString((folder / name).string()));
    }
    return icon;
}

int BrennixApplication::run(int& argc, char** argv, const Launch& launch) {
    QApplication app(argc, argv);
    // The tray item and the What's New sheet show it too.
    QApplication::setWindowIcon(applicationIcon());
    QApplication::setApplicationName("Brennix");
    QApplication::setApplicationVersion(
        QString::fromUtf8(kAppVersion.data(), int(kAppVersion.size())));
    QGuiApplication::setDesktopFileName("brennix");
    QApplication::setQuitOnLastWindowClosed(false);
    SymbolIcon::installFallbackTheme();
    applyAppearance(UserDefaultManager::shared().appearance());
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");

    QtMainQueue mainQueue;
    MainQueue::install(&mainQueue);

    // --- Presenters and hooks of the core.
    QtAlertPresenter alerts;
    DBusNotificationPoster notifications;
    QtDesktopServices desktop;
    QtMainWindowHook mainWindowHook;
    // Nobody can answer a modal alert offscreen: the standard-error fallback stays.
    if (!offscreen) AlertPresenter::install(&alerts);
    NotificationPoster::install(&notifications);
    DesktopServices::install(&desktop);
    MainWindowHook::install(&mainWindowHook);
    SwitcherHotkeyFilter hotkeys;
    app.installEventFilter(&hotkeys);

    // --- The machine library and the windows.
    // Made once the services it needs exist; the tray, the File menu, the signals and the session
    // manager ask it to quit.
    std::unique_ptr<AppDelegate> delegate;
    const auto requestQuit = [&delegate] {
        if (delegate) delegate->requestQuit();
    };
    // The tray item outlives the library, whose running-count hook it follows.
    StatusMenuController statusMenu(requestQuit);
    // The help windows' navigation state, made once.
    WebViewModel webViewModel;
    BrennixManager library;
    // What operations cut short by a crash left goes before any machine starts or request comes;
    // whatever temporary was changed before this run took its instance lock is an earlier run's.
    removeLeftoversAtStartUp(library, instanceLockPath(launch.socketPath));
    // The machines' configurations are read on the library's reading threads; the windows and
    // requests asking before a read is in are not held up by it.
    library.preloadConfigs();
    // The custom host networks: the library points their store at its bundles folder, and the
    // live networks take the machines' reservations and forwards from it.
    library.setHostNetworkAccess(std::make_shared<HostNetworkStoreAccess>());
    NetworkManager::shared().setConfigManager(&library);
    // Machines are built and run by the runtime: QEMU, the state stores, the host's power
    // events and the background displays.
    // The host is probed once, in the background: the first start finds the answer ready, and
    // nothing on this thread waits for the KVM check.
    probeHostCapabilitiesInBackground();
    auto hostPower = makeLogindPowerEvents(MainQueue::shared());
    RuntimeOptions runtimeOptions;
    runtimeOptions.services.hostPowerEvents = hostPower;
    installRuntime(library, std::move(runtimeOptions));
    // The main window's machine actions: a machine with a window opens it to run (the router
    // exists further down); on a server, or with no screen, machines run headless.
    WindowRouter* machineWindows = nullptr;
    RuntimeMachineActions::Services actionServices;
    actionServices.openMachineWindow = [&machineWindows, &library](const std::string& name) {
        if (machineWindows == nullptr ||
            QGuiApplication::platformName() == QLatin1String("offscreen") ||
            UserDefaultManager::shared().serverMode()) {
            return false;
        }
        const nlohmann::json value(name);
        QWidget* shown = machineWindows->find("vm-view", value);
        QWidget* window = machineWindows->open("vm-view", value);
        // A window already open onto a machine that does not run (its last start failed) is
        // raised and tries the start, after the caller has noted it.
        if (auto* view = dynamic_cast<ActiveMachineView*>(window);
            view && window == shown && library.machineState(name) != MachineState::running) {
            QMetaObject::invokeMethod(
                window, [view] { view->startVM(); }, Qt::QueuedConnection);
        }
        return window != nullptr;
    };
    RuntimeMachineActions machineActions(library, actionServices);
    MachineActions::install(&machineActions);
    // The running-machine switcher of the hotkey and the Help menu.
    VMSwitcherPanel switcher(library);
    SwitcherPanelHook::install(&switcher);
    library.hooks().setRefreshWidgetData(
        [](BrennixManager& changed) { WidgetData::refresh(changed); });
    library.hooks().setRunningCountChanged(
        [&statusMenu](int count) { statusMenu.setRunningCount(count); });
    library.hooks().setMainWindowIconName([&library](const std::string& name) {
        std::string icon = library.osIconName(name);
        if (icon == "mac" && QApplication::palette().color(QPalette::Window).lightness() < 128) {
            icon = "mac-white";
        }
        return icon;
    });

    WindowRouter router;
    machineWindows = &router;
    QtServices services;
    SettingsKeys settings(UserDefaultManager::shared());
    QObject::connect(&settings, &SettingsKeys::changed, [](const QString& key) {
        if (key == QLatin1String(UserDefaultManager::kAppearanceKey.data())) {
            applyAppearance(UserDefaultManager::shared().appearance());
        }
    });
    // The update check exists once the delegate's services do; the Help menu reaches it here.
    std::function<void(bool)> checkForUpdates;
    LibraryModel libraryModel(library);
    EventBridge events(EventBus::shared());
    StoreAccess stores(library);
    UiContext uiContext{
        .library = libraryModel,
        .manager = library,
        .stores = stores,
        .settings = settings,
        .events = events,
        .router = router,
        .services = services,
        .features = HostFeatures::linuxHost(),
        .checkForUpdates =
            [&checkForUpdates](bool force) {
                if (checkForUpdates) checkForUpdates(force);
            },
        .requestQuit = requestQuit,
        .isNewVersionLaunch = [] { return AppVersionManager::isNewVersionLaunch(); },
        .presentWhatsNew = [](QWidget& window) { return presentWhatsNew(window) != nullptr; },
        .hostPower = hostPower};
    router.setFactory(std::string(kMainWindowId),
                      [&uiContext](const std::optional<nlohmann::json>&) -> QWidget* {
                          return new MainWindow(uiContext);
                      });
    router.setFactory(
        WebClientsWindow::kWindowId, [&](const std::optional<nlohmann::json>&) -> QWidget* {
            WebClientsWindow::Sources sources;
            sources.sessions = [&library] { return webclients::librarySessions(library); };
            sources.now = [] { return std::chrono::system_clock::now(); };
            sources.servesHttps = [&uiContext] {
                return servesHttps(uiContext.server, uiContext.settings);
            };
            sources.httpPort = [] { return common::GroupUserDefaultManager::shared().httpPort(); };
            sources.openHelp = [](const std::string& topic) {
                if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp(topic);
            };
            auto* window = new WebClientsWindow(std::move(sources));
            window->setAttribute(Qt::WA_DeleteOnClose);
            return window;
        });
    router.setFactory(QuickCreateWindow::kWindowId,
                      [&uiContext](const std::optional<nlohmann::json>&) -> QWidget* {
                          return new QuickCreateWindow(uiContext);
                      });
    registerLogWindows(router, uiContext);
    registerStatsWindows(router, uiContext);
    router.setFactory(ImageCatalogView::kWindowId,
                      [&uiContext](const std::optional<nlohmann::json>&) -> QWidget* {
                          auto* window = new ImageCatalogView(uiContext);
                          window->setAttribute(Qt::WA_DeleteOnClose);
                          return window;
                      });
    router.setFactory("help-view", [&](const std::optional<nlohmann::json>& value) -> QWidget* {
        HelpContext context = HelpContext::index;
        if (value && value->is_string()) {
            context = helpContextFromRawValue(value->get<std::string>()).value_or(HelpContext::index);
        }
        auto* window = new HelpWindow(webViewModel, services, context);
        window->setAttribute(Qt::WA_DeleteOnClose);
        return window;
    });
    registerSnapshotWindows(router, uiContext);
    registerSnapshotsTimelineWindow(router, uiContext);
    registerTemplateWindows(router, uiContext);
    registerCheckpointWindows(router, uiContext);
    registerDiskAnalyzerWindow(router, uiContext);
    registerLinkedCloneTopologyWindow(router, uiContext);
    registerNetworkTopologyWindow(router, uiContext);
    registerVmWindow(router, uiContext);
    registerTerminalWindow(router, uiContext);
    registerTextFileWindow(router, uiContext);
    registerCreationSheets(router, uiContext);
    router.setFactory("permissions-view", [&](const std::optional<nlohmann::json>&) -> QWidget* {
        auto* window = new PermissionsWindow(settings);
        window->setAttribute(Qt::WA_DeleteOnClose);
        return window;
    });
    {
        auto environment = ConfigEditorEnvironment::system();
        environment.nestedVirtualization = [] {
            return currentHostCapabilities().nestedVirtualization;
        };
        registerConfigEditorWindows(router, uiContext, std::move(environment));
    }
    router.setFactory(std::string(kImportWindowId),
                      [&](const std::optional<nlohmann::json>&) -> QWidget* {
                          return new ImportWindow(library, router);
                      });

    ControlURLHandler controlURLs;
    LaunchRequests requests(LaunchRequests::Hooks{
        &controlURLs,
        [&router](const std::filesystem::path& bundle) {
            if (auto* window =
                    dynamic_cast<ImportWindow*>(router.open(std::string(kImportWindowId)))) {
                window->openURL(bundle);
            }
        },
        [&router] {
            if (QWidget* window = registeredMainWindow()) {
                WindowRouter::present(*window);
            } else {
                router.open(std::string(kMainWindowId));
            }
        }});

    // --- The single instance: listening before the event loop starts.
    InstanceServer instance([&requests](const InstanceRequest& request,
                                        const std::shared_ptr<InstanceReply>& reply) {
        auto parsed = parseCommandLine(request.argv);
        if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
            reply->send(exit->standardOutput + exit->standardError, exit->exitCode);
            return;
        }
        requests.handle(
            std::get<CommandLineOptions>(parsed), request.cwd, true,
            [reply] { return !reply->isConnected(); },
            [reply](const ShortcutReply& answer) { reply->send(answer.output, answer.exitCode); });
    });
    if (auto listening = instance.listen(launch.socketPath); !listening.success) {
        std::cerr << "brennix: " << listening.message << "\n";
    }

    // --- The HTTP server and what exists of its routes.
    auto serverContext = std::make_shared<ApplicationServerContext>(library);
    TOTPManager totp(AccessClock::system());
    // The dashboard sessions, made here on the main thread so that their hourly purge runs on
    // the main queue; they outlive the server.
    SessionManager sessionManager(MainQueue::shared(), AccessClock::system());
    // The access tokens window is the one place besides the server that ends sessions.
    router.setFactory(AccessTokensView::kWindowId,
                      [&uiContext, &sessionManager](const std::optional<nlohmann::json>&) -> QWidget* {
                          auto* window = new AccessTokensView(uiContext, sessionManager);
                          window->setAttribute(Qt::WA_DeleteOnClose);
                          return window;
                      });
    ServerHooks serverHooks;
    installAuthentication(serverHooks,
                          makeAuthenticationServices(AccessClock::system(), sessionManager,
                                                     [serverContext] { return serverContext->items(); }));
    installSessionRoutes(serverHooks, sessionManager, AccessClock::system());
    // Uploaded images are staged in the images folder of the current bundles folder.
    serverHooks.uploadStagingFolder = [serverContext]() -> std::optional<std::filesystem::path> {
        if (!serverContext->hasMainWindow()) return std::nullopt;
        const auto bundles = serverContext->bundlesFolder();
        if (!bundles) return std::nullopt;
        return DownloadManager::makeImagesFolder(*bundles);
    };
    installDashboardEndpoints(serverHooks, serverContext);
    installLiveSockets(serverHooks, serverContext);
    // Revoked access, a new master token and a signed-out session end the pages' web tokens.
    const auto webTokenGuard = guardWebTokens(sessionManager, serverContext);
    // libssh is set up once, before any SSH terminal's worker runs.
    ssh_init();
    installSSHSocket(serverHooks);
    auto routes = std::make_shared<RouteTable>();
    registerApplicationRoutes(
        *routes, ApplicationRouteServices{
                     .clock = AccessClock::system(),
                     .totp = totp,
                     .downloads = DownloadManager::shared(),
                     .sessions = &sessionManager,
                     .usb = std::make_shared<ApplicationUSBPassthrough>(
                         library, USBPassthroughManager::shared()),
                     .nonceSource = {},
                 });
    // For the tools that walk every route this build serves, one prefix a line: the table, and
    // the routes intake answers itself.
    const auto writeRouteList = [](const char* variable, const std::vector<std::string>& paths) {
        const char* list = std::getenv(variable);
        if (list == nullptr || *list == '\0') return;
        std::string text;
        for (const auto& prefix : paths) text += prefix + '\n';
        if (const Outcome written = common::writeFileAtomically(list, text, 0600);
            !written.success) {
            LogManager::shared().log("Server", LogType::error, written.message);
        }
    };
    writeRouteList("BRENNIX_ROUTE_LIST", routes->routedPrefixes());
    writeRouteList("BRENNIX_INTAKE_ROUTE_LIST", RequestHandler::intakeRoutePaths());
    installRouteDispatcher(serverHooks, routes, serverContext);
    HTTPServer httpServer(serverHooks, serverContext);
    HttpCommandLineServer commandLineServer(httpServer);
    uiContext.server = &commandLineServer;
    TopMenuManager::shared().setAppHooks(TopMenuManager::AppHooks{
        &services, uiContext.features, uiContext.checkForUpdates, &commandLineServer});
    // The reactions of the settings window and of the walkthrough reach the same services.
    SettingsReactionHooks reactionHooks;
    reactionHooks.setLaunchAtLogin = [](bool on) { LaunchAtLogin::setEnabled(on); };
    reactionHooks.setStatusItem = [&statusMenu](bool on) {
        if (on) {
            statusMenu.installStatusItem();
        } else {
            statusMenu.removeStatusItem();
        }
    };
    reactionHooks.refreshRunningState = [&library] { library.refreshRunningState(); };
    reactionHooks.setSearchIndex = [&library](bool on) {
        if (on) {
            library.reindexSpotlightAsync();
        } else {
            library.clearSpotlightIndexAsync();
        }
    };
    // The switch starts listening for host USB devices or stops it (the list then empties).
    reactionHooks.setUsbListening = [](bool on) {
        if (on) {
            USBPassthroughManager::shared().startListening();
        } else {
            USBPassthroughManager::shared().stopListening();
        }
    };
    OnboardingSheet::setDefaultParts(OnboardingSheet::Parts{reactionHooks, nullptr});
    SettingsWindow::setNetworkTabFactory([](UiContext& context, QWidget* parent) -> QWidget* {
        return new NetworkManagerView(context, parent);
    });
    router.setFactory(std::string(kSettingsWindowId),
                      [&](const std::optional<nlohmann::json>&) -> QWidget* {
                          SettingsWindow::Parts parts;
                          parts.hooks = reactionHooks;
                          parts.sessions = &sessionManager;
                          parts.setWidget = [&library](bool on) {
                              if (on) {
                                  WidgetData::refresh(library);
                              } else {
                                  WidgetData::withdraw();
                              }
                          };
                          auto* window = new SettingsWindow(uiContext, std::move(parts));
                          window->setAttribute(Qt::WA_DeleteOnClose);
                          return window;
                      });

    // --- The delegate.
    QtDelegatePlatform platform(router, statusMenu);
    UpdateManager updates(UpdateManager::Services{std::make_shared<CurlUpdateTransport>(),
                                                  &platform,
                                                  [](const std::string& url) {
                                                      QDesktopServices::openUrl(
                                                          QUrl(QString::fromStdString(url)));
                                                  },
                                                  {},
                                                  {},
                                                  std::string(kAppVersion),
                                                  [&services](const std::string& message,
                                                              bool isError) {
                                                      services.report(message, isError);
                                                  }});
    AppDelegate::Hooks delegateHooks;
    delegateHooks.server = &commandLineServer;
    delegateHooks.refreshWidgetData = [&library] { WidgetData::refresh(library); };
    delegateHooks.checkForUpdates = [&updates](bool force) { updates.checkForUpdates(force); };
    checkForUpdates = delegateHooks.checkForUpdates;
    delegateHooks.startHandlingRequests = [&] {
        instance.startHandling();
        requests.handle(launch.options, launch.cwd, false, {}, printReply);
    };
    delegateHooks.startUSBListening = [] { USBPassthroughManager::shared().startListening(); };
    delegateHooks.unsavedEdits = [] { return ConfigEditorWindow::unsavedEdits(); };
    delegate = std::make_unique<AppDelegate>(platform, std::move(delegateHooks));

    // SIGINT and SIGTERM are the system's stop: no window can refuse it.
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&delegate] {
            char byte = 0;
            [[maybe_unused]] ssize_t ignored = ::read(signalPipe[0], &byte, 1);
            delegate->systemStop();
        });
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    QObject::connect(&app, &QGuiApplication::commitDataRequest, [&delegate](QSessionManager& m) {
        if (delegate->requestQuit() != AppDelegate::QuitAnswer::now) m.cancel();
    });

    // Going to the background closes every window; the state at start triggers nothing.
    QObject::connect(&app, &QGuiApplication::applicationStateChanged,
                     [](Qt::ApplicationState state) {
                         if (state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended) {
                             return;
                         }
                         for (QWidget* window : QApplication::topLevelWidgets()) {
                             // A close request of the main window asks whether to quit.
                             if (window->objectName().toStdString() == kMainWindowId) continue;
                             if (window->isWindow() && window->isVisible()) window->close();
                         }
                     });

    // The first main window, registered whether or not it is shown.
    if (launch.options.hidden) {
        router.create(std::string(kMainWindowId), std::nullopt);
    } else {
        router.open(std::string(kMainWindowId));
    }
    QTimer::singleShot(0, &app, [&delegate] { delegate->runLaunchSequence(); });

    const int status = QApplication::exec();

    USBPassthroughManager::shared().stopListening();
    httpServer.stop();
    httpServer.waitForControlQueue();
    // The last uses of scoped tokens are written now, while everything the write needs lives.
    UserDefaultManager::shared().finishStamps();
    finishHostProbe();
    ScreenTimerQueue::stopShared();
    SSHConnectionWorker::stopAll();
    ssh_finalize();
    // Running image transfers end here; their temporary files go with them.
    DownloadManager::shared().shutdown();
    // Menus are top-level widgets owned by their window: delete only the owners.
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->parentWidget() == nullptr) windows.append(window);
    }
    for (const auto& window : windows) delete window.data();
    // The main loop has ended: what the workers still post is dropped, what waited is dropped
    // unrun. A copy under way is waited for here (the library's own pool when the library
    // goes); the one it placed carries its record for the next start-up to list again.
    MainQueue::install(nullptr);
    mainQueue.close();
    stopStoreWorkers();
    LogManager::shared().flush();
    AlertPresenter::install(nullptr);
    NotificationPoster::install(nullptr);
    DesktopServices::install(nullptr);
    MainWindowHook::install(nullptr);
    MachineActions::install(nullptr);
    SwitcherPanelHook::install(nullptr);
    TopMenuManager::shared().setAppHooks({});
    NetworkManager::shared().setConfigManager(nullptr);
    return status;
}

}  // namespace brennix
