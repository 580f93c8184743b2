/*
 * Builds the form rows for the Rosetta settings and writes each change into the configuration
 * through edit(). The constructor fills the widgets from the current configuration. refresh() then
 * ties the share name and caching controls to the enable flag.
 */
#include "ui/configeditor/view/RosettaPage.h"

#include <QCheckBox>
#include <QLineEdit>

namespace brennix {

RosettaPage::RosettaPage(ConfigEditorModel& model, QWidget* parent)
    : ConfigPage(model, parent), name_(new QLineEdit(this)) {
    const auto& rosetta = config().rosetta;
    addRow(tr("Enable"), makeSwitch(rosetta.enable, [this](bool on) {
               edit([on](VirtualMachineConfig& c) { c.rosetta.enable = on; });
           }));
    name_->setFixedWidth(150);
    name_->setText(QString::fromStdString(rosetta.name));
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        edit([&typed](VirtualMachineConfig& c) { c.rosetta.name = typed; });
    });
    addRow(tr("Share Name"), name_);
    caching_ = makeSwitch(rosetta.caching, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.rosetta.caching = on; });
    });
    addRow(tr("Caching"), caching_);
    refresh();
}

// Updates only the enabled state, not the text or the switch position. It uses name_ and caching_,
// so the constructor may call it only after both exist.
void RosettaPage::refresh() {
    const bool on = config().rosetta.enable;
    name_->setEnabled(on);
    caching_->setEnabled(on);
}

}  // namespace brennix
