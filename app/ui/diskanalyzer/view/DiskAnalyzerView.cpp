/*
 * Builds the window that lists machines, templates and snapshots with their disk usage, and turns
 * clicks on the rows into actions. A reload asks the view model for a load; the model's change
 * signal then runs rebuild(), which makes new row widgets from the model's lists. Because rows are
 * thrown away like this, the selected key and the expanded keys live in the view and are applied
 * to the new widgets. Rows call back through one shared set of closures that hold a guarded
 * pointer to the view. Deletes, menu entries, resizes and unlocks wait for the next turn of the
 * event loop, so the handler that started them returns first.
 */
#include "ui/diskanalyzer/view/DiskAnalyzerView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "common/AtomicFile.h"
#include "core/AppEvent.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "model/SnapshotConfigViewParam.h"
#include "stores/NetworkStore.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/QtText.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/diskanalyzer/model/DiskAnalyzerCSV.h"
#include "ui/diskanalyzer/model/DiskAnalyzerRules.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"
#include "ui/diskanalyzer/view/DisclosureGroup.h"
#include "ui/diskanalyzer/view/DiskAnalyzerExportPage.h"
#include "ui/diskanalyzer/view/DiskAnalyzerRows.h"
#include "ui/diskanalyzer/view/RenameMachineSheet.h"
#include "ui/diskanalyzer/view/ResizeDiskSheetView.h"
#include "ui/main/view/MachineRow.h"
#include "ui/quickviews/view/PasswordLockView.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/sheets/view/CreationSheet.h"

