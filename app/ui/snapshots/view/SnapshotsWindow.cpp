/*
 * Shows one machine's snapshots as a list or a grid and turns clicks, menu choices and toolbar
 * buttons into calls on a SnapshotActions object or on the machine's store. SnapshotsModel holds
 * the store, the shown sections and the selection; its signals lead back here, where showSections
 * refills the item view and showSelection then refreshes rows, toolbar and menus. Changes to a
 * record are made on a copy and handed to the store. Extra details come from a separate pass and
 * wait in a map keyed by snapshot name until a row is drawn. Construction order matters: the
 * actions must exist before the content, because filling the content can already build the
 * toolbar.
 */
#include "ui/snapshots/view/SnapshotsWindow.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QShowEvent>
#include <QTimeZone>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "common/HostWords.h"
#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "model/EnumText.h"
#include "stores/NetworkStore.h"
#include "stores/SnapshotManager.h"
#include "ui/components/FavoritesColor.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/MenuTables.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListWindowBindings.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/Sheets.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/main/model/ExtrasPass.h"
#include "ui/main/view/GroupViews.h"
#include "ui/main/view/ListItemParts.h"
#include "ui/main/view/MachineRow.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/sheets/view/MachineFromSnapshotSheet.h"
#include "ui/sheets/view/SnapshotSheet.h"
#include "ui/snapshots/view/SnapshotItemViews.h"

namespace brennix {

namespace {

// Shared by the selection follower and the search bar, so both use the same delay.
constexpr int kSnapshotFocusDelay = 100;

// The favorite flag matters to the star button alone; the other items ignore it.
ListToolbarLook toolbarLook(SnapshotToolbarItem item, bool favorite) {
    using I = SnapshotToolbarItem;
    // There is no default case, so a compiler that warns about unhandled enum values points here
    // when an item is added.
    switch (item) {
        case I::favorite:
            return {favorite ? "star.fill" : "star",
                    favorite ? "Remove from Favorites" : "Add to Favorites"};
        case I::tagColor:
            return {"tag", "Tag Colors"};
        case I::quickInfo:
            return {"info.circle", "Quick Info"};
        case I::configuration:
            return {"gearshape", "Configuration of the selected Snapshot"};
        case I::edit:
            return {"pencil", "Edit the selected Snapshot"};
        case I::remove:
            return {"trash", "Delete the selected Snapshot"};
        case I::timeline:
            return {"clock.arrow.2.circlepath", "Show Timeline"};
        case I::create:
            return {"plus", "Create a new snapshot"};
        case I::help:
            return {"questionmark.circle", "Help"};
    }
    // Reached only by a value that matches no case; the button then gets an empty look.
    return {};
}

}  // namespace

// The factory keeps a reference to the context, so the context must live as long as the router can
// open windows.
void registerSnapshotWindows(WindowRouter& router, UiContext& context) {
    router.setFactory("snapshots-view", [&context](const std::optional<nlohmann::json>& value) {
        // Without a machine the window has an empty name and closes itself when shown.
        const std::string name =
            value && value->is_string() ? value->get<std::string>() : std::string();
        // The window is made without a parent and frees itself on close, through the
        // delete-on-close attribute set in its constructor.
        return new SnapshotsWindow(
            context, context.stores.snapshotManager(context.manager.openedTarget(name)));
    });
}

// The order of the result is the order on the toolbar. With a selection, favorites off and tag
// colors on it gives tagColor, quickInfo, configuration, edit, remove, timeline, create, help.
// Without a selection it is timeline, create, help, whatever the two settings say.
std::vector<SnapshotToolbarItem> snapshotToolbarItems(bool hasSelection, bool favorites,
                                                      bool tagColors) {
    using I = SnapshotToolbarItem;
    std::vector<I> items;
    if (hasSelection) {
        if (favorites) items.push_back(I::favorite);
        if (tagColors) items.push_back(I::tagColor);
        items.insert(items.end(), {I::quickInfo, I::configuration, I::edit, I::remove});
    }
    items.insert(items.end(), {I::timeline, I::create, I::help});
    return items;
}

SnapshotsWindow::SnapshotsWindow(UiContext& context, std::shared_ptr<SnapshotManager> store,
                                 QWidget* parent)
    : ListMainWindow(parent),
      context_(context),
      model_(new SnapshotsModel(std::move(store), context.settings, this)),
      extrasPass_(std::make_unique<ExtrasPass>()) {
    // Becomes null when the window is destroyed, so callbacks that run late can tell and do
    // nothing.
    QPointer<SnapshotsWindow> self(this);
    // The hook below looks this function up at each call, so replacing it after construction still
    // takes effect. If it is emptied, the hook answers with a default RestoreChoice.
    confirmRestore = [this](const std::string& message) { return askRestore(message); };
    SnapshotActions::Hooks hooks;
    hooks.confirmRestore = [self](const std::string& message) {
        return self && self->confirmRestore ? self->confirmRestore(message) : RestoreChoice{};
    };
    // The pointer to the busy sheet stays in the window, so the call that hides it finds the sheet
    // that an earlier call showed.
    hooks.busy = [self](bool shown) {
        if (self) showPleaseWait(self->busy_, self, shown);
    };
    hooks.snapshotSheet = [self](const Snapshot& record, bool edit) {
        if (!self) return;
        // The sheet works on this window's store, so the window sees the new record at once.
        auto* sheet =
            new SnapshotSheet(self->context_, self->model_->storePointer(), record, edit, self);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so the result arrives here later. The payload must hold a
        // "snapshot" entry, since at() throws when the key is absent.
        connect(sheet, &CreationSheet::saved, self, [self](const nlohmann::json& value) {
            if (self) self->actions_->onSnapshotSaved(value.at("snapshot").get<Snapshot>());
        });
        sheet->open();
    };
    // The machine's target is read once here and copied into the two creation hooks.
    bindSnapshotCreationSheets(hooks, context_, *this, model_->storePointer()->target());
    // The hooks are moved away here, so each of them has to be set above this line.
    actions_ = new SnapshotActions(context_, *model_, std::move(hooks), this);
    setObjectName("snapshots-view");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString("Snapshots " + model_->machineName()));
    setMinimumSize(kWidth, kHeight);
    resize(kWidth, kHeight);

