/*
 * Shows the template library as a list or a grid and keeps it in step with its model, its settings
 * and the app's events. A changed list runs through showSections, which fills the item view and
 * ends in showSelection; that refreshes the rows, the toolbar and the menus. Settings arrive in
 * settingChanged and redo just the part they affect. Extras are measured by a separate pass and
 * come back through setAllTemplateExtras, which updates the rows alone. The constructor's order
 * matters: actions, content, signals and menus must be in place before the first recompute.
 */
#include "ui/templates/view/TemplatesWindow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QTimeZone>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "common/StoredRead.h"
#include "common/AtomicFile.h"
#include "common/HostWords.h"
#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "model/EnumText.h"
#include "stores/NetworkStore.h"
#include "stores/TemplateManager.h"
#include "ui/components/FavoritesColor.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/EventBridge.h"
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
#include "ui/components/view/SymbolIcon.h"
#include "ui/main/model/ExtrasPass.h"
#include "ui/main/view/GroupViews.h"
#include "ui/main/view/ListItemParts.h"
#include "ui/main/view/MachineRow.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/sheets/model/FreeNames.h"
#include "ui/sheets/view/MachineFromTemplateSheet.h"
#include "ui/sheets/view/TemplateSheet.h"
#include "ui/templates/view/TemplateItemViews.h"

