/*
 * Edits one disk of the configuration and also works on its image, which it can resize, replace by
 * an import or show in its folder. The form controls write into the working copy through
 * editDisk(), whereas resizeDisk() and importFrom() change the image file at once, without waiting
 * for Save. Both follow the same order: check for refusals, ask the person, read the disk again,
 * mark the machine busy, check once more, then act. A resize finishes within the call; an import
 * copies on the copier_ thread and returns through MainQueue to finishImport().
 */
#include "ui/configeditor/view/DiskPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/HostWords.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/FileUtilities.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/EnumText.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/components/view/Sheets.h"
#include "ui/components/view/WarningBadgeView.h"

namespace brennix {

namespace {

constexpr int kPickerWidth = 100;

// A row of controls laid out side by side at their natural sizes.
QWidget* diskControlRow(QWidget* parent, std::initializer_list<QWidget*> controls) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (auto* control : controls) {
        // Null entries are skipped, so the size row can name reveal_ even for a disk that gets no
        // such button. Adding a control to the layout also makes the row its parent.
        if (control) layout->addWidget(control);
    }
    layout->addStretch(1);
    return row;
}

}  // namespace

DiskPage::DiskPage(ConfigEditorModel& model, std::size_t diskIndex, BrennixManager& manager,
                   Services& services, QWidget* parent)
    : ConfigPage(model, parent), index_(diskIndex), manager_(manager), services_(services) {
    // A copy, so the edit near the end of the constructor cannot change it underneath. If the
    // index is past the end of the list, the page shows a default disk and editDisk() drops what
    // is entered.
    const Disk current = disk() ? *disk() : Disk{};
    const auto page = inputs();
    const bool existing = isExistingDisk(current, page);
    const bool resizable = isResizableDisk(current, page);

    // An image removed by hand stops every start; the page says so where the disk is shown.
    if (existing && !current.isExternal()) {
        // A failed lookup and a lookup that finds no bundle both just leave the note out; nothing
        // is reported while the page is being built.
        if (const auto bundle = diskBundle(manager_, page); bundle && *bundle) {
            const auto missing = missingDiskImages(manager_, {current}, **bundle);
            if (!missing.empty()) {
                const QString image = QString::fromStdString(missing.front().string());
                auto* badge = new WarningBadgeView(false, {image}, this);
                auto* note = makeCaptionLabel(
                    tr("The image of this disk is missing, so the machine cannot start: %1")
                        .arg(image),
                    this, false);
                note->setObjectName("missingImage");
                auto* row = new QWidget(this);
                auto* layout = new QHBoxLayout(row);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->addWidget(badge, 0, Qt::AlignTop);
                layout->addWidget(note, 1);
                grid().addWidget(row, grid().rowCount(), 0, 1, 2);
                missingNote_ = row;
            }
        }
    }

    size_ = new IntegerStepperField(current.size, kDiskSizeStepperMinimum,
                                    kDiskSizeStepperMaximum, kDiskSizeStep, this);
    size_->setEnabled(!existing);
    size_->field()->setFixedWidth(100);
    connect(size_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        editDisk([value](Disk& d) { d.size = value; });
    });
    if (resizable) {
        reveal_ = new QPushButton(tr(common::kShowInFolder), this);
        connect(reveal_, &QPushButton::clicked, this, [this] {
            const auto bundle = diskBundle(manager_, inputs());
            if (!bundle) {
                services_.report(bundle.message(), true);
            } else if (*bundle) {
                services_.reveal(diskImagePath(**bundle, disk()->id));
            }
        });
    }
    addRow(tr("Size (GB)"), diskControlRow(this, {size_, reveal_}));

    if (resizable) {
        // This number lives in newSize_ and not in the configuration. Typing or stepping only
        // decides whether the button is enabled; the disk's size changes once resizeDisk() has
        // succeeded.
        resize_ = new IntegerStepperField(newSize_, kDiskSizeStepperMinimum,
                                          kDiskSizeStepperMaximum, kDiskSizeStep, this);
        resize_->field()->setFixedWidth(100);
        connect(resize_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
            newSize_ = value;
            updateControls();
        });
        resizeButton_ = new QPushButton(tr("Resize Disk"), this);
        connect(resizeButton_, &QPushButton::clicked, this, [this] { resizeDisk(); });
        addRow(tr("Resize (GB)"), diskControlRow(this, {resize_, resizeButton_}));
    }

    readOnly_ = makeSwitch(current.readOnly, [this](bool on) {
        editDisk([on](Disk& d) { d.readOnly = on; });
    });
    addRow(tr("Read Only"), readOnly_);

    // Both kinds of image exist on this host, so the type is always offered.
    type_ = makeEnumPicker(current.type, kPickerWidth, this);
    type_->setEnabled(!existing);
    connect(type_, &QComboBox::activated, this, [this](int index) {
        const auto value = static_cast<DiskType>(type_->itemData(index).toInt());
        editDisk([value](Disk& d) { d.type = value; });
    });
    addRow(tr("Disk Type"), type_);

    if (config().general.os == OperatingSystem::linux) {
        interface_ = makeEnumPicker(current.interface, kPickerWidth, this);
        connect(interface_, &QComboBox::activated, this, [this](int index) {
            const auto value = static_cast<DiskInterface>(interface_->itemData(index).toInt());
            editDisk([value](Disk& d) { d.interface = value; });
        });
        addRow(tr("Interface"), interface_);
    }

    cacheMode_ = makeEnumPicker(current.cacheMode, kPickerWidth, this);
    connect(cacheMode_, &QComboBox::activated, this, [this](int index) {
        const auto value = static_cast<CacheMode>(cacheMode_->itemData(index).toInt());
        editDisk([value](Disk& d) { d.cacheMode = value; });
    });
    addRow(tr("Cache Mode"), cacheMode_);

    syncMode_ = makeEnumPicker(current.syncMode, kPickerWidth, this);
    connect(syncMode_, &QComboBox::activated, this, [this](int index) {
        const auto value = static_cast<SyncMode>(syncMode_->itemData(index).toInt());
        editDisk([value](Disk& d) { d.syncMode = value; });
    });
    addRow(tr("Sync Mode"), syncMode_);

    if (offersDiskImport(current, page)) {
        import_ = new QPushButton(tr("Import Disk"), this);
        connect(import_, &QPushButton::clicked, this, [this] { importDiskImage(); });
        grid().addWidget(diskControlRow(this, {import_}), grid().rowCount(), 0, 1, 2);
    }
    // The queued call carries its own copy of the path and has the page as its context, so Qt
    // drops it if the page is deleted before that turn comes.
    picker_ = new FilePickerView(
        false, QString::fromStdString(current.path ? current.path->str() : std::string()),
        tr("Add Existing Disk"), tr("Drag & Drop Disk File"),
        [this](const std::optional<std::filesystem::path>& path, bool) {
            // Handled one turn later, as the picker may still be on the stack.
            QMetaObject::invokeMethod(
                this, [this, path] { existingFileChosen(path); }, Qt::QueuedConnection);
        },
        true, services, this);
    grid().addWidget(picker_, grid().rowCount(), 0, 1, 2);

    // An existing fixed image in the bundle shows its real size; the resize proposes 10 more.
    const auto shownBundle = diskBundle(manager_, page);
    // If the configuration stores 15 and the image turns out to be 20, 20 is written to the model.
    // When the two agree nothing is edited, so opening the page causes no change.
    if (const auto sync = syncDiskSize(current, page, shownBundle ? *shownBundle : std::nullopt)) {
        newSize_ = sync->newSize;
        if (sync->size != current.size) {
            const auto size = sync->size;
            editDisk([size](Disk& d) { d.size = size; });
        }
    }
    // Has to come last: it uses the controls created above, and resize_ was built before newSize_
    // got its value from the image.
    refresh();
}