    // The content comes first because connectModel binds to the item view that buildContent makes.
    buildContent();
    connectModel();
    // The menu description is worked out anew on each rebuild from whether something is selected,
    // which is why a selection change has to call rebuild().
    menus_ = &TopMenuManager::shared().attach(*this, [self]() -> std::vector<MenuSpec> {
        if (!self) return {};
        return {snapshotsMenu(self->model_->selectedItem().has_value())};
    });
    // Needs the attached menus, since the bindings dereference menus_.
    bindMenus();
    // Runs after connectModel, so that a listChanged signal sent from here reaches showSections.
    model_->recompute();
    menus_->rebuild();
    if (context_.settings.value(SettingsKeys::snapshotShowExtraDetails)) loadExtras();
    // A changed list is measured again while the extras show.
    storeChanged_ = model_->store().changed.connect([self] {
        if (self && self->context_.settings.value(SettingsKeys::snapshotShowExtraDetails)) {
            self->loadExtras();
        }
    });
}

// The extras' workers finish before the window's state goes.
SnapshotsWindow::~SnapshotsWindow() { extrasPass_.reset(); }

// Collects the inputs on the calling thread, where the store is read, then hands them to the pass.
// The results return through setAllSnapshotExtras, so rows are drawn without extras until then.
void SnapshotsWindow::loadExtras() {
    std::vector<ExtrasInput> inputs;
    SnapshotManager& store = model_->store();
    const auto list = store.snapshots();
    // A list that did not read counts as empty, so the pass still starts, with no inputs.
    for (const auto& snapshot : list ? *list : std::vector<Snapshot>{}) {
        // The store reports a configuration it cannot read.
        const auto config = store.snapshotConfig(snapshot.name);
        // Looked up in the list that just read.
        const auto bundle = store.bundleURLForSnapshot(snapshot.name).value();
        // A snapshot that lacks either part is left out and so gets no entry among the extras; the
        // others are still measured.
        if (!config || !bundle) continue;
        // The snapshot's name labels the input, and itemState looks the result up by that same
        // name.
        inputs.push_back(snapshotExtrasInput(snapshot.name, *config, *bundle));
    }
    QPointer<SnapshotsWindow> self(this);
    // The compute function captures nothing, so the workers depend on their input alone and not on
    // the window. Only the last callback touches the window, after checking that it still exists.
    extrasPass_->start(
        std::move(inputs),
        [](const ExtrasInput& input) { return computeMachineExtras(input, {}, {}); },
        [self](std::map<std::string, VMExtras> extras) {
            if (self) self->setAllSnapshotExtras(std::move(extras));
        });
}

