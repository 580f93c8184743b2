/*
 * Runs the main window: it lists the library's machines as rows or cards and turns clicks, menu
 * entries, toolbar buttons and scheduled events into operations on them. What changes comes back
 * through signals of the list model, the library and the settings and through the event bus, and
 * the handlers refresh sections, rows, headers, batch bar, toolbar and menu from it. Machine
 * operations take a name or a resolved target, may select the machine, and pass the work to the
 * installed machine actions. Delayed work that touches the window first checks a guarded pointer,
 * since the window may be gone by then.
 */
#include "ui/main/view/MainWindow.h"

#include <QMenu>
#include <set>
#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "common/Counted.h"
#include "common/Digest.h"
#include "core/Alerts.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/MainWindowHook.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/HelpViewActions.h"
#include "library/MachineActions.h"
#include "runtime/VirtualMachineManager.h"
#include "stores/SnapshotManager.h"
#include "ui/components/ApplicationQuit.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "core/EventBus.h"
#include "model/EnumText.h"
#include "ui/components/FavoritesColor.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/ToolbarParts.h"
#include "ui/components/view/MemoryBalloonView.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/Popover.h"
#include "ui/quickviews/view/PasswordLockView.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "stores/NetworkStore.h"
#include "ui/main/model/ExtrasPass.h"
#include "model/MachineState.h"
#include "ui/main/view/CloneSheet.h"
#include "ui/main/view/DailyScheduler.h"
#include "ui/main/view/RenameSheet.h"
#include "ui/main/view/UsbMenuEntries.h"
#include "ui/main/view/GroupHeader.h"
#include "ui/main/view/GroupViews.h"
#include "ui/main/view/MachineCard.h"
#include "ui/main/view/MachineRow.h"

namespace brennix {

namespace {

constexpr std::chrono::milliseconds kSettingsDelay{500};
constexpr std::chrono::milliseconds kQuitQuestionDelay{100};
// The focus moves between the search field and the list after this delay.
constexpr int kFocusDelay = 100;

// The main windows alive, oldest first: when the registered one goes, the newest other one
// takes its place.
// The services' clock in local time, as the day plan reads it.
QDateTime localNow(const Services& services) {
    // Takes the clock's epoch to be the Unix one, as QDateTime does, and drops whatever is finer
    // than a millisecond.
    const auto sinceEpoch = services.now().time_since_epoch();
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count(), Qt::LocalTime);
}

// The constructor appends and the destructor erases, so `back()` is the newest window still alive.
// The vector has no lock and belongs to the thread that creates and destroys windows.
std::vector<MainWindow*>& liveMainWindows() {
    static std::vector<MainWindow*> windows;
    return windows;
}

}  // namespace

// The order of the steps matters. The content exists before `connectModel`, which connects to the
// list and the search field; the menu is attached before `bindMenus`, which binds through
// `menus_`; and the first recomputation follows the connections, so that the signals it sends find
// their handlers.
MainWindow::MainWindow(UiContext& context, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      library_(context.manager),
      router_(context.router),
      model_(new MainWindowModel(context.manager, context.settings, this)),
      extras_(new ExtrasPass) {
    setObjectName(QString::fromUtf8(kMainWindowId.data(), int(kMainWindowId.size())));
    setWindowTitle(
        QString::fromStdString(brennix::windowTitle(std::string(kMainWindowId), std::nullopt)));
    setMinimumSize(675, 600);
    resize(675, 600);

    QMenu* file = menuBar()->addMenu("File");
    QAction* newWindow = file->addAction("New Window");
    connect(newWindow, &QAction::triggered, this,
            [this] { router_.open(std::string(kMainWindowId)); });
    file->addSeparator();
    // The desktop's usual settings command.
    QAction* settingsItem = file->addAction("Settings\u2026");
    settingsItem->setObjectName("openSettings");
    settingsItem->setShortcut(QKeySequence("Ctrl+,"));
    connect(settingsItem, &QAction::triggered, this, [this] { openSettings(); });
    // Closing asks as the window manager's close button does.
    QAction* closeWindow = file->addAction("Close");
    closeWindow->setObjectName("closeWindow");
    closeWindow->setShortcut(QKeySequence("Ctrl+W"));
    connect(closeWindow, &QAction::triggered, this, [this] { close(); });
    file->addSeparator();
    QAction* quit = file->addAction("Quit Brennix");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    // The application-wide context makes the shortcut work from the other windows of the program
    // too, not just from this one.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, [this] {
        if (context_.requestQuit) context_.requestQuit();
    });

    QPointer<MainWindow> guard(this);
    // The start and stop hooks go through the guarded pointer and do nothing once the window is
    // gone. The settings and the services are held by reference, so the context must outlive the
    // scheduler.
    scheduler_ = std::make_unique<DailyScheduler>(
        library_,
        DailyScheduler::Hooks{
            .startVM =
                [guard](const MachineTarget& target, bool select, OperationSource source) {
                    if (guard) guard->startVM(target, select, source);
                },
            .stopVM =
                [guard](const MachineTarget& target, bool select, OperationSource source) {
                    if (guard) guard->stopVM(target, select, source);
                },
            .enabled =
                [&settings = context_.settings] {
                    return settings.value(SettingsKeys::schedulerEnabled);
                },
            // The rows' next events and the day's plan read the same clock.
            .clock = [&services = context_.services] { return localNow(services); },
            .hostPower = context_.hostPower});

    buildContent();
    connectModel();

    QPointer<MainWindow> self(this);
    // The menu's content comes from this function each time it is built, so it reflects the
    // selection and machine state of that moment. After the window is gone it gives an empty list.
    menus_ = &TopMenuManager::shared().attach(*this, [self]() -> std::vector<MenuSpec> {
        if (!self) return {};
        const ContentMenuState state = self->menuState();
        // The lists the menu is built from are kept, because an entry chosen later carries only a
        // value, and detaching needs the lists that were shown along with it.
        self->menuBarUsb_ = state.usb;
        // Built again each time it opens: the USB lists change without the selection changing.
        MenuSpec menu = contentViewMenu(state);
        menu.rebuildOnShow = true;
        return {std::move(menu)};
    });
    bindMenus();

    // The first computation of the window's lists.
    model_->recompute();
    if (context_.settings.value(SettingsKeys::showExtraDetails)) loadAllExtras();
    menus_->rebuild();

    // The newest window takes over as the dock menu's main view; the destructor hands that place
    // back.
    liveMainWindows().push_back(this);
    DockMenu::shared().setMainView(this);
    queueAutomaticStarts();
    library_.reindexSpotlightAsync();
}

MainWindow::~MainWindow() {
    // No scheduled start or shutdown runs without the window.
    scheduler_.reset();
    // The extras workers finish before the window's state goes.
    delete extras_;
    auto& windows = liveMainWindows();
    std::erase(windows, this);
    auto& dock = DockMenu::shared();
    // Only the registered window gives the place away. With windows A, B and C, closing C passes
    // it to B, while closing A changes nothing. The cast compares the pointers as the same base
    // type, and the erase above keeps this window from being picked as its own successor.
    if (dock.mainView() == static_cast<MainWindowActions*>(this)) {
        dock.clearMainView(this);
        if (!windows.empty()) dock.setMainView(windows.back());
    }
}