// Clearing the flag and dropping alive_ makes a completion still waiting in MainQueue skip this
// page. The join blocks until a running copy has ended; destroying a std::thread that is still
// joinable would terminate the program.
DiskPage::~DiskPage() {
    *alive_ = false;
    if (copier_.joinable()) copier_.join();
}

const Disk* DiskPage::disk() const {
    const auto& disks = config().disks;
    // The pointer leads into the model's own list, so adding or removing disks can invalidate it.
    // Callers fetch it again after anything that may let other work run, and must expect null once
    // the list has become shorter.
    return index_ < disks.size() ? &disks[index_] : nullptr;
}

DiskPageInputs DiskPage::inputs() const {
    return {model().oldDisks(), model().inputs().configType, model().oldName().value_or(""),
            model().config().general.id};
}

// `change` is captured by reference, which relies on edit() running the function before it
// returns. The index is checked again inside, against the list actually being changed.
void DiskPage::editDisk(const std::function<void(Disk&)>& change) {
    const auto index = index_;
    edit([&change, index](VirtualMachineConfig& c) {
        if (index < c.disks.size()) change(c.disks[index]);
    });
}

void DiskPage::refresh() {
    const Disk* current = disk();
    if (!current) return;
    size_->setValue(current->size);
    if (resize_) resize_->setValue(newSize_);
    readOnly_->setChecked(current->readOnly);
    showEnumValue(type_, current->type);
    // interface_ is created for Linux guests only; showEnumValue() ignores a null picker.
    showEnumValue(interface_, current->interface);
    showEnumValue(cacheMode_, current->cacheMode);
    showEnumValue(syncMode_, current->syncMode);
    const QString path = QString::fromStdString(current->path ? current->path->str() : "");
    if (picker_->path() != path) picker_->setPath(path);
    updateControls();
}

