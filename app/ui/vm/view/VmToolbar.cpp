/*
 * Keeps a machine window's toolbar in step with the machine and carries out its buttons. Change
 * signals queue one refresh, which gathers state(), has toolbarItems turn it into a list and
 * rebuilds the bar when that list differs. A click goes through trigger, which calls the window or
 * builds a menu for openPopover to anchor at the item's button. popover_ and popoverItem_ record
 * what was opened, so that a second click can close it and a USB change can renew the device list.
 * Actions that need the manager hold it weakly or look it up again when they run.
 */
#include "ui/vm/view/VmToolbar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "core/SecurityBookmarks.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "platform/virt/Machine.h"
#include "platform/usb/HostUsbDevice.h"
#include "runtime/USBPassthroughManager.h"
#include "runtime/VirtualMachineManager.h"
#include "ui/components/FavoritesColor.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/MemoryBalloonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/ToolbarParts.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/Services.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/vm/model/UsbRowState.h"
#include "ui/vm/model/VmPopoverRows.h"
#include "ui/vm/model/VmWindowModel.h"
#include "ui/vm/view/VmWindow.h"

namespace brennix {
namespace {

// Primary gives an invalid QColor, which names no colour. The return after the switch covers a
// value outside the enumerators, which C++ lets an enum variable hold.
QColor tintColor(VmToolbarTint tint, const QWidget& widget) {
    switch (tint) {
        case VmToolbarTint::primary: return {};
        case VmToolbarTint::accent: return widget.palette().color(QPalette::Highlight);
        case VmToolbarTint::red: return QColor(Qt::red);
        case VmToolbarTint::favorites: return kFavoritesColor;
    }
    return {};
}

}  // namespace

VmToolbar::VmToolbar(UiContext& context, VmWindow& window, USBPassthroughManager* usb)
    : QObject(&window),
      context_(context),
      window_(window),
      usb_(usb ? *usb : USBPassthroughManager::shared()),
      bar_(new QToolBar(&window)) {
    bar_->setObjectName("vmToolbar");
    bar_->setMovable(false);
    bar_->setFloatable(false);
    bar_->setContextMenuPolicy(Qt::PreventContextMenu);
    bar_->setIconSize(QSize(20, 20));
    // Stays hidden until rebuild has items to show.
    bar_->hide();
    // Several changes in a row rebuild once.
    const auto queue = [this] {
        // Three signals in one turn of the loop cause one refresh: the first sets the flag, the
        // other two return here.
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the refresh, so that a change signalled while it runs queues
                // another one instead of being lost.
                refreshQueued_ = false;
                refresh();
            },
            Qt::QueuedConnection);
    };
    // Each of these connections names this as its receiver, so Qt ends it when the toolbar is
    // destroyed and the handler cannot run on a dead object.
    connect(&window_.model(), &VmWindowModel::changed, this, queue);
    connect(&context_.library, &LibraryModel::runStateChanged, this, queue);
    connect(&context_.library, &LibraryModel::virtualMachinesChanged, this, queue);
    connect(&context_.library, &LibraryModel::itemsChanged, this, queue);
    connect(&context_.settings, &SettingsKeys::changed, this, queue);
    // An open device list follows the host's devices as they come and go.
    usbChanged_ = std::make_unique<boost::signals2::scoped_connection>(
        usb_.availableDevicesChanged.connect([guard = QPointer<VmToolbar>(this)] {
            // A menu is fixed once built, so an open device list has to be closed and built again.
            // Any other popover is left alone, as is a list that is not open.
            if (!guard || !guard->popover_ ||
                guard->popoverItem_ != VmToolbarItemId::usbPassthrough) {
                return;
            }
            guard->popover_->close();
            // This item opens with toggles false, so the call opens a new list even if popover_
            // still points to the one just closed.
            guard->trigger(VmToolbarItemId::usbPassthrough);
        }));
}

VmToolbar::~VmToolbar() = default;

