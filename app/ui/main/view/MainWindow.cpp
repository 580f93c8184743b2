#include "ui/main/view/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "common/Digest.h"
#include "core/Alerts.h"
#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/HelpViewActions.h"
#include "library/MachineActions.h"
#include "runtime/VirtualMachineManager.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/MenuBinder.h"

namespace brennix {

namespace {

constexpr std::chrono::milliseconds kSettingsDelay{500};

// The main windows alive, oldest first: when the registered one goes, the newest other one
// takes its place.
std::vector<MainWindow*>& liveMainWindows() {
    static std::vector<MainWindow*> windows;
    return windows;
}

}  // namespace

MainWindow::MainWindow(UiContext& context, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      library_(context.manager),
      router_(context.router),
      stack_(new QStackedWidget(this)),
      list_(new QListWidget(stack_)),
      emptyState_(new QWidget(stack_)) {
    setObjectName(QString::fromUtf8(kMainWindowId.data(), int(kMainWindowId.size())));
    setWindowTitle(
        QString::fromStdString(brennix::windowTitle(std::string(kMainWindowId), std::nullopt)));
    setMinimumSize(675, 600);
    resize(675, 600);

    auto* title = new QLabel("No Virtual Machines", emptyState_);
    title->setObjectName("emptyTitle");
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignHCenter);
    auto* detail = new QLabel(
        "Get started by clicking \u201c+\u201d to create a new virtual machine, or use "
        "\u201c\u26a1 Quick Create\u201d to set one up instantly.",
        emptyState_);
    detail->setObjectName("emptyDetail");
    detail->setWordWrap(true);
    detail->setAlignment(Qt::AlignHCenter);
    auto* layout = new QVBoxLayout(emptyState_);
    // Keep the text off the window's edges, so that it wraps inside a readable column.
    layout->setContentsMargins(48, 0, 48, 0);
    layout->setSpacing(8);
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(detail);
    layout->addStretch();
    list_->setObjectName("machineList");
    list_->setSpacing(3);
    stack_->addWidget(list_);
    stack_->addWidget(emptyState_);
    setCentralWidget(stack_);

    QMenu* file = menuBar()->addMenu("File");
    QAction* newWindow = file->addAction("New Window");
    connect(newWindow, &QAction::triggered, this,
            [this] { router_.open(std::string(kMainWindowId)); });
    file->addSeparator();
    QAction* quit = file->addAction("Quit Brennix");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, [this] {
        if (context_.requestQuit) context_.requestQuit();
    });

    QPointer<MainWindow> self(this);
    itemsConnection_ = library_.itemsChanged.connect([self] {
        if (self) self->refreshItems();
    });
    refreshItems();

    menus_ = &TopMenuManager::shared().attach(*this, [self]() -> std::vector<MenuSpec> {
        if (!self) return {};
        return {contentViewMenu(self->menuState())};
    });
    bindMenus();
    menus_->rebuild();
    // The menu follows the selection at once.
    connect(list_, &QListWidget::currentItemChanged, this, [self] {
        if (self && self->menus_ != nullptr) self->menus_->rebuild();
    });

    liveMainWindows().push_back(this);
    DockMenu::shared().setMainView(this);
    library_.reindexSpotlightAsync();
}

MainWindow::~MainWindow() {
    auto& windows = liveMainWindows();
    std::erase(windows, this);
    auto& dock = DockMenu::shared();
    if (dock.mainView() == static_cast<MainWindowActions*>(this)) {
        dock.clearMainView(this);
        if (!windows.empty()) dock.setMainView(windows.back());
    }
}

void MainWindow::refreshItems() {
    const QString selected = selectedName();
    list_->clear();
    for (const auto& name : library_.items()) {
        list_->addItem(QString::fromStdString(name));
    }
    if (!selected.isEmpty()) select(selected.toStdString());
    stack_->setCurrentWidget(list_->count() == 0 ? emptyState_ : static_cast<QWidget*>(list_));
}