// Stacks, from top to bottom, the machine list, the search row, the batch bar and the control bar.
// The widgets are all made before the three calls at the end, which already use them.
void MainWindow::buildContent() {
    toolbar_ = addFixedToolbar(*this, "mainToolbar");

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);

    // The list view calls the first function to make a widget for a machine and the second to fill
    // it. The first ignores the key: the actions receive the name from the state the row holds
    // when it is clicked.
    items_ = new SectionedItemView(
        [this](const std::string&) -> QWidget* {
            MachineRowActions actions;
            actions.start = [this](const std::string& name) {
                startVM(name, true, OperationSource::ui);
            };
            actions.stop = [this](const std::string& name) {
                stopVM(name, true, OperationSource::ui);
            };
            actions.shutdown = [this](const std::string& name) {
                shutdownVM(name, true, OperationSource::ui);
            };
            actions.unlock = [this](const std::string& name) { showUnlock(name); };
            actions.toggleFavorite = [this](const std::string& name) { toggleFavorite(name); };
            actions.selectCloneParent = [this](const std::string& name) {
                // Clears the multiple selection first, so that the parent alone ends up selected.
                model_->clearMultipleSelection();
                model_->setSelectedItem(name);
            };
            actions.openSchedulerSettings = [this] {
                // Settings are opened before the event is posted, which gives a window made by
                // this click the chance to hear it.
                openSettings();
                context_.events.bus().post(AppEvent::showSettingsAdvanced());
            };
            // The kind of widget follows the view's current presentation, so a switch has to
            // change the presentation before new widgets are asked for.
            if (items_->presentation() == ViewType::grid) return new MachineCard(actions);
            return new MachineRow(actions);
        },
        [this](QWidget& row, const std::string& name) { updateRow(row, name); }, central);
    items_->setObjectName("machineItems");
    items_->setHeaderFactory([this](const ListSection& section) -> QWidget* {
        // With groups switched off, no section gets a header.
        if (!context_.settings.value(SettingsKeys::groups)) return nullptr;
        GroupHeader::Actions actions;
        // The header hands back only its section id. The members and their states are looked up on
        // each click, so the action follows machines that have joined, left or changed state since
        // the header was made.
        actions.startAll = [this](const std::string& id) {
            for (const auto& name : groupStartNames(memberStates(sectionNames(id)))) {
                startVM(name, false, OperationSource::ui);
            }
        };
        actions.stopAll = [this](const std::string& id) {
            for (const auto& name : runningNames(memberStates(sectionNames(id)))) {
                stopVM(name, true, OperationSource::ui);
            }
        };
        actions.shutdownAll = [this](const std::string& id) {
            for (const auto& name : runningNames(memberStates(sectionNames(id)))) {
                shutdownVM(name, true, OperationSource::ui);
            }
        };
        actions.rename = [this](QWidget& anchor, const std::string& group) {
            showGroupRenamePopover(anchor, group);
        };
        auto* header = new GroupHeader(section, actions);
        // Registered while the view is still building its sections; `showSections` adds the
        // headers that were kept from before.
        headers_[section.id] = header;
        return header;
    });
    layout->addWidget(items_, 1);

    auto* searchBar = new ListSearchBar(central);
    searchBar_ = searchBar;
    searchField_ = searchBar->field();
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 4);
    searchRow->addWidget(searchBar_);
    layout->addLayout(searchRow);
    connect(searchField_, &QLineEdit::textChanged, model_,
            [this](const QString& text) { model_->setSearchText(text); });

    BatchBar::Actions batch;
    batch.start = [this] {
        // The names are copied out of the selection and filtered by state at click time. Passing
        // false for `select` keeps the batch from moving the selection it is working through; the
        // stop and shutdown actions below do the same.
        for (const auto& name : notRunningNames(memberStates(
                 {model_->selectedItems().begin(), model_->selectedItems().end()}))) {
            startVM(name, false, OperationSource::ui);
        }
    };
    batch.stop = [this] {
        for (const auto& name : runningNames(memberStates(
                 {model_->selectedItems().begin(), model_->selectedItems().end()}))) {
            stopVM(name, false, OperationSource::ui);
        }
    };
    batch.shutdown = [this] {
        for (const auto& name : runningNames(memberStates(
                 {model_->selectedItems().begin(), model_->selectedItems().end()}))) {
            shutdownVM(name, false, OperationSource::ui);
        }
    };
    batch.assignGroup = [this](QWidget& anchor) { showBatchGroupPopover(anchor); };
    batch.clear = [this] { model_->clearMultipleSelection(); };
    batchBar_ = new BatchBar(batch, central);
    layout->addWidget(batchBar_);

    ControlBarSpec spec;
    spec.window = ListWindow::machines;
    spec.tagColor = true;
    spec.extras = true;
    spec.groups = true;
    spec.sortRows = machineSortRows();
    controlBar_ = new ControlBar(spec, context_.settings, central);
    controlBar_->setCurrentSort(std::string(toText(model_->sortOption())));
    auto* controlRow = new QHBoxLayout;
    controlRow->addStretch();
    controlRow->addWidget(controlBar_);
    controlRow->addStretch();
    layout->addLayout(controlRow);
    connect(controlBar_, &ControlBar::sortChosen, this, [this](const QString& raw) {
        // Text that names no known sort option is ignored, and the bar keeps its present mark.
        if (const auto option = fromText<SortOption>(raw.toStdString())) {
            model_->setSortOption(*option);
            controlBar_->setCurrentSort(raw.toStdString());
        }
    });
    connect(controlBar_, &ControlBar::tagColorChosen, this,
            [this](const std::optional<QString>& color) {
                // No colour passes on as an empty optional, which stands for no colour filter.
                model_->selectTagColorFilter(color ? std::optional(color->toStdString())
                                                   : std::nullopt);
            });
    connect(controlBar_, &ControlBar::searchToggled, this, [this] {
        // The toggles here and below only write the setting. The visible change follows from the
        // settings' change signal in `settingChanged`, so it takes the same path when the setting
        // is changed elsewhere.
        context_.settings.set(SettingsKeys::showSearchBar,
                              !context_.settings.value(SettingsKeys::showSearchBar));
    });
    connect(controlBar_, &ControlBar::extrasToggled, this, [this] {
        context_.settings.set(SettingsKeys::showExtraDetails,
                              !context_.settings.value(SettingsKeys::showExtraDetails));
    });
    connect(controlBar_, &ControlBar::groupsToggled, this, [this] {
        context_.settings.set(SettingsKeys::groups, !context_.settings.value(SettingsKeys::groups));
    });

    // The change signal reports later changes only, so the bar needs the present values once by
    // hand.
    controlBar_->setExtrasShown(context_.settings.value(SettingsKeys::showExtraDetails));
    controlBar_->setGroupsShown(context_.settings.value(SettingsKeys::groups));

    setCentralWidget(central);
    // The list is not resized here, since the constructor has already set the size. A presentation
    // other than the view's own leads to `showSections`, which reaches the headers, the batch bar
    // and the toolbar; hence the late place.
    applyPresentation(false);
    updateSearchBar();
    updateControlBar();
}

void MainWindow::connectModel() {
    connect(model_, &MainWindowModel::listChanged, this, [this] { showSections(); });
    connect(model_, &MainWindowModel::selectionUpdated, this, [this] { showSelection(); });
    connect(model_, &MainWindowModel::searchFocusReleased, this, [this] {
        QPointer<MainWindow> self(this);
        // The focus moves after the delay rather than inside the signal, and only if the window is
        // still there.
        QTimer::singleShot(kFocusDelay, this, [self] {
            if (self) self->items_->setFocus();
        });
    });
    connect(items_, &SectionedItemView::clicked, this,
            [this](const QString& key, Qt::KeyboardModifiers modifiers) {
                model_->handleMachineClick(key.toStdString(), modifiers);
            });
    connect(items_, &SectionedItemView::contextMenuRequested, this,
            [this](const QString& key, const QPoint& position) {
                QMenu* menu = buildMachineContextMenu(key.toStdString(), this);
                // `popup` returns while the menu is still open, so no local scope can own it; it
                // deletes itself on closing, and the next request builds another.
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(position);
            });
    connect(items_, &SectionedItemView::doubleClicked, this, [this](const QString& key) {
        const std::string name = key.toStdString();
        // The model decides, from the presentation and the keys held down, whether a double click
        // starts the machine; a false result leaves it alone.
        if (model_->handleMachineDoubleClick(name, items_->presentation(),
                                             QGuiApplication::keyboardModifiers())) {
            startVM(name, true, OperationSource::ui);
        }
    });
    connect(items_, &SectionedItemView::currentMoved, this,
            [this](const QString& key, Qt::KeyboardModifiers modifiers) {
                model_->setSelectedItem(key.toStdString(), modifiers);
            });
    connect(&context_.library, &LibraryModel::itemsChanged, this, [this] {
        model_->recompute();
        // Extras are kept by name: a machine listed under another name than the last pass saw
        // (renamed, added) would show none until the next pass.
        if (context_.settings.value(SettingsKeys::showExtraDetails) &&
            library_.items() != extrasNames_) {
            loadAllExtras();
        }
    });
    // A run state touches a single row, so the list is not rebuilt. Header and batch buttons
    // depend on the states of their members and are worked out again; the toolbar and the menu
    // follow only when the selected machine is the one that changed.
    connect(&context_.library, &LibraryModel::runStateChanged, this, [this](const QString& key) {
        const std::string name = key.toStdString();
        // A machine that is filtered out has no row, and the lookup gives null.
        if (QWidget* row = items_->rowWidget(name)) updateRow(*row, name);
        updateHeaders();
        updateBatchBar();
        if (model_->selectedItem() == name) {
            rebuildToolbar();
            if (menus_ != nullptr) menus_->rebuild();
        }
    });
    connect(&context_.settings, &SettingsKeys::changed, this,
            [this](const QString& key) { settingChanged(key); });
    // Something the extras show changed (a disk, a clone, a stop): a new pass supersedes any
    // running one.
    context_.events.subscribe(this, [this](const AppEvent& event) {
        if (event.kind == AppEventKind::refreshExtraDetails) {
            if (context_.settings.value(SettingsKeys::showExtraDetails)) loadAllExtras();
            // A disk image may have come back or gone: the rows name a missing image with or
            // without the extras.
            for (const auto& key : items_->keys()) {
                if (QWidget* row = items_->rowWidget(key)) updateRow(*row, key);
            }
        }
        // A schedule changed: the day is planned again and the rows show their next start or
        // shutdown again.
        if (event.kind == AppEventKind::scheduleChanged) {
            setupScheduler();
            for (const auto& key : items_->keys()) {
                if (QWidget* row = items_->rowWidget(key)) updateRow(*row, key);
            }
        }
    });
    // The filter feeds the model's search focus flag; see `eventFilter`.
    searchField_->installEventFilter(this);
}

