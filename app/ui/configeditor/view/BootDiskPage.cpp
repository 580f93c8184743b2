/*
 * Offers the configuration's bootable devices by name and stores the picked name as the boot disk,
 * rebuilding the choices on refresh when devices were added, removed or renamed.
 */
#include "ui/configeditor/view/BootDiskPage.h"

#include <QComboBox>

namespace brennix {

std::vector<std::string> bootDiskChoices(const VirtualMachineConfig& config) {
    std::vector<std::string> choices{"Auto"};
    for (const auto& disk : config.disks) choices.push_back(disk.name.str());
    for (const auto& cd : config.cds) choices.push_back(cd.name.str());
    for (const auto& device : config.networkBlockDevices) choices.push_back(device.name.str());
    if (config.general.os == OperatingSystem::macOS) choices.push_back("Recovery");
    return choices;
}

BootDiskPage::BootDiskPage(ConfigEditorModel& model, QWidget* parent)
    : ConfigPage(model, parent), picker_(new QComboBox(this)) {
    picker_->setFixedWidth(175);
    // activated comes from a user's pick only, so the index set in refresh never writes to the
    // configuration.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const std::string choice = picker_->itemText(index).toStdString();
        edit([&choice](VirtualMachineConfig& c) { c.bootDisk = choice; });
    });
    addRow(tr("Boot Disk"), picker_);
    refresh();
}

void BootDiskPage::refresh() {
    const auto choices = bootDiskChoices(config());
    QStringList texts;
    for (const auto& choice : choices) texts << QString::fromStdString(choice);
    QStringList shown;
    for (int i = 0; i < picker_->count(); ++i) shown << picker_->itemText(i);
    // The items are replaced only when a name or the order differs; an ordinary refresh leaves the
    // combo box as it is.
    if (shown != texts) {
        picker_->clear();
        picker_->addItems(texts);
    }
    // indexOf answers -1 for a name not among the choices, which shows no selection. Of equal
    // names the first is shown.
    picker_->setCurrentIndex(texts.indexOf(QString::fromStdString(config().bootDisk.str())));
}

}  // namespace brennix
