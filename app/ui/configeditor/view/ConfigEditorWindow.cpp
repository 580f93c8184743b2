/*
 * Runs the editor window for a machine, a template or a snapshot: a list of pages at the left, the
 * selected page at the right and an action bar below the list. The model owns the configuration
 * and the selection; its changed signal leads to modelChanged, which brings rows, page, heading
 * and action bar into line. Pages are made on demand and replaced when the selection moves.
 * Reading records a stamp of the stored configuration, which is compared again after a refused
 * save to decide whether to offer a reload. What could not be read makes the window read-only.
 */
#include "ui/configeditor/view/ConfigEditorWindow.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "catalog/DownloadManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "core/MachineNames.h"
#include "core/NetworkSources.h"
#include "core/PowerSource.h"
#include "model/MACAddress.h"
#include "model/SnapshotConfigViewParam.h"
#include "stores/NetworkStore.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/configeditor/model/ConfigSaver.h"
#include "ui/configeditor/view/AutoSnapshotsPage.h"
#include "ui/configeditor/view/BootDiskPage.h"
#include "ui/configeditor/view/CDPage.h"
#include "ui/configeditor/view/CpuMemoryPage.h"
#include "ui/configeditor/view/DiskPage.h"
#include "ui/configeditor/view/DisplayPage.h"
#include "ui/configeditor/view/GeneralPage.h"
#include "ui/configeditor/view/InputDevicePage.h"
#include "ui/configeditor/view/LinuxBootImagePage.h"
#include "ui/configeditor/view/NetworkBlockDevicePage.h"
#include "ui/configeditor/view/NetworkPage.h"
#include "ui/configeditor/view/ProvisioningPage.h"
#include "ui/configeditor/view/RestoreImagePage.h"
#include "ui/configeditor/view/RosettaPage.h"
#include "ui/configeditor/view/SchedulePage.h"
#include "ui/configeditor/view/SecurityPage.h"
#include "ui/configeditor/view/SerialPortPage.h"
#include "ui/configeditor/view/SSHPage.h"
#include "ui/configeditor/view/SharedFolderPage.h"
#include "ui/configeditor/view/SoundPage.h"
#include "ui/configeditor/view/StartupShutdownPage.h"
#include "ui/configeditor/view/WebhookPage.h"