void SnapshotsWindow::buildContent() {
    toolbar_ = addFixedToolbar(*this, "snapshotsToolbar");

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);

    // The view takes two functions: the first makes an empty row or card, the second fills it by
    // name. The first can therefore ignore the name, and updateRow remains the one place that
    // decides what an item shows.
    items_ = new SectionedItemView(
        [this](const std::string&) -> QWidget* {
            SnapshotItemActions actions;
            actions.toggleFavorite = [this](const std::string& name) { toggleFavorite(name); };
            // The button may belong to a row that is not selected, so the selection moves there
            // before the restore starts.
            actions.restore = [this](const std::string& name) {
                model_->setSelectedItem(name);
                actions_->restoreSnapshot(name);
            };
            // The kind of widget is chosen when it is made, so a change between list and grid
            // needs new widgets and not just an update.
            if (items_->presentation() == ViewType::grid) return new SnapshotCard(actions);
            return new SnapshotRow(actions);
        },
        [this](QWidget& row, const std::string& name) { updateRow(row, name); }, central);
    items_->setObjectName("snapshotItems");
    // Returning null gives the section no header, which is how the groups setting hides them.
    items_->setHeaderFactory([this](const ListSection& section) -> QWidget* {
        if (!context_.settings.value(SettingsKeys::groups)) return nullptr;
        // Renaming needs a real group: a section with an empty id or an empty name gets a header
        // that cannot be renamed.
        const bool renamable = !section.id.empty() && !section.name.empty();
        return new ListGroupHeader(
            section, renamable, [this](QWidget& anchor, const std::string& group) {
                showGroupRenamePopover(anchor, group);
            });
    });
    layout->addWidget(items_, 1);

    ControlBarSpec spec;
    spec.window = ListWindow::snapshots;
    spec.tagColor = true;
    spec.extras = true;
    spec.extrasSymbol = "externaldrive.badge.timemachine";
    spec.sortRows = basicSortRows();
    const auto footer = addListSearchAndControls(*layout, *central, *model_, spec,
                                                 context_.settings,
                                                 SettingsKeys::snapshotShowSearchBar,
                                                 SettingsKeys::snapshotShowExtraDetails);
    // Hands the footer's parts over before updateSearchBar and the control bar call below make use
    // of them.
    keepSearchAndControls(footer);

    setCentralWidget(central);
    // False keeps the size the constructor has just set; only a later change of the setting
    // resizes the window.
    applyPresentation(false);
    updateSearchBar();
    controlBar_->setExtrasShown(context_.settings.value(SettingsKeys::snapshotShowExtraDetails));
}

void SnapshotsWindow::connectModel() {
    connect(model_, &SnapshotsModel::listChanged, this, [this] { showSections(); });
    // A change of selection leads to showSelection, which redraws rows, toolbar and menus but
    // leaves the sections alone.
    followSelection(*model_, kSnapshotFocusDelay, [this] { showSelection(); });
    // A click, a double click or a move with the keys only selects.
    bindListItemSelection(*items_, *model_, [this](const std::string& name) {
        return makeContextMenu(name, this);
    });
    connect(&context_.settings, &SettingsKeys::changed, this,
            [this](const QString& key) { settingChanged(key); });
    // The new-snapshot button follows the machine's state.
    connect(&context_.library, &LibraryModel::runStateChanged, this, [this](const QString& key) {
        if (key.toStdString() == model_->machineName()) rebuildToolbar();
    });
    // Reloads this window's own store; rows change only once the model reports a changed list.
    context_.events.subscribe(this, [this](const AppEvent& event) {
        if (event.kind == AppEventKind::refreshSnapshots) model_->store().loadSnapshots();
    });
}

