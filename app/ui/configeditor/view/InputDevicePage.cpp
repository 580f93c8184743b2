/*
 * Builds two menus with one helper, which takes a pointer to the configuration field its menu
 * stands for. Each menu starts at the field's current value, and a pick travels back into the
 * model through edit().
 */
#include "ui/configeditor/view/InputDevicePage.h"

#include <QComboBox>

#include "model/EnumText.h"

namespace brennix {

InputDevicePage::InputDevicePage(ConfigEditorModel& model, QWidget* parent)
    : ConfigPage(model, parent) {
    keyboard_ = makePicker(&InputDevice::keyboard);
    addRow(tr("Keyboard"), keyboard_);
    mouse_ = makePicker(&InputDevice::mouse);
    addRow(tr("Mouse"), mouse_);
    addNote(tr("Choose legacy for Monterey"), true);
}

QComboBox* InputDevicePage::makePicker(InputDeviceType InputDevice::*field) {
    auto* picker = new QComboBox(this);
    picker->setFixedWidth(150);
    picker->addItem(tr("Mac"), static_cast<int>(InputDeviceType::mac));
    picker->addItem(tr("Legacy"), static_cast<int>(InputDeviceType::usb));
    picker->setCurrentIndex(picker->findData(static_cast<int>(config().inputDevice.*field)));
    // The member pointer is captured by value, since the handler runs long after makePicker() has
    // returned.
    connect(picker, &QComboBox::activated, this, [this, picker, field](int index) {
        const auto type = static_cast<InputDeviceType>(picker->itemData(index).toInt());
        // activated is also sent when the current item is picked again; that makes no edit.
        if (config().inputDevice.*field == type) return;
        edit([field, type](VirtualMachineConfig& c) { c.inputDevice.*field = type; });
    });
    return picker;
}

}  // namespace brennix
