/*
 * Builds the rows once from the configuration as it is when the page opens, and sends each change
 * the user makes back through edit as a small function on the configuration. Later refreshes do
 * not reload the controls; they only enable or disable the lower rows.
 */
#include "ui/configeditor/view/AutoSnapshotsPage.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "model/EnumText.h"

namespace brennix {

AutoSnapshotsPage::AutoSnapshotsPage(ConfigEditorModel& model, QWidget* parent)
    : ConfigPage(model, parent) {
    const auto& autoSnapshots = config().autoSnapshots;
    addRow(tr("Enable"), makeSwitch(autoSnapshots.enable, [this](bool on) {
               edit([on](VirtualMachineConfig& c) { c.autoSnapshots.enable = on; });
           }));

    auto* prefix = new QLineEdit(QString::fromStdString(autoSnapshots.prefix), this);
    prefix->setFixedWidth(150);
    // textEdited reports typing but not text set by the program. The change borrows the local
    // string, so it has to run before edit returns.
    connect(prefix, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        edit([&typed](VirtualMachineConfig& c) { c.autoSnapshots.prefix = typed; });
    });
    prefix_ = prefix;
    addRow(tr("Snapshot Prefix"), prefix_);

    types_ = new QWidget(this);
    auto* column = new QVBoxLayout(types_);
    column->setContentsMargins(0, 0, 0, 0);
    auto* group = new QButtonGroup(types_);
    for (const auto& [type, text] : EnumTexts<AutoSnapshotType>::kCases) {
        auto* radio = new QRadioButton(QString::fromUtf8(text.data(), qsizetype(text.size())), types_);
        // Checked before toggled is connected, so showing the stored type does not count as an
        // edit.
        radio->setChecked(type == autoSnapshots.type);
        group->addButton(radio);
        column->addWidget(radio);
        connect(radio, &QRadioButton::toggled, this, [this, type](bool on) {
            // A pick toggles two buttons, the old one off and the new one on; reacting to the
            // latter alone gives one edit per pick.
            if (on) edit([type](VirtualMachineConfig& c) { c.autoSnapshots.type = type; });
        });
    }
    addRow(tr("Snapshot Type"), types_);

    count_ = new IntegerStepperField(autoSnapshots.maxSnapshots, 1, 25, 1, this);
    connect(count_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        edit([value](VirtualMachineConfig& c) { c.autoSnapshots.maxSnapshots = value; });
    });
    addRow(tr("Snapshots to Keep"), count_);
    // Comes last because refresh uses all three row pointers.
    refresh();
}

void AutoSnapshotsPage::refresh() {
    const bool on = config().autoSnapshots.enable;
    // The braced list needs a single element type, hence the cast of the stepper to QWidget*.
    for (QWidget* row : {prefix_, types_, static_cast<QWidget*>(count_)}) row->setEnabled(on);
}

}  // namespace brennix