void SnapshotsWindow::changeEvent(QEvent* event) {
    ListMainWindow::changeEvent(event);
    // Change events can arrive before buildContent has made the item view, hence the null test.
    if (event->type() != QEvent::PaletteChange || items_ == nullptr) return;
    // Rows, cards and headers take their secondary colours when made: they are made again.
    items_->setSections({});
    showSections();
}

void SnapshotsWindow::showEvent(QShowEvent* event) {
    ListMainWindow::showEvent(event);
    // The close is put off to a later turn of the event loop, so the show event now being handled
    // can finish first.
    if (model_->machineName().empty()) closeOnNextTurn(*this);
}

// One signal serves all settings, so the key is compared with those that matter here and the rest
// fall through without effect.
void SnapshotsWindow::settingChanged(const QString& key) {
    // The model sees the key first, so the redraws below read its state after the change.
    model_->settingChanged(key);
    const std::string name = key.toStdString();
    if (name == SettingsKeys::presentationKey(ListWindow::snapshots)) {
        applyPresentation(true);
    } else if (name == SettingsKeys::snapshotShowSearchBar.name) {
        updateSearchBar();
    } else if (name == SettingsKeys::snapshotShowExtraDetails.name) {
        controlBar_->setExtrasShown(context_.settings.value(SettingsKeys::snapshotShowExtraDetails));
        if (context_.settings.value(SettingsKeys::snapshotShowExtraDetails)) {
            loadExtras();
        } else {
            // Stopping the pass and dropping its results belong together: with the map empty,
            // switching the details on again shows no old figures while a new pass runs.
            extrasPass_->cancel();
            extras_.clear();
        }
        // Rows take on or lose the extra details at once; fresh figures follow when the pass
        // reports.
        showSelection();
    } else if (name == SettingsKeys::favorites.name || name == SettingsKeys::tagColors.name) {
        // Both settings affect the rows and the toolbar, and showSelection refreshes the two
        // together.
        showSelection();
    }
}

// Sections are refilled only when the view reports a real switch. The window goes back to its
// standard size only for a change to the list while not maximized, so a change to the grid keeps
// the present size.
void SnapshotsWindow::applyPresentation(bool resizeForList) {
    const ViewType view = context_.settings.presentation(ListWindow::snapshots);
    if (switchListPresentation(*items_, view, SnapshotCard::kMinimumWidth)) showSections();
    if (resizeForList && view == ViewType::list && !isMaximized()) resize(kWidth, kHeight);
}

void SnapshotsWindow::updateSearchBar() {
    showSearchBar(context_.settings.value(SettingsKeys::snapshotShowSearchBar), kSnapshotFocusDelay);
}

void SnapshotsWindow::showSections() {
    // The failure message of the list goes along with both texts, so a list that did not read need
    // not look like a machine without snapshots.
    setListEmptyState(*items_, emptyStateFiltering_, model_->isFiltering(),
                      "No snapshots match your current filter or search. "
                      "Try adjusting your search or filter.",
                      {"camera.on.rectangle", "No Snapshots",
                       "No snapshots yet. Click \u201c+\u201d to capture the "
                       "current state of this virtual machine."},
                      model_->storePointer()->snapshots().failureMessage());
    // The sections go in before showSelection, because a row has to exist before it can be marked
    // as selected.
    items_->setSections(model_->shownSections());
    showSelection();
}

