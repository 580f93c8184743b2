/*
 * Builds the form that edits the startupShutdown record of a machine's configuration and keeps its
 * controls in step with that record. Data runs both ways: a user's change fires a handler that
 * writes one field through edit(), and refresh() copies the record back into the controls. The
 * handlers themselves never show, hide, enable or disable a control; refresh() decides that from
 * the record. The constructor therefore creates the controls first and calls refresh() last. The
 * battery controls may not exist, so refresh() tests for them before using them.
 */
#include "ui/configeditor/view/StartupShutdownPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <span>

#include "model/StartupShutdown.h"

namespace brennix {

namespace {

// A picker over `choices`, each shown by its text; a stored value outside them selects nothing.
template <class Enum>
QComboBox* behaviorPicker(std::span<const Enum> choices, int width, QWidget* parent) {
    auto* picker = new QComboBox(parent);
    for (Enum value : choices) {
        const auto text = toText(value);
        // The enumerator's number travels as item data, and showBehavior and pickedBehavior go by
        // it, so the order of the choices can change freely. The length is passed with the pointer
        // because the text need not end in a NUL.
        picker->addItem(QString::fromUtf8(text.data(), qsizetype(text.size())),
                        static_cast<int>(value));
    }
    picker->setFixedWidth(width);
    return picker;
}

// Looks the value up by the number stored as item data. For a value not on offer findData gives
// -1, and setCurrentIndex(-1) leaves the picker blank: a stored auto-pause action of doNothing,
// which autoPauseActions() leaves out, shows that way.
template <class Enum>
void showBehavior(QComboBox* picker, Enum value) {
    picker->setCurrentIndex(picker->findData(static_cast<int>(value)));
}

// `index` must belong to an item. For -1 the item data is empty and toInt() gives 0, which would
// be taken for a real choice.
template <class Enum>
Enum pickedBehavior(QComboBox* picker, int index) {
    return static_cast<Enum>(picker->itemData(index).toInt());
}

// Adding a control to the layout makes `row` its parent, whatever parent it was created with;
// refresh() relies on this to reach the delay row through delay_. A negative spacing keeps the
// style's own.
QWidget* startupControlRow(QWidget* parent, std::initializer_list<QWidget*> controls,
                           int spacing = -1) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) layout->setSpacing(spacing);
    for (auto* control : controls) layout->addWidget(control, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, so the controls stay together at the leading edge.
    layout->addStretch(1);
    return row;
}

// The auto-pause actions: every selectable sleep behaviour but doing nothing.
std::vector<SleepBehavior> autoPauseActions() {
    std::vector<SleepBehavior> actions;
    for (SleepBehavior value : selectableCases<SleepBehavior>()) {
        if (value != SleepBehavior::doNothing) actions.push_back(value);
    }
    return actions;
}

}  // namespace

