#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "catalog/DownloadEntry.h"
#include "catalog/DownloadManager.h"
#include "common/Outcome.h"
#include "ui/catalog/model/ImageCatalogRow.h"
#endif

namespace brennix {

class Services;

// What the image catalog asks of the download manager; `of` the application's one.
struct CatalogDownloads {
    std::function<std::optional<DownloadEntry>(const std::string& file)> entryForFile;
    std::function<std::optional<std::string>(const std::string& file)> statusForFile;
    std::function<DownloadStartResult(const std::string& file)> cancel;
    // Starts the catalog entry `alias` of the macOS (true) or Linux catalog.
    std::function<DownloadStartResult(bool macOS, const std::string& alias,
                                      const std::filesystem::path& bundlesFolder)>
        start;

    static CatalogDownloads of(DownloadManager& manager);
};

// The state of the image catalog window: both sections' rows, rebuilt every second while the
// window is shown, and every action on them. Main thread; file copies run on a worker.
class ImageCatalogViewModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kRefreshIntervalMs = 1000;

    // `services` reports refused download starts.
    ImageCatalogViewModel(CatalogDownloads downloads, Services& services,
                          QObject* parent = nullptr);

    const std::vector<ImageCatalogRow>& macOSRows() const { return macOSRows_; }
    const std::vector<ImageCatalogRow>& linuxRows() const { return linuxRows_; }
    const std::vector<ImageCatalogRow>& rows(ImageSection section) const;
    const std::optional<std::filesystem::path>& appURL() const { return appURL_; }
    // The repeating refresh; none while stopped.
    QTimer* timer() const { return timer_; }

    // Stores the folder, refreshes at once and then every second.
    void startRefreshTimer(const std::optional<std::filesystem::path>& bundlesFolder);
    void stopRefreshTimer();
    void refresh();

    // Size of a regular file of the images folder; none when missing, empty, not regular or
    // when the name is not a valid image file name.
    std::optional<std::int64_t> downloadedFileSize(const std::string& fileName) const;

    // Refused starts are reported as errors.
    void startDownload(const ImageCatalogRow& row);
    void deleteDownloadedFile(const std::string& fileName);
    // Stops a running download of the file (the manager's answer is not used), then refreshes.
    void cancelDownload(const std::string& fileName);
    // The file in the images folder; none without a folder or for an invalid name.
    std::optional<std::filesystem::path> imageFile(const std::string& fileName) const;
    // A custom catalog that cannot be read refuses both and is reported.
    void removeCustomEntry(const common::UUID& id);
    // Answers whether the entry was added; a refusal has been reported.
    Outcome addCustomEntry(const std::string& name, const std::string& url,
                           const std::string& osType, const std::string& fileName);
    // Copies the file on a worker into the images folder (replacing an image of that name only
    // once the copy is complete) and adds a local custom entry; `completion` runs on the main
    // thread with the outcome, unless the model is gone by then. While the custom catalog
    // cannot be read nothing is copied and the outcome is the catalog's refusal.
    void importLocalFile(const std::string& name, const std::filesystem::path& source,
                         const std::string& osType, const std::string& fileName,
                         std::function<void(const Outcome&)> completion);
    void reImportLocalFile(const std::filesystem::path& source, const std::string& fileName,
                           std::function<void(bool)> completion);

signals:
    void rowsChanged();

private:
    std::vector<ImageCatalogRow> buildRows(ImageSection section) const;
    void copyIntoImages(const std::filesystem::path& source, const std::string& fileName,
                        std::function<void(bool)> completion);

    CatalogDownloads downloads_;
    Services& services_;
    std::vector<ImageCatalogRow> macOSRows_;
    std::vector<ImageCatalogRow> linuxRows_;
    std::optional<std::filesystem::path> appURL_;
    QPointer<QTimer> timer_;
};

// Copies `source` into `destination` through a hidden temporary file beside it, then renames
// it over `destination`: a failed copy removes the temporary file and leaves an existing file
// as it was. True on success.
bool copyReplacingDestination(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

}  // namespace brennix