void SnapshotsWindow::showSelection() {
    showListSelection(*items_, model_->selectedItem(),
                      [this](QWidget& row, const std::string& name) { updateRow(row, name); });
    rebuildToolbar();
    // The constructor can get here through buildContent, before it has attached the menus.
    if (menus_ != nullptr) menus_->rebuild();
}

// Looked up on first use and then kept, so drawing many rows costs one lookup. Later calls return
// the same pixmap even if the machine's icon has changed since.
QPixmap SnapshotsWindow::machineIcon() const {
    if (!icon_) icon_ = libraryMachineIcon(context_.manager, model_->machineName(), QSize(140, 140));
    return *icon_;
}

// Settings are read afresh on each call, so redrawing a row is enough to apply a changed setting.
SnapshotItemState SnapshotsWindow::itemState(const Snapshot& snapshot) const {
    SnapshotItemState state;
    state.snapshot = snapshot;
    state.favorites = context_.settings.value(SettingsKeys::favorites);
    state.tagColors = context_.settings.value(SettingsKeys::tagColors);
    state.showExtraDetails = context_.settings.value(SettingsKeys::snapshotShowExtraDetails);
    // Without a result yet, the extras keep their default value and the row is drawn all the same.
    if (const auto found = extras_.find(snapshot.name); found != extras_.end()) {
        state.extras = found->second;
    }
    state.icon = machineIcon();
    state.date = listItemDate(snapshot.date);
    return state;
}

void SnapshotsWindow::updateRow(QWidget& row, const std::string& name) {
    const auto& shown = model_->listItems();
    const auto found = std::find_if(shown.begin(), shown.end(),
                                    [&](const Snapshot& s) { return s.name == name; });
    // A name that is no longer among the shown items leaves the widget as it was.
    if (found == shown.end()) return;
    // With nothing selected the optional is empty and compares unequal to the name, so the row is
    // drawn unselected.
    const bool selected = model_->selectedItem() == name;
    // The same function fills both presentations, so the widget's real type decides which update
    // runs.
    if (auto* listRow = dynamic_cast<SnapshotRow*>(&row)) {
        listRow->update(itemState(*found), selected);
    } else if (auto* card = dynamic_cast<SnapshotCard*>(&row)) {
        SnapshotItemState state = itemState(*found);
        // The preview is fetched for cards only, which spares the list that work. A missing image
        // leaves the state's preview at its default.
        if (const auto preview = model_->store().previewImage(*found)) {
            state.preview = previewPixmap(*preview);
        }
        card->update(state, selected);
    }
}

// Gives null for an item that is not on the toolbar now, such as edit without a selection. The
// pointer holds only until the next rebuildToolbar, which replaces the buttons.
IconButtonView* SnapshotsWindow::toolbarButton(SnapshotToolbarItem item) const {
    const auto found = toolbarButtons_.find(item);
    return found != toolbarButtons_.end() ? found->second : nullptr;
}

