/*
 * Shows one machine's checkpoints as rows or cards and turns clicks, toolbar buttons and menu
 * items into calls on CheckpointActions. The model holds the list and the selection; its signals,
 * the settings and library events lead back to showSections or showSelection, which redraw the
 * rows, the toolbar and the menus from current state. Overlay sizes are measured on a worker
 * thread and handed back through the main queue, numbered so that results from before the sizes
 * were switched off can be dropped. Construction order matters: the actions must exist before the
 * content is built, and the content before the model is connected.
 */
#include "ui/checkpoints/view/CheckpointsWindow.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QShowEvent>
#include <QTimeZone>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "common/HostWords.h"
#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "stores/CheckpointManager.h"
#include "stores/NetworkStore.h"
#include "stores/StoreWorkers.h"
#include "ui/checkpoints/view/CheckpointItemViews.h"
#include "ui/components/FavoritesColor.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/MenuSpec.h"
#include "ui/components/model/MenuTables.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListWindowBindings.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/main/view/MachineRow.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/sheets/view/CheckpointSheet.h"
#include "ui/sheets/view/SnapshotSheet.h"

namespace brennix {

namespace {

// Shared by the selection handling and the search bar, so both wait equally long.
constexpr int kCheckpointFocusDelay = 100;

// Gives the symbol and tooltip for a button. The favorite flag changes just the star, and latest
// changes just the restore and delete texts. It decides nothing about enabling; rebuildToolbar
// does that with the same latest value, which keeps tooltip and state in step.
ListToolbarLook checkpointToolbarLook(CheckpointToolbarItem item, bool favorite,
                                            bool latest) {
    using I = CheckpointToolbarItem;
    switch (item) {
        case I::favorite:
            return {favorite ? "star.fill" : "star",
                    favorite ? "Remove from Favorites" : "Add to Favorites", 4, 20};
        case I::tagColor:
            return {"tag", "Tag Colors", 4, 20};
        case I::quickInfo:
            return {"info.circle", "Quick Info"};
        case I::edit:
            return {"pencil", "Edit the selected Checkpoint"};
        case I::restore:
            return {"arrow.clockwise.circle",
                    latest ? "This is the current state" : "Restore to this Checkpoint"};
        case I::linkedClone:
            return {"link", "Create Linked Clone from this Checkpoint"};
        case I::remove:
            return {"trash",
                    latest ? "Delete the most recent Checkpoint"
                           : "Only the most recent checkpoint can be deleted",
                    2, 18};
        case I::takeSnapshot:
            return {"camera.on.rectangle", "Take Snapshot of current VM state", 4, 20};
        case I::create:
            return {"plus", "Create a new checkpoint", 2, 24};
        case I::help:
            return {"questionmark.circle", "Help"};
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when an enumerator is added without a look.
    return {};
}

const std::vector<SortRow>& checkpointSortRows() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<SortRow> rows = {
        {"oldestFirst", "arrow.up", "Oldest First (Chain Order)"},
        {"newestFirst", "arrow.down", "Newest First"},
    };
    return rows;
}

}  // namespace

// The factory keeps a reference to the context, so the context must outlive the router's use of
// it.
void registerCheckpointWindows(WindowRouter& router, UiContext& context) {
    router.setFactory("checkpoints-view", [&context](const std::optional<nlohmann::json>& value) {
        // Without a machine the window has an empty name and closes itself when shown.
        const std::string name =
            value && value->is_string() ? value->get<std::string>() : std::string();
        // Created without a parent. The window sets WA_DeleteOnClose on itself, so closing it is
        // what frees it.
        return new CheckpointsWindow(
            context, context.stores.checkpointManager(context.manager.openedTarget(name)));
    });
}

// Works from its four flags alone and reads no window state. With nothing selected it yields
// takeSnapshot, create and help. With a selection, favorites on and the other two flags off it
// yields eight items: favorite, quickInfo, edit, restore and remove, then the same three.
std::vector<CheckpointToolbarItem> checkpointToolbarItems(bool hasSelection, bool favorites,
                                                          bool tagColors, bool linkedClones) {
    using I = CheckpointToolbarItem;
    // Each item with the condition that shows it, in toolbar order.
    const std::pair<I, bool> shown[] = {
        {I::favorite, hasSelection && favorites},
        {I::tagColor, hasSelection && tagColors},
        {I::quickInfo, hasSelection},
        {I::edit, hasSelection},
        {I::restore, hasSelection},
        {I::linkedClone, hasSelection && linkedClones},
        {I::remove, hasSelection},
        {I::takeSnapshot, true},
        {I::create, true},
        {I::help, true},
    };
    std::vector<I> items;
    for (const auto& [item, show] : shown) {
        if (show) items.push_back(item);
    }
    return items;
}

// The steps depend on each other. buildContent can reach rebuildToolbar, which asks actions_ for
// refusals, so actions_ is made first. bindMenus dereferences menus_, so the menus are attached
// before it. recompute comes after connectModel, so a listChanged it emits already has its
// handler.
CheckpointsWindow::CheckpointsWindow(UiContext& context, std::shared_ptr<CheckpointManager> store,
                                     QWidget* parent)
    : ListMainWindow(parent),
      context_(context),
      model_(new CheckpointsModel(std::move(store), context.settings, this)) {
    // The hooks and the menu callback can be held by objects that outlast a call into this window.
    // A QPointer turns null once the window is destroyed, so each of them tests it before touching
    // a member.
    QPointer<CheckpointsWindow> self(this);
    CheckpointActions::Hooks hooks;
    hooks.busy = [self](bool shown) {
        if (self) showPleaseWait(self->busy_, self, shown);
    };
    hooks.checkpointSheet = [self](const Checkpoint& record, bool edit) {
        if (!self) return;
        // The sheet works on this window's store, so the list follows at once.
        auto* sheet =
            new CheckpointSheet(self->context_, self->model_->storePointer(), record, edit, self);
        // open() returns at once instead of blocking, so the sheet has to live on the heap and
        // delete itself when closed.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // Selects the saved checkpoint by the name the sheet reports, which also covers a name
        // changed in the sheet. The value must hold checkpoint.name as a string: at() and get()
        // throw otherwise.
        connect(sheet, &CreationSheet::saved, self, [self](const nlohmann::json& value) {
            if (self) {
                self->model_->setSelectedItem(value.at("checkpoint").at("name").get<std::string>());
            }
        });
        sheet->open();
    };
    hooks.snapshotSheet = [self](const Snapshot& record) {
        if (!self) return;
        // The snapshot is of the machine this window was opened on.
        self->context_.router.openSheet("snapshot-sheet", self->model_->storePointer()->target(),
                                        {{"snapshot", record}, {"edit", false}}, self);
    };
    hooks.linkedCloneSheet = [self](const Checkpoint& checkpoint) {
        if (!self) return;
        // The checkpoint to fork from travels as its id in text form, not as its name, unlike the
        // name-based calls elsewhere in this window.
        self->context_.router.openSheet("linkedclone-sheet", self->model_->storePointer()->target(),
                                        {{"forkCheckpointId", checkpoint.id.toString()}}, self);
    };
    actions_ = new CheckpointActions(context_, *model_, std::move(hooks), this);
    setObjectName("checkpoints-view");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString("Checkpoints " + model_->machineName()));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kMinimumWidth, kListHeight);

    buildContent();
    connectModel();
    // The state is read inside the callback, not captured, so each call sees the selection of that
    // moment. Without a selection isMostRecent is false, and isLatestCheckpoint is not asked.
    menus_ = &TopMenuManager::shared().attach(*this, [self]() -> std::vector<MenuSpec> {
        if (!self) return {};
        const auto& selected = self->model_->selectedItem();
        CheckpointsMenuState state;
        state.hasSelection = selected.has_value();
        state.isMostRecent = selected && self->model_->isLatestCheckpoint(*selected);
        if (auto menu = checkpointsMenu(state, self->context_.features)) return {*menu};
        return {};
    });
    bindMenus();
    model_->recompute();
    menus_->rebuild();
    // The sizes are not loaded at all while the setting is off; settingChanged starts the first
    // pass when it is switched on.
    if (context_.settings.value(SettingsKeys::checkpointShowExtraDetails)) loadCheckpointExtras();
}