namespace brennix {

namespace {

constexpr const char* kTitle = "Disk Space Analyzer";

QPixmap sectionSymbol(const QString& name) {
    return SymbolIcon::tinted(name, DiskAnalyzerColors::accent(), 18).pixmap(18, 18);
}

QPixmap assetIcon(const std::string& name, int size) {
    return SymbolIcon::machineIcon(qt(name)).pixmap(size, size);
}

// A bundle without an icon of its own gives a null image, which pictureOf() takes as the signal to
// draw the named asset instead.
QImage customIcon(BrennixManager& library, const std::filesystem::path& bundle) {
    if (const auto custom = library.bundleIcon(bundle)) return imageOfRaster(*custom);
    return {};
}

// The bundle of a machine of the library by name, whether or not it is listed.
std::filesystem::path machineBundle(BrennixManager& library, const std::string& name) {
    // The library's own answer comes first. Otherwise the path is put together from the library
    // folder, so "Dev" becomes "Dev.zelk" inside it, with no check that it exists. Without a
    // folder the result is an empty path.
    if (const auto url = library.bundleURL(name)) return *url;
    const auto folder = library.appURL();
    return folder ? *folder / (name + ".zelk") : std::filesystem::path();
}

QImage itemCustomIcon(BrennixManager& library, const DiskAnalyzerItem& item) {
    // A snapshot shows the picture of the machine it was taken from, so the bundle is looked up by
    // vmName and the snapshot's own bundleURL is not used.
    if (item.type.isSnapshot()) return customIcon(library, machineBundle(library, item.type.vmName));
    return customIcon(library, item.bundleURL);
}

QPixmap pictureOf(const QImage& custom, const std::string& asset, int size) {
    if (!custom.isNull()) {
        // Keeping the aspect ratio means size is an upper bound for both sides: a 512 by 256
        // picture asked for at 24 comes out 24 by 12.
        return QPixmap::fromImage(
            custom.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return assetIcon(asset, size);
}

}  // namespace

void registerDiskAnalyzerWindow(WindowRouter& router, UiContext& context) {
    // The factory keeps a reference to the context, so the context must outlive the router's use
    // of it. The optional parameter is ignored: this window opens the same way whatever is passed.
    router.setFactory("disk-analyzer", [&context](const std::optional<nlohmann::json>&) {
        auto* window = new DiskAnalyzerView(context, context.stores.templateManager());
        // The window is made without a parent, so nothing else would free it; closing it does.
        window->setAttribute(Qt::WA_DeleteOnClose);
        return window;
    });
}

// The order in the body matters: rebuild() indexes headers_ and sections_ from 0 to 2, so all
// three sections are created before the signals, the event bus and the palette, which can lead to
// a rebuild, are connected.
DiskAnalyzerView::DiskAnalyzerView(UiContext& context, std::shared_ptr<TemplateManager> templates,
                                   QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      templates_(std::move(templates)),
      viewModel_(std::make_unique<DiskAnalyzerViewModel>(context)),
      rowActions_(std::make_unique<DiskAnalyzerRowActions>()),
      scroll_(new QScrollArea(this)) {
    setObjectName("diskAnalyzer");
    setWindowTitle(kTitle);
    setMinimumSize(700, 600);

    // The closures test this guarded pointer before each use, since a row or a delayed call may
    // reach them when the window is already gone.
    QPointer<DiskAnalyzerView> self(this);
    rowActions_->select = [self](const std::string& key) {
        if (self) self->select(key);
    };
    rowActions_->unlock = [self](const DiskAnalyzerItem& item) {
        if (self) self->requestUnlock(item);
    };
    rowActions_->fillMenu = [self](QMenu& menu, const DiskAnalyzerItem& item) {
        if (self) self->fillActionMenu(menu, item);
    };
    rowActions_->showInfo = [self](QWidget& anchor, const DiskAnalyzerItem& item) {
        if (self) self->showQuickInfo(anchor, item);
    };
    // Deletes and menu entries may ask for a confirmation, during which a rescan replaces the
    // rows; they run on the next turn of the event loop, after the row's handler has returned.
    rowActions_->remove = [self](const DiskAnalyzerItem& item) {
        // The item is captured by copy: by the time the timer fires, the row that handed over the
        // reference may have been deleted.
        QTimer::singleShot(0, self, [self, item] {
            if (self) self->deleteItem(item);
        });
    };
    rowActions_->reveal = [self](const std::filesystem::path& path) {
        if (self) self->context_.services.reveal(path);
    };
    rowActions_->resize = [self](const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk) {
        if (self) self->requestResize(item, disk);
    };

    buildToolbar();

    auto* list = new QWidget(scroll_);
    list->setObjectName("diskAnalyzerList");
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    // The position in this list is the index rebuild() uses: 0 for machines, 1 for templates, 2
    // for snapshots. A section inserted or moved here needs the same change there.
    const std::vector<std::pair<QString, QString>> sections = {
        {"Virtual Machines", "desktopcomputer"},
        {"Templates", "doc.on.doc"},
        {"Snapshots", "clock.arrow.circlepath"}};
    for (const auto& [title, symbol] : sections) {
        auto* header = new DiskAnalyzerSectionHeader(sectionSymbol(symbol), title, false);
        // The symbol in the accent colour, kept current when the appearance switches.
        if (auto* icon = header->findChild<QLabel*>("headerIcon")) {
            showTintedSymbol(*icon, symbol, QPalette::Highlight, 18);
        }
        // The empty widget is a placeholder until rebuild() sets the first real content. The group
        // and its header stay for the life of the window; a rebuild replaces just what is inside.
        auto* group = new DisclosureGroup(header, new QWidget(), list);
        group->setObjectName(title);
        column->addWidget(group);
        sections_.push_back(group);
        headers_.push_back(header);
    }
    // The stretch takes up spare height, so collapsed sections stay together at the top instead of
    // spreading over the window.
    column->addStretch();
    scroll_->setWidget(list);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    setCentralWidget(scroll_);

    connect(viewModel_.get(), &DiskAnalyzerViewModel::listsChanged, this,
            &DiskAnalyzerView::rebuild);
    connect(viewModel_.get(), &DiskAnalyzerViewModel::loadFinished, this, [this] {
        // Until the first load has finished the title shows no total, as a figure for lists not
        // yet read would mislead.
        loadedOnce_ = true;
        updateTitle();
    });
    connect(viewModel_.get(), &DiskAnalyzerViewModel::loadingChanged, this,
            &DiskAnalyzerView::showLoading);
    connect(viewModel_.get(), &DiskAnalyzerViewModel::resizingChanged, this,
            &DiskAnalyzerView::showResizing);

    // The bus replays its latest event to a new subscriber: that one is old news.
    subscribing_ = true;
    context_.events.subscribe(this, [self](const AppEvent& event) {
        // The flag filters the replay only if it is delivered inside subscribe(), because it is
        // cleared right after that call. Without it, an old refresh event would start a load here,
        // on top of the one showEvent() starts.
        if (!self || self->subscribing_) return;
        switch (event.kind) {
            // The three kinds share one full reload, since requestLoad() is given no hint about
            // which list changed.
            case AppEventKind::refreshTemplates:
            case AppEventKind::refreshSnapshots:
            case AppEventKind::refreshExtraDetails:
                self->reload();
                break;
            default:
                break;
        }
    });
    subscribing_ = false;
    // The rows' colours, badges and pictures come from the palette: a switch of the appearance
    // draws them again.
    followPalette(*this, "rows", [this](const QPalette&) { rebuild(); });
}

DiskAnalyzerView::~DiskAnalyzerView() {
    // The entry is cleared only while it still names this window. Another window may have become
    // the active view since, and its entry has to stay.
    if (TopMenuManager::shared().activeView == this) TopMenuManager::shared().activeView = nullptr;
}

void DiskAnalyzerView::buildToolbar() {
    auto* toolbar = addToolBar("Disk Space Analyzer");
    toolbar->setObjectName("diskAnalyzerToolbar");
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(20, 20));
    // The tip serves as the action's text, tooltip and object name. toolbarAction() searches by
    // that name, so rewording a tip also changes the key its callers must pass.
    const auto add = [this, toolbar](const QString& symbol, const QString& tip, auto slot) {
        QAction* action = toolbar->addAction(SymbolIcon::icon(symbol), tip);
        action->setToolTip(tip);
        action->setObjectName(tip);
        connect(action, &QAction::triggered, this, slot);
    };
    add("square.and.arrow.up", "Export as CSV", [this] { exportCSV(); });
    add("camera", "Export as PNG", [this] { exportPNG(); });
    add("arrow.clockwise", "Refresh", [this] { reload(); });
    add("questionmark.circle", "Help", [this] { openHelp(); });
}

// Searches all descendants by object name and returns null when no action carries it.
QAction* DiskAnalyzerView::toolbarAction(const QString& toolTip) const {
    return findChild<QAction*>(toolTip);
}

// Asks for a load and returns nothing; the outcome arrives through the listsChanged and
// loadFinished connections made in the constructor.
void DiskAnalyzerView::reload() { viewModel_->requestLoad(templates_); }

void DiskAnalyzerView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    becomeActiveView();
    // Qt sends a show event each time a hidden window is shown again, so the flag limits the
    // automatic load to the first one. Later loads come from the toolbar, the event bus or a saved
    // sheet.
    if (!shownOnce_) {
        shownOnce_ = true;
        reload();
    }
}

void DiskAnalyzerView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Qt sends this event both when the window gains and when it loses activation; the second test
    // lets only the gain through.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) becomeActiveView();
}

void DiskAnalyzerView::becomeActiveView() {
    TopMenuManager::shared().setActiveView(this);
}

// Calls may repeat: a second true keeps the sheet already there, and a false without a sheet does
// nothing.
void DiskAnalyzerView::showLoading(bool loading) {
    if (loading) {
        if (loadingSheet_) return;
        loadingSheet_ = new BusySheet("Calculating disk usage...", this);
        loadingSheet_->setObjectName("loadingSheet");
        // While the view is hidden the sheet is created but not opened. The pointer is still set,
        // so the matching false finds it and cleans it up.
        if (isVisible()) loadingSheet_->open();
    } else if (loadingSheet_) {
        loadingSheet_->hide();
        // The sheet is deleted later by the event loop, so the pointer is reset by hand at once.
        // Otherwise a load starting before the deletion would find the old sheet and show none.
        loadingSheet_->deleteLater();
        loadingSheet_ = nullptr;
    }
}

// Follows the same steps as showLoading() but with its own pointer, so a resize and a load that
// overlap do not close each other's sheet.
void DiskAnalyzerView::showResizing(bool resizing) {
    if (resizing) {
        if (resizingSheet_) return;
        resizingSheet_ = new BusySheet("Resizing disk...", this);
        resizingSheet_->setObjectName("resizingSheet");
        if (isVisible()) resizingSheet_->open();
    } else if (resizingSheet_) {
        resizingSheet_->hide();
        resizingSheet_->deleteLater();
        resizingSheet_ = nullptr;
    }
}

void DiskAnalyzerView::updateTitle() {
    if (!loadedOnce_) {
        setWindowTitle(kTitle);
        return;
    }
    // The total is in decimal gigabytes: 53,687,091,200 bytes divided by 1e9 shows as "53.7 GB",
    // where binary units would give 50.
    setWindowTitle(QString("%1 — Total: %2")
                       .arg(kTitle)
                       .arg(QString::asprintf("%.1f GB", viewModel_->totalAllocatedBytes() / 1e9)));
}

// Empties the lookup maps first, because the widgets they point to are about to be replaced. The
// build functions called below fill them again as they create rows and groups, so these calls must
// come after the clearing.
void DiskAnalyzerView::rebuild() {
    rows_.clear();
    itemGroups_.clear();
    snapshotGroups_.clear();
    headers_[0]->setFigures(
        usageFigures(usageTotals(viewModel_->vmItems()).configuredGB,
                     usageTotals(viewModel_->vmItems()).allocatedBytes));
    const UsageTotals templateTotals = usageTotals(viewModel_->templateItems());
    headers_[1]->setFigures(usageFigures(templateTotals.configuredGB, templateTotals.allocatedBytes));
    const UsageTotals snapshotTotals = allSnapshotTotals(viewModel_->snapshotItems());
    headers_[2]->setFigures(usageFigures(snapshotTotals.configuredGB, snapshotTotals.allocatedBytes));
    sections_[0]->setContent(buildItemList(viewModel_->vmItems(), "vm"));
    sections_[1]->setContent(buildItemList(viewModel_->templateItems(), "template"));
    sections_[2]->setContent(buildSnapshotGroups());
    // Has to follow the three setContent() calls: the new rows have not yet been told which key is
    // selected.
    updateSelection();
    if (loadedOnce_) updateTitle();
}

// The scope only forms the object name, so "vm" gives "vmItems"; every snapshot group's list is
// called "snapshotItems". An empty list still yields a widget, just one without rows.
QWidget* DiskAnalyzerView::buildItemList(const std::vector<DiskAnalyzerItem>& items,
                                         const std::string& scope) {
    auto* list = new QWidget();
    list->setObjectName(qt(scope + "Items"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const auto& item : items) column->addWidget(buildItemEntry(item, list));
    return list;
}

// Returns one of two shapes: a plain indented row for an item without disks and checkpoints, or a
// disclosure group with the item's row as its header. Either way the row is entered in rows_,
// through which selection and lookup reach it.
QWidget* DiskAnalyzerView::buildItemEntry(const DiskAnalyzerItem& item, QWidget* parent) {
    BrennixManager& library = context_.manager;
    const bool dark = isDarkAppearance();
    ItemRowLook look;
    look.icon = pictureOf(itemCustomIcon(library, item), displayIconName(item.icon, dark), 24);
    // Run state and lock are asked of the library by machine name, so templates and snapshots keep
    // the default look instead of picking up the state of a machine that shares their name.
    if (item.type.isVirtualMachine()) {
        look.status = statusBadge(library.hasSuspendState(item.name),
                                  library.machineState(item.name));
        look.locked = library.isLocked(item.name);
    }
    auto* row = new DiskAnalyzerItemRow(item, look, *rowActions_);
    // Keys must be unique over all item, disk and checkpoint rows. Of two rows with the same key
    // the later would take the entry, and updateSelection() would no longer reach the earlier one.
    rows_[row->key()] = row;
    if (item.disks.empty() && item.checkpoints.empty()) {
        // Without details: no triangle, the row lined up with those that have one.
        auto* holder = new QWidget(parent);
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(18, 0, 0, 0);
        line->setSpacing(0);
        row->setParent(holder);
        line->addWidget(row);
        return holder;
    }
    auto* details = new QWidget();
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const auto& disk : item.disks) {
        auto* diskRow = new DiskAnalyzerDiskRow(item, disk, *rowActions_, details);
        rows_[diskRow->key()] = diskRow;
        column->addWidget(diskRow);
    }
    if (!item.checkpoints.empty()) {
        column->addWidget(makeCheckpointsHeader(item.checkpointBytes(), details));
        for (const auto& checkpoint : item.checkpoints) {
            auto* checkpointRow =
                new DiskAnalyzerCheckpointRow(item, checkpoint, *rowActions_, details);
            rows_[checkpointRow->key()] = checkpointRow;
            column->addWidget(checkpointRow);
        }
    }
    auto* group = new DisclosureGroup(row, details, parent);
    group->setContentIndent(0);
    const std::string key = row->key();
    itemGroups_[key] = group;
    // The state is restored before the signal is connected, so restoring does not run the handler
    // below. A key leaves the set only when the user's view of it collapses, so an item that
    // vanishes and returns in a later load opens as it was left.
    group->setExpanded(expandedItems_.count(key) > 0);
    connect(group, &DisclosureGroup::expandedChanged, this, [this, key](bool expanded) {
        if (expanded) {
            expandedItems_.insert(key);
        } else {
            expandedItems_.erase(key);
        }
    });
    return group;
}

QWidget* DiskAnalyzerView::buildSnapshotGroups() {
    BrennixManager& library = context_.manager;
    const bool dark = isDarkAppearance();
    auto* list = new QWidget();
    list->setObjectName("snapshotGroups");
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    const auto& groups = viewModel_->snapshotItems();
    for (const std::string& machine : snapshotGroupNames(groups)) {
        const auto found = groups.find(machine);
        // Stands in for a machine name that has no entry in the map, giving a group with no rows.
        // It is a named variable because items is a reference and must not refer to a temporary.
        const std::vector<DiskAnalyzerItem> none;
        const auto& items = found == groups.end() ? none : found->second;
        const UsageTotals totals = usageTotals(items);
        const QPixmap icon = pictureOf(customIcon(library, machineBundle(library, machine)),
                                       displayIconName(library.osIconName(machine), dark), 20);
        auto* header = new DiskAnalyzerSectionHeader(icon, qt(machine), true);
        header->setFigures(usageFigures(totals.configuredGB, totals.allocatedBytes));
        auto* group = new DisclosureGroup(header, buildItemList(items, "snapshot"), list);
        group->setObjectName(qt(machine));
        snapshotGroups_[machine] = group;
        // Works as for the item groups, but by machine name and in a separate set, so a machine
        // name cannot clash with an item key.
        group->setExpanded(expandedGroups_.count(machine) > 0);
        connect(group, &DisclosureGroup::expandedChanged, this, [this, machine](bool expanded) {
            if (expanded) {
                expandedGroups_.insert(machine);
            } else {
                expandedGroups_.erase(machine);
            }
        });
        column->addWidget(group);
    }
    return list;
}

std::vector<DisclosureGroup*> DiskAnalyzerView::sections() const { return sections_; }

ResizeDiskSheetView* DiskAnalyzerView::resizeSheet() const { return resizeSheet_; }

RenameMachineSheet* DiskAnalyzerView::renameSheet() const { return renameSheet_; }

PasswordLockSheet* DiskAnalyzerView::passwordSheet() const { return passwordSheet_; }

DiskAnalyzerSectionHeader* DiskAnalyzerView::sectionHeader(int index) const {
    // An index outside the list gives null: with three headers, 0 to 2 are valid and -1 or 3 are
    // not.
    return index >= 0 && index < int(headers_.size()) ? headers_[std::size_t(index)] : nullptr;
}

// Null has two causes: the key is unknown, or the row it named has been deleted and its guarded
// pointer cleared.
SelectableRow* DiskAnalyzerView::row(const std::string& key) const {
    const auto found = rows_.find(key);
    return found == rows_.end() ? nullptr : found->second.data();
}

std::vector<std::string> DiskAnalyzerView::rowKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, row] : rows_) keys.push_back(key);
    return keys;
}