namespace brennix {

namespace {

// Used both for following the selection and for showing the search bar, so the two keep the same
// delay.
constexpr int kTemplateFocusDelay = 100;

// The favorite flag changes the symbol and the tooltip of the favorite item alone; the other items
// look the same whatever it is.
ListToolbarLook templateToolbarLook(TemplateToolbarItem item, bool favorite) {
    using I = TemplateToolbarItem;
    switch (item) {
        case I::favorite:
            return {favorite ? "star.fill" : "star",
                    favorite ? "Remove from Favorites" : "Add to Favorites", 4, 20};
        case I::tagColor:
            return {"tag", "Tag Colors"};
        case I::quickInfo:
            return {"info.circle", "Quick Info"};
        case I::configuration:
            return {"gearshape", "Configuration of the selected template"};
        case I::edit:
            return {"pencil", "Edit the selected template"};
        case I::remove:
            return {"trash", "Delete the selected template", 2, 18};
        case I::help:
            return {"questionmark.circle", "Help"};
    }
    // Reached only for a value outside the enum. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point out an item added later.
    return {};
}

}  // namespace

// The factory holds the context by reference, so the context must outlive the router's use of it.
// The window is made without a parent and deletes itself when closed.
void registerTemplateWindows(WindowRouter& router, UiContext& context) {
    // The value is always "templates" and selects nothing.
    router.setFactory("templates-view", [&context](const std::optional<nlohmann::json>&) {
        return new TemplatesWindow(context, context.stores.templateManager());
    });
}

// The result depends on the three flags alone. With a selection, favorites off and tag colors on,
// it is tagColor, quickInfo, configuration, edit, remove, help; without a selection it is help
// alone, whatever the settings say.
std::vector<TemplateToolbarItem> templateToolbarItems(bool hasSelection, bool favorites,
                                                      bool tagColors) {
    using I = TemplateToolbarItem;
    std::vector<I> items;
    if (hasSelection) {
        if (favorites) items.push_back(I::favorite);
        if (tagColors) items.push_back(I::tagColor);
        for (const I item : {I::quickInfo, I::configuration, I::edit, I::remove}) {
            items.push_back(item);
        }
    }
    items.push_back(I::help);
    return items;
}

// A list that failed to load counts as an empty one here, so the caller gets no inputs rather than
// an error.
std::vector<ExtrasInput> templateExtrasInputs(TemplateManager& store) {
    std::vector<ExtrasInput> inputs;
    const auto list = store.templates();
    for (const auto& record : list ? *list : std::vector<Template>{}) {
        const auto config = store.templateConfigForList(record.name);
        const auto bundle = store.bundleURLForTemplate(record.name);
        // Each result is tested twice, first for a failed read and then for an empty optional
        // inside it. Only after both tests may the values be dereferenced twice, as the next step
        // does.
        if (!config || !*config || !bundle || !*bundle) continue;
        inputs.push_back(snapshotExtrasInput(record.name, **config, **bundle));
    }
    return inputs;
}

TemplatesWindow::TemplatesWindow(UiContext& context, std::shared_ptr<TemplateManager> store,
                                 QWidget* parent)
    : ListMainWindow(parent),
      context_(context),
      model_(new TemplatesModel(std::move(store), context.settings, this)),
      extrasPass_(std::make_unique<ExtrasPass>()) {
    // The callbacks below can run after the window is gone. The QPointer turns null at that point,
    // and each of them checks it before touching a member.
    QPointer<TemplatesWindow> self(this);
    TemplateActions::Hooks hooks;
    hooks.templateSheet = [self](const Template& record, const std::optional<Template>& source) {
        if (!self) return;
        // The sheet works on this window's store, so the window sees its change at once.
        auto* sheet =
            new TemplateSheet(self->context_, self->model_->storePointer(), record, std::nullopt,
                              std::nullopt, source, !source.has_value(), self);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // The selection follows the name in the saved record, not the one the sheet was opened
        // with, so a template saved under another name is still the one selected. A value without
        // a "template" entry changes nothing.
        connect(sheet, &CreationSheet::saved, self, [self](const nlohmann::json& value) {
            if (!self || !value.contains("template")) return;
            self->model_->setSelectedItem(value.at("template").get<Template>().name);
        });
        sheet->open();
    };
    hooks.machineSheet = [self](const Template& record) {
        if (!self) return;
        auto* sheet = new MachineFromTemplateSheet(self->context_, self->model_->storePointer(),
                                                   record, freeMachineName(self->context_.manager),
                                                   self);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(sheet, &CreationSheet::saved, self, [self](const nlohmann::json&) {
            // The recents changed: the list is made again on the next turn.
            QTimer::singleShot(0, self, [self] {
                if (self) self->model_->recompute();
            });
        });
        sheet->open();
    };
    // The hooks are moved away here, so both must be set before this line. The buttons and menus
    // made later call actions_ when they are used.
    actions_ = new TemplateActions(context_, *model_, std::move(hooks), this);
    setObjectName("templates-view");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Templates");
    setMinimumSize(kWidth, kHeight);
    resize(kWidth, kHeight);

    buildContent();
    connectModel();
    // The selection is read when the function is called, not when it is attached, so a rebuild
    // after a selection change gets the menu for the new state.
    menus_ = &TopMenuManager::shared().attach(*this, [self]() -> std::vector<MenuSpec> {
        if (!self) return {};
        if (auto menu = templatesMenu(self->model_->selectedItem().has_value())) return {*menu};
        return {};
    });
    // bindMenus dereferences menus_, so it has to come after the attach.
    bindMenus();
    // The first recompute waits until connectModel has run; a listChanged sent earlier would find
    // no one to show the list.
    model_->recompute();
    menus_->rebuild();
    // With the setting off nothing is measured at the start; settingChanged starts the pass when
    // the details are turned on.
    if (context_.settings.value(SettingsKeys::templateShowExtraDetails)) loadTemplateExtras();
    // A changed list needs its icons again.
    storeChanged_ = model_->store().changed.connect([self] {
        if (self) self->icons_.clear();
    });
}

// The extras' workers finish before the window's state goes.
TemplatesWindow::~TemplatesWindow() { extrasPass_.reset(); }

// The inputs are gathered from the store before the pass starts, so the measuring function works
// on its snapshot alone. That function captures nothing and does not touch the window; only the
// last callback does, after checking that the window still exists.
void TemplatesWindow::loadTemplateExtras() {
    ++extrasLoads_;
    QPointer<TemplatesWindow> self(this);
    extrasPass_->start(
        templateExtrasInputs(model_->store()),
        [](const ExtrasInput& input) { return computeMachineExtras(input, {}, {}); },
        [self](std::map<std::string, VMExtras> extras) {
            if (self) self->setAllTemplateExtras(std::move(extras));
        });
}

// The toolbar comes first because applyPresentation, further down, can lead through showSections
// and showSelection to rebuildToolbar, which clears and fills it. The item view must exist by then
// for the same reason.
void TemplatesWindow::buildContent() {
    toolbar_ = addFixedToolbar(*this, "templatesToolbar");

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);

