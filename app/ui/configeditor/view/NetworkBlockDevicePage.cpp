/*
 * Builds the form for one entry of the configuration's network block devices, picked by its
 * position in that list. Controls hand a person's changes to editDevice, which writes them into
 * the configuration, and refresh copies the stored record back into the controls. The address
 * field and the pickers listen to textEdited and activated, which Qt raises for a person's input
 * and not for setText or setCurrentIndex, so filling them does not write back. The entry is looked
 * up by index on each use, and an index past the end makes reads and writes do nothing.
 */
#include "ui/configeditor/view/NetworkBlockDevicePage.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/configeditor/model/ConfigEditorLogic.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

constexpr int kNbdPickerWidth = 100;

}  // namespace

NetworkBlockDevicePage::NetworkBlockDevicePage(ConfigEditorModel& model, std::size_t deviceIndex,
                                               QWidget* parent)
    : ConfigPage(model, parent), index_(deviceIndex) {
    // A missing entry starts the controls from a default-constructed record, so the lines below
    // need no null check.
    const NetworkBlockDevice current = device() ? *device() : NetworkBlockDevice{};

    auto* urlColumn = new QWidget(this);
    auto* urlLayout = new QVBoxLayout(urlColumn);
    urlLayout->setContentsMargins(0, 0, 0, 0);
    urlLayout->setSpacing(4);
    url_ = new QLineEdit(QString::fromStdString(current.url), urlColumn);
    url_->setFixedWidth(250);
    connect(url_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        editDevice([&typed](NetworkBlockDevice& d) { d.url = typed; });
    });
    message_ = makeCaptionLabel(QString(), urlColumn, false);
    message_->setMaximumWidth(320);
    setErrorTextStyle(*message_);
    urlLayout->addWidget(url_);
    urlLayout->addWidget(message_);
    addRow(tr("Url"), urlColumn);

    // For any other guest interface_ keeps its null from the header, so users of interfacePicker()
    // have to allow for null.
    if (config().general.os == OperatingSystem::linux) {
        interface_ = makeEnumPicker(current.interface, kNbdPickerWidth, this);
        connect(interface_, &QComboBox::activated, this, [this](int index) {
            const auto value = pickedEnumValue<DiskInterface>(interface_, index);
            editDevice([value](NetworkBlockDevice& d) { d.interface = value; });
        });
        addRow(tr("Interface"), interface_);
    }

    readOnly_ = makeSwitch(current.readOnly, [this](bool on) {
        editDevice([on](NetworkBlockDevice& d) { d.readOnly = on; });
    });
    addRow(tr("Read Only"), readOnly_);

    syncMode_ = makeEnumPicker(current.syncMode, kNbdPickerWidth, this);
    connect(syncMode_, &QComboBox::activated, this, [this](int index) {
        const auto value = pickedEnumValue<SyncMode>(syncMode_, index);
        editDevice([value](NetworkBlockDevice& d) { d.syncMode = value; });
    });
    addRow(tr("Sync Mode"), syncMode_);

    // Runs from 5 to 300 in steps of 5, in seconds as the row's label says.
    timeout_ = new IntegerStepperField(current.timeout, 5, 300, 5, this);
    connect(timeout_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        editDevice([value](NetworkBlockDevice& d) { d.timeout = value; });
    });
    addRow(tr("Timeout (Sec)"), timeout_);

    // Has to come last: refresh dereferences url_, message_ and other pointers that have no value
    // until the lines above create them.
    refresh();
}

// The pointer leads into the configuration's own vector, so it must not be kept across an edit
// that could resize the list.
const NetworkBlockDevice* NetworkBlockDevicePage::device() const {
    const auto& devices = config().networkBlockDevices;
    return index_ < devices.size() ? &devices[index_] : nullptr;
}

void NetworkBlockDevicePage::editDevice(const std::function<void(NetworkBlockDevice&)>& change) {
    const auto index = index_;
    // `change` is captured by reference and itself refers to locals of the signal handlers, so it
    // has to run before edit returns and must not be stored.
    edit([&change, index](VirtualMachineConfig& c) {
        if (index < c.networkBlockDevices.size()) change(c.networkBlockDevices[index]);
    });
}

void NetworkBlockDevicePage::refresh() {
    const NetworkBlockDevice* current = device();
    if (!current) return;
    const QString url = QString::fromStdString(current->url);
    // setText moves the cursor to the end, so equal text is left alone; otherwise typing in the
    // middle of an address would lose its place.
    if (url_->text() != url) url_->setText(url);
    // The same words Save gives, while the address would be refused.
    const auto message = networkBlockDeviceMessage(*current);
    message_->setText(QString::fromStdString(message.value_or(std::string())));
    // Without a message the label is hidden as well as emptied, so it takes no space under the
    // field.
    message_->setVisible(message.has_value());
    showEnumValue(interface_, current->interface);
    readOnly_->setChecked(current->readOnly);
    showEnumValue(syncMode_, current->syncMode);
    timeout_->setValue(current->timeout);
}

}  // namespace brennix