CheckpointsWindow::~CheckpointsWindow() = default;

// Collects what the measuring needs on the calling thread, then measures on a worker. If the
// bundle folder is unknown or either store read fails, it returns before taking a pass number, and
// the sizes already shown stay as they are.
void CheckpointsWindow::loadCheckpointExtras() {
    const auto bundle = context_.manager.bundleURL(model_->machineName());
    if (!bundle) return;
    const auto folder = *bundle / kCheckpointsFolderName;
    const auto diskRead = model_->store().bundleDisks();
    const auto read = model_->store().checkpoints();
    if (!read || !diskRead) return;
    const std::vector<Disk> disks = *diskRead;
    const auto checkpoints = *read;
    const std::uint64_t pass = ++extrasPass_;
    QPointer<CheckpointsWindow> self(this);
    // The worker gets copies of the disks, checkpoints and folder, so it reads neither the store
    // nor the window while they may change. The QPointer is merely carried along and is tested
    // back on the main queue, because such a test on another thread could not stop the window from
    // being deleted right after it.
    boost::asio::post(storeWorkers(), [self, pass, folder, disks, checkpoints,
                                       measure = overlaySize] {
        std::map<common::UUID, std::int64_t> sizes;
        for (std::size_t i = 0; i < checkpoints.size(); ++i) {
            // The flag is true just for the last checkpoint in the store's order: with three
            // checkpoints, i = 2 passes true, while 0 and 1 pass false. The store's order must
            // therefore be used here, not the sorted and filtered order the list shows.
            sizes[checkpoints[i].id] = checkpointOverlayBytes(
                checkpoints[i], i + 1 == checkpoints.size(), disks, folder, measure);
        }
        // mutable is needed for the inner move: in a const closure sizes would be const, and
        // std::move would quietly copy the map.
        MainQueue::shared().post([self, pass, sizes = std::move(sizes)]() mutable {
            if (self) self->setExtras(pass, std::move(sizes));
        });
    });
}