void DiskPage::updateControls() {
    const Disk* current = disk();
    if (resizeButton_ && current) resizeButton_->setEnabled(canResizeTo(*current, newSize_));
}

void DiskPage::resizeDisk() {
    const Disk* current = disk();
    if (!current || !canResizeTo(*current, newSize_)) return;
    const auto page = inputs();
    const std::string machineName = config().general.name.str();
    if (refuseChange(*current, "resize", true) || refuseMissingImage(*current)) return;
    if (!services_.confirm(diskmessage::kResizeQuestion, std::string(diskmessage::kCannotBeUndone))) {
        return;
    }
    const auto bundle = diskWriteBundle(manager_, page);
    // refuseMissingImage() lets a missing bundle pass without a message, so that case is reported
    // here.
    if (!bundle || !*bundle) {
        services_.report(bundle ? std::string(diskmessage::kNoBundle) : bundle.message(), true);
        return;
    }
    // The question may have let other work run: read the disk again, and keep the machine
    // busy from the checks to the grown image.
    current = disk();
    if (!current) return;
    const auto busy = markBusy(MachineLocks::kResizingDisk);
    // The busy check is left out this time: the machine is now busy with this very resize, and
    // asking again would refuse it. The lease stays in `busy` until the function returns, so it
    // also covers the model edit and the final message.
    if (!busy || refuseChange(*current, "resize", false) || refuseMissingImage(*current)) return;
    const auto image = diskImagePath(**bundle, current->id);
    const auto size = newSize_;
    const bool resized =
        (current->type == DiskType::dynamic ? resizeDynamicDiskImage(image, size, machineName)
                                            : resizeRawDiskImage(image, size, machineName))
            .success;
    if (!resized) return;
    // Written only after the image itself has changed, so a failed resize leaves the configured
    // size as it was.
    editDisk([size](Disk& d) { d.size = size; });
    services_.report(diskmessage::kResized, false);
}

void DiskPage::importDiskImage() {
    PanelOptions options;
    options.title = "Import Disk";
    options.prompt = "Import";
    const auto source = services_.chooseFile(options);
    if (!source) return;
    importFrom(*source);
}

void DiskPage::importFrom(const std::filesystem::path& source) {
    const Disk* current = disk();
    // A joinable copier_ means an earlier import has not been wound up yet. Assigning a new thread
    // over it would terminate the program, so a second import is not started.
    if (!current || copier_.joinable()) return;
    const auto bundle = diskWriteBundle(manager_, inputs());
    if (!bundle) {
        services_.report(bundle.message(), true);
        return;
    }
    if (!*bundle || refuseChange(*current, "import", true)) return;
    if (!services_.confirm(importQuestion(current->name.str()),
                           std::string(diskmessage::kCannotBeUndone))) {
        return;
    }
    // The question may have let other work run (a start, a checkpoint): the machine is busy
    // from the checks made again now until the copy has replaced the image and been reported.
    current = disk();
    if (!current) return;
    auto busy = markBusy(MachineLocks::kImportingDisk);
    if (!busy || refuseChange(*current, "import", false)) return;
    const auto diskId = current->id;
    const auto destination = diskImagePath(**bundle, diskId);
    busy_ = new BusySheet(tr("Please wait..."), window());
    busy_->open();
    // The worker touches only its captured values, never the page. `this` is used in the posted
    // function alone, after the weak pointer shows that the page still exists. Both closures hold
    // the lease, so it outlasts the thread and lasts until the completion has run.
    copier_ = std::thread([alive = std::weak_ptr<bool>(alive_), this, source, destination, diskId,
                           lease = std::move(*busy)] {
        const auto result = replaceDiskImage(source, destination);
        MainQueue::shared().post([alive, this, destination, diskId, result, lease] {
            const auto living = alive.lock();
            if (living && *living) finishImport(diskId, destination, result);
        });
    });
}

