/*
 * Holds the two row lists of the image catalog and carries out the actions on them. Each refresh
 * rebuilds both lists from the catalogs, the download manager's entries and the files on disk,
 * then emits rowsChanged; actions change one of those sources and refresh again instead of editing
 * rows in place. appURL_, set by startRefreshTimer, is the folder they share: without it there are
 * no file sizes or paths, and downloads, imports and catalog changes do not happen. Imports copy
 * on a detached thread and return to the main thread through the event loop before they touch the
 * model.
 */
#include "ui/catalog/model/ImageCatalogViewModel.h"

#include <sys/stat.h>

#include <QCoreApplication>

#include <system_error>
#include <thread>

#include "catalog/CustomCatalogStore.h"
#include "catalog/ImageCatalog.h"
#include "catalog/ImageFiles.h"
#include "library/BrennixManager.h"
#include "platform/fs/TreeCopy.h"
#include "ui/catalog/model/CatalogRowRules.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace fs = std::filesystem;

// The list is built on the first call and lives until the program ends, so the reference can be
// kept. imageSectionFromText walks it too: a section left out here would not be recognised from
// its text.
const std::vector<ImageSection>& allImageSections() {
    static const std::vector<ImageSection> sections = {ImageSection::linux, ImageSection::macOS};
    return sections;
}

std::string imageSectionText(ImageSection section) {
    return section == ImageSection::macOS ? "macOS" : "Linux";
}

// The match is exact: "Linux" gives ImageSection::linux, while "linux" gives none.
std::optional<ImageSection> imageSectionFromText(const std::string& text) {
    for (ImageSection section : allImageSections()) {
        if (imageSectionText(section) == text) return section;
    }
    return std::nullopt;
}

// Each function holds `manager` by reference, so the manager must outlive the returned struct and
// its copies.
CatalogDownloads CatalogDownloads::of(DownloadManager& manager) {
    CatalogDownloads downloads;
    downloads.entryForFile = [&manager](const std::string& file) {
        return manager.entryForFile(file);
    };
    downloads.statusForFile = [&manager](const std::string& file) {
        return manager.statusForFile(file);
    };
    downloads.cancel = [&manager](const std::string& file) { return manager.cancelDownload(file); };
    downloads.start = [&manager](bool macOS, const std::string& alias, const fs::path& folder) {
        return macOS ? manager.startMacOSDownload(alias, folder)
                     : manager.startLinuxDownload(alias, folder);
    };
    return downloads;
}

