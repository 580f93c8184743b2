#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "ui/configeditor/view/ConfigPage.h"

#ifndef Q_MOC_RUN
#include "core/DisplayModes.h"
#endif

class QComboBox;
class QLabel;
class QRadioButton;

namespace brennix {

// The host's sizes as presets: ascending by width, then by height.
std::vector<Resolution> sortedDisplayResolutions(const std::unordered_set<Resolution>& sizes);

// "Display": following the window or a forced size, width, height, pixel density (macOS guests
// only) and the host's own display sizes as presets.
class DisplayPage : public ConfigPage {
    Q_OBJECT
public:
    DisplayPage(ConfigEditorModel& model, std::vector<Resolution> presets,
                QWidget* parent = nullptr);

    void refresh() override;

    QRadioButton* autoButton() const { return auto_; }
    QRadioButton* forceButton() const { return force_; }
    QLineEdit* widthField() const { return width_; }
    QLineEdit* heightField() const { return height_; }
    QLineEdit* ppiField() const { return ppi_; }
    QComboBox* presetPicker() const { return presets_; }
    QLabel* presetLabel() const { return presetLabel_; }
    // Chooses the entry at `index` of presetPicker() (0: "None").
    void choosePreset(int index);

private:
    QLineEdit* numberField(std::int64_t Display::*field, int width);
    void syncSelectedPreset();

    std::vector<Resolution> resolutions_;
    QRadioButton* auto_;
    QRadioButton* force_;
    QLineEdit* width_;
    QLineEdit* height_;
    QLineEdit* ppi_;
    QComboBox* presets_;
    QLabel* presetLabel_ = nullptr;
    // The size the picker's selection was last matched against.
    std::int64_t syncedWidth_ = -1;
    std::int64_t syncedHeight_ = -1;
};

}  // namespace brennix
