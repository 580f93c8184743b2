#pragma once

#include <filesystem>
#include <optional>

#include "ui/configeditor/view/ConfigPage.h"

class QPushButton;

namespace brennix {

class Services;

// One serial port: shown in the serial console in a colour theme, or written to a log file in
// the machine's bundle.
class SerialPortPage : public ConfigPage {
    Q_OBJECT
public:
    SerialPortPage(ConfigEditorModel& model, std::size_t portIndex,
                   std::optional<std::filesystem::path> bundlesFolder, Services& services,
                   QWidget* parent = nullptr);

    void refresh() override;

    QComboBox* modePicker() const { return mode_; }
    QComboBox* themePicker() const { return theme_; }
    QLineEdit* fileField() const { return file_; }
    // None for a template or a snapshot.
    QPushButton* revealButton() const { return reveal_; }

    // "Show in Folder": the log file in the bundle of the machine named as in the editor, when
    // its name is one the machine may write.
    void revealLogFile();

private:
    const SerialPort* port() const;
    void editPort(const std::function<void(SerialPort&)>& change);
    bool hasAllowedFileName() const;

    std::size_t index_;
    std::optional<std::filesystem::path> bundlesFolder_;
    Services& services_;
    QComboBox* mode_;
    QComboBox* theme_;
    QWidget* fileRow_;
    QLineEdit* file_;
    QPushButton* reveal_ = nullptr;
};

}  // namespace brennix