// Replaces the whole map, so sizes of checkpoints that are gone disappear with it. Redraws through
// showSelection, since the set of rows is unchanged and only their texts differ.
void CheckpointsWindow::setExtras(std::uint64_t pass, std::map<common::UUID, std::int64_t> extras) {
    // A pass started before the sizes were switched off is dropped.
    if (pass <= extrasForgotten_) return;
    extras_ = std::move(extras);
    showSelection();
}

// The toolbar comes first because applyPresentation, near the end, can run showSections and
// through it rebuildToolbar, which dereferences toolbar_. The update calls stand last because they
// work on widgets made above them.
void CheckpointsWindow::buildContent() {
    toolbar_ = addFixedToolbar(*this, "checkpointsToolbar");

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);

    auto* note = new QFrame(central);
    note->setObjectName("externalDiskNote");
    note->setAutoFillBackground(true);
    note->setBackgroundRole(QPalette::Base);
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(12, 6, 12, 6);
    noteRow->setSpacing(8);
    auto* noteIcon = new QLabel(note);
    showTintedSymbol(*noteIcon, "info.circle", QPalette::WindowText, 14);
    noteRow->addWidget(noteIcon);
    auto* noteText = new QLabel("External bookmarked disks are not covered by checkpoints and "
                                "continue writing directly to their base image.",
                                note);
    noteText->setWordWrap(true);
    QFont caption = noteText->font();
    // Scales the inherited size instead of fixing one, so the caption follows the application
    // font: 10 points become 8.5.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    noteText->setFont(caption);
    noteRow->addWidget(noteText, 1);
    externalNote_ = note;
    layout->addWidget(note);

    // The view gets two callbacks: one creates an empty item, the other fills it through
    // updateRow. The first ignores its key, so an item is not tied to a checkpoint until it is
    // filled.
    items_ = new SectionedItemView(
        [this](const std::string&) -> QWidget* {
            CheckpointItemActions actions;
            actions.toggleFavorite = [this](const std::string& name) {
                actions_->toggleFavorite(name);
            };
            actions.restore = [this](const std::string& name) {
                // The button can be pressed in a row that is not selected. Moving the selection
                // first makes the toolbar and menus refer to the checkpoint being restored.
                model_->setSelectedItem(name);
                actions_->restoreCheckpoint(name);
            };
            // The class is chosen when the item is created, so existing items cannot change from
            // row to card. After a switch of presentation new ones are needed, and updateRow tells
            // the two apart by type.
            if (items_->presentation() == ViewType::grid) return new CheckpointCard(actions);
            return new CheckpointRow(actions);
        },
        [this](QWidget& row, const std::string& name) { updateRow(row, name); }, central);
    items_->setObjectName("checkpointItems");
    layout->addWidget(items_, 1);

    ControlBarSpec spec;
    spec.window = ListWindow::checkpoints;
    spec.recents = false;
    spec.tagColor = true;
    spec.extras = true;
    spec.extrasSymbol = "externaldrive.badge.timemachine";
    spec.extrasOffHelp = "Show Extra Details (overlay sizes)";
    spec.sortRows = checkpointSortRows();
    // The two settings passed here are the ones settingChanged watches, so the controls and the
    // window work from the same stored values rather than from flags of their own.
    const auto footer = addListSearchAndControls(
        *layout, *central, *model_, spec, context_.settings, SettingsKeys::checkpointShowSearchBar,
        SettingsKeys::checkpointShowExtraDetails, checkpointSortOptionFromText);
    keepSearchAndControls(footer);

    setCentralWidget(central);
    // Passes false because the constructor has already set the size; only a later change of the
    // setting may resize the window.
    applyPresentation(false);
    updateSearchBar();
    updateExternalNote();
    controlBar_->setExtrasShown(context_.settings.value(SettingsKeys::checkpointShowExtraDetails));
}

