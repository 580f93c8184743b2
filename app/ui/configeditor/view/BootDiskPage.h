#pragma once

#include <string>
#include <vector>

#include "ui/configeditor/view/ConfigPage.h"

class QComboBox;

namespace brennix {

// The devices a machine may start from: "Auto", every disk, CD/DVD drive and network block
// device by name in configuration order, and "Recovery" last for a macOS guest.
std::vector<std::string> bootDiskChoices(const VirtualMachineConfig& config);

// "Boot Disk": the device the machine starts from. A stored name that is no longer a choice
// shows no selection and is kept until another is picked.
class BootDiskPage : public ConfigPage {
    Q_OBJECT
public:
    explicit BootDiskPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    void refresh() override;

    QComboBox* picker() const { return picker_; }

private:
    QComboBox* picker_;
};

}  // namespace brennix