// Machines are searched first, then templates, then snapshots, and the first match wins. If a
// machine and a snapshot are both called "Dev", the machine's row is returned.
SelectableRow* DiskAnalyzerView::itemRowNamed(const std::string& name) const {
    const auto look = [&](const std::vector<DiskAnalyzerItem>& items) -> SelectableRow* {
        for (const auto& item : items) {
            if (item.name == name) return row(itemSelectionKey(item));
        }
        return nullptr;
    };
    if (auto* found = look(viewModel_->vmItems())) return found;
    if (auto* found = look(viewModel_->templateItems())) return found;
    for (const auto& [machine, items] : viewModel_->snapshotItems()) {
        if (auto* found = look(items)) return found;
    }
    return nullptr;
}

DisclosureGroup* DiskAnalyzerView::itemGroup(const std::string& key) const {
    const auto found = itemGroups_.find(key);
    return found == itemGroups_.end() ? nullptr : found->second.data();
}

DisclosureGroup* DiskAnalyzerView::snapshotGroup(const std::string& machine) const {
    const auto found = snapshotGroups_.find(machine);
    return found == snapshotGroups_.end() ? nullptr : found->second.data();
}

// The key is stored without checking that a row has it, so a selection whose row is missing now
// shows again once a rebuild brings the row back.
void DiskAnalyzerView::select(const std::string& key) {
    selectedItem_ = key;
    updateSelection();
}