// Shows the note if at least one disk in the machine's configuration is external. A machine with
// no disks gives false from any_of, so the note is hidden then too.
void CheckpointsWindow::updateExternalNote() {
    // The library reports a configuration it cannot read; the note is then hidden.
    const auto config = context_.manager.configRead(model_->machineName(), false);
    const bool external =
        config && std::any_of(config->disks.begin(), config->disks.end(),
                              [](const Disk& disk) { return disk.isExternal(); });
    externalNote_->setVisible(external);
}

void CheckpointsWindow::connectModel() {
    // The rows appear at once with the sizes known so far; the new measurement arrives later
    // through setExtras. It is repeated on each list change because a checkpoint that was last may
    // no longer be, and that flag goes into its measurement.
    connect(model_, &CheckpointsModel::listChanged, this, [this] {
        showSections();
        if (context_.settings.value(SettingsKeys::checkpointShowExtraDetails)) {
            loadCheckpointExtras();
        }
    });
    followSelection(*model_, kCheckpointFocusDelay, [this] { showSelection(); });
    // A click, a double click or a move with the keys only selects.
    bindListItemSelection(*items_, *model_, [this](const std::string& name) {
        return makeContextMenu(name, this);
    });
    connect(&context_.settings, &SettingsKeys::changed, this,
            [this](const QString& key) { settingChanged(key); });
    // The create and take-snapshot buttons follow the machine's state.
    connect(&context_.library, &LibraryModel::runStateChanged, this, [this](const QString& key) {
        // The signal carries the machine it concerns, so state changes of other machines do not
        // rebuild this toolbar.
        if (key.toStdString() == model_->machineName()) rebuildToolbar();
    });
    context_.events.subscribe(this, [this](const AppEvent& event) {
        // The event is not matched against the machine, so each refreshCheckpoints event reloads
        // this window's store.
        if (event.kind == AppEventKind::refreshCheckpoints) model_->store().loadCheckpoints();
    });
}