void SnapshotsWindow::rebuildToolbar() {
    const auto selected = model_->selectedItem();
    const auto items = snapshotToolbarItems(selected.has_value(),
                                            context_.settings.value(SettingsKeys::favorites),
                                            context_.settings.value(SettingsKeys::tagColors));
    toolbarIds_ = items;
    // The map is emptied along with the toolbar, so it keeps no pointers to the removed buttons.
    toolbarButtons_.clear();
    clearListToolbar(*toolbar_);
    // The actions below copy this name, so a button acts on the snapshot that was selected when it
    // was built. The toolbar must therefore be rebuilt whenever the selection changes.
    const std::string name = selected.value_or("");
    // The selected name may no longer have a record; the star is then drawn as not favorite. For a
    // favorite snapshot it is "star.fill" in the favorites color, with "Remove from Favorites" as
    // its words.
    const auto snapshot = selected ? model_->snapshotNamed(name) : std::nullopt;
    const bool favorite = snapshot && snapshot->favorite;
    for (const auto item : items) {
        const ListToolbarLook look = toolbarLook(item, favorite);
        std::function<void()> action;
        switch (item) {
            case SnapshotToolbarItem::favorite:
                action = [this, name] { toggleFavorite(name); };
                break;
            case SnapshotToolbarItem::configuration:
                action = [this, name] { actions_->openConfiguration(name); };
                break;
            case SnapshotToolbarItem::edit:
                action = [this] { actions_->editSelectedSnapshot(); };
                break;
            case SnapshotToolbarItem::remove:
                action = [this, name] { actions_->deleteSnapshot(name); };
                break;
            case SnapshotToolbarItem::timeline:
                action = [this] { actions_->showTimeline(); };
                break;
            case SnapshotToolbarItem::create:
                action = [this] { actions_->takeSnapshot(); };
                break;
            case SnapshotToolbarItem::help:
                action = [this] { openHelp(); };
                break;
            // These two open a popover at their own button, which does not exist yet, so they are
            // connected after it has been made.
            case SnapshotToolbarItem::tagColor:
            case SnapshotToolbarItem::quickInfo:
                break;
        }
        auto* button = addListToolbarButton(
            *toolbar_, int(item), action, look,
            item == SnapshotToolbarItem::favorite && favorite ? kFavoritesColor : QColor());
        if (item == SnapshotToolbarItem::tagColor || item == SnapshotToolbarItem::quickInfo) {
            // The button can be replaced by a toolbar rebuild, so the handler checks that it still
            // exists before using it as the anchor.
            QPointer<IconButtonView> anchor(button);
            const bool info = item == SnapshotToolbarItem::quickInfo;
            connect(button, &QToolButton::clicked, this, [this, anchor, name, info] {
                if (!anchor) return;
                if (info) {
                    showQuickInfo(*anchor, name);
                } else {
                    showTagColorPopover(name, anchor);
                }
            });
        } else if (!action) {
            button->setEnabled(false);
        }
        // Asked at each rebuild, so the button matches the machine's state as of the latest
        // rebuild.
        if (item == SnapshotToolbarItem::create) button->setEnabled(actions_->canTakeSnapshot());
        toolbarButtons_[item] = button;
    }
}

void SnapshotsWindow::toggleFavorite(const std::string& name) {
    auto snapshot = model_->snapshotNamed(name);
    if (!snapshot) return;
    // This changes a copy; nothing is kept until updateSnapshot hands it to the store.
    snapshot->favorite = !snapshot->favorite;
    model_->store().updateSnapshot(*snapshot);
}

void SnapshotsWindow::showTagColorPopover(const std::string& name, QWidget* fallback) {
    const auto snapshot = model_->snapshotNamed(name);
    if (!snapshot) return;
    QPointer<SnapshotsWindow> self(this);
    // The fallback gives the picker another widget to attach to; the toolbar passes its button,
    // the context menu passes none.
    openTagColorPicker(itemPopover_, *items_, name, fallback, snapshot->tagColor,
                       [self, name](const std::optional<std::string>& color) {
                           if (!self) return;
                           // A snapshot renamed meanwhile is left alone.
                           if (auto record = self->model_->snapshotNamed(name)) {
                               // The record is read again when the color is picked, so other
                               // changes made while the picker was open survive and only the color
                               // is replaced.
                               record->tagColor = color;
                               self->model_->store().updateSnapshot(*record);
                           }
                           if (self->itemPopover_) self->itemPopover_->close();
                       });
}

