#pragma once

#include "ui/configeditor/view/ConfigPage.h"

class QComboBox;

namespace brennix {

// "Startup & Shutdown": automatic start, what host sleep, host shutdown and closing the window do
// to the machine, and automatic pausing after inactivity or on a low battery. The battery row
// shows only when the host has an internal battery at the time the page is built.
class StartupShutdownPage : public ConfigPage {
    Q_OBJECT
public:
    StartupShutdownPage(ConfigEditorModel& model, bool hostHasBattery, QWidget* parent = nullptr);

    void refresh() override;

    QCheckBox* autoStartSwitch() const { return autoStart_; }
    IntegerStepperField* delayField() const { return delay_; }
    QComboBox* sleepPicker() const { return sleep_; }
    QComboBox* shutdownPicker() const { return shutdown_; }
    QComboBox* closePicker() const { return close_; }
    QCheckBox* inactivitySwitch() const { return inactivity_; }
    IntegerStepperField* inactivityMinutes() const { return minutes_; }
    QComboBox* inactivityAction() const { return inactivityAction_; }
    // None on a host without a battery.
    QCheckBox* batterySwitch() const { return battery_; }
    IntegerStepperField* batteryLevel() const { return level_; }
    QComboBox* batteryAction() const { return batteryAction_; }

private:
    QCheckBox* autoStart_;
    IntegerStepperField* delay_;
    QComboBox* sleep_;
    QComboBox* shutdown_;
    QComboBox* close_;
    QCheckBox* inactivity_;
    IntegerStepperField* minutes_;
    QComboBox* inactivityAction_;
    QCheckBox* battery_ = nullptr;
    IntegerStepperField* level_ = nullptr;
    QComboBox* batteryAction_ = nullptr;
};

}  // namespace brennix