namespace brennix {

namespace {

constexpr int kSidebarWidth = 225;

std::string windowIdFor(ConfigType type) {
    switch (type) {
        case ConfigType::virtualMachine: return ConfigEditorWindow::kMachineWindowId;
        case ConfigType::template_: return ConfigEditorWindow::kTemplateWindowId;
        case ConfigType::snapshot: return ConfigEditorWindow::kSnapshotWindowId;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so the compiler
    // can warn when a new type is not handled.
    return ConfigEditorWindow::kMachineWindowId;
}

}  // namespace

// Sets the three calls that ask the real host or draw random values. The nested virtualization
// check and the downloads are not set here; rebuildPage takes an unset check as false and unset
// downloads as the shared download manager.
ConfigEditorEnvironment ConfigEditorEnvironment::system() {
    ConfigEditorEnvironment environment;
    environment.processorCount = [] { return CpuMemoryPage::hostProcessorCount(); };
    environment.makeMac = [] { return randomLocalMACAddress(); };
    environment.drawName = [] { return randomVirtualMachineName(); };
    return environment;
}

void registerConfigEditorWindows(WindowRouter& router, UiContext& context,
                                 ConfigEditorEnvironment environment) {
    for (const char* id : {ConfigEditorWindow::kMachineWindowId,
                           ConfigEditorWindow::kTemplateWindowId,
                           ConfigEditorWindow::kSnapshotWindowId}) {
        // The factory keeps a reference to the context, which must therefore outlive the router's
        // use of it, but its own copy of the environment and of the id pointer.
        router.setFactory(id, [&context, environment, id](
                                  const std::optional<nlohmann::json>& value) -> QWidget* {
            const auto inputs = ConfigEditorWindow::inputsFor(id, value);
            if (!inputs) return nullptr;
            auto* window = new ConfigEditorWindow(context, *inputs, environment);
            // The window frees itself when closed, so code that may run after a close has to hold
            // it through a guarded pointer, as save does.
            window->setAttribute(Qt::WA_DeleteOnClose);
            return window;
        });
    }
}

// Turns the value a window was opened with into inputs. A snapshot window cannot exist without a
// readable parameter and gets none; the other two kinds fall back to creating something new.
std::optional<ConfigEditorInputs> ConfigEditorWindow::inputsFor(
    const std::string& windowId, const std::optional<nlohmann::json>& value) {
    ConfigEditorInputs inputs;
    if (windowId == kSnapshotWindowId) {
        if (!value) return std::nullopt;
        try {
            const auto param = value->get<SnapshotConfigViewParam>();
            inputs.name = param.name;
            inputs.snapshotSource = param.source;
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
        inputs.configType = ConfigType::snapshot;
        return inputs;
    }
    inputs.configType =
        windowId == kTemplateWindowId ? ConfigType::template_ : ConfigType::virtualMachine;
    // A missing value, one that is not a string and an empty string all leave the name unset,
    // which the rest of the window treats as a new machine or template.
    if (value && value->is_string() && !value->get<std::string>().empty()) {
        inputs.name = value->get<std::string>();
    }
    return inputs;
}

// Builds the fixed frame and makes the connections first and reads the configuration last, so that
// a change signalled while loading finds all the widgets in place. No page is created here; that
// happens in modelChanged.
ConfigEditorWindow::ConfigEditorWindow(UiContext& context, ConfigEditorInputs inputs,
                                       ConfigEditorEnvironment environment, QWidget* parent)
    : QWidget(parent),
      context_(context),
      environment_(std::move(environment)),
      model_(new ConfigEditorModel(std::move(inputs), this)),
      pageList_(new QListWidget(this)),
      detail_(new QWidget(this)),
      scroll_(new QScrollArea(this)),
      heading_(new QLabel(this)),
      actionBar_(new QWidget(this)) {
    setWindowFlag(Qt::Window);
    if (const auto* kind = findWindowKind(windowIdFor(model_->inputs().configType))) {
        WindowFrame::applyFrame(*this, *kind);
    }
    setWindowTitle(QString::fromStdString(windowTitleText()));

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* sidebar = new QWidget(this);
    sidebar->setFixedWidth(kSidebarWidth);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);
    pageList_->setIconSize(QSize(16, 16));
    pageList_->setFrameShape(QFrame::NoFrame);
    side->addWidget(pageList_, 1);

    auto* bar = new QHBoxLayout(actionBar_);
    bar->setContentsMargins(8, 8, 8, 8);
    bar->setSpacing(8);
    add_ = new IconButtonView([this] { showAddPopover(); }, QStringLiteral("plus"), 0, 18,
                              QColor(), actionBar_);
    add_->setToolTip(tr("Add Resource"));
    remove_ = new IconButtonView([this] { removeSelectedResource(); }, QStringLiteral("trash"), 0,
                                 18, QColor(), actionBar_);
    remove_->setToolTip(tr("Remove Resource"));
    save_ = new QPushButton(tr("Save"), actionBar_);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    reload_ = new QPushButton(tr("Reload"), actionBar_);
    reload_->setToolTip(tr("Read the stored configuration into this window again"));
    reload_->hide();
    connect(reload_, &QPushButton::clicked, this, [this] {
        // Hidden before reading again; a later refused save can show it once more if the stored
        // configuration has moved on by then.
        reload_->hide();
        loadConfiguration();
    });
    status_ = new IconButtonView([this] { showStatusPopover(); },
                                 QStringLiteral("exclamationmark.triangle.fill"), 2, 16,
                                 QColor(255, 149, 0), actionBar_);
    bar->addWidget(add_);
    bar->addWidget(remove_);
    bar->addWidget(save_);
    bar->addWidget(reload_);
    bar->addWidget(status_);
    bar->addStretch(1);
    side->addWidget(actionBar_);
    root->addWidget(sidebar);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    root->addWidget(line);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(12, 8, 12, 8);
    auto* top = new QHBoxLayout;
    QFont headingFont = heading_->font();
    headingFont.setBold(true);
    heading_->setFont(headingFont);
    top->addWidget(heading_, 1);
    auto* help = new IconButtonView([this] { openHelpForSelection(); },
                                    QStringLiteral("questionmark.circle"), 2, 20, QColor(), this);
    help->setToolTip(tr("Help"));
    top->addWidget(help);
    right->addLayout(top);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* detailLayout = new QVBoxLayout(detail_);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    // The stretch stays the last item: pages are inserted at 0, above it, and so keep to the top
    // when they are shorter than the window.
    detailLayout->addStretch(1);
    scroll_->setWidget(detail_);
    right->addWidget(scroll_, 1);
    root->addLayout(right, 1);

    connect(pageList_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Clearing and refilling the list also moves the current row. Without the flag rebuildRows
        // would write those passing rows into the model as selections. A row of -1 means no
        // current row and has no item to read.
        if (rebuilding_ || row < 0) return;
        model_->select(pageList_->item(row)->data(Qt::UserRole).toString().toStdString());
    });
    connect(model_, &ConfigEditorModel::changed, this, [this] { modelChanged(); });
    // A machine that starts or stops while its editor is open locks or frees the editor, and
    // other machines' names take part in the checks.
    connect(&context_.library, &LibraryModel::runStateChanged, this, [this](const QString& name) {
        // Signals for other machines are passed over, and so are all of them while the model has
        // no old name, as there is then no stored machine to compare with.
        if (model_->oldName() && name.toStdString() == *model_->oldName()) updateActionBar();
    });
    connect(&context_.library, &LibraryModel::itemsChanged, this, [this] { updateActionBar(); });

