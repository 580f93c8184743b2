#pragma once

#include "ui/configeditor/view/ConfigPage.h"

class QLabel;

namespace brennix {

// One network block device: the server's address (with the reason it is refused while it is),
// the guest's interface on Linux, read-only, sync mode and the connection time-out.
class NetworkBlockDevicePage : public ConfigPage {
    Q_OBJECT
public:
    NetworkBlockDevicePage(ConfigEditorModel& model, std::size_t deviceIndex,
                           QWidget* parent = nullptr);

    void refresh() override;

    QLineEdit* urlField() const { return url_; }
    QLabel* urlMessage() const { return message_; }
    QComboBox* interfacePicker() const { return interface_; }
    QCheckBox* readOnlySwitch() const { return readOnly_; }
    QComboBox* syncModePicker() const { return syncMode_; }
    IntegerStepperField* timeoutField() const { return timeout_; }

private:
    const NetworkBlockDevice* device() const;
    void editDevice(const std::function<void(NetworkBlockDevice&)>& change);

    std::size_t index_;
    QLineEdit* url_;
    QLabel* message_;
    QComboBox* interface_ = nullptr;
    QCheckBox* readOnly_;
    QComboBox* syncMode_;
    IntegerStepperField* timeout_;
};

}  // namespace brennix