void DiskAnalyzerView::updateSelection() {
    // Visiting every row sets the new selection and clears the old one in a single pass. With no
    // selected key, all rows are cleared.
    for (const auto& [key, row] : rows_) {
        if (row) row->setSelected(selectedItem_ && *selectedItem_ == key);
    }
}

// Fills the menu from the state at this moment, so it should be called each time the menu opens.
// Templates and snapshots have no run state and get a default one.
void DiskAnalyzerView::fillActionMenu(QMenu& menu, const DiskAnalyzerItem& item) {
    menu.clear();
    BrennixManager& library = context_.manager;
    const MachineState state =
        item.type.isVirtualMachine() ? library.machineState(item.name) : MachineState{};
    const bool suspended = item.type.isVirtualMachine() && library.hasSuspendState(item.name);
    QPointer<DiskAnalyzerView> self(this);
    for (const MenuItemSpec& entry : itemActionMenu(item, state, suspended)) {
        if (entry.separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action =
            menu.addAction(SymbolIcon::icon(qt(entry.symbol)), qt(entry.title));
        action->setObjectName(qt(entry.id));
        // The item and the id are copied because menu and row may both be gone when the delayed
        // call runs.
        connect(action, &QAction::triggered, this, [self, item, id = entry.id] {
            QTimer::singleShot(0, self, [self, item, id] {
                if (self) self->runMenuEntry(item, id);
            });
        });
    }
}

// Start, stop, shutdown and pause are handed to the main window and are dropped silently when
// there is none. The other entries work without it, and an unknown id does nothing.
void DiskAnalyzerView::runMenuEntry(const DiskAnalyzerItem& item, const std::string& id) {
    using Ids = DiskAnalyzerMenuIds;
    constexpr auto ui = OperationSource::ui;
    MainWindowActions* main = DockMenu::shared().mainView();
    if (id == Ids::start) {
        if (main != nullptr) main->startVM(item.name, true, ui);
    } else if (id == Ids::stop) {
        if (main != nullptr) main->stopVM(item.name, true, ui);
    } else if (id == Ids::shutdown) {
        if (main != nullptr) main->shutdownVM(item.name, true, ui);
    } else if (id == Ids::pause) {
        if (main != nullptr) main->pauseVM(item.name, ui);
    } else if (id == Ids::takeSnapshot) {
        takeSnapshot(item);
    } else if (id == Ids::rename) {
        openRename(item);
    } else if (id == Ids::configuration) {
        // A snapshot is passed with its machine's name as well, since its own name does not say
        // which machine it belongs to. Machines and templates need one name.
        if (item.type.isSnapshot()) {
            context_.router.open("snapshot-config-view",
                                 nlohmann::json(SnapshotConfigViewParam{item.name, item.type.vmName}));
        } else if (item.type.isTemplate()) {
            context_.router.open("template-config-view", item.name);
        } else {
            context_.router.open("config-view", item.name);
        }
    } else if (id == Ids::showInFinder) {
        context_.services.reveal(item.bundleURL);
    } else if (id == Ids::restore) {
        viewModel_->restoreSnapshot(item);
    } else if (id == Ids::createVM) {
        createMachineFromTemplate(item);
    }
}

// The record is prepared with the current time before the sheet opens and is handed over as a new
// one, with edit set to false. The lists are reloaded only once the sheet reports a save, so
// cancelling costs no scan.
void DiskAnalyzerView::takeSnapshot(const DiskAnalyzerItem& item) {
    const Snapshot record = takeSnapshotRecord(item, context_.services.now());
    auto* sheet =
        context_.router.openSheet("snapshot-sheet", context_.manager.openedTarget(item.name),
                                  {{"snapshot", record}, {"edit", false}}, this);
    if (sheet == nullptr) return;
    connect(sheet, &CreationSheet::saved, this, [this](const nlohmann::json&) { reload(); });
}

void DiskAnalyzerView::createMachineFromTemplate(const DiskAnalyzerItem& item) {
    if (!templates_) return;
    // The templates are read afresh and matched by id, because the listed item may date from an
    // older load. A failed read is reported; a template that is gone by now ends the action
    // quietly.
    const auto read = templates_->templates();
    if (!read) {
        context_.services.report(read.message(), true);
        return;
    }
    const auto& all = read.value();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const Template& record) { return record.id == item.id; });
    if (found == all.end()) return;
    auto* sheet = context_.router.openSheet("vm-from-template-sheet", {{"template", *found}}, this);
    if (sheet == nullptr) return;
    connect(sheet, &CreationSheet::saved, this, [this](const nlohmann::json&) { reload(); });
}