// Takes the snapshot that toolbarItems decides from. Some fields need neither manager nor name,
// some need the manager and some the name; a group that is skipped keeps the defaults of
// ToolbarState.
ToolbarState VmToolbar::state() const {
    const VmWindowModel& model = window_.model();
    ToolbarState state;
    state.hasName = model.name().has_value();
    const auto manager = model.manager();
    state.hasManager = manager != nullptr;
    state.showStarting = model.showStarting();
    state.showResuming = model.showResuming();
    state.showSuspending = model.showSuspending();
    state.progress = model.progress();
    state.isRecordingVideo = window_.isRecordingVideo();
    state.isAlwaysOnTop = window_.isAlwaysOnTop();
    state.usbPassthroughEnabled = context_.settings.value(SettingsKeys::usbPassthroughEnabled);
    state.features = context_.features;
    if (manager) {
        const VirtualMachineConfig& config = manager->config();
        state.linuxGuest = config.general.os == OperatingSystem::linux;
        state.installed = config.installed;
        state.displayHost = config.display.host;
        state.screenshotAllowed = config.security.screenshot;
        state.screenRecordAllowed = config.security.screenRecord;
        state.hasSerialPorts = !config.serialPorts.empty();
        state.memoryBalloon = config.cpuMemory.memoryBalloon;
        state.hasUsbDisks = !manager->usbDevices().empty();
        const auto& machine = manager->virtualMachine();
        // Read from the machine as it was built, while memoryBalloon above comes from the
        // configuration. Without a machine there is no device, whatever the configuration says.
        state.hasBalloonDevice = machine && machine->spec().memoryBalloon;
    }
    // The library is asked by name, so these fields are filled even when there is no manager.
    if (const auto& name = model.name()) {
        BrennixManager& library = context_.manager;
        state.machineState = library.machineState(*name);
        state.hasSuspendState = library.hasSuspendState(*name);
        state.snapshotAllowed = library.isSnapshotAllowed(*name);
        state.supportsCheckpoints = library.supportsCheckpoints(*name);
    }
    return state;
}

// Gives null when the item is not on the toolbar now. A rebuild replaces the widgets, so the
// pointer must not be kept across one.
QWidget* VmToolbar::button(VmToolbarItemId id) const {
    for (const auto& [itemId, widget] : buttons_) {
        if (itemId == id) return widget;
    }
    return nullptr;
}

void VmToolbar::refresh() {
    std::vector<VmToolbarItem> items = toolbarItems(state());
    // An equal list leaves the widgets alone, so an open popover keeps its anchor. The second test
    // allows this shortcut only when buttons_ and items_ are both empty or both filled; before the
    // first item appears both are empty and the bar stays hidden.
    if (items == items_ && !buttons_.empty() == !items_.empty()) return;
    rebuild(std::move(items));
}

void VmToolbar::rebuild(std::vector<VmToolbarItem> items) {
    items_ = std::move(items);
    // Emptied along with the bar, so that button() cannot hand out a widget of the previous build.
    buttons_.clear();
    clearToolbar(*bar_);
    // The navigation items sit at the leading end, the others after them.
    for (const VmToolbarPlacement placement :
         {VmToolbarPlacement::navigation, VmToolbarPlacement::automatic}) {
        for (const VmToolbarItem& item : items_) {
            // Two passes over one list keep its order within each group: A automatic, B
            // navigation, C automatic come out as B, separator, A, C.
            if (item.placement != placement) continue;
            QWidget* widget = nullptr;
            // This item is plain text, so it gets no action, tooltip or enabled state.
            if (item.id == VmToolbarItemId::installing) {
                auto* label = new QLabel(QString::fromStdString(item.text), bar_);
                label->setContentsMargins(0, 5, 0, 5);
                widget = label;
            } else {
                std::function<void()> action;
                // The id is copied because item refers into items_, which the next rebuild
                // replaces. A passive item is given an empty function.
                if (!item.passive) action = [this, id = item.id] { trigger(id); };
                const QString symbol = QString::fromStdString(item.symbol);
                const QColor color = tintColor(item.tint, *bar_);
                widget = item.blinking ? new IconButtonBlinkingView(action, symbol, 0, item.size,
                                                                    true, color, bar_)
                                       : new IconButtonView(action, symbol, 0, item.size, color,
                                                            bar_);
                widget->setToolTip(QString::fromStdString(item.tooltip));
                // A disabled button says why in the status bar too.
                widget->setStatusTip(item.enabled ? QString()
                                                  : QString::fromStdString(item.tooltip));
                widget->setEnabled(item.enabled);
            }
            // Only the pointer is passed, so fromUtf8 reads up to a terminating zero; the names
            // from toolbarItemName must end in one.
            widget->setObjectName(QString::fromUtf8(toolbarItemName(item.id).data()));
            bar_->addWidget(widget);
            buttons_.emplace_back(item.id, widget);
        }
        // The separator follows the navigation group only if that group put something on the bar.
        if (placement == VmToolbarPlacement::navigation && !buttons_.empty()) bar_->addSeparator();
    }
    bar_->setVisible(!items_.empty());
}

