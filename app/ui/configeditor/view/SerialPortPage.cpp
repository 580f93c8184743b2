/*
 * Edits one entry of the configuration's serial port list, which the page finds by index at each
 * use. Reads go through port() and writes through editPort(), and both tolerate an index that is
 * past the end of the list. refresh() shows either the theme or the file row, depending on the
 * mode. A button for the log file exists only when a virtual machine itself is edited.
 */
#include "ui/configeditor/view/SerialPortPage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "common/HostWords.h"
#include "core/BundleLayout.h"
#include "ui/components/model/Services.h"
#include "ui/configeditor/model/ConfigEditorLogic.h"

namespace brennix {

SerialPortPage::SerialPortPage(ConfigEditorModel& model, std::size_t portIndex,
                               std::optional<std::filesystem::path> bundlesFolder,
                               Services& services, QWidget* parent)
    : ConfigPage(model, parent),
      index_(portIndex),
      bundlesFolder_(std::move(bundlesFolder)),
      services_(services) {
    // Takes a copy, so an index without a port still fills the widgets, with the defaults of
    // SerialPort.
    const SerialPort current = port() ? *port() : SerialPort{};

    mode_ = makeEnumPicker(current.mode, 100, this);
    // activated reports only a choice by the person, so setting the picker from code does not
    // write the mode again.
    connect(mode_, &QComboBox::activated, this, [this](int index) {
        const auto value = pickedEnumValue<SerialMode>(mode_, index);
        editPort([value](SerialPort& p) { p.mode = value; });
    });
    addRow(tr("Mode"), mode_);

    theme_ = makeEnumPicker(current.theme, 130, this);
    connect(theme_, &QComboBox::activated, this, [this](int index) {
        const auto value = pickedEnumValue<TerminalTheme>(theme_, index);
        editPort([value](SerialPort& p) { p.theme = value; });
    });
    addRow(tr("Theme"), theme_);

    fileRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(fileRow_);
    row->setContentsMargins(0, 0, 0, 0);
    file_ = new QLineEdit(QString::fromStdString(current.file), fileRow_);
    file_->setFixedWidth(200);
    connect(file_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        editPort([&typed](SerialPort& p) { p.file = typed; });
    });
    row->addWidget(file_);
    // For other configuration types reveal_ stays null, which refresh() has to check.
    if (model.inputs().configType == ConfigType::virtualMachine) {
        reveal_ = new QPushButton(tr(common::kShowInFolder), fileRow_);
        connect(reveal_, &QPushButton::clicked, this, [this] { revealLogFile(); });
        row->addWidget(reveal_);
    }
    row->addStretch(1);
    addRow(tr("File"), fileRow_);

    refresh();
}

// The pointer leads into the configuration's own list, so fetch it anew after an edit instead of
// keeping it.
const SerialPort* SerialPortPage::port() const {
    const auto& ports = config().serialPorts;
    return index_ < ports.size() ? &ports[index_] : nullptr;
}

// Checks the index again inside the edit, against the list being changed. If the port is gone,
// change is not called.
void SerialPortPage::editPort(const std::function<void(SerialPort&)>& change) {
    const auto index = index_;
    edit([&change, index](VirtualMachineConfig& c) {
        if (index < c.serialPorts.size()) change(c.serialPorts[index]);
    });
}

bool SerialPortPage::hasAllowedFileName() const {
    const SerialPort* current = port();
    return current && isValidSerialFileName(current->file.str(), config().linuxBootImage);
}

void SerialPortPage::revealLogFile() {
    // A name that is not one plain entry of the bundle could point anywhere.
    if (!bundlesFolder_ || !hasAllowedFileName()) return;
    const auto bundle = machineBundlePath(*bundlesFolder_, config().general.name);
    // port() cannot be null here, as hasAllowedFileName() has just returned true.
    services_.reveal(bundleFilePath(bundle, port()->file.str()));
}

void SerialPortPage::refresh() {
    const SerialPort* current = port();
    if (!current) return;
    showEnumValue(mode_, current->mode);
    showEnumValue(theme_, current->theme);
    const QString file = QString::fromStdString(current->file);
    // Setting an equal text would still move the cursor while the person types.
    if (file_->text() != file) file_->setText(file);
    const bool toFile = current->mode == SerialMode::file;
    setRowVisible(theme_, !toFile);
    setRowVisible(fileRow_, toFile);
    if (reveal_) reveal_->setEnabled(bundlesFolder_.has_value() && hasAllowedFileName());
}

}  // namespace brennix
