/*
 * Edits one CD/DVD drive, found by its index in the configuration on each read and write instead
 * of through a kept reference. The image view and the interface picker both go through drive and
 * editDrive, which tolerate an index whose drive is gone.
 */
#include "ui/configeditor/view/CDPage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/configeditor/view/ImageCatalogMenu.h"
#include "ui/configeditor/view/LinuxISOView.h"

namespace brennix {

CDPage::CDPage(ConfigEditorModel& model, std::size_t cdIndex, CatalogDownloads downloads,
               Services& services, std::optional<std::filesystem::path> bundlesFolder,
               QWidget* parent)
    : ConfigPage(model, parent), index_(cdIndex), interface_(new QComboBox(this)) {
    // The cast is unchecked: the base page's layout has to be a QVBoxLayout.
    auto* outer = static_cast<QVBoxLayout*>(layout());
    int position = 0;
    if (bundlesFolder) {
        LinuxISOBinding binding{
            .cd = [this] { return drive(); },
            .editCD = [this](const std::function<void(Path&)>& change) { editDrive(change); },
            .setDistro = {}};
        images_ = new LinuxISOView(std::move(binding), std::move(downloads), services,
                                   *bundlesFolder, config().general.name.str(), tr("Select ISO"),
                                   false, this);
        outer->insertWidget(position++, images_);
    }

    for (const auto& choice : EnumTexts<CDInterface>::kCases) {
        // The enum value travels as item data, so neither the pick nor the refresh depends on the
        // order of the items.
        interface_->addItem(QString::fromUtf8(choice.text.data(), static_cast<int>(choice.text.size())),
                            static_cast<int>(choice.value));
    }
    connect(interface_, &QComboBox::activated, this, [this](int index) {
        const auto value = static_cast<CDInterface>(interface_->itemData(index).toInt());
        editDrive([value](Path& p) { p.interface = value; });
    });
    auto* row = new QHBoxLayout;
    row->addWidget(labelledMenu(tr("Interface"), interface_, 200, this));
    row->addStretch(1);
    // position is 1 below the image view and 0 when there is none.
    outer->insertLayout(position, row);
    refresh();
}

Path CDPage::drive() const {
    const auto& cds = config().cds;
    // Once the drive is removed this gives an empty Path, so callers have no missing case to
    // handle.
    return index_ < cds.size() ? cds[index_] : Path{};
}

void CDPage::editDrive(const std::function<void(Path&)>& change) {
    const auto index = index_;
    edit([&change, index](VirtualMachineConfig& c) {
        // Checked again against the configuration being changed; a change for a removed drive is
        // dropped.
        if (index < c.cds.size()) change(c.cds[index]);
    });
}

void CDPage::refresh() {
    const auto bus = drive().interface;
    // A drive without a bus, or one whose bus is not in the list, shows no selection.
    interface_->setCurrentIndex(bus ? interface_->findData(static_cast<int>(*bus)) : -1);
    if (images_) images_->refresh();
}

}  // namespace brennix