StartupShutdownPage::StartupShutdownPage(ConfigEditorModel& model, bool hostHasBattery,
                                         QWidget* parent)
    : ConfigPage(model, parent) {
    // Used only while the controls are built: the handlers capture `this` and the new value, not
    // this reference.
    const auto& record = config().startupShutdown;

    autoStart_ = makeSwitch(record.autoStart, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.startupShutdown.autoStart = on; });
    });
    addRow(tr("Auto Start"), autoStart_);

    delay_ = new IntegerStepperField(record.startupDelay, 0, 300, 5, this);
    delay_->field()->setFixedWidth(60);
    connect(delay_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        edit([value](VirtualMachineConfig& c) { c.startupShutdown.startupDelay = value; });
    });
    auto* seconds = new QLabel(tr("seconds"), this);
    seconds->setForegroundRole(QPalette::PlaceholderText);
    auto* delayRow = startupControlRow(this, {delay_, seconds}, 6);
    addRow(tr("Startup Delay"), delayRow);

    const auto& sleepChoices = selectableCases<SleepBehavior>();
    sleep_ = behaviorPicker<SleepBehavior>(sleepChoices, 150, this);
    // activated fires only for a user's choice, unlike currentIndexChanged, so refresh() can set
    // the index without writing to the configuration.
    connect(sleep_, &QComboBox::activated, this, [this](int index) {
        const auto value = pickedBehavior<SleepBehavior>(sleep_, index);
        edit([value](VirtualMachineConfig& c) { c.startupShutdown.sleepBehavior = value; });
    });
    addRow(tr("Host Sleep"), sleep_);

    const auto& shutdownChoices = selectableCases<ShutdownBehavior>();
    shutdown_ = behaviorPicker<ShutdownBehavior>(shutdownChoices, 150, this);
    connect(shutdown_, &QComboBox::activated, this, [this](int index) {
        const auto value = pickedBehavior<ShutdownBehavior>(shutdown_, index);
        edit([value](VirtualMachineConfig& c) { c.startupShutdown.shutdownBehavior = value; });
    });
    addRow(tr("Host Shutdown"), shutdown_);

    const auto& closeChoices = selectableCases<WindowCloseBehavior>();
    close_ = behaviorPicker<WindowCloseBehavior>(closeChoices, 150, this);
    connect(close_, &QComboBox::activated, this, [this](int index) {
        const auto value = pickedBehavior<WindowCloseBehavior>(close_, index);
        edit([value](VirtualMachineConfig& c) { c.startupShutdown.windowCloseBehavior = value; });
    });
    addRow(tr("VM Close"), close_);

    // An empty widget stands in for the control, which makes this row a heading for the inactivity
    // and battery rows below it.
    addRow(tr("AutoPause"), new QWidget(this));

    // One list serves both auto-pause pickers. They copy its entries into their items, so it need
    // not outlive the constructor.
    const auto actions = autoPauseActions();
    inactivity_ = makeSwitch(record.autoPauseEnabled, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.startupShutdown.autoPauseEnabled = on; });
    });
    minutes_ = new IntegerStepperField(record.autoPauseMinutes, 1, 120, 1, this);
    minutes_->field()->setFixedWidth(50);
    connect(minutes_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        edit([value](VirtualMachineConfig& c) { c.startupShutdown.autoPauseMinutes = value; });
    });
    // The enum has to be named here: it cannot be deduced from a vector passed where a span is
    // expected.
    inactivityAction_ = behaviorPicker<SleepBehavior>(actions, 100, this);
    connect(inactivityAction_, &QComboBox::activated, this, [this](int index) {
        const auto value = pickedBehavior<SleepBehavior>(inactivityAction_, index);
        edit([value](VirtualMachineConfig& c) { c.startupShutdown.autoPauseAction = value; });
    });
    addRow(tr("Inactivity (min)"),
           startupControlRow(this, {inactivity_, minutes_, inactivityAction_}));

    // Without a battery all three pointers keep their null initialisers, which is what refresh()
    // tests.
    if (hostHasBattery) {
        battery_ = makeSwitch(record.autoPauseBatteryEnabled, [this](bool on) {
            edit([on](VirtualMachineConfig& c) { c.startupShutdown.autoPauseBatteryEnabled = on; });
        });
        level_ = new IntegerStepperField(record.autoPauseBatteryLevel, 10, 80, 5, this);
        level_->field()->setFixedWidth(50);
        connect(level_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
            edit([value](VirtualMachineConfig& c) {
                c.startupShutdown.autoPauseBatteryLevel = value;
            });
        });
        batteryAction_ = behaviorPicker<SleepBehavior>(actions, 100, this);
        connect(batteryAction_, &QComboBox::activated, this, [this](int index) {
            const auto value = pickedBehavior<SleepBehavior>(batteryAction_, index);
            edit([value](VirtualMachineConfig& c) {
                c.startupShutdown.autoPauseBatteryAction = value;
            });
        });
        addRow(tr("Battery %"), startupControlRow(this, {battery_, level_, batteryAction_}));
    }
    // Needed even though the switches and steppers got their values above: a picker that has just
    // been filled stands on its first item, and row visibility and enabled states are set only in
    // refresh().
    refresh();
}

void StartupShutdownPage::refresh() {
    const auto& record = config().startupShutdown;
    autoStart_->setChecked(record.autoStart);
    delay_->setValue(record.startupDelay);
    // The parent is the row made by startupControlRow, so the stepper, its unit and the label go
    // together. The stored delay is kept while hidden.
    setRowVisible(delay_->parentWidget(), record.autoStart);
    showBehavior(sleep_, record.sleepBehavior);
    showBehavior(shutdown_, record.shutdownBehavior);
    showBehavior(close_, record.windowCloseBehavior);

    inactivity_->setChecked(record.autoPauseEnabled);
    minutes_->setValue(record.autoPauseMinutes);
    showBehavior(inactivityAction_, record.autoPauseAction);
    // Switching auto-pause off only greys out its settings; the minutes and the action stay in the
    // record and are still shown.
    minutes_->setEnabled(record.autoPauseEnabled);
    inactivityAction_->setEnabled(record.autoPauseEnabled);

    // The three battery controls are created together, so testing one covers them all.
    if (battery_) {
        battery_->setChecked(record.autoPauseBatteryEnabled);
        level_->setValue(record.autoPauseBatteryLevel);
        showBehavior(batteryAction_, record.autoPauseBatteryAction);
        level_->setEnabled(record.autoPauseBatteryEnabled);
        batteryAction_->setEnabled(record.autoPauseBatteryEnabled);
    }
}

}  // namespace brennix