void DiskAnalyzerView::openRename(const DiskAnalyzerItem& item) {
    // One rename sheet at a time: a new request closes the earlier sheet, which also deletes it.
    if (renameSheet_) renameSheet_->close();
    renameSheet_ = new RenameMachineSheet(qt(item.name), this);
    renameSheet_->setAttribute(Qt::WA_DeleteOnClose);
    // The sheet renames the machine it was opened on, or nothing.
    connect(renameSheet_, &RenameMachineSheet::renameRequested, this,
            [this, machine = context_.manager.openedTarget(item.name)](const QString& newName) {
                viewModel_->renameMachine(machine, newName.toStdString());
            });
    renameSheet_->open();
}

// A new request replaces an open resize sheet. The item and disk are copied into the callback, so
// a rescan while the sheet is open does not pull them away.
void DiskAnalyzerView::requestResize(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk) {
    if (resizeSheet_) resizeSheet_->close();
    QPointer<DiskAnalyzerView> self(this);
    resizeSheet_ = new ResizeDiskSheetView(
        item, disk,
        [self, item, disk](std::int64_t size) {
            if (!self) return;
            // The sheet closes first; the resize runs on the next turn of the event loop.
            if (self->resizeSheet_) self->resizeSheet_->close();
            QTimer::singleShot(0, self, [self, item, disk, size] {
                if (self) self->viewModel_->resizeDisk(item, disk, size);
            });
        },
        this);
    resizeSheet_->setAttribute(Qt::WA_DeleteOnClose);
    resizeSheet_->open();
}