// Takes over content, which the callers create without a parent: it goes on to the popover, or is
// deleted on the two paths that show nothing.
void VmToolbar::openPopover(VmToolbarItemId id, QWidget* content, bool toggles) {
    QWidget* anchor = button(id);
    // A refresh may have taken the item off the bar, and then there is nothing to anchor to.
    if (anchor == nullptr) {
        delete content;
        return;
    }
    // With toggles, a second click on the item whose popover is open closes it. Without, the click
    // goes on to open the content just built.
    if (popover_ && popoverItem_ == id && toggles) {
        popover_->close();
        delete content;
        return;
    }
    // Remembered for the next click's toggle test and for the USB handler in the constructor.
    popoverItem_ = id;
    openContentPopover(popover_, *anchor, content);
}

// Builds the column the popover menus share: an optional caption, one entry for each tuple of
// symbol, text and action, and emptyText when there are no rows. The result has no parent until
// openPopover takes it over. Callers rely on the entries keeping the order of rows and on each
// entry's object name being its text. An action must not be an empty function, since it is called
// without a test.
QWidget* VmToolbar::menuColumn(
    const char* objectName,
    const std::vector<std::tuple<QString, QString, std::function<void()>>>& rows,
    const QString& caption, const QString& emptyText) {
    auto* menu = new QWidget;
    menu->setObjectName(objectName);
    auto* layout = new QVBoxLayout(menu);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(2);
    if (!caption.isEmpty()) {
        auto* label = new QLabel(caption, menu);
        label->setObjectName("caption");
        label->setAlignment(Qt::AlignCenter);
        label->setForegroundRole(QPalette::PlaceholderText);
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
        label->setContentsMargins(0, 0, 0, 6);
        layout->addWidget(label);
    }
    for (const auto& [symbol, text, action] : rows) {
        // The popover closes once the row's action has run, on the next turn of the loop.
        auto* item = new PopoverMenuItemView(
            [this, action] {
                action();
                // A guarded pointer, since the popover may be gone when the queued call runs. The
                // delay matters because the entry whose click is being handled sits inside that
                // popover.
                QPointer<Popover> open = popover_;
                QMetaObject::invokeMethod(
                    this, [open] { if (open) open->close(); }, Qt::QueuedConnection);
            },
            symbol, text, menu);
        item->setObjectName(text);
        layout->addWidget(item);
    }
    if (rows.empty() && !emptyText.isEmpty()) {
        auto* label = new QLabel(emptyText, menu);
        label->setObjectName("emptyText");
        label->setAlignment(Qt::AlignCenter);
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setContentsMargins(0, 4, 0, 4);
        layout->addWidget(label);
    }
    return menu;
}

