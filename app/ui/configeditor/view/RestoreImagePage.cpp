/*
 * Lets a person name a macOS restore image, either as a file or as an entry of the image catalog,
 * and stores the result as a path in the configuration. A file choice also stores a bookmark,
 * while a catalog choice clears it, and entryChosen later uses that difference to tell the two
 * apart. After a file choice syncSelectionFromPath moves the catalog menu to match the path;
 * refresh brings only the file picker up to date.
 */
#include "ui/configeditor/view/RestoreImagePage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include "catalog/DownloadManager.h"
#include "core/SecurityBookmarks.h"
#include "ui/components/view/FilePickerView.h"

namespace brennix {

// The catalog is built from the member bundlesFolder_, since the parameter has been moved from by
// then. This relies on bundlesFolder_ being declared before entries_ in the class.
RestoreImagePage::RestoreImagePage(ConfigEditorModel& model, Services& services,
                                   std::optional<std::filesystem::path> bundlesFolder,
                                   QWidget* parent)
    : ConfigPage(model, parent),
      bundlesFolder_(std::move(bundlesFolder)),
      entries_(MacOSIPSWEntry::catalog(bundlesFolder_)),
      catalog_(new QComboBox(this)) {
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    picker_ = new FilePickerView(
        false, QString::fromStdString(config().ipsw.path), tr("Select Restore Image (IPSW)"),
        tr("Drag & Drop Restore Image (IPSW)"),
        [this](const std::optional<std::filesystem::path>& path, bool) { fileChosen(path); }, true,
        services, this);
    column->addWidget(picker_);
    column->addWidget(makePageDivider(this));

    auto* catalogRow = new QHBoxLayout;
    catalogRow->addWidget(new QLabel(tr("Image Catalog"), this));
    catalog_->setFixedWidth(250);
    fillImageCatalogMenu(*catalog_, entries_);
    connect(catalog_, &QComboBox::activated, this,
            [this](int index) { entryChosen(imageCatalogEntryAt(*catalog_, index)); });
    catalogRow->addWidget(catalog_);
    catalogRow->addStretch(1);
    column->addLayout(catalogRow);
    column->addWidget(makePageDivider(this));

    auto* dfu = new QCheckBox(tr("Use DFU Restore"), this);
    dfu->setChecked(config().ipsw.dfuRestore);
    connect(dfu, &QCheckBox::toggled, this, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.ipsw.dfuRestore = on; });
    });
    column->addWidget(dfu);
    auto* caption = new QLabel(tr("Only enable if standard installation fails."), this);
    caption->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(caption);
    grid().addLayout(column, 0, 0, 1, 2);
    // Runs after the menu is filled, so that an entry matching the stored path can be selected.
    syncSelectionFromPath();
}

// Empty without a bundles folder; a catalog choice then stores no path, and no entry is matched to
// one.
std::optional<std::filesystem::path> RestoreImagePage::imagesFolder() const {
    if (!bundlesFolder_) return std::nullopt;
    return DownloadManager::imagesFolderURL(*bundlesFolder_);
}

void RestoreImagePage::fileChosen(const std::optional<std::filesystem::path>& path) {
    // Path and bookmark change within one edit, so that a bookmark does not remain beside the path
    // of another file.
    edit([&path](VirtualMachineConfig& c) {
        if (path) {
            c.ipsw.path = path->string();
            c.ipsw.bookmark = SecurityBookmarks::makeBookmark(*path);
        } else {
            c.ipsw.path = "";
            c.ipsw.bookmark.reset();
        }
    });
    syncSelectionFromPath();
}

void RestoreImagePage::entryChosen(std::optional<std::size_t> index) {
    if (!index) {
        // A file of the person's own stays; a catalog image is let go.
        if (config().ipsw.bookmark) return;
        // The bookmark is known to be unset here, so clearing the path is enough.
        edit([](VirtualMachineConfig& c) { c.ipsw.path = ""; });
        return;
    }
    // at() throws for an index past the end, so the index has to come from this same list.
    const auto entry = entries_.at(*index);
    const auto folder = imagesFolder();
    edit([&](VirtualMachineConfig& c) {
        // Cleared before the check, so an entry whose file is absent leaves the path empty instead
        // of keeping the previous image. The distro changes only together with a path that was
        // taken.
        c.ipsw.path = "";
        c.ipsw.bookmark.reset();
        // Only an image already in the images folder is taken.
        if (folder && std::filesystem::exists(*folder / entry.fileName)) {
            c.ipsw.path = (*folder / entry.fileName).string();
            c.general.distro = entry.distro;
        }
    });
}

// `selected` stays empty for an empty path or a missing folder, and the menu is then told to show
// no entry.
void RestoreImagePage::syncSelectionFromPath() {
    std::optional<std::size_t> selected;
    const auto folder = imagesFolder();
    if (!config().ipsw.path.empty() && folder) {
        selected = catalogEntryForPath(entries_, *folder, config().ipsw.path);
    }
    showImageCatalogEntry(*catalog_, selected);
}

void RestoreImagePage::refresh() {
    const QString path = QString::fromStdString(config().ipsw.path);
    // The picker is set only when its path differs from the stored one, as after a catalog choice.
    if (picker_->path() != path) picker_->setPath(path);
}

}  // namespace brennix