    loadConfiguration();
}

// Works from the inputs alone, since the constructor calls it before anything is loaded. A machine
// named "web" gives "Edit web", a snapshot its bare name, and a window without a name "Create".
std::string ConfigEditorWindow::windowTitleText() const {
    const auto& inputs = model_->inputs();
    if (inputs.configType == ConfigType::snapshot) return inputs.name.value_or("");
    if (inputs.name && !inputs.name->empty()) return "Edit " + *inputs.name;
    return "Create";
}

namespace {
constexpr const char* kReadByWindow = "this window opened it";
}  // namespace

// Reads what the inputs name and hands the result to the model in one call at the end. It also
// serves the Reload button, so it must work on a window that already shows a configuration. A
// failed read leaves `loaded` empty and puts the reason in unread_.
void ConfigEditorWindow::loadConfiguration() {
    const auto& inputs = model_->inputs();
    std::optional<VirtualMachineConfig> loaded;
    std::string newName;
    ConfigStamp stamp;
    if (inputs.name && !inputs.name->empty()) {
        switch (inputs.configType) {
            case ConfigType::virtualMachine: {
                // The stamp comes first: a write between it and the read makes the save refused,
                // never one over a change this window did not read.
                stamp = context_.manager.configStamp(*inputs.name, kReadByWindow);
                // The library reports a configuration that does not read.
                auto read = context_.manager.configRead(*inputs.name, false);
                if (read) loaded = std::move(read).value();
                // Assigned on each read and not just on failure, so that reading again replaces
                // the reason left by an earlier attempt.
                unread_ = read.failureMessage();
                break;
            }
            case ConfigType::template_: {
                stamp = context_.stores.templateManager()->templateConfigStamp(*inputs.name,
                                                                               kReadByWindow);
                // A template whose list or configuration does not read opens read-only with why.
                const auto read = context_.stores.templateManager()->templateConfig(*inputs.name);
                if (read) loaded = *read;
                unread_ = read.failureMessage();
                if (const auto record =
                        context_.stores.templateManager()->namedTemplate(*inputs.name);
                    record && *record) {
                    // The id is kept beside the name and given to the saver, which can then tell
                    // the template that was opened from another one by the same name.
                    openedTemplate_ = (*record)->id;
                }
                break;
            }
            case ConfigType::snapshot:
                // Without a source machine there is nowhere to look for the snapshot, and the
                // model is loaded without a stored configuration.
                if (inputs.snapshotSource) {
                    const auto read =
                        context_.stores
                            .snapshotManager(context_.manager.openedTarget(*inputs.snapshotSource))
                            ->snapshotConfig(*inputs.name);
                    if (read) loaded = *read;
                    unread_ = read.failureMessage();
                }
                break;
        }
    } else if (inputs.configType == ConfigType::virtualMachine) {
        // Only a new machine gets a drawn name, chosen with the names already in the library at
        // hand; a new template is loaded with an empty one.
        newName = freeMachineName(environment_.drawName, context_.manager.items());
    }
    // The stamp stays with the model as the state this window has read; storedChanged compares the
    // current one with it.
    model_->load(loaded, newName, std::move(stamp));
}

// Decides whether anything in the window may be changed. It asks the manager for the machine's
// state at each call instead of keeping the answer, so callers see a start, stop or suspend
// without being told.
bool ConfigEditorWindow::isReadOnly() const {
    // What stands in for a configuration that does not read is never saved over it.
    if (unread_) return true;
    const auto& oldName = model_->oldName();
    const auto type = model_->inputs().configType;
    if (type != ConfigType::virtualMachine || !oldName) {
        // Templates, snapshots and machines not yet stored have no run state of their own, so they
        // are judged as stopped and without a suspended state.
        return isConfigReadOnly(type, oldName, MachineState::stopped, false);
    }
    return isConfigReadOnly(type, oldName, context_.manager.machineState(*oldName),
                            context_.manager.hasSuspendState(*oldName));
}

// Finds the bundle whose icon the general page shows, by the stored name and not the one being
// typed: a rename that is not saved has not moved the bundle. Nothing is returned for a new
// configuration or without a bundles folder where one is needed.
std::optional<std::filesystem::path> ConfigEditorWindow::iconBundle() const {
    const auto& inputs = model_->inputs();
    const auto& oldName = model_->oldName();
    if (!oldName || oldName->empty()) return std::nullopt;
    const auto folder = context_.manager.appURL();
    switch (inputs.configType) {
        case ConfigType::virtualMachine:
            if (folder) return machineBundlePath(*folder, *oldName);
            return std::nullopt;
        case ConfigType::template_: {
            // The icon is only shown: a list that does not read shows the default one.
            const auto read = context_.stores.templateManager()->bundleURLForTemplate(*oldName);
            return read ? *read : std::nullopt;
        }
        case ConfigType::snapshot:
            if (folder && inputs.snapshotSource) {
                // A snapshot is shown with the bundle of the machine it was taken from.
                return machineBundlePath(*folder, *inputs.snapshotSource);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// Answers each change of the model. The page is replaced only when another one is selected;
// otherwise it is refreshed in place, so a field keeps its focus and cursor while the user types
// in it.
void ConfigEditorWindow::modelChanged() {
    rebuildRows();
    const auto page = pageForSelection(model_->selectedItem(), model_->config());
    // The page alone does not tell two resources apart: after the first of two disks is removed,
    // the second moves to index 0 and has the same kind and index. Comparing the selection as well
    // gets it a page of its own.
    if (!pageShown_ || page != shownPage_ || model_->selectedItem() != shownSelection_) {
        rebuildPage();
    } else if (page_) {
        page_->refresh();
    }
    const auto& selection = model_->selectedItem();
    heading_->setText(
        QString::fromStdString(model_->config().general.name.str() + " - " +
                               selectionTitle(selection.value_or(""), model_->config())));
    updateActionBar();
}

// Brings the list into line with the configuration. The rows are compared first and refilled only
// on a difference, because most edits leave them alone and a refill would lose the scroll
// position.
void ConfigEditorWindow::rebuildRows() {
    const auto rows = pageRows(model_->config(), context_.manager.appURL());
    rebuilding_ = true;
    // With equal counts, the rows are compared by selection, title and symbol, so a renamed
    // resource also leads to a refill. The loop ends at the first difference.
    bool same = pageList_->count() == static_cast<int>(rows.size());
    for (int i = 0; same && i < pageList_->count(); ++i) {
        same =
            pageList_->item(i)->data(Qt::UserRole).toString().toStdString() ==
                rows[static_cast<std::size_t>(i)].selection &&
            pageList_->item(i)->text().toStdString() == rows[static_cast<std::size_t>(i)].title &&
            pageList_->item(i)->data(Qt::UserRole + 1).toString().toStdString() ==
                rows[static_cast<std::size_t>(i)].symbol;
    }
    if (!same) {
        pageList_->clear();
        for (const auto& row : rows) {
            const QString title = QString::fromStdString(row.title);
            auto* item = new QListWidgetItem(SymbolIcon::icon(QString::fromStdString(row.symbol)),
                                             title, pageList_);
            item->setData(Qt::UserRole, QString::fromStdString(row.selection));
            // The symbol's name is stored because an icon cannot be turned back into the name it
            // was made from, which the comparison above needs.
            item->setData(Qt::UserRole + 1, QString::fromStdString(row.symbol));
        }
    }
    // The first row standing for the selection is the selected one (a disk's row stands for
    // its identifier).
    int current = -1;
    if (const auto& selection = model_->selectedItem()) {
        for (int i = 0; i < pageList_->count(); ++i) {
            if (pageList_->item(i)->data(Qt::UserRole).toString().toStdString() == *selection) {
                current = i;
                break;
            }
        }
    }
    // Stays at -1, no current row, when nothing is selected or no row stands for the selection.
    if (pageList_->currentRow() != current) pageList_->setCurrentRow(current);
    // Lowered only after the current row is set, since that call signals too.
    rebuilding_ = false;
}

// Replaces the shown page by the one for the current selection. Pages get the model, the detail
// area as parent and, where they stand for one of several resources, an index. Sources such as the
// icon bundle are looked up at this moment and stay as they are for the life of the page.
void ConfigEditorWindow::rebuildPage() {
    auto* layout = static_cast<QVBoxLayout*>(detail_->layout());
    if (page_) {
        layout->removeWidget(page_);
        // The old page may still be running the slot that changed the selection.
        page_->hide();
        page_->deleteLater();
        page_ = nullptr;
    }
    // Recorded even if no page is made below. Otherwise modelChanged would take each later change
    // for a move to another page.
    shownPage_ = pageForSelection(model_->selectedItem(), model_->config());
    shownSelection_ = model_->selectedItem();
    pageShown_ = true;
    switch (shownPage_.kind) {
        case ConfigPageKind::general:
            page_ = new GeneralPage(*model_,
                                    GeneralPageSources{context_.manager, context_.services,
                                                       iconBundle(),
                                                       environment_.nestedVirtualization &&
                                                           environment_.nestedVirtualization(),
                                                       environment_.drawName},
                                    detail_);
            break;
        case ConfigPageKind::cpuMemory:
            page_ = new CpuMemoryPage(*model_,
                                      environment_.processorCount
                                          ? environment_.processorCount()
                                          : CpuMemoryPage::hostProcessorCount(),
                                      detail_);
            break;
        case ConfigPageKind::security: page_ = new SecurityPage(*model_, detail_); break;
        case ConfigPageKind::autoSnapshots: page_ = new AutoSnapshotsPage(*model_, detail_); break;
        case ConfigPageKind::schedule: page_ = new SchedulePage(*model_, detail_); break;
        case ConfigPageKind::restoreImage:
            page_ = new RestoreImagePage(*model_, context_.services, context_.manager.appURL(),
                                         detail_);
            break;
        case ConfigPageKind::inputDevices: page_ = new InputDevicePage(*model_, detail_); break;
        case ConfigPageKind::provisioning: page_ = new ProvisioningPage(*model_, detail_); break;
        case ConfigPageKind::rosetta: page_ = new RosettaPage(*model_, detail_); break;
        case ConfigPageKind::bootDisk: page_ = new BootDiskPage(*model_, detail_); break;
        case ConfigPageKind::display:
            page_ = new DisplayPage(
                *model_, sortedDisplayResolutions(availableDisplayResolutions()), detail_);
            break;
        case ConfigPageKind::sound: page_ = new SoundPage(*model_, detail_); break;
        case ConfigPageKind::sharedFolder:
            page_ = new SharedFolderPage(*model_, shownPage_.index, context_.services, detail_);
            break;
        case ConfigPageKind::ssh: page_ = new SSHPage(*model_, context_.services, detail_); break;
        case ConfigPageKind::startupShutdown:
            page_ = new StartupShutdownPage(*model_, hasInternalBattery(), detail_);
            break;
        case ConfigPageKind::disk:
            page_ = new DiskPage(*model_, shownPage_.index, context_.manager, context_.services,
                                 detail_);
            break;
        case ConfigPageKind::cd:
            page_ = new CDPage(*model_, shownPage_.index,
                               environment_.downloads
                                   ? *environment_.downloads
                                   : CatalogDownloads::of(DownloadManager::shared()),
                               context_.services, context_.manager.appURL(), detail_);
            break;
        case ConfigPageKind::bootImage:
            page_ = new LinuxBootImagePage(*model_, context_.services, detail_);
            break;
        case ConfigPageKind::network: {
            auto& store = context_.stores.networkStore();
            // While the custom networks do not read none is offered; saving says why.
            std::vector<std::string> custom;
            if (const auto read = store.networks()) {
                // The names offered are those read now, while the page gets a call that asks the
                // store again, so the rules for an adapter can follow networks changed later.
                for (const auto& network : *read) custom.push_back(network.name);
            }
            page_ = new NetworkPage(*model_, shownPage_.index,
                                    NetworkPageSources{networkSourceNames(custom),
                                                       [&store] { return store.networks(); },
                                                       context_.features.customNetworks,
                                                       environment_.makeMac, {}},
                                    detail_);
            break;
        }
        case ConfigPageKind::webhooks: page_ = new WebhookPage(*model_, detail_); break;
        case ConfigPageKind::networkBlockDevice:
            page_ = new NetworkBlockDevicePage(*model_, shownPage_.index, detail_);
            break;
        case ConfigPageKind::serialPort:
            page_ = new SerialPortPage(*model_, shownPage_.index, context_.manager.appURL(),
                                       context_.services, detail_);
            break;
        // Leaves page_ null, and the detail area empty, for a kind without a page.
        default: break;
    }
    if (page_) layout->insertWidget(0, page_);
}

// Gathers what the checks need from the model, the library and the network store, and answers the
// first thing to say against saving, or none. It reads the sources anew at each call, so its
// answer can change without an edit in this window.
std::optional<std::string> ConfigEditorWindow::validationText() const {
    const auto& config = model_->config();
    const auto networks = context_.stores.networkStore().networks();
    // An adapter's network is not judged against a list that did not read.
    if (!networks) return networks.message();
    std::vector<std::string> networkNames;
    for (const auto& network : *networks) networkNames.push_back(network.name);
    ValidationInput input{.config = config,
                          .configType = model_->inputs().configType,
                          .oldName = model_->oldName(),
                          .oldDisks = model_->oldDisks(),
                          .machineNames = context_.manager.items(),
                          .customNetworkNames = std::move(networkNames),
                          .networkChecks = context_.features.customNetworks,
                          .configRead = [this](const std::string& name) {
                              // Lets the checks read other machines' configurations on demand
                              // instead of having them all read beforehand.
                              return context_.manager.configRead(name, false);
                          }};
    return validationMessage(input);
}

// Describes the open editors that would lose something, by going through the application's
// top-level windows. No separate list of editors is kept, so none can go stale. Read-only editors
// are left out because their content cannot be saved.
std::vector<std::string> ConfigEditorWindow::unsavedEdits() {
    std::vector<std::string> edits;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const auto* editor = qobject_cast<const ConfigEditorWindow*>(window);
        if (editor == nullptr || editor->isReadOnly() || !editor->hasUnsavedChanges()) continue;
        const auto& inputs = editor->model().inputs();
        const std::string kind =
            inputs.configType == ConfigType::template_ ? "template" : "machine";
        // A template named "web" gives "the configuration of the template 'web'".
        edits.push_back(inputs.name && !inputs.name->empty()
                            ? "the configuration of the " + kind + " '" + *inputs.name + "'"
                            : std::string("a new machine's configuration"));
    }
    return edits;
}

bool ConfigEditorWindow::hasUnsavedChanges() const {
    // The namespace is needed: inside the class the plain name finds this method, which hides the
    // free function.
    return brennix::hasUnsavedChanges(model_->config(), model_->originalConfig(),
                                      model_->credentials());
}

std::optional<std::string> ConfigEditorWindow::statusText() const {
    // What is shown in place of a configuration that does not read is neither judged nor
    // changed: why it does not read is all there is to say.
    if (unread_) return unread_;
    // Both the check's message and the fact of unsaved changes go in; the choice between them and
    // the wording are made in statusMessage.
    return statusMessage(validationText(), hasUnsavedChanges());
}

// Works out anew what may be used and what the status says. It is called after model changes,
// library changes, showing and activation, and does not depend on which of them happened.
void ConfigEditorWindow::updateActionBar() {
    const bool readOnly = isReadOnly();
    detail_->setEnabled(!readOnly);
    actionBar_->setEnabled(!readOnly);
    remove_->setEnabled(canRemove(model_->selectedItem(), model_->config()));
    const auto validation = validationText();
    const bool unsaved = hasUnsavedChanges();
    const auto status = statusText();
    // Saving needs all three: an editor that is not locked, no complaint from the checks and
    // something that differs from what was read.
    save_->setEnabled(!readOnly && !validation && unsaved);
    status_->setVisible(status.has_value());
    status_->setToolTip(status ? QString::fromStdString(*status) : QString());
    // An open status popover follows along, so its text does not go on naming a problem that has
    // just been put right.
    if (statusPopover_) {
        if (auto* label = statusPopover_->findChild<QLabel*>()) {
            label->setText(status ? QString::fromStdString(*status) : QString());
        }
    }
}

// Hands the model to a saver made for this one save. The button's state stands for the checks, so
// a call from elsewhere is held to the same conditions as a click.
void ConfigEditorWindow::save() {
    if (isReadOnly() || !save_->isEnabled()) return;
    const auto& inputs = model_->inputs();
    // The pointer turns null when the window is destroyed, which may happen while the saver is at
    // work. Both the callback and the lines after the save test it before touching a member.
    QPointer<ConfigEditorWindow> self(this);
    ConfigSaver saver(ConfigSaver::libraryCalls(
        context_.manager, context_.stores, context_.services, inputs.configType, inputs.name,
        openedTemplate_, [self] {
            // Queued, so the window closes from the event loop after save has returned, not
            // beneath the running saver.
            if (self) QMetaObject::invokeMethod(self, &QWidget::close, Qt::QueuedConnection);
        }));
    // A save refused because another writer changed the stored configuration since the window
    // read it is followed by the offer to read it again.
    if (!saver.save(*model_) && self && storedChanged()) reload_->show();
}

// Compares the digest of what is stored now with the one taken at loading. New configurations and
// snapshots answer false, as no stamp was taken for them when loading.
bool ConfigEditorWindow::storedChanged() const {
    const auto& inputs = model_->inputs();
    if (!inputs.name || inputs.name->empty()) return false;
    switch (inputs.configType) {
        case ConfigType::virtualMachine:
            return context_.manager.configStamp(*inputs.name).digest !=
                   model_->loadedStamp().digest;
        case ConfigType::template_:
            return context_.stores.templateManager()->templateConfigStamp(*inputs.name).digest !=
                   model_->loadedStamp().digest;
        case ConfigType::snapshot: return false;
    }
    return false;
}

// Works as a toggle: a click while the popover is open closes it and opens no second one.
void ConfigEditorWindow::showAddPopover() {
    if (addPopover_) {
        addPopover_->close();
        return;
    }
    auto* popover = new Popover(add_, Popover::Edge::below);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(0);
    // The entries are chosen for each opening from the current configuration, so they reflect
    // resources added or removed since the last time.
    for (auto kind : offeredResources(model_->config())) {
        auto* item = new PopoverMenuItemView(
            [this, kind, popover] {
                model_->addResource(kind, environment_.makeMac);
                // The kind is captured by value because the loop variable is gone by the time an
                // entry is clicked.
                popover->close();
            },
            QString::fromStdString(resourceSymbol(kind)),
            QString::fromStdString(resourceTitle(kind)), popover);
        item->setContentsMargins(0, 3, 0, 3);
        layout->addWidget(item);
    }
    addPopover_ = popover;
    popover->showAt();
}

void ConfigEditorWindow::removeSelectedResource() {
    // Tested here as well as through the button's state, which reflects the last update and may be
    // behind a machine that has just started.
    if (isReadOnly() || !canRemove(model_->selectedItem(), model_->config())) return;
    // The model gets its questions and reports as calls, which keeps dialogs out of it. They
    // capture the window and are used within this one call.
    DiskRemovalCalls calls;
    calls.confirm = [this](const std::string& message, const std::string& informative) {
        return context_.services.confirm(message, informative);
    };
    // With the linked clones feature off the check is left empty, so the manager is not asked
    // about the disk from here.
    if (context_.features.linkedClones) {
        calls.removalCheck = [this](const std::string& name, const common::UUID& disk) {
            return context_.manager.diskRemovalCheck(name, disk);
        };
    }
    calls.reportError = [this](const std::string& message) {
        context_.services.report(message, true);
    };
    model_->removeSelectedResource(calls);
}

void ConfigEditorWindow::showStatusPopover() {
    const auto status = statusText();
    if (!status) return;
    // Unlike the add popover, an open one is replaced, so a click always ends with the current
    // text on show.
    if (statusPopover_) statusPopover_->close();
    auto* popover = new Popover(status_, Popover::Edge::above);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* label = new QLabel(QString::fromStdString(*status), popover);
    label->setWordWrap(true);
    // A wrapping label may shrink to a very narrow column; the minimum keeps the message readable.
    label->setMinimumWidth(200);
    layout->addWidget(label);
    statusPopover_ = popover;
    popover->showAt();
}

void ConfigEditorWindow::openHelpForSelection() {
    // Help opens in the main window, so without one the click does nothing.
    if (MainWindowActions* main = DockMenu::shared().mainView()) {
        main->openHelp(std::string(toRawValue(helpTopicFor(model_->selectedItem(), model_->config()))));
    }
}

void ConfigEditorWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The menu is told which window it serves before its update is scheduled.
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
    // The machine may have started or stopped while the window was hidden.
    updateActionBar();
}

void ConfigEditorWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The event comes both on gaining and on losing activation; only the gain makes this the
    // window the menu serves.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
        // Custom networks may have been changed in another window, and no signal for that is
        // connected here, so coming back to the editor repeats the checks.
        updateActionBar();
    }
}

}  // namespace brennix
