#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "catalog/DownloadEntry.h"
#include "catalog/ImageCatalog.h"
#include "model/OperatingSystemDistro.h"
#include "model/Path.h"
#include "ui/catalog/model/ImageCatalogViewModel.h"
#endif

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace brennix {

class FilePickerView;
class Services;

// Where the installer picker reads and writes the CD record it fills and, when given, the
// distribution it sets along with a catalog image.
struct LinuxISOBinding {
    std::function<Path()> cd;
    std::function<void(const std::function<void(Path&)>&)> editCD;
    // Empty: the owner keeps no distribution.
    std::function<void(OperatingSystemDistro)> setDistro;
};

// The installer image of a Linux guest: a file of the person's own (chosen or dropped) or an
// entry of the image catalog, which it downloads into the images folder while showing the
// progress. It writes only the CD record's path and bookmark (and the distribution) through its
// binding and never saves. Progress is read from the download manager every half second while
// a download of the selected entry runs; hiding the block stops watching, not the download.
// Main thread.
class LinuxISOView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 500;

    // `bundlesFolder` holds the images folder and the custom catalog; `machineName` names the
    // log entries of reported failures; `padding` puts the default margins around the block.
    LinuxISOView(LinuxISOBinding binding, CatalogDownloads downloads, Services& services,
                 std::filesystem::path bundlesFolder, std::string machineName,
                 const QString& selectText, bool padding, QWidget* parent = nullptr);

    // Brings the file row in line with the CD record after a change from elsewhere.
    void refresh();

    const std::vector<ImageCatalogEntry>& entries() const { return entries_; }
    std::optional<ImageCatalogEntry> selectedEntry() const;
    const std::optional<DownloadEntry>& downloadEntry() const { return downloadEntry_; }
    bool isDownloading() const;
    // The repeating poll; none while no download is watched.
    QTimer* pollTimer() const { return pollTimer_; }

    FilePickerView* picker() const { return picker_; }
    QComboBox* catalog() const { return catalog_; }
    QPushButton* downloadButton() const { return download_; }
    QWidget* progressSection() const { return progressSection_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* progressLabel() const { return progressText_; }
    QLabel* speedLabel() const { return speed_; }
    QLabel* remainingTimeLabel() const { return remaining_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Reads the catalog of the bundles folder and selects the entry whose image the CD record
    // names; runs whenever the block is shown.
    void loadCatalog();
    // The file picker's answer: a chosen or dropped file, or none from its clear button.
    void fileChosen(const std::optional<std::filesystem::path>& path, bool fromDrop);
    // Selects the entry at `index` of entries() (none: "– Select –"), as the menu does.
    void selectEntry(std::optional<std::size_t> index);
    // "Download": starts the selected entry's image and watches it.
    void downloadSelectedImage();
    // "Cancel": stops the watched download and hides the progress at once.
    void cancelSelectedDownload();
    // One tick of the poll for `file`; a finished image goes into the CD record with `distro`.
    void pollDownload(const std::string& file, OperatingSystemDistro distro);
    // Stops watching; the download goes on in the manager.
    void stopPolling();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Every change of the CD record goes through here: the record's path is shown at once,
    // whichever control changed it.
    void editCD(const std::function<void(Path&)>& change);
    Path cd() const { return binding_.cd(); }
    // Shows `index` as the selection; a person's choice (`chosen`) also applies it to the CD
    // record, while following the record only aligns the menu with it.
    void setSelection(std::optional<std::size_t> index, bool chosen);
    void selectionChanged();
    void syncSelectionFromPath();
    void useDownloadedImage(const ImageCatalogEntry& entry);
    void resumeProgressIfDownloading(const std::string& file);
    void startPolling(const std::string& file, OperatingSystemDistro distro);
    // The entry's file in the images folder; none for a name that cannot be an image's.
    std::optional<std::filesystem::path> imageFile(const std::string& fileName) const;
    bool selectedImageExists() const;
    void updateControls();

    LinuxISOBinding binding_;
    CatalogDownloads downloads_;
    Services& services_;
    std::filesystem::path bundlesFolder_;
    std::string machineName_;
    std::vector<ImageCatalogEntry> entries_;
    std::optional<std::size_t> selected_;
    std::optional<DownloadEntry> downloadEntry_;
    QPointer<QTimer> pollTimer_;

    FilePickerView* picker_;
    QWidget* catalogRow_;
    QComboBox* catalog_;
    QPushButton* download_;
    QWidget* progressDivider_;
    QWidget* progressSection_;
    QProgressBar* progressBar_;
    QLabel* progressText_;
    QLabel* speed_;
    QLabel* remaining_;
    QPushButton* cancel_;
};

}  // namespace brennix
