#pragma once

#include <filesystem>
#include <optional>

#include "ui/configeditor/view/ConfigPage.h"

#ifndef Q_MOC_RUN
#include "ui/catalog/model/ImageCatalogViewModel.h"
#endif

class QComboBox;

namespace brennix {

class LinuxISOView;
class Services;

// One CD/DVD drive: its installer image (only when a bundles folder is set, as the images and
// the catalog live there) and the bus it is attached to.
class CDPage : public ConfigPage {
    Q_OBJECT
public:
    CDPage(ConfigEditorModel& model, std::size_t cdIndex, CatalogDownloads downloads,
           Services& services, std::optional<std::filesystem::path> bundlesFolder,
           QWidget* parent = nullptr);

    void refresh() override;

    // None without a bundles folder.
    LinuxISOView* imagePicker() const { return images_; }
    QComboBox* interfacePicker() const { return interface_; }

private:
    Path drive() const;
    void editDrive(const std::function<void(Path&)>& change);

    std::size_t index_;
    LinuxISOView* images_ = nullptr;
    QComboBox* interface_;
};

}  // namespace brennix
