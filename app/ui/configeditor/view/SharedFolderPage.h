#pragma once

#include <filesystem>
#include <optional>

#include "ui/configeditor/view/ConfigPage.h"

namespace brennix {

class FilePickerView;
class Services;

// One shared folder: the host folder (chosen or dropped), the name the guest
// sees it under and whether the guest may only read it.
class SharedFolderPage : public ConfigPage {
    Q_OBJECT
public:
    SharedFolderPage(ConfigEditorModel& model, std::size_t folderIndex, Services& services,
                     QWidget* parent = nullptr);

    void refresh() override;

    FilePickerView* picker() const { return picker_; }
    QLineEdit* nameField() const { return name_; }
    QCheckBox* readOnlySwitch() const { return readOnly_; }

    // What the picker reports: a folder sets the path, its bookmark and the share name from the
    // folder's last component; none empties path, bookmark and share name.
    void folderChosen(const std::optional<std::filesystem::path>& folder);

private:
    const SharedFolder* folder() const;
    void editFolder(const std::function<void(SharedFolder&)>& change);

    std::size_t index_;
    FilePickerView* picker_;
    QLineEdit* name_;
    QCheckBox* readOnly_;
};

}  // namespace brennix