void MainWindow::settingChanged(const QString& key) {
    // The model takes in the change first, because the widgets refreshed below read from it.
    model_->settingChanged(key);
    const std::string name = key.toStdString();
    if (name == SettingsKeys::presentationKey(ListWindow::machines)) {
        applyPresentation(true);
    } else if (name == SettingsKeys::showSearchBar.name) {
        updateSearchBar();
    } else if (name == SettingsKeys::showExtraDetails.name) {
        controlBar_->setExtrasShown(context_.settings.value(SettingsKeys::showExtraDetails));
        if (context_.settings.value(SettingsKeys::showExtraDetails)) {
            loadAllExtras();
        } else {
            // Cancelling comes before clearing, so that a pass still at work does not fill the
            // extras again. The empty map then redraws the rows without them.
            extras_->cancel();
            setAllVMExtras({});
        }
    } else if (name == SettingsKeys::groups.name) {
        controlBar_->setGroupsShown(context_.settings.value(SettingsKeys::groups));
        showSections();
    } else if (name == SettingsKeys::favorites.name || name == SettingsKeys::tagColors.name ||
               name == SettingsKeys::schedulerEnabled.name) {
        // Turning the scheduler on plans the day again; turning it off drops the plan. The rows
        // are redrawn in both cases, as they show whether the next event will run.
        if (name == SettingsKeys::schedulerEnabled.name) {
            if (context_.settings.value(SettingsKeys::schedulerEnabled)) {
                scheduler_->setup();
            } else {
                scheduler_->cancel();
            }
        }
        // Only what rows and the toolbar show changes; the order waits for a recomputation.
        for (const auto& key : items_->keys()) {
            if (QWidget* row = items_->rowWidget(key)) updateRow(*row, key);
        }
        rebuildToolbar();
    }
    // Runs for each setting, as the filter that decides on the sort button may have changed with
    // it.
    updateControlBar();
}

// Brings the list to the stored presentation. `resizeForList` is true when the setting has changed
// and false while the window is being built; it governs both the return to the list's size and the
// move of the focus.
void MainWindow::applyPresentation(bool resizeForList) {
    const ViewType view = context_.settings.presentation(ListWindow::machines);
    if (view != items_->presentation()) {
        // Rows and cards are different widgets: the shown ones are made again.
        items_->setSections({});
        // The presentation changes while the view is empty, and `showSections` then fills it. The
        // factory asks the view for its presentation, so the other order would make widgets of the
        // old kind.
        items_->setPresentation(view, MachineCard::kMinimumWidth);
        showSections();
    } else {
        items_->setPresentation(view, MachineCard::kMinimumWidth);
    }
    // Only a switch to the list resets the size, and a maximized window is left as it is.
    if (resizeForList && view == ViewType::list && !isMaximized()) resize(675, 600);
    if (resizeForList) {
        QPointer<MainWindow> self(this);
        // The zero timer lets the current event finish before the list takes the focus.
        QTimer::singleShot(0, this, [self] {
            if (self) self->items_->setFocus();
        });
    }
}

void MainWindow::updateSearchBar() {
    const bool shown = context_.settings.value(SettingsKeys::showSearchBar);
    searchBar_->setVisible(shown);
    controlBar_->setSearchShown(shown);
    if (shown) {
        QPointer<MainWindow> self(this);
        QTimer::singleShot(kFocusDelay, this, [self] {
            // The bar may have been hidden again within the delay; a hidden field is not given the
            // focus.
            if (self && self->searchBar_->isVisible()) self->searchField_->setFocus();
        });
    } else {
        // Hiding the search ends it.
        searchField_->clear();
        model_->flags.isSearchFocused = false;
    }
}