void CheckpointsWindow::showEvent(QShowEvent* event) {
    ListMainWindow::showEvent(event);
    // Closing is put off to the next turn because the window is still in the middle of being shown
    // here, and closing it also deletes it.
    if (model_->machineName().empty()) closeOnNextTurn(*this);
}

// The model takes the change first, so the redraws below already work from its new state. Keys
// that match no branch affect the model alone.
void CheckpointsWindow::settingChanged(const QString& key) {
    model_->settingChanged(key);
    const std::string name = key.toStdString();
    if (name == SettingsKeys::presentationKey(ListWindow::checkpoints)) {
        applyPresentation(true);
    } else if (name == SettingsKeys::checkpointShowSearchBar.name) {
        updateSearchBar();
    } else if (name == SettingsKeys::checkpointShowExtraDetails.name) {
        const bool shown = context_.settings.value(SettingsKeys::checkpointShowExtraDetails);
        controlBar_->setExtrasShown(shown);
        if (shown) {
            loadCheckpointExtras();
        } else {
            // Marks all passes started so far as stale. If passes 1 and 2 are still running when
            // the sizes are switched off, extrasForgotten_ becomes 2 and setExtras drops both.
            // Switching on again starts pass 3, which is accepted. Clearing extras_ alone would
            // not do, since a late result would fill it again.
            extrasForgotten_ = extrasPass_;
            extras_.clear();
        }
        showSelection();
    } else if (name == SettingsKeys::favorites.name || name == SettingsKeys::tagColors.name) {
        showSelection();
    }
}

// Refills the list only when switchListPresentation reports true. The resize applies to a change
// to the list alone; a maximized window keeps its size, and the width asked for never falls below
// the window's minimum.
void CheckpointsWindow::applyPresentation(bool resizeForList) {
    const ViewType view = context_.settings.presentation(ListWindow::checkpoints);
    if (switchListPresentation(*items_, view, CheckpointCard::kMinimumWidth)) showSections();
    if (resizeForList && view == ViewType::list && !isMaximized()) {
        resize(std::max(kListWidth, minimumWidth()), kListHeight);
    }
}

void CheckpointsWindow::updateSearchBar() {
    showSearchBar(context_.settings.value(SettingsKeys::checkpointShowSearchBar),
                  kCheckpointFocusDelay);
}

// Refreshes everything that depends on the set of checkpoints. The empty-state texts, including
// the store's failure message, are handed over before the sections, and showSelection then brings
// rows, toolbar and menus up to date.
void CheckpointsWindow::showSections() {
    setListEmptyState(*items_, emptyStateFiltering_, model_->isFiltering(),
                      "No checkpoints match your current filter or search.",
                      {"clock.arrow.circlepath", "No Checkpoints",
                       "No checkpoints yet. Click \u201c+\u201d to capture "
                       "the current state as a checkpoint."},
                      model_->store().checkpoints().failureMessage());
    items_->setSections(model_->shownSections());
    showSelection();
}

// Does more than mark the selection: the rows are refreshed, and the toolbar and menus rebuilt.
// That is why setExtras and settingChanged call it even when the selection has not moved.
void CheckpointsWindow::showSelection() {
    showListSelection(*items_, model_->selectedItem(),
                      [this](QWidget& row, const std::string& name) { updateRow(row, name); });
    rebuildToolbar();
    // menus_ is attached after buildContent, which can already lead here, so it may still be null.
    if (menus_ != nullptr) menus_->rebuild();
}

// Loaded on first use and then kept, because each row or card asks for the same machine's picture
// at each refresh. Returning it by value is cheap, as QPixmap shares its data between copies.
QPixmap CheckpointsWindow::machineIcon() const {
    if (!icon_) icon_ = libraryMachineIcon(context_.manager, model_->machineName(), QSize(140, 140));
    return *icon_;
}

