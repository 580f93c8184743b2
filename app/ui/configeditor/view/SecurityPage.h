#pragma once

#include "ui/configeditor/view/ConfigPage.h"

namespace brennix {

// "Security": the lock password (the stored digest, masked, until a new one is typed) and the
// four permission flags.
class SecurityPage : public ConfigPage {
    Q_OBJECT
public:
    explicit SecurityPage(ConfigEditorModel& model, QWidget* parent = nullptr);

    QLineEdit* password() const { return password_; }

private:
    QLineEdit* password_;
};

}  // namespace brennix