void SnapshotsWindow::showGroupPicker(const std::string& name) {
    QWidget* row = items_->rowWidget(name);
    // The popover hangs on the snapshot's row, so a name without a row or a record opens nothing.
    if (row == nullptr || !model_->snapshotNamed(name)) return;
    SnapshotManager& store = model_->store();
    GroupAssignView::Spec spec;
    const auto groups = store.groupNames();
    // A failed read is reported and ends here, so the picker never offers a list of groups that
    // did not read.
    if (!groups) {
        context_.services.report(groups.message(), true);
        return;
    }
    spec.groups = *groups;
    const auto current = store.groupOfSnapshot(name);
    if (!current) {
        context_.services.report(current.message(), true);
        return;
    }
    spec.current = *current;
    // Removal is offered only to a snapshot that is in a group now.
    spec.showRemove = spec.current.has_value();
    QPointer<SnapshotsWindow> self(this);
    // Shared by both callbacks, so the popover closes after an assignment as well as after a
    // removal.
    const auto done = [self] {
        if (self && self->itemPopover_) self->itemPopover_->close();
    };
    auto* view = new GroupAssignView(
        spec,
        [self, name, done](const std::string& group) {
            if (self) self->model_->store().setGroup(name, group);
            done();
        },
        [self, name, done] {
            // An empty optional stands for no group, as it does in spec.current above.
            if (self) self->model_->store().setGroup(name, std::nullopt);
            done();
        });
    view->setObjectName("groupPicker");
    view->setFixedWidth(220);
    openItemPopover(*row, view);
    // Focus comes after the popover has opened, so that typing can start in the name field.
    view->nameField()->setFocus();
}

void SnapshotsWindow::showGroupRenamePopover(QWidget& anchor, const std::string& group) {
    QPointer<SnapshotsWindow> self(this);
    // Renaming and closing are separate callbacks: the first passes both names to the store, the
    // second only closes the popover.
    auto* view = new GroupRenameView(
        group,
        [self](const std::string& oldName, const std::string& newName) {
            if (self) self->model_->store().renameGroup(oldName, newName);
        },
        [self] {
            if (self && self->itemPopover_) self->itemPopover_->close();
        });
    openItemPopover(anchor, view);
    view->nameField()->setFocus();
}

void SnapshotsWindow::showQuickInfo(QWidget& anchor, const std::string& name) {
    if (!model_->snapshotNamed(name)) return;
    QuickViewInputs inputs;
    inputs.title = name;
    // The view says why, when the list or the snapshot's configuration does not read.
    inputs.takeConfig(model_->store().snapshotConfig(name));
    // The base path stays at its default when the bundle cannot be found, and the view opens
    // regardless.
    if (const auto bundle = model_->store().bundleURLForSnapshot(name)) inputs.diskBaseURL = *bundle;
    inputs.networks = context_.stores.networkStore().networks();
    // This function and the next use the window directly, without a guard, so the view must not
    // outlive it.
    inputs.now = [this] { return context_.services.now(); };
    inputs.reveal = [this](const std::filesystem::path& path) { context_.services.reveal(path); };
    openItemPopover(anchor, new VMConfigQuickView(std::move(inputs)));
}

// The menu belongs to the given parent and is only built here; showing it is up to the caller. It
// is made anew for each request, so the optional entries follow the current settings.
QMenu* SnapshotsWindow::makeContextMenu(const std::string& name, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("snapshotContextMenu");
    // Entries select their snapshot by default. The timeline entry passes false, because it
    // concerns the whole machine and not one snapshot.
    const auto add = [this, menu, name](const QString& text, const QString& symbol,
                                        std::function<void()> action, bool select = true) {
        addListContextItem(*menu, *model_, name, text, symbol, std::move(action), select);
    };
    // Takes no name and works on the selection, so it relies on the entry having selected its
    // snapshot first.
    add("Edit", "pencil", [this] { actions_->editSelectedSnapshot(); });
    add("Delete", "trash", [this, name] { actions_->deleteSnapshot(name); });
    menu->addSeparator();
    add("Restore", "arrow.clockwise.circle", [this, name] { actions_->restoreSnapshot(name); });
    menu->addSeparator();
    add("Create Template", "text.document", [this, name] { actions_->createTemplate(name); });
    add("Create Virtual Machine", "desktopcomputer.and.arrow.down",
        [this] { actions_->createVirtualMachine(); });
    menu->addSeparator();
    add(common::kShowInFolder, "folder", [this, name] { actions_->showInFinder(name); });
    if (context_.settings.value(SettingsKeys::tagColors)) {
        menu->addSeparator();
        add("Tag Colors", "tag", [this, name] { showTagColorPopover(name); });
    }
    if (context_.settings.value(SettingsKeys::groups)) {
        add("Assign Group...", "folder.badge.plus", [this, name] { showGroupPicker(name); });
    }
    menu->addSeparator();
    add("Show Timeline", "clock.arrow.2.circlepath", [this] { actions_->showTimeline(); }, false);
    menu->addSeparator();
    add("Configuration", "gearshape", [this, name] { actions_->openConfiguration(name); });
    return menu;
}

