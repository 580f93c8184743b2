#pragma once

#include <filesystem>
#include <optional>

#include "ui/configeditor/view/ConfigPage.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace brennix {

class BrennixManager;
class Services;

// The distributions offered for Linux guests and the versions for macOS guests, in menu order.
const std::vector<OperatingSystemDistro>& linuxDistroChoices();
const std::vector<OperatingSystemDistro>& macOSVersionChoices();
// The machine icon for a system and distribution ("mac-white" on a dark palette).
std::string defaultMachineIconName(const General& general, bool dark);
// The image formats Qt reads here, as an open panel's name filter.
std::string iconFileFilter();

// What the General page works with besides the model.
struct GeneralPageSources {
    BrennixManager& library;
    Services& services;
    // The bundle whose "icon.png" the page shows and changes; none for a new machine.
    std::optional<std::filesystem::path> iconBundle;
    // The host lets guests run their own virtual machines.
    bool nestedVirtualization = false;
    // Draws a random machine name.
    std::function<std::string()> drawName;
};

// "General": name, system, distribution, notes, headless and full screen, nested
// virtualisation, the entropy device and the custom icon.
class GeneralPage : public ConfigPage {
    Q_OBJECT
public:
    GeneralPage(ConfigEditorModel& model, GeneralPageSources sources, QWidget* parent = nullptr);

    void refresh() override;

    void regenerateName();
    void chooseIcon();
    void resetIcon();

    QLineEdit* name() const { return name_; }
    QComboBox* os() const { return os_; }
    QComboBox* distro() const { return distro_; }
    QCheckBox* headless() const { return headless_; }
    QCheckBox* fullScreen() const { return fullScreen_; }
    QPushButton* resetButton() const { return reset_; }
    bool hasCustomIcon() const { return customIcon_.has_value(); }

private:
    void fillDistros();
    void showIcon();

    GeneralPageSources sources_;
    std::optional<RasterImage> customIcon_;
    QLineEdit* name_;
    QComboBox* os_;
    QLabel* distroLabel_ = nullptr;
    QComboBox* distro_;
    QPlainTextEdit* notes_;
    QCheckBox* headless_ = nullptr;
    QCheckBox* fullScreen_ = nullptr;
    QLabel* icon_;
    QPushButton* reset_;
    OperatingSystem shownOS_;
};

}  // namespace brennix