bool copyReplacingDestination(const fs::path& source, const fs::path& destination) {
    // For a.iso the temporary is .a.iso.UUID.import in the same folder. That keeps the rename
    // within one file system, where it swaps the file in one step; the random part keeps two
    // copies to one destination apart.
    const fs::path temporary =
        destination.parent_path() /
        ("." + destination.filename().string() + "." + common::UUID::random().toString() + ".import");
    // Whatever copyFile throws becomes false here: copyIntoImages calls this on a detached thread,
    // where an escaping exception would end the program.
    try {
        copyFile(source, temporary);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    std::error_code error;
    // Up to this line an existing image is untouched. If the rename fails, for example onto a
    // folder, the destination stays and the temporary is dropped.
    fs::rename(temporary, destination, error);
    if (error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

ImageCatalogViewModel::ImageCatalogViewModel(CatalogDownloads downloads, Services& services,
                                             QObject* parent)
    : QObject(parent), downloads_(std::move(downloads)), services_(services) {
    refresh();
}

const std::vector<ImageCatalogRow>& ImageCatalogViewModel::rows(ImageSection section) const {
    return section == ImageSection::macOS ? macOSRows_ : linuxRows_;
}

void ImageCatalogViewModel::startRefreshTimer(const std::optional<fs::path>& bundlesFolder) {
    // Stored before refresh because buildRows reads it. A second call replaces the running timer,
    // so two do not tick side by side.
    appURL_ = bundlesFolder;
    refresh();
    stopRefreshTimer();
    // A child of the model: it dies with it.
    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshIntervalMs);
    connect(timer_, &QTimer::timeout, this, &ImageCatalogViewModel::refresh);
    timer_->start();
}

void ImageCatalogViewModel::stopRefreshTimer() {
    if (timer_) {
        timer_->stop();
        // Deletion waits for the event loop, since a slot on rowsChanged may stop the timer from
        // within its own timeout. Clearing the pointer makes timer() report the stop at once.
        timer_->deleteLater();
    }
    timer_ = nullptr;
}

std::optional<std::int64_t> ImageCatalogViewModel::downloadedFileSize(
    const std::string& fileName) const {
    if (!appURL_ || !isValidImageFileName(fileName)) return std::nullopt;
    const fs::path file = DownloadManager::imagesFolderURL(*appURL_) / fileName;
    struct stat status {};
    // lstat looks at the name itself: a symbolic link is not a regular file and gives none, even
    // if it leads to a full image.
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(status.st_size);
}

std::vector<ImageCatalogRow> ImageCatalogViewModel::buildRows(ImageSection section) const {
    const bool macOS = section == ImageSection::macOS;
    const auto entries =
        macOS ? MacOSIPSWEntry::catalog(appURL_) : LinuxISOEntry::catalog(appURL_);
    std::vector<ImageCatalogRow> rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) {
        ImageCatalogRow row;
        row.id = entry.fileName;
        row.fileName = entry.fileName;
        row.shortName = entry.shortName;
        row.name = entry.name;
        row.type = macOS ? "IPSW" : "ISO";
        row.alias = entry.alias;
        row.section = section;
        row.distro = entry.distro;
        row.isCustom = entry.isCustom;
        row.customEntryID = entry.customEntryID;
        row.isLocalFile = entry.isLocalFile;
        if (macOS) row.notOfferedReason = catalogrows::notOfferedReason(entry.downloadURL);

        // A manager entry supplies the progress, the byte counts and the error. Without one the
        // file decides: a 5-byte file gives progress 1.0, no file gives 0.0, and the byte counts
        // stay 0.
        const auto download = downloads_.entryForFile ? downloads_.entryForFile(entry.fileName)
                                                      : std::nullopt;
        row.fileSize = downloadedFileSize(entry.fileName);
        row.status = catalogrows::rowStatus(download, row.fileSize.has_value());
        if (download) {
            row.progress = download->progress;
            row.bytesDownloaded = download->bytesDownloaded;
            row.totalBytes = download->totalBytes;
            row.speedBytesPerSec = download->speedBytesPerSec;
            if (!download->error.empty()) row.errorMessage = download->error;
        } else {
            row.progress = row.fileSize ? 1.0 : 0.0;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Both lists are replaced before the signal, so a listener sees the result of one pass. References
// and iterators to single rows from before are invalid afterwards.
void ImageCatalogViewModel::refresh() {
    macOSRows_ = buildRows(ImageSection::macOS);
    linuxRows_ = buildRows(ImageSection::linux);
    emit rowsChanged();
}

void ImageCatalogViewModel::startDownload(const ImageCatalogRow& row) {
    if (!appURL_) return;
    const auto result = downloads_.start(row.section == ImageSection::macOS, row.alias, *appURL_);
    if (!result.success) {
        services_.report(result.message.empty() ? "The download could not be started."
                                                : result.message,
                         true);
    }
    // `row` may be an element of the lists replaced here, so it must not be read after this call.
    refresh();
}

void ImageCatalogViewModel::deleteDownloadedFile(const std::string& fileName) {
    if (downloads_.statusForFile && downloads_.statusForFile(fileName) == "downloading") {
        downloads_.cancel(fileName);
    }
    std::error_code missing;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and is removed. Where nothing is there, no error is reported.
    if (appURL_ && isValidImageFileName(fileName) &&
        fs::exists(
            fs::symlink_status(DownloadManager::imagesFolderURL(*appURL_) / fileName, missing))) {
        // The image's file only: a folder of its name stays, a link goes without what it leads to.
        const Outcome removed =
            removeImageFile(fileName, DownloadManager::imagesFolderURL(*appURL_));
        if (!removed.success) {
            services_.report("Failed to delete '" + fileName + "': " + removed.message, true);
        }
    }
    refresh();
}

void ImageCatalogViewModel::cancelDownload(const std::string& fileName) {
    if (downloads_.cancel) downloads_.cancel(fileName);
    refresh();
}

std::optional<fs::path> ImageCatalogViewModel::imageFile(const std::string& fileName) const {
    if (!appURL_ || !isValidImageFileName(fileName)) return std::nullopt;
    return DownloadManager::imagesFolderURL(*appURL_) / fileName;
}

void ImageCatalogViewModel::removeCustomEntry(const common::UUID& id) {
    if (!appURL_) return;
    // The alias is worked out from an entry that carries just the id. The image file in the folder
    // is left alone.
    CustomCatalogEntry entry;
    entry.id = id;
    const auto removal =
        CustomCatalogStore::shared().removeByAlias(CustomCatalogStore::alias(entry), *appURL_);
    if (removal.error) services_.report(*removal.error, true);
    refresh();
}

Outcome ImageCatalogViewModel::addCustomEntry(const std::string& name, const std::string& url,
                                              const std::string& osType,
                                              const std::string& fileName) {
    if (!appURL_) {
        const std::string missing = BrennixManager::noBundlesFolderMessage();
        services_.report(missing, true);
        return Outcome::failure(missing);
    }
    // A file that cannot be read is refused and left as it is, as over REST and zelk.
    const Outcome added = CustomCatalogStore::shared().addEntry(
        CustomCatalogEntry{common::UUID::random(), name, url, osType, fileName, false}, *appURL_);
    if (!added.success) services_.report(added.message, true);
    refresh();
    return added;
}

// Needs a set `completion`; both callers pass a lambda of their own. For a missing folder or an
// invalid name it runs before this method returns, otherwise later from the event loop, so callers
// must finish their preparations first.
void ImageCatalogViewModel::copyIntoImages(const fs::path& source, const std::string& fileName,
                                           std::function<void(bool)> completion) {
    if (!appURL_ || !isValidImageFileName(fileName)) {
        completion(false);
        return;
    }
    const fs::path destination = DownloadManager::makeImagesFolder(*appURL_) / fileName;
    QPointer<ImageCatalogViewModel> self(this);
    std::thread([self, source, destination, completion = std::move(completion)]() mutable {
        const bool copied = copyReplacingDestination(source, destination);
        // qApp is the receiver because the model may be deleted while the worker copies. `self` is
        // tested on the main thread, where the model lives, so it cannot vanish between the test
        // and the call.
        QMetaObject::invokeMethod(
            qApp,
            [self, copied, completion = std::move(completion)] {
                if (self) completion(copied);
            },
            Qt::QueuedConnection);
    }).detach();
}

void ImageCatalogViewModel::importLocalFile(const std::string& name, const fs::path& source,
                                            const std::string& osType, const std::string& fileName,
                                            std::function<void(const Outcome&)> completion) {
    // Nothing is copied for an entry the catalog would refuse.
    if (appURL_) {
        if (const auto refusal = CustomCatalogStore::shared().changeRefusal(*appURL_)) {
            if (completion) completion(Outcome::failure(*refusal));
            return;
        }
    }
    // The callback may use the plain `this`, because copyIntoImages drops it once the model is
    // gone. Without a folder the copy is refused and the failure text below is the outcome.
    copyIntoImages(
        source, fileName,
        [this, name, osType, fileName, completion = std::move(completion)](bool copied) {
            Outcome imported = Outcome::failure(
                "Could not copy the file to the images folder. Please try again.");
            // The folder is tested again because startRefreshTimer can have cleared it while the
            // copy ran. A refusal by addEntry replaces the failure text.
            if (copied && appURL_) {
                imported = CustomCatalogStore::shared().addEntry(
                    CustomCatalogEntry{common::UUID::random(), name, "", osType, fileName, true},
                    *appURL_);
                refresh();
            }
            if (completion) completion(imported);
        });
}

void ImageCatalogViewModel::reImportLocalFile(const fs::path& source, const std::string& fileName,
                                              std::function<void(bool)> completion) {
    // The custom catalog is not written; a refresh is enough to show the new file's size.
    copyIntoImages(source, fileName, [this, completion = std::move(completion)](bool copied) {
        if (copied) refresh();
        if (completion) completion(copied);
    });
}

}  // namespace brennix