void MainWindow::updateControlBar() {
    // Sorting is disabled while the recent machines are shown. A bar without a sort button is left
    // alone.
    if (IconButtonView* sort = controlBar_->sortButton()) {
        sort->setEnabled(model_->filter() != FilterType::recents);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == searchField_) {
        if (event->type() == QEvent::FocusIn) model_->flags.isSearchFocused = true;
        if (event->type() == QEvent::FocusOut) model_->flags.isSearchFocused = false;
    }
    // The focus events are only observed: they go on to the base class, and the field handles them
    // as usual.
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showSections() {
    // The map is filled twice over: the header factory adds the headers made during `setSections`,
    // and the loop after it finds those the view has kept. Clearing first drops the sections that
    // are gone.
    headers_.clear();
    const bool filtering = model_->isFiltering();
    // A library that could not be listed is not empty: the list says why it shows nothing.
    const auto unlisted = library_.listing().failureMessage();
    // Serves as a key for the empty state: the failure message, the word for filtering, or an
    // empty string for a library without machines. A failure outranks a filter, as no filter
    // explains a list that could not be read.
    const QString shown = unlisted    ? QString::fromStdString(*unlisted)
                          : filtering ? QStringLiteral("filtering")
                                      : QString();
    // The view for the empty list is replaced only when the key changes, so that an ordinary
    // refresh does not build a new one each time.
    if (emptyStateShown_ != shown) {
        emptyStateShown_ = shown;
        items_->setEmptyState(
            unlisted    ? new EmptyStateView("exclamationmark.triangle.fill",
                                             "Virtual Machines Cannot Be Listed", shown)
            : filtering ? new EmptyStateView("magnifyingglass", "No Results",
                                             "No virtual machines match your current filter or "
                                             "search. Try adjusting your search or filter.")
                        : new EmptyStateView(
                              "server.rack", "No Virtual Machines",
                              "Get started by clicking \u201c+\u201d to create a new virtual "
                              "machine, or use \u201c\u26a1 Quick Create\u201d to set one up "
                              "instantly."));
    }
    items_->setSections(model_->shownSections());
    // Headers made before this pass keep their widgets; find them again.
    for (const auto& section : items_->sections()) {
        if (auto* header = qobject_cast<GroupHeader*>(items_->headerWidget(section.id))) {
            headers_[section.id] = header;
        }
    }
    // Header buttons come after the map is complete, because they are reached through it.
    updateHeaders();
    showSelection();
}

void MainWindow::showSelection() {
    // The single selection is drawn selected too, and is where the keyboard moves from.
    std::set<std::string> drawn = model_->selectedItems();
    if (model_->selectedItem()) drawn.insert(*model_->selectedItem());
    items_->setSelection(model_->selectedItem(), std::move(drawn));
    // Each row is refreshed, not just the one that was clicked: the mark for a multiple selection
    // depends on how many machines are chosen, so one click can change it on others.
    for (const auto& key : items_->keys()) {
        if (QWidget* row = items_->rowWidget(key)) updateRow(*row, key);
    }
    updateBatchBar();
    rebuildToolbar();
    // The constructor fills the list before it would be certain that a menu exists, so this path
    // has to work without one.
    if (menus_ != nullptr) menus_->rebuild();
}

RowSettings MainWindow::rowSettings() const {
    // The settings are read again for each row state, so there is no cached copy to keep in step
    // with them.
    RowSettings settings;
    settings.favorites = context_.settings.value(SettingsKeys::favorites);
    settings.tagColors = context_.settings.value(SettingsKeys::tagColors);
    settings.showExtraDetails = context_.settings.value(SettingsKeys::showExtraDetails);
    settings.schedulerEnabled = context_.settings.value(SettingsKeys::schedulerEnabled);
    settings.dark = isDarkAppearance();
    settings.linkedClones = context_.features.linkedClones;
    return settings;
}

MachineRowState MainWindow::rowState(const std::string& name) const {
    // A named local lasts until the function returns and so spans the library reads below; an
    // unnamed temporary would end on this line.
    const BrennixManager::ShowingWithoutWaiting showing;
    // The row state gets a pointer into the map, or null for a machine the last pass did not
    // cover. The pointer is meant for this call alone, since the next pass replaces the map.
    const auto found = allVMExtras_.find(name);
    return makeMachineRowState(library_, name,
                               found != allVMExtras_.end() ? &found->second : nullptr,
                               rowSettings(), context_.services.now());
}

void MainWindow::updateRow(QWidget& row, const std::string& name) {
    const MachineRowState state = rowState(name);
    const bool selected = model_->isSelected(name);
    // The view knows its items as plain widgets, so the kind is found out here. For a list row the
    // mark needs at least two chosen machines: with only `a` chosen there is none, with `a` and
    // `b` both carry it. The single selection alone never brings the mark.
    if (auto* listRow = qobject_cast<MachineRow*>(&row)) {
        listRow->update(state, selected,
                        model_->selectedItems().size() >= 2 && model_->selectedItems().contains(name));
    } else if (auto* card = qobject_cast<MachineCard*>(&row)) {
        card->update(state, selected);
    }
}

std::vector<MemberState> MainWindow::memberStates(const std::vector<std::string>& names) const {
    // Keeps the order of `names` and reads state and lock at the time of the call. The result is a
    // snapshot, to be used at once rather than stored.
    std::vector<MemberState> members;
    for (const auto& name : names) {
        members.push_back({name, int(library_.machineState(name)), library_.isLocked(name)});
    }
    return members;
}

std::vector<std::string> MainWindow::sectionNames(const std::string& sectionId) const {
    for (const auto& section : model_->groupedItems()) {
        if (section.id == sectionId) return section.keys;
    }
    // An id that no longer exists gives no names, so a header button of a vanished section does
    // nothing.
    return {};
}

GroupHeader* MainWindow::groupHeader(const std::string& sectionId) const {
    const auto found = headers_.find(sectionId);
    // Null stands for two cases: an id without a header, and a header widget that has been
    // destroyed since it was registered.
    return found != headers_.end() ? found->second.data() : nullptr;
}

void MainWindow::updateHeaders() {
    // Runs over the model's grouped sections and skips those without a header, such as all of them
    // while groups are off.
    for (const auto& section : model_->groupedItems()) {
        if (GroupHeader* header = groupHeader(section.id)) {
            header->setButtons(groupHeaderButtons(section, memberStates(section.keys)));
        }
    }
}

void MainWindow::updateBatchBar() {
    const auto& selected = model_->selectedItems();
    // The bar belongs to a multiple selection and appears from two machines on. Below that it is
    // hidden and its buttons are left as they were, as nobody sees them.
    batchBar_->setVisible(selected.size() >= 2);
    if (selected.size() < 2) return;
    batchBar_->update(selected.size(),
                      batchBarButtons(memberStates({selected.begin(), selected.end()}),
                                      context_.settings.value(SettingsKeys::groups)));
}

// Works out what the toolbar should hold and compares it with what it holds now; only a difference
// in the items or in the selected machine makes new buttons.
void MainWindow::rebuildToolbar() {
    const BrennixManager::ShowingWithoutWaiting showing;
    ToolbarInput input;
    input.selected = model_->selectedItem();
    input.favoritesSetting = context_.settings.value(SettingsKeys::favorites);
    input.tagColorsSetting = context_.settings.value(SettingsKeys::tagColors);
    input.checkpointsOffered = context_.features.checkpoints;
    // Without a selected machine the machine fields keep their defaults, and the library is not
    // asked.
    if (input.selected) {
        const std::string& name = *input.selected;
        const auto config = library_.configRead(name, true);
        // A configuration that cannot be read counts as not a favorite here.
        input.favorite = config && config->favorite;
        input.locked = library_.isLocked(name);
        input.machineState = int(library_.machineState(name));
        input.snapshotAllowed = library_.isSnapshotAllowed(name);
        input.supportsCheckpoints = library_.supportsCheckpoints(name);
    }
    auto items = toolbarItems(input);
    // The same items for the same machine are the same buttons: they stay, and so does a
    // popover opened from one of them.
    if (items == toolbarItems_ && input.selected == toolbarSelection_) return;
    toolbarIds_.clear();
    for (const auto& item : items) toolbarIds_.push_back(item.id);
    toolbarItems_ = std::move(items);
    toolbarSelection_ = input.selected;
    const auto& shownItems = toolbarItems_;

    clearToolbar(*toolbar_);
    addToolbarSpacer(*toolbar_);
    // A copy that the button actions capture by value: each button stays tied to the machine it
    // was made for, and a new selection makes new buttons.
    const std::string selected = input.selected.value_or("");
    for (const auto& item : shownItems) {
        std::function<void()> action;
        switch (item.id) {
            case ToolbarItemId::favorite:
                action = [this, selected] { toggleFavorite(selected); };
                break;
            // The tag colour and quick info items get no action here. Their popovers hang from the
            // button itself, which does not exist yet, so they are connected after it has been
            // made.
            case ToolbarItemId::tagColor:
                break;
            case ToolbarItemId::dashboard:
                action = [this] { openDashboard(); };
                break;
            case ToolbarItemId::quickInfo:
                break;
            case ToolbarItemId::snapshots:
                action = [this, selected] { openSnapshots(selected); };
                break;
            case ToolbarItemId::checkpoints:
                action = [this, selected] { openCheckpoints(selected); };
                break;
            case ToolbarItemId::configuration:
                action = [this, selected] { openConfiguration(selected); };
                break;
            case ToolbarItemId::templates:
                action = [this] { openTemplates(); };
                break;
            case ToolbarItemId::create:
                action = [this] { openConfiguration(std::nullopt); };
                break;
            case ToolbarItemId::quickCreate:
                action = [this] { openQuickCreate(); };
                break;
            case ToolbarItemId::help:
                action = [this] { openHelp("controlcenter"); };
                break;
        }
        auto* button = new IconButtonView(action, item.symbol, 2, item.size,
                                          item.favoriteColor ? kFavoritesColor : QColor(),
                                          toolbar_);
        button->setToolTip(item.help);
        button->setObjectName(QString("toolbar-%1").arg(int(item.id)));
        if (!item.enabled) {
            // It stays where it is, disabled, saying why in the status bar too.
            button->setStatusTip(item.help);
            button->setEnabled(false);
            toolbar_->addWidget(button);
            continue;
        }
        if (item.id == ToolbarItemId::tagColor || item.id == ToolbarItemId::quickInfo) {
            // The guarded pointer covers a button that has been replaced by a toolbar rebuild
            // before the click is handled.
            QPointer<IconButtonView> anchor(button);
            const bool info = item.id == ToolbarItemId::quickInfo;
            connect(button, &QToolButton::clicked, this, [this, anchor, selected, info] {
                if (!anchor) return;
                if (info) {
                    showQuickInfo(*anchor, selected);
                } else {
                    showTagColorPopover(selected, anchor);
                }
            });
        } else if (!action) {
            // An item that has neither an action nor a popover is shown disabled instead of doing
            // nothing on a click.
            button->setEnabled(false);
        }
        toolbar_->addWidget(button);
    }
}

// Makes the popover and leaves its content and its showing to the caller. It hangs from the
// machine's row, or from `fallback` when the row is not shown; with neither, the result is null
// and nothing has changed. `flag` names the model flag that is true while the popover is open.
Popover* MainWindow::openMachinePopover(const std::string& name, QWidget* fallback,
                                       bool MainWindowFlags::*flag) {
    QWidget* anchor = items_->rowWidget(name);
    if (anchor == nullptr) anchor = fallback;
    if (anchor == nullptr) return nullptr;
    // The earlier popover closes before the flag is set. Its closed handler clears its flag, and
    // when both use the same one, closing it later would clear the flag of the new popover.
    if (machinePopover_) machinePopover_->close();
    auto* popover = new Popover(anchor, Popover::Edge::below);
    model_->flags.*flag = true;
    connect(popover, &Popover::closed, this, [this, flag] { model_->flags.*flag = false; });
    machinePopover_ = popover;
    return popover;
}

void MainWindow::showTagColorPopover(const std::string& name, QWidget* fallback) {
    auto* popover = openMachinePopover(name, fallback, &MainWindowFlags::showTagColorPopover);
    if (popover == nullptr) return;
    const auto config = library_.configRead(name, true);
    std::optional<QString> current;
    // No tag and a configuration that cannot be read both leave the picker without a current
    // colour.
    if (config && config->tagColor) current = QString::fromStdString(*config->tagColor);
    QPointer<Popover> guard(popover);
    auto* content = new QVBoxLayout(popover);
    content->addWidget(new TagColorPickerView(
        [this, name, guard](const std::optional<QString>& color) {
            // An empty choice is passed on as an empty optional and so takes the tag away. The
            // refresh comes last, when the new colour has been handed to the library.
            library_.setTagColor(name, color ? std::optional(color->toStdString()) : std::nullopt);
            if (guard) guard->close();
            model_->refresh();
        },
        current, tagColorPalette(), popover));
    popover->showAt();
}

// Returns whether a popover was shown. It is not when the machine has no runtime manager, or when
// its row is not in the list, because no fallback anchor is given here.
bool MainWindow::showBalloonPopover(const std::string& name) {
    auto manager =
        std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name));
    if (!manager) return false;
    auto* popover = openMachinePopover(name, nullptr, &MainWindowFlags::showBalloonPopover);
    if (popover == nullptr) return false;
    auto* content = new QVBoxLayout(popover);
    // Its buttons close the popover themselves.
    content->addWidget(new MemoryBalloonView(manager, popover));
    popover->showAt();
    return true;
}