// Lists the configured folders, then those added at run time; a click on either kind reveals the
// folder. The added ones must come last, because the code below finds their entries by counting
// from the end.
QWidget* VmToolbar::sharedFolderMenu() {
    const auto manager = window_.model().manager();
    std::vector<std::tuple<QString, QString, std::function<void()>>> rows;
    std::vector<RuntimeSharedFolder> added;
    if (manager) {
        for (const SharedFolder& folder : manager->config().sharedFolders) {
            const std::filesystem::path path(folder.path.str());
            rows.emplace_back("folder", QString::fromStdString(sharedFolderTitle(folder)),
                              [this, path] { context_.services.reveal(path); });
        }
        added = manager->runtimeSharedFolders();
        for (const RuntimeSharedFolder& folder : added) {
            rows.emplace_back("folder.badge.plus", QString::fromStdString(folder.name),
                              [this, path = folder.url] { context_.services.reveal(path); });
        }
    }
    QWidget* menu = menuColumn("sharedFolderMenu", rows, {}, tr("No shared folders"));
    // The cast holds because menuColumn installs a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(menu->layout());
    // Each folder added while the machine runs can be detached again, from a button beside it.
    const int firstAdded = layout->count() - static_cast<int>(added.size());
    // Held weakly, so that an open menu does not keep the manager alive.
    std::weak_ptr<VirtualMachineManager> weak = manager;
    for (std::size_t i = 0; i < added.size(); ++i) {
        QLayoutItem* item = layout->itemAt(firstAdded + static_cast<int>(i));
        QWidget* rowWidget = item ? item->widget() : nullptr;
        if (rowWidget == nullptr) continue;
        auto* holder = new QWidget(menu);
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(0, 0, 0, 0);
        // The holder takes the row's place in the layout, so the positions of the remaining rows
        // do not move. Adding the row to line then makes it a child of the holder, beside its
        // button.
        layout->replaceWidget(rowWidget, holder);
        line->addWidget(rowWidget, 1);
        auto* detach = new IconButtonView(
            [this, weak, id = added[i].id] {
                // Detached by id and not by position, so a list that has changed since the menu
                // was built does not lead to another folder.
                if (const auto live = weak.lock()) live->detachSharedFolder(id, [](bool) {});
                if (popover_) popover_->close();
            },
            "minus.circle", 0, 16, QColor(Qt::red), holder);
        detach->setObjectName("detach");
        detach->setToolTip(tr("Detach this shared folder"));
        line->addWidget(detach);
    }
    auto* divider = new QFrame(menu);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addSpacing(4);
    layout->addWidget(divider);
    layout->addSpacing(4);
    auto* add = new PopoverMenuItemView(
        [this] {
            // Closed first, so the menu is not left open behind the folder chooser.
            if (popover_) popover_->close();
            addSharedFolder();
        },
        "plus.circle", tr("Add Shared Folder..."), menu);
    add->setObjectName("Add Shared Folder...");
    layout->addWidget(add);
    menu->setMinimumWidth(240);
    return menu;
}

void VmToolbar::addSharedFolder() {
    const auto manager = window_.model().manager();
    if (!manager) return;
    PanelOptions options;
    options.title = "Add Shared Folder";
    options.prompt = "Share";
    const auto folder = context_.services.chooseFolder(options);
    // Cancelling the chooser leaves the machine as it was.
    if (!folder) return;
    std::filesystem::path path = *folder;
    // A path with a trailing separator has no filename: /srv/data/ becomes /srv/data, and the
    // share is then named data. Without this step its name would be empty.
    if (!path.has_filename()) path = path.parent_path();
    // The bookmark of a folder is its absolute path, which the guest's share is made from.
    manager->attachSharedFolder(path.filename().string(), path, false,
                                SecurityBookmarks::makeBookmark(path), [](bool) {});
}