// Gathers the settings and the model's answers into one value, so rows and cards need neither.
CheckpointItemState CheckpointsWindow::itemState(const Checkpoint& checkpoint) const {
    CheckpointItemState state;
    state.checkpoint = checkpoint;
    state.favorites = context_.settings.value(SettingsKeys::favorites);
    state.tagColors = context_.settings.value(SettingsKeys::tagColors);
    state.isLatest = model_->isLatestCheckpoint(checkpoint.name);
    if (context_.settings.value(SettingsKeys::checkpointShowExtraDetails)) {
        // Sizes are keyed by id, so a renamed checkpoint keeps its size. One not yet measured
        // leaves sizeLine empty instead of showing a zero.
        if (const auto found = extras_.find(checkpoint.id); found != extras_.end()) {
            state.sizeLine = QString::fromStdString(overlaySizeLabel(found->second));
        }
    }
    state.icon = machineIcon();
    state.date = listItemDate(checkpoint.date);
    return state;
}

// Looks the checkpoint up by name among those the model currently lists. If the name is no longer
// there, for instance because a filter hides it, the row is left untouched.
void CheckpointsWindow::updateRow(QWidget& row, const std::string& name) {
    const auto& shown = model_->listItems();
    const auto found = std::find_if(shown.begin(), shown.end(),
                                    [&](const Checkpoint& c) { return c.name == name; });
    if (found == shown.end()) return;
    // With nothing selected the optional is empty and compares unequal to any name, even an empty
    // one.
    const bool selected = model_->selectedItem() == name;
    if (auto* listRow = dynamic_cast<CheckpointRow*>(&row)) {
        listRow->update(itemState(*found), selected);
    } else if (auto* card = dynamic_cast<CheckpointCard*>(&row)) {
        card->update(itemState(*found), selected);
    }
}

// Returns null for an item the current state does not show, so callers have to test the result.
IconButtonView* CheckpointsWindow::toolbarButton(CheckpointToolbarItem item) const {
    const auto found = toolbarButtons_.find(item);
    return found != toolbarButtons_.end() ? found->second : nullptr;
}