void MainWindow::showQuickInfo(QWidget& anchor, const std::string& name) {
    if (quickInfo_) quickInfo_->close();
    auto* popover = new Popover(&anchor, Popover::Edge::below);
    auto inputs = machineQuickViewInputs(context_, name);
    // A saved note shows in the row's tooltip at once.
    inputs.onSaveNotes = [this, save = std::move(inputs.onSaveNotes)](const std::string& notes) {
        const bool saved = save(notes);
        if (saved) model_->refresh();
        return saved;
    };
    auto* content = new QVBoxLayout(popover);
    content->setContentsMargins(0, 0, 0, 0);
    content->addWidget(new VMConfigQuickView(std::move(inputs), popover));
    quickInfo_ = popover;
    popover->showAt();
}

// Makes the callback that a group view calls when it is done: it clears the flag, closes the
// popover and refreshes the list. The view may call it late, so it checks for the window first.
std::function<void()> MainWindow::groupPopoverDone(bool MainWindowFlags::*flag) {
    QPointer<MainWindow> self(this);
    return [self, flag] {
        if (!self) return;
        self->model_->flags.*flag = false;
        if (self->groupPopover_) self->groupPopover_->close();
        self->model_->refresh();
    };
}

void MainWindow::openGroupPopover(QWidget& anchor, Popover::Edge edge, QWidget* content,
                                  bool MainWindowFlags::*flag) {
    // As with the machine popovers, the old one has to close before the flag is set, or its closed
    // handler would clear the flag again.
    if (groupPopover_) groupPopover_->close();
    model_->flags.*flag = true;
    auto* popover = new Popover(&anchor, edge);
    connect(popover, &Popover::closed, this, [this, flag] { model_->flags.*flag = false; });
    popover->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    // The popover takes over the content here and destroys it together with itself, so callers
    // hand in a new widget and do not delete it.
    content->setParent(popover);
    layout->addWidget(content);
    groupPopover_ = popover;
    popover->showAt();
}

void MainWindow::showGroupRenamePopover(QWidget& anchor, const std::string& group) {
    // The name is recorded in the model before the popover opens and the flag becomes true.
    model_->flags.groupRenameTarget = group;
    openGroupPopover(anchor, Popover::Edge::above,
                     new GroupRenameView(group, library_,
                                         groupPopoverDone(&MainWindowFlags::showGroupRenamePopover)),
                     &MainWindowFlags::showGroupRenamePopover);
}

void MainWindow::showBatchGroupPopover(QWidget& anchor) {
    GroupAssignView::Spec spec;
    // The groups and the offer to remove are fixed when the popover opens; later changes to the
    // selection do not alter them.
    spec.groups = library_.allGroups();
    spec.showRemove = model_->selectionHasGroup();
    spec.spacing = 10;
    QPointer<MainWindow> self(this);
    auto close = [self] {
        if (self && self->groupPopover_) self->groupPopover_->close();
    };
    openGroupPopover(
        anchor, Popover::Edge::below,
        new GroupAssignView(
            spec,
            [this, close](const std::string& group) {
                // The model changes first and the popover closes after it, because closing ends
                // the popover that holds the view making this call.
                model_->assignGroupToSelected(group);
                close();
            },
            [this, close] {
                model_->removeGroupFromSelected();
                close();
            }),
        &MainWindowFlags::showBatchGroupPopover);
}

void MainWindow::showGroupPicker(const std::string& name) {
    // The picker hangs from the machine's row alone, so a machine that is filtered out gets none.
    QWidget* row = items_->rowWidget(name);
    if (row == nullptr) return;
    openGroupPopover(*row, Popover::Edge::below,
                     new GroupPickerView(name, library_,
                                         groupPopoverDone(&MainWindowFlags::showGroupPickerPopover)),
                     &MainWindowFlags::showGroupPickerPopover);
}

void MainWindow::toggleFavorite(const std::string& name) {
    const auto config = library_.configRead(name, true);
    // When the configuration cannot be read there is no old value to turn around, and the machine
    // is asked to become a favorite.
    library_.setFavorite(name, config ? !config->favorite : true);
    model_->refresh();
}

void MainWindow::setAllVMExtras(std::map<std::string, VMExtras> extras) {
    // The whole map is replaced, so a machine that the new pass did not cover loses its extras.
    // The rows are then drawn again, as they keep no link to the map.
    allVMExtras_ = std::move(extras);
    for (const auto& key : items_->keys()) {
        if (QWidget* row = items_->rowWidget(key)) updateRow(*row, key);
    }
}

void MainWindow::loadAllExtras() {
    // The names are recorded when the pass starts, not when it ends. The handler for library
    // changes compares with them, so further signals about the same names do not start the pass
    // over.
    extrasNames_ = library_.items();
    QPointer<MainWindow> self(this);
    extras_->startLibraryPass(library_, context_.stores.networkStore().networks(),
                              [self](std::map<std::string, VMExtras> extras) {
                                  if (self) self->setAllVMExtras(std::move(extras));
                              });
}

QStringList MainWindow::shownNames() const {
    QStringList names;
    for (const auto& key : items_->keys()) names << QString::fromStdString(key);
    return names;
}

QString MainWindow::selectedName() const {
    // An empty string stands for no selection; `withSelection` and `menuState` rely on that.
    return QString::fromStdString(model_->selectedItem().value_or(""));
}

void MainWindow::select(const std::string& name) { model_->setSelectedItem(name); }

void MainWindow::closeEvent(QCloseEvent* event) {
    // During an application quit the window has to let go; refusing the close request here would
    // hold up the quit.
    if (applicationQuitInProgress()) {
        event->accept();
        return;
    }
    // The window is never closed: it goes to the task bar, or the person is asked whether to
    // quit, once the close request has returned.
    event->ignore();
    // With this setting, closing only minimizes the window and no question is asked.
    if (context_.settings.value(SettingsKeys::minimizeOnClose)) {
        showMinimized();
        return;
    }
    QPointer<MainWindow> self(this);
    MainQueue::shared().postAfter(kQuitQuestionDelay, [self] {
        if (self) self->askToQuit();
    });
}

void MainWindow::askToQuit() {
    // Declining leaves everything as it was. The quit itself belongs to the application and is
    // only requested here.
    if (!context_.services.confirm("Are you sure you want to quit?")) return;
    if (context_.requestQuit) context_.requestQuit();
}

void MainWindow::queueAutomaticStarts() {
    // Every machine's setting counts: planned once the start-up reads are in.
    QPointer<MainWindow> self(this);
    library_.whenConfigReadsEnd([self] {
        if (!self) return;
        self->queueAutomaticStartsNow();
        self->setupScheduler();
    });
}