QWidget* VmToolbar::attachDiskMenu() {
    std::vector<std::tuple<QString, QString, std::function<void()>>> rows;
    for (const AttachDiskRow& row : attachDiskRows()) {
        // readOnly is copied into the action because the row exists only while this loop runs,
        // long before a click.
        rows.emplace_back("opticaldiscdrive", QString::fromStdString(row.text),
                          [this, readOnly = row.readOnly] { attachDisk(readOnly); });
    }
    return menuColumn("attachDiskMenu", rows);
}

QWidget* VmToolbar::ejectDiskMenu() {
    std::vector<std::tuple<QString, QString, std::function<void()>>> rows;
    const auto manager = window_.model().manager();
    if (manager) {
        const auto disks = manager->usbDevices();
        for (std::size_t index = 0; index < disks.size(); ++index) {
            // The action carries the disk's position in usbDevices(), which is what detachUSBDisk
            // is given.
            rows.emplace_back("opticaldiscdrive", QString::fromStdString(disks[index].path),
                              [this, index] { ejectDisk(index); });
        }
    }
    return menuColumn("ejectDiskMenu", rows);
}

QWidget* VmToolbar::usbPassthroughMenu() {
    std::vector<std::tuple<QString, QString, std::function<void()>>> rows;
    const auto manager = window_.model().manager();
    if (manager) {
        // What the other running machines hold, from the library, whichever windows are open.
        OtherPassthroughLists others;
        for (const auto& [name, handle] : context_.manager.virtualMachines()) {
            // Handles of another type are skipped, and so is this machine, whose own devices are
            // passed to usbRows separately.
            if (const auto other = std::dynamic_pointer_cast<VirtualMachineManager>(handle);
                other && other != manager) {
                others.emplace_back(name, other->usbPassthroughDevices());
            }
        }
        const auto& available = usb_.availableDevices();
        // The loop below pairs states[i] with available[i], so usbRows has to return one row for
        // each available device, in the same order.
        const auto states =
            usbRows(available, manager->usbPassthroughDevices(), others,
                    manager->config().general.name.str(),
                    [](const HostUsbDevice& device) { return usbAccessoryDisplayName(device); });
        std::weak_ptr<VirtualMachineManager> weak = manager;
        for (std::size_t i = 0; i < states.size(); ++i) {
            const UsbRowState& row = states[i];
            // Stays in place for a device that is neither attached here nor free. It has to be a
            // function that does nothing: calling an empty std::function throws.
            std::function<void()> action = [] {};
            if (row.kind == UsbRowState::Kind::attachedHere) {
                action = [weak, id = row.registryID] {
                    // The manager may be gone by the time of the click, and then there is nothing
                    // to detach from.
                    const auto live = weak.lock();
                    if (!live) return;
                    // Looked up again: the list may have changed since the popover opened.
                    if (const auto index = passthroughIndex(live->usbPassthroughDevices(), id)) {
                        live->detachUSBPassthrough(*index, [](bool) {}, false);
                    }
                };
            } else if (row.kind == UsbRowState::Kind::free) {
                // The device is copied because available refers to the USB manager's own list,
                // which can change while the menu is open.
                action = [weak, device = available[i], name = row.text] {
                    if (const auto live = weak.lock()) {
                        live->attachUSBPassthrough(device, name, [](bool) {});
                    }
                };
            }
            rows.emplace_back(QString::fromStdString(row.symbol), QString::fromStdString(row.text),
                              std::move(action));
        }
    }
    QWidget* menu = menuColumn("usbPassthroughMenu", rows, {},
                               tr("No USB devices connected to Brennix"));
    // A device another machine holds is shown in yellow; its row does nothing.
    for (const auto& [symbol, text, action] : rows) {
        if (symbol != "exclamationmark.triangle.fill") continue;
        // Found by object name, which menuColumn sets to the entry's text.
        if (auto* item = menu->findChild<QWidget*>(text)) {
            QPalette palette = item->palette();
            palette.setColor(QPalette::ButtonText, QColor(0xD4, 0xA0, 0x17));
            item->setPalette(palette);
        }
    }
    return menu;
}

