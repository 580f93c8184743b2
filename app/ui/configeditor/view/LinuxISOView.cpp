/*
 * Fills a CD record from a file of the person's own or from a catalog image, and follows that
 * image's download. The record is the source of truth: on each show the catalog is reloaded and
 * the menu's selection is worked out again from the record's path. A person's choice in the menu
 * goes the other way, through setSelection() and selectionChanged() into the record. Downloads run
 * outside the widget; a timer asks for their state, keeps the latest answer in downloadEntry_, and
 * updateControls() derives what is shown and enabled from that and the selection.
 */
#include "ui/configeditor/view/LinuxISOView.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "catalog/DownloadManager.h"
#include "catalog/ImageFiles.h"
#include "core/SecurityBookmarks.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/FilePickerView.h"
#include "ui/configeditor/model/DownloadProgressText.h"
#include "ui/configeditor/view/ConfigPage.h"
#include "ui/configeditor/view/ImageCatalogMenu.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

// The small figures under the progress bar (the desktop fonts' digits are of equal width).
QLabel* figureLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    QFont font = QApplication::font();
    // Two points smaller than the application font but at least 6: 10 becomes 8. A font sized in
    // pixels reports -1 and so also ends at 6.
    font.setPointSizeF(std::max(6.0, font.pointSizeF() - 2));
    label->setFont(font);
    return label;
}

}  // namespace

LinuxISOView::LinuxISOView(LinuxISOBinding binding, CatalogDownloads downloads,
                           Services& services, std::filesystem::path bundlesFolder,
                           std::string machineName, const QString& selectText, bool padding,
                           QWidget* parent)
    : QWidget(parent),
      binding_(std::move(binding)),
      downloads_(std::move(downloads)),
      services_(services),
      bundlesFolder_(std::move(bundlesFolder)),
      machineName_(std::move(machineName)),
      entries_(LinuxISOEntry::builtInCatalog()) {
    // The built-in entries serve until the first showEvent(), when loadCatalog() replaces them
    // with the catalog of the bundles folder.
    auto* column = new QVBoxLayout(this);
    if (!padding) column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    picker_ = new FilePickerView(
        false, QString::fromStdString(cd().path.str()), selectText, tr("Drag & Drop ISO File"),
        [this](const std::optional<std::filesystem::path>& path, bool fromDrop) {
            fileChosen(path, fromDrop);
        },
        true, services, this);
    column->addWidget(picker_);
    column->addWidget(makePageDivider(this));

    catalogRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(catalogRow_);
    row->setContentsMargins(0, 0, 0, 0);
    // The labelled menu takes 250 pixels together with its label, so that "Download" fits
    // beside it in the editor's page.
    catalog_ = new QComboBox(catalogRow_);
    // The width hint comes from a fixed number of characters and not from the longest entry, so a
    // long name cannot ask for more room than the row has.
    catalog_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    catalog_->setMinimumContentsLength(8);
    fillImageCatalogMenu(*catalog_, entries_);
    // activated is sent for a person's pick and not for setCurrentIndex(), so setSelection() can
    // move the menu without coming back here.
    connect(catalog_, &QComboBox::activated, this,
            [this](int index) { selectEntry(imageCatalogEntryAt(*catalog_, index)); });
    row->addWidget(labelledMenu(tr("Image Catalog"), catalog_, 250, catalogRow_));
    download_ = new QPushButton(tr("Download"), catalogRow_);
    connect(download_, &QPushButton::clicked, this, [this] { downloadSelectedImage(); });
    row->addWidget(download_);
    row->addStretch(1);
    column->addWidget(catalogRow_);

    progressDivider_ = makePageDivider(this);
    column->addWidget(progressDivider_);
    progressSection_ = new QWidget(this);
    auto* progress = new QVBoxLayout(progressSection_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(4);
    progressBar_ = new QProgressBar(progressSection_);
    // A thousand steps let the bar move by tenths of a percent; updateControls() scales the
    // progress to match.
    progressBar_->setRange(0, 1000);
    progressBar_->setTextVisible(false);
    progressBar_->setMaximumHeight(8);
    progress->addWidget(progressBar_);
    auto* figures = new QHBoxLayout;
    figures->setSpacing(6);
    progressText_ = figureLabel(progressSection_);
    progressText_->setForegroundRole(QPalette::PlaceholderText);
    figures->addWidget(progressText_);
    figures->addStretch(1);
    speed_ = figureLabel(progressSection_);
    speed_->setForegroundRole(QPalette::Highlight);
    figures->addWidget(speed_);
    remaining_ = figureLabel(progressSection_);
    remaining_->setForegroundRole(QPalette::PlaceholderText);
    figures->addWidget(remaining_);
    cancel_ = new QPushButton(tr("Cancel"), progressSection_);
    setErrorTextStyle(*cancel_);
    cancel_->setFont(progressText_->font());
    connect(cancel_, &QPushButton::clicked, this, [this] { cancelSelectedDownload(); });
    figures->addWidget(cancel_);
    progress->addLayout(figures);
    column->addWidget(progressSection_);
    column->addStretch(1);
    updateControls();
}

std::optional<ImageCatalogEntry> LinuxISOView::selectedEntry() const {
    if (!selected_ || *selected_ >= entries_.size()) return std::nullopt;
    return entries_[*selected_];
}

bool LinuxISOView::isDownloading() const {
    // downloadEntry_ is filled by a poll or by resuming, so after "Download" is pressed this turns
    // true with the first tick that finds the download running.
    return downloadEntry_ && downloadEntry_->status == DownloadStatus::downloading;
}

std::optional<std::filesystem::path> LinuxISOView::imageFile(const std::string& fileName) const {
    if (!isValidImageFileName(fileName)) return std::nullopt;
    return DownloadManager::imagesFolderURL(bundlesFolder_) / fileName;
}

bool LinuxISOView::selectedImageExists() const {
    const auto entry = selectedEntry();
    if (!entry) return false;
    const auto file = imageFile(entry->fileName);
    // With an error code, exists() reports a file system error as a missing file instead of
    // throwing.
    std::error_code ignored;
    return file && std::filesystem::exists(*file, ignored);
}

void LinuxISOView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    loadCatalog();
}