void MainWindow::queueAutomaticStartsNow() {
    std::vector<AutoStartMachine> machines;
    for (const std::string& name : library_.items()) {
        const auto config = library_.configRead(name, true);
        // A machine whose configuration cannot be read is left out of the plan with a line in its
        // log, and the others are still planned.
        if (!config) {
            LogManager::shared().log(name, LogType::error,
                                     "No automatic start is planned for " + name + ": " +
                                         config.message());
            continue;
        }
        machines.push_back({name, config->startupShutdown.autoStart,
                            config->startupShutdown.startupDelay, library_.isLocked(name)});
    }
    for (const AutoStart& start : planAutomaticStarts(machines)) {
        // Queued outside the window: a start that is due runs whether or not it still exists.
        MainQueue::shared().postAfter(
            std::chrono::seconds(start.delaySeconds), [target = library_.openedTarget(start.name)] {
                // The target was captured when the start was planned, so the delay does not change
                // which machine is meant. The installed actions are looked up only now, when the
                // start is due, and without any nothing happens. The machine is not selected.
                if (auto* actions = MachineActions::installed()) {
                    actions->startVM(target, false, OperationSource::remote);
                }
            });
    }
}

void MainWindow::setupScheduler() {
    scheduler_->setup();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A spontaneous event comes from the window system, for example when a minimized window is
    // restored; the steps below are for a show made by the program itself.
    if (!event->spontaneous()) {
        setupScheduler();
        // Server mode keeps the window out of sight: it goes again once it has come up.
        QPointer<MainWindow> self(this);
        MainQueue::shared().postAfter(kServerModeDelay, [self] {
            // Everything is asked again after the delay: the window may have gone or been hidden,
            // and server mode may have been switched off meanwhile.
            if (self && self->isVisible() && UserDefaultManager::shared().serverMode()) {
                if (auto* hook = MainWindowHook::installed()) hook->serverModeChanged(true);
            }
        });
        checkWhatsNew();
        scheduleFirstRunCheck();
    }
}

void MainWindow::scheduleFirstRunCheck() {
    // Concerns only a library without a bundles folder; once one is set, no check is queued.
    if (library_.appURL()) return;
    QPointer<MainWindow> self(this);
    MainQueue::shared().postAfter(std::chrono::milliseconds(kFirstRunDelayMs), [self] {
        if (!self) return;
        // Someone who has not seen the walkthrough gets it; after that, Settings is opened
        // directly so that a folder can be chosen.
        if (!UserDefaultManager::shared().boolForKey("hasSeenOnboarding")) {
            self->showOnboarding();
        } else {
            self->openSettings();
        }
    });
}

void MainWindow::showOnboarding() {
    // Only one walkthrough is shown at a time; a further call brings the open one to the front.
    if (onboarding_) {
        onboarding_->raise();
        onboarding_->activateWindow();
        return;
    }
    // Finished (or closed) without a bundles folder: Settings asks for one, as at the next start.
    QPointer<MainWindow> self(this);
    onboarding_ = new OnboardingSheet(context_, OnboardingSheet::defaultParts(), [self] {
        if (self && !self->library_.appURL()) self->openSettings();
    }, this);
    onboarding_->setAttribute(Qt::WA_DeleteOnClose);
    onboarding_->open();
    LogManager::shared().log("Server", LogType::info, "First-run walkthrough opened");
}

void MainWindow::checkWhatsNew() {
    // A context without this function counts as no new version.
    if (!context_.isNewVersionLaunch || !context_.isNewVersionLaunch()) return;
    // The first-run check acts when there is no bundles folder, and this goes on only when there
    // is one, so the news does not meet the first-run windows. The walkthrough must have been seen
    // as well.
    if (!library_.appURL()) return;
    if (!UserDefaultManager::shared().boolForKey("hasSeenOnboarding")) return;
    showWhatsNew();
}

void MainWindow::showWhatsNew() {
    // The changelog is the fallback, both when there is no presenter and when it answers that it
    // has shown nothing.
    if (context_.presentWhatsNew && context_.presentWhatsNew(*this)) return;
    showChangelog();
}

void MainWindow::setSelectedName(const QString& name) {
    // An empty name clears the selection, matching what `selectedName` returns when there is none.
    if (name.isEmpty()) {
        model_->setSelectedItem(std::nullopt);
        return;
    }
    select(name.toStdString());
}

ContentMenuState MainWindow::menuState() const {
    const BrennixManager::ShowingWithoutWaiting showing;
    ContentMenuState state;
    state.features = context_.features;
    const QString selected = selectedName();
    // Without a selection only the features are filled in, and the machine fields keep their
    // defaults.
    if (selected.isEmpty()) return state;
    const std::string name = selected.toStdString();
    state.selected = name;
    state.machineState = int(library_.machineState(name));
    state.locked = library_.isLocked(name);
    state.hasSuspendState = library_.hasSuspendState(name);
    state.snapshotAllowed = library_.isSnapshotAllowed(name);
    if (const auto config = library_.configRead(name, true)) {
        state.statsEnabled = config->security.stats;
    }
    // The handle stays in scope for the whole block and so keeps the object alive while the raw
    // `manager` pointer is used.
    if (auto handle = library_.virtualMachine(name)) {
        state.hasManager = true;
        if (auto* manager = dynamic_cast<VirtualMachineManager*>(handle.get())) {
            for (const auto& port : manager->config().serialPorts) {
                state.serialPortNames.push_back(port.name);
            }
            if (state.features.usbPassthrough) {
                state.usb = runtimeUsbMenuLists(library_, *manager);
            }
        }
    }
    return state;
}

// Looks the selection up when the entry is triggered, not when it was bound, and drops the action
// when nothing is selected.
void MainWindow::withSelection(const std::function<void(const std::string&)>& action) {
    const QString selected = selectedName();
    if (!selected.isEmpty()) action(selected.toStdString());
}

void MainWindow::bindMenus() {
    constexpr const char* kMenu = "Virtual Machine";
    // The two helpers separate the entries that need a machine from those that do not: the first
    // passes the selected name and does nothing without one, the second runs in any case.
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
    onSelection("clone", [this](const auto& name) { cloneVM(name); });
    onSelection("delete", [this](const auto& name) { deleteVM(name); });
    onSelection("rename", [this](const auto& name) { showRename(name); });
    onSelection("unlock", [this](const auto& name) { showUnlock(name); });
    onSelection("stats", [this](const auto& name) { openWindow("stats-view", name); });
    onSelection("export", [this](const auto& name) { exportVM(name); });
    onSelection("diagnostics", [this](const auto& name) { collectDiagnostics(name); });
    // Ids that end in a star stand for a family of entries; which one was chosen is told by the
    // entry's data, and an entry without data does nothing.
    for (const bool attach : {true, false}) {
        menus_->bind(kMenu, attach ? "USBAttach*" : "USBDetach*",
                     [this, attach](const MenuItemSpec& item) {
                         // Capturing `item` by reference works because `withSelection` calls the
                         // function before it returns and does not keep it.
                         withSelection([this, attach, &item](const std::string& name) {
                             if (!item.data) return;
                             runUsbMenuEntry(MachineTarget::resolvedNow(name), attach, *item.data,
                                             menuBarUsb_);
                         });
                     });
    }
    menus_->bind(kMenu, "Serial*", [this](const MenuItemSpec& item) {
        withSelection([this, &item](const std::string& name) {
            if (item.data) openSerialPort(std::size_t(*item.data), name);
        });
    });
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
    // The overloads that take a name turn it into a target at once, so that the rest of the
    // operation works on a resolved machine rather than on a name.
    startVM(MachineTarget::resolvedNow(name), select, source);
}

void MainWindow::startVM(const MachineTarget& target, bool select, OperationSource source) {
    const std::string& name = target.name();
    // The parameter `select` hides the method of the same name, hence the explicit `this`. The
    // selection moves even when no actions are installed.
    if (select) this->select(name);
    auto* actions = MachineActions::installed();
    if (actions == nullptr) return;
    // A refused start, a running machine (left alone or brought forward) and a missing
    // configuration change nothing the list shows.
    const bool changes = !library_.isLocked(name) &&
                         library_.machineState(name) != MachineState::running &&
                         library_.configRead(name, true).ok();
    // `changes` has to be worked out before this call, because starting alters the very state it
    // looks at. Reading it afterwards would find the machine running and skip the refresh.
    actions->startVM(target, select, source);
    if (changes) refreshAfterDelay();
}