void DiskAnalyzerView::requestUnlock(const DiskAnalyzerItem& item) {
    // Unlike renaming and resizing, a second request is ignored while a password sheet is open, so
    // a half-typed password is not lost.
    if (passwordSheet_) return;
    QPointer<DiskAnalyzerView> self(this);
    const std::string name = item.name;
    passwordSheet_ = showPasswordLock(this, name, context_.manager, [self, name](bool unlocked) {
        QTimer::singleShot(0, self, [self, name, unlocked] {
            if (!self) return;
            if (unlocked) {
                // Rows read the lock state only when they are built, so the machine is marked
                // first and the rows are rebuilt after. A cancelled or failed unlock changes
                // nothing.
                markMachineUnlocked(self->context_.manager, name);
                self->rebuild();
            }
        });
    });
}

void DiskAnalyzerView::showQuickInfo(QWidget& anchor, const DiskAnalyzerItem& item) {
    const std::string key = itemSelectionKey(item);
    // A second click on the same item closes its popover, while a click on another item goes on
    // and opens a new one. The stored key tells the two cases apart.
    if (quickInfo_ && quickInfoTarget_ == key) {
        quickInfo_->close();
        return;
    }
    QuickViewInputs inputs;
    inputs.title = item.name;
    inputs.diskBaseURL = item.bundleURL;
    inputs.networks = context_.stores.networkStore().networks();
    // This closure and the next hold the services, not the view, so the popover's content can call
    // them without asking whether the view still exists.
    inputs.now = [services = &context_.services] { return services->now(); };
    inputs.reveal = [services = &context_.services](const std::filesystem::path& path) {
        services->reveal(path);
    };
    if (item.type.isVirtualMachine()) {
        inputs.takeConfig(context_.manager.configRead(item.name, true));
    } else if (item.type.isSnapshot()) {
        inputs.takeConfig(
            context_.stores.snapshotManager(context_.manager.openedTarget(item.type.vmName))
                ->snapshotConfig(item.name));
    } else if (const auto list = templates_ ? templates_->templates()
                                             : std::vector<Template>{};
               list) {
        for (const auto& record : *list) {
            // The match is by id, but the configuration is read by the record's current name, so a
            // template renamed since the last load is still found.
            if (record.id != item.id) continue;
            const auto config = templates_->templateConfig(record.name);
            if (config) {
                inputs.config = *config;
            } else {
                inputs.configFailure = config.message();
            }
        }
    }
    openContentPopover(quickInfo_, anchor, new VMConfigQuickView(std::move(inputs)));
    // Set after opening, so that an older popover closing during that call cannot wipe the new
    // key.
    quickInfoTarget_ = key;
    QPointer<DiskAnalyzerView> self(this);
    QPointer<Popover> opened = quickInfo_;
    connect(quickInfo_, &Popover::closed, this, [self, opened] {
        // Only the current popover may reset the key. If popover A is replaced by B and A's closed
        // signal comes late, quickInfo_ is already B, the comparison fails and B's key stays.
        if (self && self->quickInfo_ == opened) self->quickInfoTarget_.reset();
    });
}