void LinuxISOView::hideEvent(QHideEvent* event) {
    // Showing the widget again picks a running download up through loadCatalog(),
    // syncSelectionFromPath() and resumeProgressIfDownloading().
    stopPolling();
    QWidget::hideEvent(event);
}

void LinuxISOView::loadCatalog() {
    entries_ = LinuxISOEntry::catalog(bundlesFolder_);
    // The old position could point at a different entry in the new catalog, so it is dropped here
    // and found again from the record's path.
    selected_.reset();
    fillImageCatalogMenu(*catalog_, entries_);
    syncSelectionFromPath();
    updateControls();
}

void LinuxISOView::syncSelectionFromPath() {
    const Path current = cd();
    if (current.path.empty()) {
        setSelection(std::nullopt, false);
        return;
    }
    const auto match = catalogEntryForPath(
        entries_, DownloadManager::imagesFolderURL(bundlesFolder_), current.path.str());
    // An entry whose name cannot be an image's has no file in the images folder.
    const bool usable = match && isValidImageFileName(entries_[*match].fileName);
    // Passing false keeps this from writing to the record it has just read; a file outside the
    // catalog simply shows "– Select –".
    setSelection(usable ? match : std::nullopt, false);
    if (usable) resumeProgressIfDownloading(entries_[*match].fileName);
}

void LinuxISOView::selectEntry(std::optional<std::size_t> index) {
    if (index && *index >= entries_.size()) index.reset();
    setSelection(index, true);
}

void LinuxISOView::setSelection(std::optional<std::size_t> index, bool chosen) {
    // Compared before the assignment below. Picking the selected entry again must not reach
    // selectionChanged(), which would empty the record's path.
    const bool changed = index != selected_;
    selected_ = index;
    showImageCatalogEntry(*catalog_, selected_);
    if (changed && chosen) selectionChanged();
    updateControls();
}

void LinuxISOView::selectionChanged() {
    const auto entry = selectedEntry();
    if (!entry) {
        // A file of the person's own stays; a catalog image is let go, its download keeps
        // running in the manager.
        if (cd().bookmark) return;
        editCD([](Path& p) { p.path = std::string(); });
        stopPolling();
        downloadEntry_.reset();
        return;
    }
    // Emptied first because useDownloadedImage() fills nothing but an empty path. If the image is
    // not in the folder yet, the path stays empty until the download is done.
    editCD([](Path& p) {
        p.path = std::string();
        p.bookmark.reset();
    });
    useDownloadedImage(*entry);
    resumeProgressIfDownloading(entry->fileName);
}

void LinuxISOView::useDownloadedImage(const ImageCatalogEntry& entry) {
    if (!cd().path.empty()) return;
    const auto file = imageFile(entry.fileName);
    std::error_code ignored;
    if (!file || !std::filesystem::exists(*file, ignored)) return;
    editCD([&file](Path& p) { p.path = file->string(); });
    // The owner may leave this function empty, and calling an empty std::function throws.
    if (binding_.setDistro) binding_.setDistro(entry.distro);
}

void LinuxISOView::resumeProgressIfDownloading(const std::string& file) {
    const auto entry = downloads_.entryForFile(file);
    if (!entry || entry->status != DownloadStatus::downloading) return;
    // Set before startPolling(), whose updateControls() then shows the progress at once instead of
    // after the first half second.
    downloadEntry_ = entry;
    const auto selected = selectedEntry();
    startPolling(file, selected ? selected->distro : OperatingSystemDistro::unknown);
}