void VmToolbar::ejectDisk(std::size_t index) {
    // The manager is looked up at the click, since the machine may have stopped after the menu was
    // built.
    if (const auto manager = window_.model().manager()) {
        manager->detachUSBDisk(index, disksChanged());
    }
}

void VmToolbar::attachDisk(bool readOnly) {
    const auto manager = window_.model().manager();
    if (!manager) return;
    PanelOptions options;
    options.title = readOnly ? "Attach Disk" : "Attach CD/DVD";
    options.prompt = "Attach";
    const auto file = context_.services.chooseFile(options);
    // Cancelling the chooser attaches nothing.
    if (!file) return;
    manager->attachUSBDisk(*file, readOnly, disksChanged());
}

// Makes the completion handler for attaching and ejecting a disk. It may be called after the
// window has closed, so it holds a guarded pointer: a success updates the top menus either way,
// and the toolbar only if it still exists. A failure changes nothing here.
std::function<void(bool)> VmToolbar::disksChanged() {
    // The menus list the attached disks and the toolbar offers Eject while there are any.
    return [guard = QPointer<VmToolbar>(this)](bool success) {
        if (!success) return;
        TopMenuManager::shared().updateMenus();
        if (guard) guard->refresh();
    };
}

// The two screenshot entries depend on one security setting and recording on another, both read as
// the menu is built. If neither is allowed, or without a manager, the column has no entries.
QWidget* VmToolbar::screenshotMenu() {
    const auto manager = window_.model().manager();
    std::vector<std::tuple<QString, QString, std::function<void()>>> rows;
    if (manager && manager->config().security.screenshot) {
        rows.emplace_back("folder", "Screenshot to File", [this] { window_.screenshotToFile(); });
        rows.emplace_back("clipboard", "Screenshot to Clipboard",
                          [this] { window_.screenshotToClipboard(); });
    }
    if (manager && manager->config().security.screenRecord) {
        rows.emplace_back("video", "Record Video", [this] { window_.toggleRecording(); });
    }
    return menuColumn("screenshotMenu", rows);
}

QWidget* VmToolbar::serialPortMenu() {
    std::vector<std::tuple<QString, QString, std::function<void()>>> rows;
    // The ports of the configuration the machine runs with, as they are now.
    if (const auto manager = window_.model().manager()) {
        const auto ports = manager->config().serialPorts;
        for (std::size_t index = 0; index < ports.size(); ++index) {
            // The action keeps only the position; openSerialPort reads the configuration again
            // when it runs.
            rows.emplace_back("serialport", QString::fromStdString(ports[index].name.str()),
                              [this, index] { openSerialPort(index); });
        }
    }
    return menuColumn("serialPortMenu", rows);
}

QWidget* VmToolbar::resolutionMenu() {
    // The display sizes are gathered at the first opening and then reused for as long as the
    // toolbar lives. The caption with the current size is worked out anew each time.
    if (!resolutions_) resolutions_ = sortedResolutions(availableDisplayResolutions());
    std::vector<std::tuple<QString, QString, std::function<void()>>> rows;
    for (const Resolution& size : *resolutions_) {
        rows.emplace_back("rectangle", QString::fromStdString(resolutionRowText(size)),
                          [this, size] { chooseDisplaySize(size.width, size.height); });
    }
    QWidget* menu =
        menuColumn("resolutionMenu", rows,
                   QString::fromStdString(currentSizeText(window_.machineViewWidth(),
                                                          window_.machineViewHeight())));
    menu->setMinimumWidth(200);
    return menu;
}

// The window, the running machine's display size and the stream's capture size follow; without
// a machine, the window alone.
void VmToolbar::chooseDisplaySize(int width, int height) {
    const auto manager = window_.model().manager();
    // setDisplayResolution is a callback that may be unset, and calling it then would throw, so it
    // is tested as well as the manager.
    if (manager && manager->setDisplayResolution) {
        manager->setDisplayResolution(width, height);
    } else {
        window_.resizeMachineView(width, height);
    }
}