// Throws the buttons away and makes them anew instead of adjusting them. Their actions capture the
// selected name by value, so the toolbar has to be rebuilt whenever the selection changes;
// showSelection does that.
void CheckpointsWindow::rebuildToolbar() {
    using I = CheckpointToolbarItem;
    const auto selected = model_->selectedItem();
    const std::string& machine = model_->machineName();
    // Offered when allowed; when that cannot be told, disabled, saying why.
    const auto linkedClones = context_.manager.supportsLinkedClones(machine);
    const auto items = checkpointToolbarItems(
        selected.has_value(), context_.settings.value(SettingsKeys::favorites),
        context_.settings.value(SettingsKeys::tagColors),
        selected && context_.features.linkedClones && gateOffers(linkedClones));
    toolbarIds_ = items;
    // Emptied before the buttons themselves are removed, so the map does not keep pointers to
    // them.
    toolbarButtons_.clear();
    clearListToolbar(*toolbar_);
    const std::string name = selected.value_or("");
    const auto checkpoint = selected ? model_->findCheckpoint(name) : std::nullopt;
    const bool favorite = checkpoint && checkpoint->favorite;
    const bool latest = selected && model_->isLatestCheckpoint(name);
    for (const auto item : items) {
        const auto look = checkpointToolbarLook(item, favorite, latest);
        std::function<void()> action;
        switch (item) {
            case I::favorite:
                action = [this, name] { actions_->toggleFavorite(name); };
                break;
            case I::edit:
                action = [this] { actions_->editCheckpoint(); };
                break;
            case I::restore:
                action = [this, name] { actions_->restoreCheckpoint(name); };
                break;
            case I::linkedClone:
                action = [this, name] {
                    // Looked up at the click, not when the button is made, so the action gets the
                    // current record and does nothing if the checkpoint has gone.
                    if (const auto found = model_->findCheckpoint(name)) {
                        actions_->prepareLinkedClone(*found);
                    }
                };
                break;
            case I::remove:
                action = [this, name] { actions_->deleteCheckpoint(name); };
                break;
            case I::takeSnapshot:
                action = [this] { actions_->takeSnapshot(); };
                break;
            case I::create:
                action = [this] { actions_->createCheckpoint(); };
                break;
            case I::help:
                action = [this] { openHelp(); };
                break;
            // These two open a popover anchored to their own button, which does not exist yet.
            // Their action stays empty here and the click is connected once the button has been
            // made.
            case I::tagColor:
            case I::quickInfo:
                break;
        }
        // An invalid QColor means no special tint; only a star that is set gets the favorites
        // color.
        auto* button = addListToolbarButton(*toolbar_, int(item), action, look,
                                            item == I::favorite && favorite ? kFavoritesColor
                                                                            : QColor());
        // The item passed the gate, but whether clones are supported could not be determined. The
        // reason replaces the usual tooltip, so the user sees why the button is disabled.
        if (item == I::linkedClone && !linkedClones) {
            const QString why = QString::fromStdString(linkedClones.message());
            button->setToolTip(why);
            button->setStatusTip(why);
            button->setEnabled(false);
        }
        if (item == I::tagColor || item == I::quickInfo) {
            // A rebuild can remove the button while this handler is still referenced, so the
            // anchor is held weakly and tested at the click.
            QPointer<IconButtonView> anchor(button);
            const bool info = item == I::quickInfo;
            connect(button, &QToolButton::clicked, this, [this, anchor, name, info] {
                if (!anchor) return;
                if (info) {
                    showQuickInfo(*anchor);
                } else {
                    showTagColorPopover(name, anchor);
                }
            });
        }
        // Restore and delete exclude each other. With checkpoints A, B and C, C being the newest,
        // selecting B enables restore alone and selecting C enables delete alone.
        if (item == I::restore) button->setEnabled(!latest);
        if (item == I::remove) button->setEnabled(latest);
        // A refusal that holds a value means the action is not possible now. It is asked at each
        // rebuild, which is why a change of the machine's run state triggers one.
        if (item == I::takeSnapshot) button->setEnabled(!actions_->snapshotRefusal());
        if (item == I::create) button->setEnabled(!actions_->createRefusal());
        toolbarButtons_[item] = button;
    }
}

// The toolbar passes its button as fallback; the context menu passes none. A checkpoint that no
// longer exists opens nothing.
void CheckpointsWindow::showTagColorPopover(const std::string& name, QWidget* fallback) {
    const auto checkpoint = model_->findCheckpoint(name);
    if (!checkpoint) return;
    QPointer<CheckpointsWindow> self(this);
    openTagColorPicker(itemPopover_, *items_, name, fallback, checkpoint->tagColor,
                       [self, name](const std::optional<std::string>& color) {
                           if (!self) return;
                           // The picker is calling from inside the popover, so closing waits until
                           // control is back in the event loop. The pointer is copied now so that
                           // a popover opened in the meantime is not closed in its place. The
                           // color is set at once, before the close.
                           QPointer<Popover> popover = self->itemPopover_;
                           QTimer::singleShot(0, self, [popover] {
                               if (popover) popover->close();
                           });
                           self->actions_->setTagColor(name, color);
                       });
}

// Describes the machine, not the selected checkpoint, although the button needs a selection to
// appear. The configuration result is handed on whole, so a failed read is left to takeConfig.
void CheckpointsWindow::showQuickInfo(QWidget& anchor) {
    const std::string& machine = model_->machineName();
    QuickViewInputs inputs;
    inputs.title = machine;
    inputs.takeConfig(context_.manager.configRead(machine, false));
    inputs.diskBaseURL = context_.manager.bundleURL(machine);
    inputs.networks = context_.stores.networkStore().networks();
    inputs.now = [this] { return context_.services.now(); };
    inputs.reveal = [this](const std::filesystem::path& path) { context_.services.reveal(path); };
    openItemPopover(anchor, new VMConfigQuickView(std::move(inputs)));
}