// Fills only the machine and template hooks and asks for a plain QWidget, so it is not tied to
// this window class. The target is copied into the hooks, while the context is held by reference
// and must outlive them.
void bindSnapshotCreationSheets(SnapshotActions::Hooks& hooks, UiContext& context, QWidget& window,
                                const MachineTarget& machine) {
    QPointer<QWidget> self(&window);
    hooks.machineSheet = [self, &context, machine](const Snapshot& snapshot,
                                                   const std::string& proposed) {
        if (!self) return;
        context.router.openSheet("vm-from-snapshot-sheet", machine,
                                 {{"snapshot", snapshot}, {"name", proposed}}, self);
    };
    // The sheet gets the proposed template along with its source snapshot, and "edit" is false
    // because the record is a new one.
    hooks.templateSheet = [self, &context, machine](const Template& record,
                                                    const Snapshot& snapshot) {
        if (!self) return;
        context.router.openSheet("template-sheet", machine,
                                 {{"template", record}, {"snapshot", snapshot}, {"edit", false}},
                                 self);
    };
}

// Blocks until the user answers. Both parts of the answer are returned as they stand: Cancel with
// the box ticked gives {false, true}, so a caller must look at the confirmation before the safety
// choice.
RestoreChoice askSnapshotRestore(QWidget& parent, const std::string& message) {
    QMessageBox box(QMessageBox::Warning, "Brennix", QString::fromStdString(message),
                    QMessageBox::Ok | QMessageBox::Cancel, &parent);
    box.setObjectName("restoreConfirmation");
    box.setInformativeText("This action can't be undone.");
    auto* safety = new QCheckBox("Create Safety Snapshot Before Restore", &box);
    safety->setChecked(false);
    box.setCheckBox(safety);
    fitAlertToText(box);
    // Anything but OK counts as a refusal, including leaving the box with Escape, which Qt maps to
    // Cancel here.
    const bool confirmed = box.exec() == QMessageBox::Ok;
    return RestoreChoice{confirmed, safety->isChecked()};
}

RestoreChoice SnapshotsWindow::askRestore(const std::string& message) {
    return askSnapshotRestore(*this, message);
}

void SnapshotsWindow::openHelp() {
    // Help is opened through the main window's actions; when there is no main view, nothing
    // happens.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("snapshots");
}

void SnapshotsWindow::setAllSnapshotExtras(std::map<std::string, VMExtras> extras) {
    // The whole map is replaced, so a snapshot missing from the latest pass also loses its earlier
    // figures.
    extras_ = std::move(extras);
    updateListRows(*items_, [this](QWidget& row, const std::string& name) { updateRow(row, name); });
}

void SnapshotsWindow::bindMenus() {
    // Handlers bound with onSelection receive the snapshot's name, while those bound with always
    // take none and leave the actions object to find what they work on.
    const ListMenuBindings<SnapshotsModel> menu{*menus_, "Snapshots", *model_};
    menu.always("create", [this] { actions_->takeSnapshot(); });
    menu.always("timeline", [this] { actions_->showTimeline(); });
    menu.always("edit", [this] { actions_->editSelectedSnapshot(); });
    menu.always("createvm", [this] { actions_->createVirtualMachine(); });
    menu.onSelection("delete", [this](const std::string& name) { actions_->deleteSnapshot(name); });
    menu.onSelection("restore",
                     [this](const std::string& name) { actions_->restoreSnapshot(name); });
    menu.onSelection("template",
                     [this](const std::string& name) { actions_->createTemplate(name); });
    menu.onSelection("config",
                     [this](const std::string& name) { actions_->openConfiguration(name); });
}

}  // namespace brennix