    // The view gets two functions: one makes an empty row or card without looking at the name, the
    // other fills it through updateRow. Both read items_ or the model when a row is needed, after
    // this assignment.
    items_ = new SectionedItemView(
        [this](const std::string&) -> QWidget* {
            TemplateItemActions actions;
            actions.toggleFavorite = [this](const std::string& name) { toggleFavorite(name); };
            actions.createMachine = [this](const std::string& name) {
                // createMachineFromSelected works on the model's selection and takes no name, so
                // the template whose button was pressed has to be selected first.
                model_->setSelectedItem(name);
                actions_->createMachineFromSelected();
            };
            // The widget class is fixed when the widget is made, so a change between list and grid
            // needs new widgets; applyPresentation sees to that.
            if (items_->presentation() == ViewType::grid) return new TemplateCard(actions);
            return new TemplateRow(actions);
        },
        [this](QWidget& row, const std::string& name) { updateRow(row, name); }, central);
    items_->setObjectName("templateItems");
    items_->setHeaderFactory([this](const ListSection& section) -> QWidget* {
        // A null header means the section is shown without one. The setting is read for each
        // header as it is made.
        if (!context_.settings.value(SettingsKeys::groups)) return nullptr;
        return new ListGroupHeader(
            section, !section.id.empty(), [this](QWidget& anchor, const std::string& group) {
                showGroupRenamePopover(anchor, group);
            });
    });
    layout->addWidget(items_, 1);

    ControlBarSpec spec;
    spec.window = ListWindow::templates;
    spec.tagColor = true;
    spec.extras = true;
    spec.extrasSymbol = "externaldrive.badge.timemachine";
    spec.sortRows = basicSortRows();
    const auto footer = addListSearchAndControls(*layout, *central, *model_, spec,
                                                 context_.settings,
                                                 SettingsKeys::templateShowSearchBar,
                                                 SettingsKeys::templateShowExtraDetails);
    // The search bar and the control bar are handed over before updateSearchBar and setExtrasShown
    // below make use of them.
    keepSearchAndControls(footer);

    setCentralWidget(central);
    // No resize is asked for, as the constructor has already given the window its size.
    applyPresentation(false);
    updateSearchBar();
    // Sets the starting state of the control bar; later changes of the setting reach it through
    // settingChanged.
    controlBar_->setExtrasShown(context_.settings.value(SettingsKeys::templateShowExtraDetails));
}

// Wires up what can change the window from outside: the model, the item view, the settings and the
// app's events. It needs items_, so it runs after buildContent, and before the first recompute.
void TemplatesWindow::connectModel() {
    connect(model_, &TemplatesModel::listChanged, this, [this] { showSections(); });
    followSelection(*model_, kTemplateFocusDelay, [this] { showSelection(); });
    // A click, a double click or a move with the keys only selects.
    bindListItemSelection(*items_, *model_, [this](const std::string& name) {
        return makeContextMenu(name, this);
    });
    connect(&context_.settings, &SettingsKeys::changed, this,
            [this](const QString& key) { settingChanged(key); });
    context_.events.subscribe(this, [this](const AppEvent& event) {
        // A refresh of the templates reloads the store in either case. A refresh of the extra
        // details is dropped while they are hidden, since turning them on measures afresh anyway.
        if (event.kind == AppEventKind::refreshTemplates) {
            model_->store().loadTemplates();
        } else if (event.kind == AppEventKind::refreshTemplateExtraDetails &&
                   context_.settings.value(SettingsKeys::templateShowExtraDetails)) {
            loadTemplateExtras();
        }
    });
}

void TemplatesWindow::settingChanged(const QString& key) {
    // The model hears of the change first, so the view code below reads a model that already knows
    // the new setting. Keys that are not compared here, such as the groups setting, are left to
    // the model.
    model_->settingChanged(key);
    const std::string name = key.toStdString();
    if (name == SettingsKeys::presentationKey(ListWindow::templates)) {
        applyPresentation(true);
    } else if (name == SettingsKeys::templateShowSearchBar.name) {
        updateSearchBar();
    } else if (name == SettingsKeys::templateShowExtraDetails.name) {
        const bool shown = context_.settings.value(SettingsKeys::templateShowExtraDetails);
        controlBar_->setExtrasShown(shown);
        if (shown) {
            loadTemplateExtras();
        } else {
            // The pass is cancelled before the map is cleared; results published after the clear
            // would fill the map again while the details are hidden.
            extrasPass_->cancel();
            extras_.clear();
        }
        // The list itself is the same, so the rows are filled again in place instead of setting
        // the sections anew.
        showSelection();
    } else if (name == SettingsKeys::favorites.name || name == SettingsKeys::tagColors.name) {
        // Both settings decide which toolbar buttons exist as well as what the rows show, and
        // showSelection renews the two together.
        showSelection();
    }
}

