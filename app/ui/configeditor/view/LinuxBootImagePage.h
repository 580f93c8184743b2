#pragma once

#include <array>
#include <filesystem>
#include <optional>

#include "ui/configeditor/view/ConfigPage.h"

namespace brennix {

class FilePickerView;
class Services;

// "Boot Image": a direct Linux boot from a kernel image, an initial RAM disk and a root file
// system image, each a file chosen or dropped (or cleared), and the kernel's command line.
// Nothing here checks what the files hold.
class LinuxBootImagePage : public ConfigPage {
    Q_OBJECT
public:
    enum class Image { kernel, ramdisk, rootfs };

    LinuxBootImagePage(ConfigEditorModel& model, Services& services, QWidget* parent = nullptr);

    void refresh() override;

    FilePickerView* picker(Image image) const { return pickers_[static_cast<std::size_t>(image)]; }
    QLineEdit* bootArgumentsField() const { return arguments_; }

    // A picker's answer for `image`: a file sets its path and bookmark; none empties both.
    void fileChosen(Image image, const std::optional<std::filesystem::path>& path);

private:
    std::array<FilePickerView*, 3> pickers_{};
    QLineEdit* arguments_;
};

}  // namespace brennix