void DiskAnalyzerView::deleteItem(const DiskAnalyzerItem& item) {
    if (item.type.isVirtualMachine()) {
        viewModel_->deleteMachine(item.name);
    } else if (item.type.isSnapshot()) {
        viewModel_->deleteSnapshot(item);
    } else if (templates_) {
        viewModel_->deleteTemplate(item, *templates_);
    }
}

void DiskAnalyzerView::exportCSV() {
    // The text is built before the save dialog appears, so the file holds the figures from the
    // moment of the click even if a reload finishes while the dialog is open.
    const std::string text =
        buildCSV(viewModel_->vmItems(), viewModel_->snapshotItems(), viewModel_->templateItems(),
                 viewModel_->totalAllocatedBytes(), context_.services.now(), DateStyle::current());
    const auto chosen = context_.services.chooseTextSave("DiskSpaceAnalyzer.csv");
    // No chosen path means the user cancelled, which is not reported as an error.
    if (!chosen) return;
    // The mode is octal: the owner may read and write, others may only read.
    const auto written = common::writeFileAtomically(*chosen, text, 0644);
    if (!written.success) {
        context_.services.report("Export CSV error: " + written.message, true);
        return;
    }
    context_.services.fileSuccess(*chosen, "Disk Space Analyzer exported as CSV successfully!",
                                  true);
}