// Called with false while the window is built and with true when the setting changes.
void TemplatesWindow::applyPresentation(bool resizeForList) {
    const ViewType view = context_.settings.presentation(ListWindow::templates);
    // Rows and cards are different widget classes, so after a switch the sections are set again to
    // have the right ones made and filled.
    if (switchListPresentation(*items_, view, TemplateCard::kMinimumWidth)) showSections();
    // Only a switch to the list restores the size: a 900 by 700 grid window becomes 600 by 600,
    // while a switch to the grid leaves the size alone. A maximized window is left as it is.
    if (resizeForList && view == ViewType::list && !isMaximized()) resize(kWidth, kHeight);
}

void TemplatesWindow::updateSearchBar() {
    showSearchBar(context_.settings.value(SettingsKeys::templateShowSearchBar), kTemplateFocusDelay);
}

// Sets the empty state first, with a different text for a filter that matches nothing than for a
// library without templates, and passes on the store's failure message. The sections follow, and
// the selection comes last because it works on the rows they brought.
void TemplatesWindow::showSections() {
    setListEmptyState(*items_, emptyStateFiltering_, model_->isFiltering(),
                      "No templates match your current filter or search. "
                      "Try adjusting your search or filter.",
                      {"doc.on.doc", "No Templates",
                       "Templates can be created from virtual machines in the Control Center, "
                       "or from any snapshot in the Snapshots view."},
                      model_->store().templates().failureMessage());
    items_->setSections(model_->shownSections());
    showSelection();
}

// The common end of list, selection and display setting changes. Each call fills the rows through
// updateRow and builds the toolbar anew, so toolbar button pointers taken before it are stale
// afterwards.
void TemplatesWindow::showSelection() {
    showListSelection(*items_, model_->selectedItem(),
                      [this](QWidget& row, const std::string& name) { updateRow(row, name); });
    rebuildToolbar();
    // While buildContent runs the menus are not attached yet, and applyPresentation can lead here;
    // the constructor rebuilds them itself once they are.
    if (menus_ != nullptr) menus_->rebuild();
}

std::string TemplatesWindow::iconName(const Template& record) const {
    std::optional<OperatingSystemDistro> distro;
    // An unreadable configuration counts as no distro. It is read quietly here: the extras
    // pass and Quick Info are the ones that tell about it.
    if (const auto bundle = model_->store().bundleURLForTemplate(record.name); bundle && *bundle) {
        // A file that gives no text and one whose text does not parse end alike, with distro
        // empty; the icon is then chosen from the record's os alone.
        try {
            if (const auto text = common::readStoredFile(configFilePath(**bundle),
                                                         BrennixManager::kConfigFileSizeLimit)) {
                distro = VirtualMachineConfig::fromJSONText(*text).general.distro;
            }
        } catch (const std::exception&) {
        }
    }
    // The name depends on the light or dark appearance, which is why changeEvent has to empty the
    // icon cache.
    return templateIconName(record.os, distro, isDarkAppearance());
}

// Looks in the cache, then for an icon in the bundle, then draws the symbol named by iconName. The
// cache spares the file reads on each row update. It is keyed by name alone, so it must be cleared
// when a template's icon could have changed.
QPixmap TemplatesWindow::templateIcon(const Template& record) const {
    if (const auto found = icons_.find(record.name); found != icons_.end()) return found->second;
    QImage image;
    if (const auto bundle = model_->store().bundleURLForTemplate(record.name); bundle && *bundle) {
        if (const auto custom = context_.manager.bundleIcon(**bundle)) {
            image = imageOfRaster(*custom);
        }
    }
    // The image is null when there is no bundle or no custom icon, and also when the raster gives
    // no image; in each case the symbol is drawn at 140 by 140.
    QPixmap icon = !image.isNull()
                       ? QPixmap::fromImage(image)
                       : SymbolIcon::machineIcon(QString::fromStdString(iconName(record)))
                             .pixmap(QSize(140, 140));
    icons_[record.name] = icon;
    return icon;
}

