#pragma once

#include "ui/configeditor/view/ConfigPage.h"

namespace brennix {

// "Sound": a guest input fed by the host's audio input and an output played on its speakers.
class SoundPage : public ConfigPage {
    Q_OBJECT
public:
    explicit SoundPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    void refresh() override;

    QCheckBox* inputSwitch() const { return input_; }
    QCheckBox* outputSwitch() const { return output_; }

private:
    QCheckBox* input_;
    QCheckBox* output_;
};

}  // namespace brennix