// Reports at most one reason: a running operation comes first, and diskChangeRefusal() is asked
// only if there is none. Pass `whenBusy` as true before the question and false once markBusy() has
// succeeded, because the page's own lease would otherwise count as a running operation.
bool DiskPage::refuseChange(const Disk& current, const std::string& verb, bool whenBusy) {
    const auto page = inputs();
    std::optional<std::string> refusal;
    if (whenBusy && page.configType == ConfigType::virtualMachine) {
        if (const auto operation = MachineLocks::busyOperation(page.originalName)) {
            refusal = MachineLocks::busyMessage(page.originalName, *operation);
        }
    }
    if (!refusal) refusal = diskChangeRefusal(manager_, page, current, verb);
    if (refusal) services_.report(*refusal, true);
    return refusal.has_value();
}

bool DiskPage::refuseMissingImage(const Disk& current) {
    const auto bundle = diskWriteBundle(manager_, inputs());
    if (!bundle) {
        services_.report(bundle.message(), true);
        return true;
    }
    if (!*bundle) return false;
    const auto image = diskImagePath(**bundle, current.id);
    std::error_code error;
    // If the check itself fails, exists() returns false and the image is treated as missing, so
    // the resize is refused.
    if (std::filesystem::exists(image, error)) return false;
    services_.report(diskmessage::missingImageForResize(current.name.str(), image), true);
    return true;
}

// An empty optional means the machine could not be marked and the reason has already been
// reported. Where there is no machine to mark, the result is an optional holding an empty lease;
// callers must therefore test the optional and not the lease inside it.
std::optional<MachineLease> DiskPage::markBusy(std::string_view operation) {
    const auto page = inputs();
    // A template's bundle belongs to no machine.
    if (page.configType != ConfigType::virtualMachine || page.originalName.empty()) {
        return MachineLease();
    }
    MachineLease lease = MachineLocks::acquire(page.originalName, operation);
    if (!lease) {
        services_.report(lease.refusal(), true);
        return std::nullopt;
    }
    return lease;
}

// Waits for the copy alone. The message and the changes to the configuration follow later, when
// MainQueue runs finishImport().
void DiskPage::waitForImport() {
    if (copier_.joinable()) copier_.join();
}

void DiskPage::finishImport(const common::UUID& diskId, const std::filesystem::path& destination,
                            const DiskImportResult& result) {
    // The thread has posted its result and is about to end, so this join is short. It also makes
    // copier_ free for the next import; waitForImport() may already have joined it.
    if (copier_.joinable()) copier_.join();
    if (busy_) {
        busy_->hide();
        busy_->deleteLater();
        busy_ = nullptr;
    }
    services_.report(result.message, !result.success);
    if (!result.success) return;
    // The image is in place again: the page and the machine list stop calling it missing.
    if (missingNote_) missingNote_->hide();
    EventBus::shared().post(AppEvent::refreshExtraDetails());
    // The disk may have moved in the list while the copy ran.
    const auto& disks = config().disks;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        // Matched by identifier because index_ may be out of date. If the import began on the
        // second disk and the first was removed meanwhile, the disk is now at 0. If it was removed
        // itself, nothing is edited.
        if (disks[i].id != diskId) continue;
        const auto size = fileSizeAtPath(destination);
        edit([i, size](VirtualMachineConfig& c) {
            c.disks[i].size = size;
            // The imported image now lies at the disk's place in the bundle, so a reference to an
            // outside file no longer applies.
            c.disks[i].path.reset();
            c.disks[i].bookmark.reset();
        });
        break;
    }
}

// Clearing the choice removes the path and its bookmark together but keeps the size. Choosing a
// file sets all three in a single edit, so the model does not pass through a state where the path
// belongs to one file and the size to another.
void DiskPage::existingFileChosen(const std::optional<std::filesystem::path>& path) {
    if (!path) {
        editDisk([](Disk& d) {
            d.path.reset();
            d.bookmark.reset();
        });
        return;
    }
    const auto bookmark = SecurityBookmarks::makeBookmark(*path);
    const auto size = fileSizeAtPath(*path);
    editDisk([&](Disk& d) {
        d.path = ConfigText(path->string());
        d.bookmark = bookmark;
        d.size = size;
    });
}

}  // namespace brennix