// Collects what rows and cards have in common. The preview is not set here; updateRow adds it for
// cards.
TemplateItemState TemplatesWindow::itemState(const Template& record) const {
    TemplateItemState state;
    state.record = record;
    state.favorites = context_.settings.value(SettingsKeys::favorites);
    state.tagColors = context_.settings.value(SettingsKeys::tagColors);
    state.showExtraDetails = context_.settings.value(SettingsKeys::templateShowExtraDetails);
    // A template without an entry, because it was not measured or could not be, keeps the default
    // extras.
    if (const auto found = extras_.find(record.name); found != extras_.end()) {
        state.extras = found->second;
    }
    state.icon = templateIcon(record);
    state.date = listItemDate(record.date);
    return state;
}

// Fills a row or a card from the model's current list. A name that is no longer in that list
// leaves the widget untouched.
void TemplatesWindow::updateRow(QWidget& row, const std::string& name) {
    const auto& shown = model_->listItems();
    const auto found = std::find_if(shown.begin(), shown.end(),
                                    [&](const Template& t) { return t.name == name; });
    if (found == shown.end()) return;
    // Comparing the optional with the name gives false when nothing is selected, so no separate
    // test is needed.
    const bool selected = model_->selectedItem() == name;
    if (auto* listRow = dynamic_cast<TemplateRow*>(&row)) {
        listRow->update(itemState(*found), selected);
    } else if (auto* card = dynamic_cast<TemplateCard*>(&row)) {
        TemplateItemState state = itemState(*found);
        // Only cards get a preview, so in the list the store is not asked for one.
        if (const auto preview = model_->store().previewImage(*found)) {
            state.preview = previewPixmap(*preview);
        }
        card->update(state, selected);
    }
}

// Gives null for an item the toolbar does not have now, such as edit while nothing is selected.
// The pointer is good only until the next rebuildToolbar.
IconButtonView* TemplatesWindow::toolbarButton(TemplateToolbarItem item) const {
    const auto found = toolbarButtons_.find(item);
    return found != toolbarButtons_.end() ? found->second : nullptr;
}

void TemplatesWindow::rebuildToolbar() {
    const auto selected = model_->selectedItem();
    const auto items = templateToolbarItems(selected.has_value(),
                                            context_.settings.value(SettingsKeys::favorites),
                                            context_.settings.value(SettingsKeys::tagColors));
    toolbarIds_ = items;
    // The map forgets the buttons before the toolbar drops them, so it does not hold pointers to
    // buttons that are gone.
    toolbarButtons_.clear();
    clearListToolbar(*toolbar_);
    // The actions copy this name, so a button keeps acting on the template it was made for. A new
    // selection brings new buttons through showSelection.
    const std::string name = selected.value_or("");
    // Without a selection the favorite test is skipped, so the empty name is not looked up.
    const bool favorite = selected && actions_->isFavoriteTemplate(name);
    for (const auto item : items) {
        const ListToolbarLook look = templateToolbarLook(item, favorite);
        std::function<void()> action;
        switch (item) {
            case TemplateToolbarItem::favorite:
                action = [this, name] { toggleFavorite(name); };
                break;
            case TemplateToolbarItem::configuration:
                action = [this, name] { actions_->openConfiguration(name); };
                break;
            case TemplateToolbarItem::edit:
                action = [this] { actions_->editSelectedTemplate(); };
                break;
            case TemplateToolbarItem::remove:
                action = [this, name] { actions_->confirmAndDeleteTemplate(name); };
                break;
            case TemplateToolbarItem::help:
                action = [this] { openHelp(); };
                break;
            // These two open a popover and need their own button as its anchor. The button does
            // not exist yet, so they get an empty action and are connected below.
            case TemplateToolbarItem::tagColor:
            case TemplateToolbarItem::quickInfo:
                break;
        }
        auto* button = addListToolbarButton(
            *toolbar_, int(item), action, look,
            item == TemplateToolbarItem::favorite && favorite ? kFavoritesColor : QColor());
        if (item == TemplateToolbarItem::tagColor || item == TemplateToolbarItem::quickInfo) {
            // The toolbar can be rebuilt and its buttons replaced, so the button is held weakly
            // and checked at the click.
            QPointer<IconButtonView> anchor(button);
            const bool info = item == TemplateToolbarItem::quickInfo;
            connect(button, &QToolButton::clicked, this, [this, anchor, name, info] {
                if (!anchor) return;
                // A second press closes the open popover.
                if (itemPopover_ && itemPopover_->isVisible()) {
                    itemPopover_->close();
                    return;
                }
                if (info) {
                    showQuickInfo(*anchor, name);
                } else {
                    showTagColorPopover(name, anchor);
                }
            });
        }
        toolbarButtons_[item] = button;
    }
}