std::unique_ptr<DiskAnalyzerExportPage> DiskAnalyzerView::exportPage() const {
    BrennixManager& library = context_.manager;
    DiskAnalyzerExportInput input;
    input.vmItems = viewModel_->vmItems();
    input.templateItems = viewModel_->templateItems();
    input.snapshotItems = viewModel_->snapshotItems();
    input.totalAllocatedBytes = viewModel_->totalAllocatedBytes();
    input.generated = DateStyle::current().format(context_.services.now());
    input.palette = palette();
    input.dark = isDarkAppearance();
    // Capturing the reference binds to the manager itself and not to the local name, so these
    // closures still work after this function returns, for as long as the manager lives. They use
    // the same lookups as the rows, which keeps the exported pictures in line with the window.
    input.itemCustomIcon = [&library](const DiskAnalyzerItem& item) {
        return itemCustomIcon(library, item);
    };
    input.machineCustomIcon = [&library](const std::string& machine) {
        return customIcon(library, machineBundle(library, machine));
    };
    input.machineIconName = [&library](const std::string& machine) {
        return library.osIconName(machine);
    };
    return std::make_unique<DiskAnalyzerExportPage>(std::move(input));
}

// The page is a temporary that is destroyed when this statement ends, so the export has to be done
// with it before returning.
void DiskAnalyzerView::exportPNG() { exportDiskAnalyzerPNG(*exportPage(), context_.services); }

void DiskAnalyzerView::openHelp() {
    // Help belongs to the main window; without one the action does nothing.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("diskspaceanalyzer");
}

}  // namespace brennix
