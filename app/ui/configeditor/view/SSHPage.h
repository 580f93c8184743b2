#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ui/configeditor/view/ConfigPage.h"

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace brennix {

class Services;

// The largest key file the page loads; real PEM keys are a few KiB.
inline constexpr std::uintmax_t kMaxPrivateKeyFileBytes = 64 * 1024;

// The whole text of a key file, or nothing when it cannot be read, is larger than
// kMaxPrivateKeyFileBytes or is not UTF-8.
std::optional<std::string> readPrivateKeyFile(const std::filesystem::path& path);

// "SSH": user, port and kind of login for the browser terminal. A typed password or key stays in
// the editor's typed credentials (never in the configuration) until the save seals it; the page
// only shows whether a sealed secret is stored.
class SSHPage : public ConfigPage {
    Q_OBJECT
public:
    SSHPage(ConfigEditorModel& model, Services& services, QWidget* parent = nullptr);

    void refresh() override;

    QLineEdit* usernameField() const { return username_; }
    IntegerStepperField* portField() const { return port_; }
    QRadioButton* passwordButton() const { return passwordButton_; }
    QRadioButton* privateKeyButton() const { return keyButton_; }
    QLineEdit* passwordField() const { return password_; }
    QPlainTextEdit* keyEditor() const { return key_; }
    QPushButton* chooseKeyButton() const { return chooseKey_; }
    QLabel* passwordHint() const { return passwordHint_; }
    QLabel* keyHint() const { return keyHint_; }
    QPushButton* clearButton() const { return clear_; }

    void chooseKeyFile();
    void clearStoredCredentials();

private:
    Services& services_;
    QLineEdit* username_;
    IntegerStepperField* port_;
    QRadioButton* passwordButton_;
    QRadioButton* keyButton_;
    QWidget* keyColumn_;
    QPushButton* chooseKey_;
    QPlainTextEdit* key_;
    QLabel* keyHint_;
    QLabel* keyNote_;
    QLineEdit* password_;
    QLabel* passwordHint_;
    QPushButton* clear_;
};

}  // namespace brennix