// Writes the opposite of the present state, then has the model work the list out again with the
// new value.
void TemplatesWindow::toggleFavorite(const std::string& name) {
    actions_->setTemplateFavorite(name, !actions_->isFavoriteTemplate(name));
    model_->recompute();
}

// Does nothing for a name the model does not know. When a colour is picked it is stored before the
// recompute, so that the rows are made from the new colour.
void TemplatesWindow::showTagColorPopover(const std::string& name, QWidget* fallback) {
    const auto record = model_->templateNamed(name);
    if (!record) return;
    QPointer<TemplatesWindow> self(this);
    openTagColorPicker(itemPopover_, *items_, name, fallback, record->tagColor,
                       [self, name](const std::optional<std::string>& color) {
                           if (!self) return;
                           self->actions_->setTemplateTagColor(name, color);
                           self->model_->recompute();
                           // The popover closes on the next turn.
                           QTimer::singleShot(0, self, [self] {
                               if (self && self->itemPopover_) self->itemPopover_->close();
                           });
                       });
}

// The popover opens on the template's row, and there is no other anchor: without a row for the
// name, nothing opens.
void TemplatesWindow::showGroupPicker(const std::string& name) {
    QWidget* row = items_->rowWidget(name);
    if (row == nullptr || !model_->templateNamed(name)) return;
    TemplateManager& store = model_->store();
    GroupAssignView::Spec spec;
    const auto groups = store.groupNames();
    // Both reads come before the view is made. If either fails, the user is told why and no picker
    // opens.
    if (!groups) {
        context_.services.report(groups.message(), true);
        return;
    }
    spec.groups = *groups;
    const auto current = store.groupOfTemplate(name);
    if (!current) {
        context_.services.report(current.message(), true);
        return;
    }
    spec.current = *current;
    // Removal is offered only to a template that is in a group now.
    spec.showRemove = spec.current.has_value();
    QPointer<TemplatesWindow> self(this);
    // Shared by assigning and removing. Both change the store first and call this afterwards, so
    // the recompute sees the new group.
    const auto done = [self] {
        if (!self) return;
        if (self->itemPopover_) self->itemPopover_->close();
        self->model_->recompute();
    };
    auto* view = new GroupAssignView(
        spec,
        [self, name, done](const std::string& group) {
            if (self) self->model_->store().setGroup(name, group);
            done();
        },
        [self, name, done] {
            // An empty optional in place of a name takes the template out of its group.
            if (self) self->model_->store().setGroup(name, std::nullopt);
            done();
        });
    view->setObjectName("groupPicker");
    view->setFixedWidth(220);
    openItemPopover(*row, view);
    // The focus is set after the popover has opened, so typing goes straight into the name field.
    view->nameField()->setFocus();
}

// The first callback renames the group in the store; the second closes the popover and recomputes
// the model. The anchor is the section header whose group is being renamed.
void TemplatesWindow::showGroupRenamePopover(QWidget& anchor, const std::string& group) {
    QPointer<TemplatesWindow> self(this);
    auto* view = new GroupRenameView(
        group,
        [self](const std::string& oldName, const std::string& newName) {
            if (self) self->model_->store().renameGroup(oldName, newName);
        },
        [self] {
            if (!self) return;
            if (self->itemPopover_) self->itemPopover_->close();
            self->model_->recompute();
        });
    view->setObjectName("groupRename");
    openItemPopover(anchor, view);
    view->nameField()->setFocus();
}