void MainWindow::stopVM(const std::string& name, bool select, OperationSource source) {
    stopVM(MachineTarget::resolvedNow(name), select, source);
}

void MainWindow::stopVM(const MachineTarget& target, bool select, OperationSource source) {
    if (select) this->select(target.name());
    // Unlike a start, a stop queues no refresh of its own; a change of run state reaches the row
    // through the library model's signal.
    if (auto* actions = MachineActions::installed()) actions->stopVM(target, select, source);
}

void MainWindow::shutdownVM(const std::string& name, bool select, OperationSource source) {
    shutdownVM(MachineTarget::resolvedNow(name), select, source);
}

void MainWindow::shutdownVM(const MachineTarget& target, bool select, OperationSource source) {
    if (select) this->select(target.name());
    if (auto* actions = MachineActions::installed()) actions->shutdownVM(target, select, source);
}

void MainWindow::pauseVM(const std::string& name, OperationSource source) {
    pauseVM(MachineTarget::resolvedNow(name), source);
}

void MainWindow::pauseVM(const MachineTarget& target, OperationSource source) {
    // Pausing, suspending and restarting have no `select` parameter: they select the machine in
    // any case.
    select(target.name());
    if (auto* actions = MachineActions::installed()) actions->pauseVM(target, source);
}

void MainWindow::suspendVM(const std::string& name, OperationSource source) {
    suspendVM(MachineTarget::resolvedNow(name), source);
}

void MainWindow::suspendVM(const MachineTarget& target, OperationSource source) {
    select(target.name());
    if (auto* actions = MachineActions::installed()) actions->suspendVM(target, source);
}

void MainWindow::restartVM(const std::string& name, OperationSource source) {
    restartVM(MachineTarget::resolvedNow(name), source);
}

void MainWindow::restartVM(const MachineTarget& target, OperationSource source) {
    select(target.name());
    if (auto* actions = MachineActions::installed()) actions->restartVM(target, source);
}

void MainWindow::openCheckpoints(const std::string& name) {
    // The conditions are checked from the cheapest to the most specific. Without the feature the
    // call ends silently; a locked machine and one that cannot have checkpoints are each told why.
    if (!context_.features.checkpoints) return;
    if (library_.isLocked(name)) {
        reportMessage("Virtual Machine is Password Protected", true);
        return;
    }
    if (const auto refusal =
            common::refusalUnless(library_.supportsCheckpoints(name),
                                  "Checkpoints require at least one dynamic disk inside the VM bundle")) {
        reportMessage(*refusal, true);
        return;
    }
    openWindow("checkpoints-view", name);
}

// --- Machine management.

void MainWindow::cloneVM(const std::string& name) {
    select(name);
    // A suspended or paused machine is refused before a sheet appears; the person is asked to
    // resume and stop it first.
    if (library_.hasSuspendState(name) || library_.machineState(name) == MachineState::paused) {
        context_.services.report("Please resume & stop the virtual machine before Cloning.", true);
        return;
    }
    // There is one clone sheet at a time. While it is open, a further request brings it forward as
    // it is.
    if (cloneSheet_) {
        cloneSheet_->raise();
        return;
    }
    cloneSheet_ = new CloneSheet(context_, name, this);
    cloneSheet_->setAttribute(Qt::WA_DeleteOnClose);
    cloneSheet_->open();
}

void MainWindow::showRename(const std::string& name) {
    select(name);
    // Unlike the clone sheet, an open rename sheet is thrown away and made again, so the sheet
    // shown is for the machine just asked about. Deleting a null pointer does nothing.
    delete renameSheet_.data();
    // The sheet renames the machine it was opened on, or nothing.
    std::optional<common::UUID> identity;
    // When the configuration cannot be read the identity stays empty, and `renameMachine` then
    // refuses instead of going by the name alone.
    if (const auto config = library_.configRead(name, true)) identity = config->general.id;
    renameSheet_ = new RenameSheet(name, this, [this, name, identity](const std::string& newName) {
        renameMachine(name, newName, identity);
    });
    renameSheet_->setAttribute(Qt::WA_DeleteOnClose);
    renameSheet_->open();
}

void MainWindow::showUnlock(const std::string& name) {
    select(name);
    // Only one password sheet is open at a time; a second request raises it.
    if (passwordSheet_) {
        passwordSheet_->raise();
        return;
    }
    QPointer<MainWindow> self(this);
    passwordSheet_ = showPasswordLock(this, name, library_, [self, name](bool unlocked) {
        if (!unlocked) return;
        // The sheet has closed by now; the lock is lifted once its callback has returned.
        MainQueue::shared().post([self, name] {
            // Checked again here, because the window may go between the sheet's answer and this
            // queued step.
            if (!self) return;
            markMachineUnlocked(self->library_, name);
            self->model_->recompute();
        });
    });
}

void MainWindow::deleteVM(const std::string& name) {
    // The machine asked about is the one deleted, or none.
    deleteVM(library_.openedTarget(name));
}

void MainWindow::deleteVM(const MachineTarget& target) {
    const std::string& name = target.name();
    const auto snapshots = context_.stores.snapshotManager(target)->snapshots();
    std::string informative = "This action can't be undone.";
    // Being unable to count the snapshots does not block the deletion, but the person is told
    // before deciding. Each variant puts its text in front, so the sentence that the action is
    // final always closes the message; with no snapshots it stands alone.
    if (!snapshots) {
        informative = "Its snapshots cannot be counted: " + snapshots.message() + ". " +
                      informative;
    } else if (const std::size_t count = snapshots->size(); count > 0) {
        informative = "This VM has " + common::counted(count, "snapshot") +
                      " that will also be deleted. " + informative;
    }
    if (!context_.services.confirm("Do you want to delete the virtual machine " + name + "?",
                                   informative)) {
        return;
    }
    auto* actions = MachineActions::installed();
    if (actions == nullptr) return;
    const Outcome deleted = actions->deleteVM(target);
    // After a failure the selection and the day's plan stay as they were, since the machine may
    // still be there.
    if (!deleted.success) {
        context_.services.report(deleted.message, true);
        return;
    }
    // The deleted machine must not stay selected, and the day is planned again so that no event is
    // left for it.
    model_->setSelectedItem(std::nullopt);
    setupScheduler();
}

namespace {

// The context-menu entries this window carries out; the others show disabled.
bool handlesMachineMenuEntry(const std::string& id) {
    // An entry needs its id both here and in `runMachineMenuEntry`: without this list it stays
    // disabled, and without a branch there it does nothing. The serial and USB ids are matched by
    // their beginning.
    static const std::set<std::string> handled{
        "restart",  "pause",      "start",          "stop",     "shutdown",  "balloon",
        "openDisplay", "quickCreate", "create",     "clone",    "delete",    "rename",
        "createTemplate", "template", "statsAll",   "stats",    "createSnapshot", "snapshots",
        "checkpoints", "finder",  "config",         "tagColors", "assignGroup",
        "export",   "diagnostics", "createCheckpoint", "createLinkedClone", "unlock"};
    return handled.contains(id) || id.starts_with("Serial") || id.starts_with("USBAttach") ||
           id.starts_with("USBDetach");
}

}  // namespace

MachineMenuFacts MainWindow::machineMenuFacts(const std::string& name) const {
    // Held to the end of the function, so that it covers all the library reads that follow.
    const BrennixManager::ShowingWithoutWaiting showing;
    MachineMenuFacts facts;
    facts.features = context_.features;
    facts.machineState = int(library_.machineState(name));
    facts.locked = library_.isLocked(name);
    facts.hasSuspendState = library_.hasSuspendState(name);
    facts.snapshotAllowed = library_.isSnapshotAllowed(name);
    facts.supportsCheckpoints = library_.supportsCheckpoints(name);
    facts.supportsLinkedClones = library_.supportsLinkedClones(name);
    // If the configuration cannot be read, the statistics flag keeps its default.
    if (const auto config = library_.configRead(name, true)) {
        facts.statsEnabled = config->security.stats;
    }
    // The facts in this block exist only for a machine with a runtime manager. They are read from
    // the manager's own configuration, not from the one read above.
    if (auto manager =
            std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(name))) {
        facts.hasManager = true;
        const VirtualMachineConfig& config = manager->config();
        for (const auto& port : config.serialPorts) facts.serialPortNames.push_back(port.name);
        // Both conditions have to hold: a Linux guest and a configuration with the memory balloon
        // switched on.
        facts.balloonAvailable =
            config.general.os == OperatingSystem::linux && config.cpuMemory.memoryBalloon;
        // The display entry is offered in two cases: a headless machine whose display is active,
        // or a manager marked as running in the background.
        facts.openDisplay = (config.general.headless && config.displayActive) ||
                            manager->background;
        if (facts.features.usbPassthrough) facts.usb = runtimeUsbMenuLists(library_, *manager);
    }
    facts.tagColors = context_.settings.value(SettingsKeys::tagColors);
    facts.groups = context_.settings.value(SettingsKeys::groups);
    return facts;
}