void LinuxISOView::downloadSelectedImage() {
    const auto entry = selectedEntry();
    if (!entry) return;
    // The outcome is learnt by polling: a refused start shows nothing, a download of the file
    // that already runs is watched.
    downloads_.start(false, entry->alias, bundlesFolder_);
    startPolling(entry->fileName, entry->distro);
}

void LinuxISOView::startPolling(const std::string& file, OperatingSystemDistro distro) {
    // A new watch replaces the old one, so at most one timer is current.
    if (pollTimer_) pollTimer_->deleteLater();
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(kPollIntervalMs);
    // The file and distribution are copied into the handler, so a finished download is applied
    // with the values it was started with, whatever is selected by then.
    connect(pollTimer_, &QTimer::timeout, this,
            [this, file, distro] { pollDownload(file, distro); });
    pollTimer_->start();
    updateControls();
}

void LinuxISOView::stopPolling() {
    if (!pollTimer_) return;
    pollTimer_->stop();
    // pollDownload() gets here from the timer's own timeout, with a reference to the file name
    // held in that handler. Deferred deletion keeps both alive until the tick has returned;
    // deleting at once would leave pollDownload() reading a dead string.
    pollTimer_->deleteLater();
    pollTimer_ = nullptr;
}

void LinuxISOView::pollDownload(const std::string& file, OperatingSystemDistro distro) {
    const auto entry = downloads_.entryForFile(file);
    // Nothing is known about the file, so the display stays as it is and the timer asks again on
    // the next tick.
    if (!entry) return;
    downloadEntry_ = entry;
    switch (entry->status) {
        case DownloadStatus::done: {
            stopPolling();
            // Cleared before editCD(), which refreshes the controls and would otherwise still see
            // the previous download state.
            downloadEntry_.reset();
            const auto image = imageFile(file);
            if (image) {
                editCD([&image](Path& p) { p.path = image->string(); });
                if (binding_.setDistro) binding_.setDistro(distro);
            }
            break;
        }
        case DownloadStatus::error:
            stopPolling();
            downloadEntry_.reset();
            // Reads the local copy, since downloadEntry_ has already been cleared.
            services_.report(downloadFailedMessage(*entry), true, machineName_);
            break;
        case DownloadStatus::cancelled:
            stopPolling();
            downloadEntry_.reset();
            break;
        case DownloadStatus::downloading: break;
    }
    updateControls();
}

void LinuxISOView::cancelSelectedDownload() {
    // The file name comes from downloadEntry_, so the cancel request has to precede the reset.
    if (downloadEntry_) downloads_.cancel(downloadEntry_->file);
    stopPolling();
    downloadEntry_.reset();
    updateControls();
}

void LinuxISOView::fileChosen(const std::optional<std::filesystem::path>& path, bool) {
    if (!path) {
        editCD([](Path& p) {
            p.path = std::string();
            p.bookmark.reset();
        });
        // Passing true lets selectionChanged() also stop watching a download if an entry was
        // selected; with the bookmark gone, its early return does not apply.
        setSelection(std::nullopt, true);
    } else {
        const auto bookmark = SecurityBookmarks::makeBookmark(*path);
        editCD([&](Path& p) {
            p.path = path->string();
            p.bookmark = bookmark;
        });
        // A chosen file that is itself a catalog image in the images folder selects its entry;
        // other files set the menu to "– Select –".
        syncSelectionFromPath();
    }
}

void LinuxISOView::editCD(const std::function<void(Path&)>& change) {
    binding_.editCD(change);
    // Refreshing also runs updateControls(), so callers bring the download state up to date before
    // they edit the record.
    refresh();
}

void LinuxISOView::refresh() {
    const QString path = QString::fromStdString(cd().path.str());
    if (picker_->path() != path) picker_->setPath(path);
    updateControls();
}

void LinuxISOView::updateControls() {
    const bool downloading = isDownloading();
    picker_->setEnabled(!downloading);
    catalogRow_->setEnabled(!downloading);
    // Offered for a selected entry whose image is not in the images folder; this looks at the disk
    // each time the controls are updated.
    download_->setVisible(selected_.has_value() && !selectedImageExists());
    progressDivider_->setVisible(downloading);
    progressSection_->setVisible(downloading);
    // The lines below read downloadEntry_, which is certain to hold a value only while
    // downloading.
    if (!downloading) return;
    const auto text = DownloadProgressText::of(*downloadEntry_);
    // Clamped so that a value outside 0 to 1 stays within the bar's range: 0.25 gives 250, and 1.2
    // gives 1000.
    progressBar_->setValue(static_cast<int>(std::clamp(downloadEntry_->progress, 0.0, 1.0) * 1000));
    progressText_->setText(QString::fromStdString(text.progress));
    speed_->setText(QString::fromStdString(text.speed));
    speed_->setVisible(!text.speed.empty());
    remaining_->setText(text.remainingTime.empty()
                            ? QString()
                            : QStringLiteral("ETA ") + QString::fromStdString(text.remainingTime));
    remaining_->setVisible(!text.remainingTime.empty());
}

}  // namespace brennix
