#pragma once

#include <filesystem>
#include <optional>

#include "ui/configeditor/view/ConfigPage.h"
#include "ui/configeditor/view/ImageCatalogMenu.h"

class QComboBox;

namespace brennix {

class FilePickerView;
class Services;

// "Restore Image" of a macOS guest, kept as data: a file of the person's own or an entry of the
// restore-image catalog whose file is already in the images folder, and the DFU switch. Restore
// images are not downloaded on this host, so the page offers no download.
class RestoreImagePage : public ConfigPage {
    Q_OBJECT
public:
    RestoreImagePage(ConfigEditorModel& model, Services& services,
                     std::optional<std::filesystem::path> bundlesFolder, QWidget* parent = nullptr);

    void refresh() override;

    FilePickerView* picker() const { return picker_; }
    QComboBox* catalog() const { return catalog_; }
    // The file picker's answer: a chosen or dropped file, or none from its clear button.
    void fileChosen(const std::optional<std::filesystem::path>& path);
    // The catalog entry at `index` of entries() was chosen (none: "– Select –").
    void entryChosen(std::optional<std::size_t> index);
    const std::vector<ImageCatalogEntry>& entries() const { return entries_; }

private:
    void syncSelectionFromPath();
    std::optional<std::filesystem::path> imagesFolder() const;

    std::optional<std::filesystem::path> bundlesFolder_;
    std::vector<ImageCatalogEntry> entries_;
    FilePickerView* picker_;
    QComboBox* catalog_;
};

}  // namespace brennix