QMenu* MainWindow::buildMachineContextMenu(const std::string& name, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("machineContextMenu");
    QPointer<MainWindow> self(this);
    // Its entries act on this machine, or on none once another one bears the name.
    const MachineTarget target = library_.openedTarget(name);
    const MachineMenuFacts facts = machineMenuFacts(name);
    for (const MenuItemSpec& entry : machineContextMenu(facts)) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(SymbolIcon::icon(QString::fromStdString(entry.symbol)),
                                          QString::fromStdString(entry.title));
        action->setObjectName(QString::fromStdString(entry.id));
        // An entry is enabled when this window carries it out and the menu description does not
        // say otherwise; a description that leaves the matter open counts as enabled.
        action->setEnabled(handlesMachineMenuEntry(entry.id) && entry.enabled.value_or(true));
        showMenuItemTip(*menu, *action, entry);
        if (entry.id.starts_with("USB")) {
            // The entry is captured by value because the loop variable is gone when the action
            // fires. The USB lists are those the menu was built from, so the chosen value is
            // matched against what was on display.
            connect(action, &QAction::triggered, this, [self, target, entry, usb = facts.usb] {
                if (self && entry.data) {
                    self->runUsbMenuEntry(target, entry.id.starts_with("USBAttach"), *entry.data,
                                          usb);
                }
            });
            continue;
        }
        connect(action, &QAction::triggered, this, [self, target, entry] {
            if (self) self->runMachineMenuEntry(target, entry);
        });
    }
    return menu;
}

void MainWindow::runMachineMenuEntry(const MachineTarget& target, const MenuItemSpec& entry) {
    // Overloads that take a target receive it as it is, and the remaining calls get its name. An
    // id without a branch below falls through without effect.
    const std::string& name = target.name();
    const std::string& id = entry.id;
    constexpr auto ui = OperationSource::ui;
    // Restart, pause and the popovers select the machine first; start, stop and shutdown
    // select it through their flag.
    if (id == "restart") {
        restartVM(target, ui);
    } else if (id == "pause") {
        pauseVM(target, ui);
    } else if (id.starts_with("Serial")) {
        if (entry.data) openSerialPort(std::size_t(*entry.data), name);
    } else if (id == "start") {
        startVM(target, true, ui);
    } else if (id == "stop") {
        stopVM(target, true, ui);
    } else if (id == "shutdown") {
        shutdownVM(target, true, ui);
    } else if (id == "balloon") {
        select(name);
        // The machine is selected first, and the popover hangs from its row; the result is not
        // used, so nothing appears when the popover cannot be shown.
        showBalloonPopover(name);
    } else if (id == "openDisplay") {
        openWindow("vm-view", name);
    } else if (id == "quickCreate") {
        openQuickCreate();
    } else if (id == "create") {
        openConfiguration(std::nullopt);
    } else if (id == "clone") {
        cloneVM(name);
    } else if (id == "delete") {
        deleteVM(target);
    } else if (id == "rename") {
        showRename(name);
    } else if (id == "unlock") {
        showUnlock(name);
    } else if (id == "createTemplate") {
        createTemplate(target);
    } else if (id == "template") {
        openTemplates();
    } else if (id == "statsAll") {
        openDashboard();
    } else if (id == "stats") {
        openWindow("stats-view", name);
    } else if (id == "createSnapshot") {
        select(name);
        takeSnapshot(target);
    } else if (id == "snapshots") {
        openSnapshots(name);
    } else if (id == "checkpoints") {
        openCheckpoints(name);
    } else if (id == "createCheckpoint") {
        createCheckpoint(target);
    } else if (id == "createLinkedClone") {
        createLinkedClone(target);
    } else if (id == "export") {
        exportVM(name);
    } else if (id == "diagnostics") {
        collectDiagnostics(name);
    } else if (id == "finder") {
        if (const auto bundle = library_.bundleURL(name)) context_.services.reveal(*bundle);
    } else if (id == "config") {
        openConfiguration(name);
    } else if (id == "tagColors") {
        select(name);
        // The window itself serves as the anchor when the machine's row is not in the list.
        showTagColorPopover(name, this);
    } else if (id == "assignGroup") {
        select(name);
        showGroupPicker(name);
    }
}

void MainWindow::runUsbMenuEntry(const MachineTarget& target, bool attach, std::uint64_t value,
                                 const UsbMenuLists& shown) {
    // A device lent to the machine the menu was opened on, or to none.
    if (auto replaced = library_.targetRefusal(target)) {
        context_.services.report(*replaced, true);
        return;
    }
    const auto manager =
        std::dynamic_pointer_cast<VirtualMachineManager>(library_.virtualMachine(target.name()));
    // The machine may have stopped while the menu was open; without a manager there is nothing to
    // attach to or detach from.
    if (!manager) return;
    // Failures are reported by the manager; the menus read the lists again when next built.
    if (attach) {
        attachUsbFromMenu(*manager, value);
    } else {
        detachUsbFromMenu(*manager, shown, value);
    }
}

RenameSheet* MainWindow::renameSheet() const { return renameSheet_.data(); }

CloneSheet* MainWindow::cloneSheet() const { return cloneSheet_.data(); }

PasswordLockSheet* MainWindow::passwordSheet() const { return passwordSheet_.data(); }

void MainWindow::renameMachine(const std::string& name, const std::string& newName,
                               const std::optional<common::UUID>& identity) {
    // The library checks again what the sheet showed: whether the machine is still there, the
    // same machine, and stopped. Without the identity it was opened on, nothing is renamed.
    const Outcome outcome =
        identity ? library_.renameVirtualMachine(name, newName, identity)
                 : Outcome::failure("The configuration of \"" + name +
                                    "\" did not read when this sheet opened, so it cannot be "
                                    "told which machine to rename.");
    // The selection follows the machine to its new name, but only after success; the old name
    // would otherwise point at nothing.
    if (outcome.success) select(newName);
    // Both results are reported, and the second argument marks a failure as an error.
    context_.services.report(outcome.message, !outcome.success);
}

// --- Windows.

void MainWindow::openWindow(const std::string& id, const nlohmann::json& value) {
    // A null value means a window opened for no particular thing, such as the configuration of a
    // new machine; the router has a separate call for that.
    if (value.is_null()) {
        router_.open(id);
    } else {
        router_.open(id, value);
    }
}

// Guards the windows that need a bundles folder. Without one, Settings opens after a short delay,
// and the requested window is not opened later, so the person has to ask for it again once a
// folder is set.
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
        reportMessage("Virtual Machine is Password Protected", true);
        return;
    }
    // A refusal carries the message to show; no refusal means that the snapshots window may open.
    if (const auto refusal = common::refusalUnless(
            library_.isSnapshotAllowed(name),
            "Snapshotting is not allowed for this Virtual Machine since the disks are located "
            "outside of Virtual Machine bundle")) {
        reportMessage(*refusal, true);
        return;
    }
    openWindow("snapshots-view", name);
}

void MainWindow::openConfiguration(const std::optional<std::string>& name) {
    // A name opens that machine's configuration. Without one the value is null, and the window
    // opens without a machine.
    openWithBundlesFolder("config-view", name ? nlohmann::json(*name) : nlohmann::json());
}

void MainWindow::openQuickCreate() { openWithBundlesFolder("quickcreate-view", ""); }

void MainWindow::openDashboard() { openWithBundlesFolder("stats-all-view", "Dashboard"); }

void MainWindow::openTemplates() { openWithBundlesFolder("templates-view", "templates"); }

void MainWindow::openSearchResult(const std::string& identifier) {
    for (const auto& name : library_.items()) {
        // The identifier is the MD5 digest of a machine's name. A digest cannot be turned back
        // into the name, so each name in the library is hashed and compared; an identifier that
        // matches none starts nothing.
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
