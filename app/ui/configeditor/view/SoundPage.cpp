/*
 * Shows two switches for audio input and output, each of which writes its own flag into the
 * configuration through edit().
 */
#include "ui/configeditor/view/SoundPage.h"

#include <QCheckBox>

namespace brennix {

SoundPage::SoundPage(ConfigEditorModel& model, QWidget* parent) : ConfigPage(model, parent) {
    const auto& sound = config().sound;
    input_ = makeSwitch(sound.input, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.sound.input = on; });
    });
    addRow(tr("System Audio Input"), input_);
    output_ = makeSwitch(sound.output, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.sound.output = on; });
    });
    addRow(tr("System Audio Output"), output_);
}

// Rereads both flags, so the switches follow changes to the configuration made outside this page.
void SoundPage::refresh() {
    input_->setChecked(config().sound.input);
    output_->setChecked(config().sound.output);
}

}  // namespace brennix
