/*
 * Edits the boot image part of the configuration through three file pickers and a text field.
 * Changes flow one way through edit(): a picker's callback ends in fileChosen(), and typing writes
 * the boot arguments directly. In the other direction, refresh() copies the model into the
 * controls, touching just those that differ. One helper maps the image kind to its record, so
 * building, editing and refreshing agree on which record a picker stands for.
 */
#include "ui/configeditor/view/LinuxBootImagePage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/SecurityBookmarks.h"
#include "ui/components/view/FilePickerView.h"

namespace brennix {

namespace {

// The kernel, RAM disk or root file system record of `images`, const or not.
template <typename Images>
auto& bootImageRecord(Images& images, LinuxBootImagePage::Image image) {
    // There is no default case; rootfs leaves the switch for the return below, so the function
    // returns a record on every path.
    switch (image) {
        case LinuxBootImagePage::Image::kernel: return images.kernel;
        case LinuxBootImagePage::Image::ramdisk: return images.ramdisk;
        case LinuxBootImagePage::Image::rootfs: break;
    }
    return images.rootfs;
}

}  // namespace

LinuxBootImagePage::LinuxBootImagePage(ConfigEditorModel& model, Services& services,
                                       QWidget* parent)
    : ConfigPage(model, parent) {
    // Above the grid, across the page's whole width.
    auto* column = new QVBoxLayout;
    column->setSpacing(16);
    // The cast depends on the base page having a QVBoxLayout; position 0 places the column before
    // whatever the base has laid out.
    static_cast<QVBoxLayout*>(layout())->insertLayout(0, column);
    struct Texts {
        Image image;
        QString select;
        QString drop;
    };
    const std::array<Texts, 3> texts{{
        {Image::kernel, tr("Kernel Image"), tr("Drag & Drop Kernel Image")},
        {Image::ramdisk, tr("Ram Disk Image"), tr("Drag & Drop Ram Disk Image")},
        {Image::rootfs, tr("Root FS Image"), tr("Drag & Drop Root FS Image")},
    }};
    for (const auto& [image, select, drop] : texts) {
        auto* picker = new FilePickerView(
            false, QString::fromStdString(bootImageRecord(config().linuxBootImage, image).path.str()),
            select, drop,
            [this, image](const std::optional<std::filesystem::path>& path, bool) {
                // The callback outlives the loop, so it holds its own copy of the image kind to
                // tell which record the answer belongs to.
                fileChosen(image, path);
            },
            true, services, this);
        // The enumerators count from 0, so kernel, ramdisk and rootfs take slots 0, 1 and 2, the
        // same index picker() reads.
        pickers_[static_cast<std::size_t>(image)] = picker;
        column->addWidget(picker);
    }

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Boot Arguments"), this));
    arguments_ = new QLineEdit(QString::fromStdString(config().linuxBootImage.bootArguments.str()),
                               this);
    arguments_->setFixedWidth(200);
    // textEdited is sent for the person's typing and not for setText(), so refresh() can fill the
    // field without causing another edit.
    connect(arguments_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        edit([&typed](VirtualMachineConfig& c) { c.linuxBootImage.bootArguments = typed; });
    });
    row->addWidget(arguments_);
    row->addStretch(1);
    column->addLayout(row);
}

void LinuxBootImagePage::fileChosen(Image image, const std::optional<std::filesystem::path>& path) {
    std::optional<std::vector<std::uint8_t>> bookmark;
    // Made before the edit, so that path and bookmark change together in one step; a cleared file
    // leaves it empty, which also removes an old bookmark.
    if (path) bookmark = SecurityBookmarks::makeBookmark(*path);
    edit([&](VirtualMachineConfig& c) {
        Path& record = bootImageRecord(c.linuxBootImage, image);
        record.path = path ? path->string() : std::string();
        record.bookmark = bookmark;
    });
}

void LinuxBootImagePage::refresh() {
    for (const Image image : {Image::kernel, Image::ramdisk, Image::rootfs}) {
        const QString path =
            QString::fromStdString(bootImageRecord(config().linuxBootImage, image).path.str());
        if (picker(image)->path() != path) picker(image)->setPath(path);
    }
    const QString arguments = QString::fromStdString(config().linuxBootImage.bootArguments.str());
    // Setting even the same text would move the cursor to the end and drop the undo history,
    // disturbing someone who is typing in the middle.
    if (arguments_->text() != arguments) arguments_->setText(arguments);
}

}  // namespace brennix