QStringList MainWindow::shownNames() const {
    QStringList names;
    if (stack_->currentWidget() != list_) return names;
    for (int row = 0; row < list_->count(); ++row) names << list_->item(row)->text();
    return names;
}

QString MainWindow::selectedName() const {
    auto* item = list_->currentItem();
    return item != nullptr ? item->text() : QString();
}

void MainWindow::select(const std::string& name) {
    const auto matches = list_->findItems(QString::fromStdString(name), Qt::MatchExactly);
    if (!matches.isEmpty()) list_->setCurrentItem(matches.front());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous()) checkWhatsNew();
}

void MainWindow::checkWhatsNew() {
    if (!context_.isNewVersionLaunch || !context_.isNewVersionLaunch()) return;
    if (!library_.appURL()) return;
    if (!UserDefaultManager::shared().boolForKey("hasSeenOnboarding")) return;
    showWhatsNew();
}

void MainWindow::showWhatsNew() {
    if (context_.presentWhatsNew && context_.presentWhatsNew(*this)) return;
    showChangelog();
}

void MainWindow::setSelectedName(const QString& name) { select(name.toStdString()); }

ContentMenuState MainWindow::menuState() const {
    ContentMenuState state;
    state.features = context_.features;
    const QString selected = selectedName();
    if (selected.isEmpty()) return state;
    const std::string name = selected.toStdString();
    state.selected = name;
    state.machineState = int(library_.machineState(name));
    state.locked = library_.isLocked(name);
    state.hasSuspendState = library_.hasSuspendState(name);
    state.snapshotAllowed = library_.isSnapshotAllowed(name);
    if (const auto config = library_.loadConfig(name, true)) {
        state.statsEnabled = config->security.stats;
    }
    if (auto handle = library_.virtualMachine(name)) {
        state.hasManager = true;
        if (auto* manager = dynamic_cast<VirtualMachineManager*>(handle.get())) {
            for (const auto& port : manager->config().serialPorts) {
                state.serialPortNames.push_back(port.name);
            }
        }
    }
    return state;
}

void MainWindow::withSelection(const std::function<void(const std::string&)>& action) {
    const QString selected = selectedName();
    if (!selected.isEmpty()) action(selected.toStdString());
}

void MainWindow::bindMenus() {
    constexpr const char* kMenu = "Virtual Machine";
    const auto onSelection = [this, kMenu](const std::string& id,
                                           std::function<void(const std::string&)> action) {
        menus_->bind(kMenu, id, [this, action = std::move(action)](const MenuItemSpec&) {
            withSelection(action);
        });
    };
    const auto always = [this, kMenu](const std::string& id, std::function<void()> action) {
        menus_->bind(kMenu, id, [action = std::move(action)](const MenuItemSpec&) { action(); });
    };
    onSelection("start", [this](const auto& name) { startVM(name, true, OperationSource::ui); });
    onSelection("stop", [this](const auto& name) { stopVM(name, true, OperationSource::ui); });
    onSelection("shutdown",
                [this](const auto& name) { shutdownVM(name, true, OperationSource::ui); });
    onSelection("pause", [this](const auto& name) { pauseVM(name, OperationSource::ui); });
    onSelection("restart", [this](const auto& name) { restartVM(name, OperationSource::ui); });
    onSelection("createSnapshot", [this](const auto& name) { takeSnapshot(name); });
    onSelection("createTemplate", [this](const auto& name) { createTemplate(name); });
    onSelection("snapshots", [this](const auto& name) { openSnapshots(name); });
    onSelection("config", [this](const auto& name) { openConfiguration(name); });
    onSelection("stats", [this](const auto& name) { openWindow("stats-view", name); });
    onSelection("finder", [this](const auto& name) {
        if (const auto bundle = library_.bundleURL(name)) context_.services.reveal(*bundle);
    });
    always("create", [this] { openConfiguration(std::nullopt); });
    always("quickCreate", [this] { openQuickCreate(); });
    always("template", [this] { openTemplates(); });
    always("statsAll", [this] { openDashboard(); });
}