// Builds the menu for the checkpoint under the pointer, which need not be the selected one, so the
// actions capture its name. The parent owns the menu.
QMenu* CheckpointsWindow::makeContextMenu(const std::string& name, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("checkpointContextMenu");
    const bool latest = model_->isLatestCheckpoint(name);
    const auto add = [this, menu, name](const QString& text, const QString& symbol,
                                        std::function<void()> action, bool select,
                                        bool enabled = true, const QString& help = {}) {
        QAction* item =
            addListContextItem(*menu, *model_, name, text, symbol, std::move(action), select);
        item->setEnabled(enabled);
        // Only a disabled entry gets the help text, because it explains why the entry cannot be
        // used.
        if (!enabled) item->setToolTip(help);
    };
    // editCheckpoint takes no name, so this entry depends on the select flag to make the clicked
    // checkpoint the one edited.
    add("Edit", "pencil", [this] { actions_->editCheckpoint(); }, true);
    add("Delete", "trash", [this, name] { actions_->deleteCheckpoint(name); }, true, latest,
        "Only the most recent checkpoint can be deleted");
    menu->addSeparator();
    add("Restore", "arrow.clockwise.circle", [this, name] { actions_->restoreCheckpoint(name); },
        true, !latest, QString::fromUtf8("This is the current state \u2014 nothing to restore to"));
    menu->addSeparator();
    // Offered when allowed; when that cannot be told, disabled, saying why.
    const auto linkedClones = context_.manager.supportsLinkedClones(model_->machineName());
    // The entry is left out when the gate does not offer it, and shown disabled with the reason
    // when ok() is false, matching the toolbar.
    if (context_.features.linkedClones && gateOffers(linkedClones)) {
        add("Create Linked Clone", "link",
            [this, name] {
                if (const auto found = model_->findCheckpoint(name)) {
                    actions_->prepareLinkedClone(*found);
                }
            },
            false, linkedClones.ok(), QString::fromStdString(linkedClones.message()));
        menu->addSeparator();
    }
    add("Take Snapshot", "camera.on.rectangle", [this] { actions_->takeSnapshot(); }, false);
    menu->addSeparator();
    add(
        common::kShowOverlayInFolder, "folder",
        [this, name] {
            if (const auto found = model_->findCheckpoint(name)) {
                actions_->showOverlayInFinder(*found);
            }
        },
        false);
    if (context_.settings.value(SettingsKeys::tagColors)) {
        menu->addSeparator();
        add("Tag Colors", "tag", [this, name] { showTagColorPopover(name); }, true);
    }
    // QMenu does not show the tooltips of its actions by default; without this the reasons on
    // disabled entries would stay unseen.
    menu->setToolTipsVisible(true);
    return menu;
}

void CheckpointsWindow::openHelp() {
    // Without a main window there is nothing to show the help in, and the request is dropped.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("checkpoints");
}

// Commands that take no checkpoint name are bound with always; those that need one go through
// onSelection, which supplies it. The ids must match those of the menu built by checkpointsMenu.
void CheckpointsWindow::bindMenus() {
    const ListMenuBindings<CheckpointsModel> menu{*menus_, "Checkpoints", *model_};
    menu.always("create", [this] { actions_->createCheckpoint(); });
    menu.always("takesnapshot", [this] { actions_->takeSnapshot(); });
    menu.always("edit", [this] { actions_->editCheckpoint(); });
    menu.onSelection("delete",
                     [this](const std::string& name) { actions_->deleteCheckpoint(name); });
    menu.onSelection("restore",
                     [this](const std::string& name) { actions_->restoreCheckpoint(name); });
    menu.onSelection("finder", [this](const std::string& name) {
        if (const auto found = model_->findCheckpoint(name)) actions_->showOverlayInFinder(*found);
    });
}

}  // namespace brennix