// Opens the window for the port at this position. It needs the machine's name, its manager and its
// bundle, and does nothing if one of them is missing.
void VmToolbar::openSerialPort(std::size_t index) {
    const auto& name = window_.model().name();
    const auto manager = window_.model().manager();
    if (!name || !manager) return;
    const auto bundle = context_.manager.bundleURL(*name);
    if (!bundle) return;
    // There are three outcomes: no value, which ends the call; an error text, which is reported
    // under the machine's name; or a window id and a value for the router.
    const auto opening = serialPortOpening(
        *name, manager->config().serialPorts, index, *bundle,
        [](const std::filesystem::path& path) {
            // The overload with an error code does not throw for file system errors; a path that
            // cannot be examined counts as missing.
            std::error_code error;
            return std::filesystem::exists(path, error);
        });
    if (!opening) return;
    if (opening->error) {
        context_.services.report(*opening->error, true, *name);
        return;
    }
    context_.router.open(opening->windowId, opening->value);
}

void VmToolbar::openHelp() {
    // There may be no main view to ask, and then the click has no effect.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("virtualmachineview");
}

// Each button's click arrives here, and the USB handler calls it too, to reopen its list. The
// switch has no default, so a compiler can warn when a new item has no case.
void VmToolbar::trigger(VmToolbarItemId id) {
    const auto& name = window_.model().name();
    switch (id) {
        case VmToolbarItemId::installing:
        case VmToolbarItemId::recordingIndicator:
        case VmToolbarItemId::suspendedIndicator:
        case VmToolbarItemId::pausedIndicator: return;
        case VmToolbarItemId::help: openHelp(); return;
        case VmToolbarItemId::quickInfo:
            if (!name) return;
            // This popover and the balloon's pass true, so a second click closes them. The menus
            // pass false: each click builds them again from the present state.
            openPopover(id, new VMConfigQuickView(machineQuickViewInputs(context_, *name)), true);
            return;
        case VmToolbarItemId::balloon:
            if (const auto manager = window_.model().manager()) {
                auto* view = new MemoryBalloonView(manager);
                openPopover(id, view, true);
            }
            return;
        case VmToolbarItemId::takeScreenshot: openPopover(id, screenshotMenu(), false); return;
        case VmToolbarItemId::stopRecording: window_.toggleRecording(); return;
        case VmToolbarItemId::restart: window_.restart(); return;
        case VmToolbarItemId::shutdown: window_.shutdown(); return;
        case VmToolbarItemId::stop: window_.stop(); return;
        case VmToolbarItemId::pause: window_.pause(); return;
        // The window holds the setting and the click inverts it, so the toolbar keeps no copy that
        // could drift.
        case VmToolbarItemId::alwaysOnTop: window_.setAlwaysOnTop(!window_.isAlwaysOnTop()); return;
        case VmToolbarItemId::start: window_.start(); return;
        case VmToolbarItemId::configure: window_.openConfiguration(); return;
        case VmToolbarItemId::takeSnapshot: window_.takeSnapshot(); return;
        case VmToolbarItemId::snapshots: window_.openSnapshots(); return;
        case VmToolbarItemId::checkpoints: window_.openCheckpoints(); return;
        // The menu is built before openPopover looks for the button; if the button is gone,
        // openPopover deletes the menu.
        case VmToolbarItemId::displayResolution: openPopover(id, resolutionMenu(), false); return;
        case VmToolbarItemId::serialTerminal: openPopover(id, serialPortMenu(), false); return;
        case VmToolbarItemId::attachDisks: openPopover(id, attachDiskMenu(), false); return;
        case VmToolbarItemId::ejectDisk: openPopover(id, ejectDiskMenu(), false); return;
        case VmToolbarItemId::sharedFolders: openPopover(id, sharedFolderMenu(), false); return;
        case VmToolbarItemId::usbPassthrough: openPopover(id, usbPassthroughMenu(), false); return;
    }
}

}  // namespace brennix