// --- Machine lifecycle: carried out by the installed machine actions.

void MainWindow::startVM(const std::string& name, bool select, OperationSource source) {
    if (select) this->select(name);
    if (auto* actions = MachineActions::installed()) actions->startVM(name, select, source);
}

void MainWindow::stopVM(const std::string& name, bool select, OperationSource source) {
    if (select) this->select(name);
    if (auto* actions = MachineActions::installed()) actions->stopVM(name, select, source);
}

void MainWindow::shutdownVM(const std::string& name, bool select, OperationSource source) {
    if (select) this->select(name);
    if (auto* actions = MachineActions::installed()) actions->shutdownVM(name, select, source);
}

void MainWindow::pauseVM(const std::string& name, OperationSource source) {
    if (auto* actions = MachineActions::installed()) actions->pauseVM(name, source);
}

void MainWindow::suspendVM(const std::string& name, OperationSource source) {
    if (auto* actions = MachineActions::installed()) actions->suspendVM(name, source);
}

void MainWindow::restartVM(const std::string& name, OperationSource source) {
    if (auto* actions = MachineActions::installed()) actions->restartVM(name, source);
}

// The snapshot and template sheets belong to the main window's full view.
void MainWindow::takeSnapshot(const std::string&) {}
void MainWindow::createTemplate(const std::string&) {}

// --- Windows.

void MainWindow::openWindow(const std::string& id, const nlohmann::json& value) {
    if (value.is_null()) {
        router_.open(id);
    } else {
        router_.open(id, value);
    }
}

void MainWindow::openWithBundlesFolder(const std::string& id, const nlohmann::json& value) {
    if (!library_.appURL()) {
        QPointer<MainWindow> self(this);
        MainQueue::shared().postAfter(kSettingsDelay, [self] {
            if (self) self->openSettings();
        });
        return;
    }
    openWindow(id, value);
}

void MainWindow::openSnapshots(const std::string& name) {
    if (library_.isLocked(name)) {
        reportMessage("Virtual Machine is Password Protected", false);
        return;
    }
    if (!library_.isSnapshotAllowed(name)) {
        reportMessage(
            "Snapshotting is not allowed for this Virtual Machine since the disks are located "
            "outside of Virtual Machine bundle",
            true);
        return;
    }
    openWindow("snapshots-view", name);
}

void MainWindow::openConfiguration(const std::optional<std::string>& name) {
    openWithBundlesFolder("config-view", name ? nlohmann::json(*name) : nlohmann::json());
}

void MainWindow::openQuickCreate() { openWithBundlesFolder("quickcreate-view", ""); }

void MainWindow::openDashboard() { openWithBundlesFolder("stats-all-view", "Dashboard"); }

void MainWindow::openTemplates() { openWithBundlesFolder("templates-view", "templates"); }

void MainWindow::openSearchResult(const std::string& identifier) {
    for (const auto& name : library_.items()) {
        if (common::md5Hex(name) == identifier) startVM(name, true, OperationSource::ui);
    }
}

void MainWindow::showChangelog() {
    if (library_.appURL()) openHelp("changelog");
}

void MainWindow::openHelp(const std::string& topic) {
    // An open help window shows the topic itself; otherwise a help window opens with it.
    if (auto* help = DockMenu::shared().helpView()) {
        help->load(topic);
        help->present();
        return;
    }
    openWindow("help-view", topic);
}

void MainWindow::openSettings() {
    // One settings window: an open one comes to the front.
    const auto open = router_.windows(std::string(kSettingsWindowId));
    if (!open.empty()) {
        WindowRouter::present(*open.front());
        return;
    }
    router_.open(std::string(kSettingsWindowId));
}

}  // namespace brennix
