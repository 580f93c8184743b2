#pragma once

#include "ui/configeditor/view/ConfigPage.h"

class QLabel;

namespace brennix {

// "Provisioning" of a macOS guest: the account its first start sets up. The password typed here
// stays in the editor until Save encrypts it; with a stored one, an empty field keeps it.
class ProvisioningPage : public ConfigPage {
    Q_OBJECT
public:
    explicit ProvisioningPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    void refresh() override;

    QLineEdit* fullName() const { return fullName_; }
    QLineEdit* username() const { return username_; }
    QLineEdit* password() const { return password_; }
    QLabel* keepHint() const { return hint_; }

private:
    QLineEdit* makeField(ConfigText Provisioning::*field);

    QLineEdit* fullName_;
    QLineEdit* username_;
    QLineEdit* password_;
    QLabel* hint_;
    QCheckBox* autoLogin_;
    QCheckBox* remoteLogin_;
};

}  // namespace brennix