// Opens for each template the model knows, even when its configuration or bundle cannot be read;
// the view is then given less to show.
void TemplatesWindow::showQuickInfo(QWidget& anchor, const std::string& name) {
    if (!model_->templateNamed(name)) return;
    QuickViewInputs inputs;
    inputs.title = name;
    // A configuration that does not read is shown with why.
    const auto config = model_->store().templateConfig(name);
    if (!config) {
        inputs.configFailure = config.message();
    } else {
        inputs.config = *config;
    }
    const auto bundle = model_->store().bundleURLForTemplate(name);
    // The optional inside the result is passed on as it is, so a bundle that was not found leaves
    // the disk location empty.
    if (bundle) inputs.diskBaseURL = *bundle;
    inputs.networks = context_.stores.networkStore().networks();
    inputs.now = [this] { return context_.services.now(); };
    inputs.reveal = [this](const std::filesystem::path& path) { context_.services.reveal(path); };
    QPointer<TemplatesWindow> self(this);
    inputs.onSaveNotes = [self, name](const std::string& text) {
        // Gives false when the window is gone, so the view does not take the notes as saved.
        return self && self->actions_->saveTemplateNotes(name, text);
    };
    openItemPopover(anchor, new VMConfigQuickView(std::move(inputs)));
}

// Edit, Clone and Create Virtual Machine act on the model's selection, while the other items carry
// the name. The selection must therefore be this template when those three run; addListContextItem
// gets the model and the name along with each action.
QMenu* TemplatesWindow::makeContextMenu(const std::string& name, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("templateContextMenu");
    const auto add = [this, menu, name](const QString& text, const QString& symbol,
                                        std::function<void()> action) {
        addListContextItem(*menu, *model_, name, text, symbol, std::move(action));
    };
    add("Edit", "pencil", [this] { actions_->editSelectedTemplate(); });
    add("Delete", "trash", [this, name] { actions_->confirmAndDeleteTemplate(name); });
    add("Clone", "document.on.document", [this] { actions_->cloneSelectedTemplate(); });
    menu->addSeparator();
    add("Create Virtual Machine", "document.badge.plus",
        [this] { actions_->createMachineFromSelected(); });
    menu->addSeparator();
    add(common::kShowInFolder, "folder", [this, name] { actions_->showTemplateInFinder(name); });
    if (context_.settings.value(SettingsKeys::tagColors)) {
        // The separator comes with Tag Colors. With tag colors off and groups on, Assign Group
        // follows the folder item directly.
        menu->addSeparator();
        add("Tag Colors", "tag", [this, name] { showTagColorPopover(name); });
    }
    if (context_.settings.value(SettingsKeys::groups)) {
        add("Assign Group...", "folder.badge.plus", [this, name] { showGroupPicker(name); });
    }
    menu->addSeparator();
    add("Configuration", "gearshape", [this, name] { actions_->openConfiguration(name); });
    return menu;
}

void TemplatesWindow::changeEvent(QEvent* event) {
    ListMainWindow::changeEvent(event);
    // The null test covers a palette change that comes before buildContent has made the view.
    if (event->type() != QEvent::PaletteChange || items_ == nullptr) return;
    // Cached symbols were chosen for the former appearance and would otherwise be shown again.
    icons_.clear();
    // Rows, cards and headers take their secondary colours when made: they are made again.
    items_->setSections({});
    showSections();
}

void TemplatesWindow::openHelp() {
    // Without a main view to show the help, the request has no effect.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("templates");
}

// The whole map is replaced, so templates missing from the new one lose their old values. This
// comes before the row update because updateRow reads the extras from the map.
void TemplatesWindow::setAllTemplateExtras(std::map<std::string, VMExtras> extras) {
    extras_ = std::move(extras);
    updateListRows(*items_, [this](QWidget& row, const std::string& name) { updateRow(row, name); });
}

// The ids have to match the items of the "Templates" menu. Edit and createVM ignore the name they
// are given, as their actions take the model's selection themselves.
void TemplatesWindow::bindMenus() {
    const ListMenuBindings<TemplatesModel> menu{*menus_, "Templates", *model_};
    menu.onSelection("edit", [this](const std::string&) { actions_->editSelectedTemplate(); });
    menu.onSelection("delete",
                     [this](const std::string& name) { actions_->confirmAndDeleteTemplate(name); });
    menu.onSelection("createVM",
                     [this](const std::string&) { actions_->createMachineFromSelected(); });
    menu.onSelection("config",
                     [this](const std::string& name) { actions_->openConfiguration(name); });
}

}  // namespace brennix
