#pragma once

#include "ui/configeditor/view/ConfigPage.h"

class QComboBox;

namespace brennix {

// "Input Devices" of a macOS guest: "Mac" or "Legacy" for the keyboard and the mouse.
class InputDevicePage : public ConfigPage {
    Q_OBJECT
public:
    explicit InputDevicePage(ConfigEditorModel& model, QWidget* parent = nullptr);

    QComboBox* keyboard() const { return keyboard_; }
    QComboBox* mouse() const { return mouse_; }

private:
    QComboBox* makePicker(InputDeviceType InputDevice::*field);

    QComboBox* keyboard_;
    QComboBox* mouse_;
};

}  // namespace brennix
