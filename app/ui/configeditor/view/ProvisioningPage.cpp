/*
 * Edits the account that a macOS guest's first start sets up. Names and switches are written into
 * the configuration as they change, while the typed password goes into the model's credentials
 * instead. refresh does not reload any text: it shows or hides the rows by the enabled switch and
 * decides whether the hint about keeping the password applies.
 */
#include "ui/configeditor/view/ProvisioningPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace brennix {

ProvisioningPage::ProvisioningPage(ConfigEditorModel& model, QWidget* parent)
    : ConfigPage(model, parent) {
    const auto& provisioning = config().provisioning;
    addNote(tr("Automate first-boot macOS account setup"));
    addRow(tr("Enable"), makeSwitch(provisioning.enabled, [this](bool on) {
               edit([on](VirtualMachineConfig& c) { c.provisioning.enabled = on; });
           }));
    fullName_ = makeField(&Provisioning::fullName);
    addRow(tr("Full Name"), fullName_);
    username_ = makeField(&Provisioning::username);
    addRow(tr("Username"), username_);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setFixedWidth(175);
    // Filled from the credentials, so a page built again in the same editor shows what was typed
    // before.
    password_->setText(QString::fromStdString(model.credentials().provisioningPassword));
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        // Needs `this->`, because the constructor's parameter `model` hides the method of that
        // name.
        this->model().editCredentials(
            [&typed](TypedCredentials& t) { t.provisioningPassword = typed; });
    });
    addRow(tr("Password"), password_);
    hint_ = new QLabel(tr("Leave blank to keep the existing password."), this);
    QFont font = hint_->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    hint_->setFont(font);
    hint_->setForegroundRole(QPalette::PlaceholderText);
    // rowCount() is read at this moment, so the hint lands below the rows added so far; moving
    // this line would separate it from the password.
    grid().addWidget(hint_, grid().rowCount(), 1);
    autoLogin_ = makeSwitch(provisioning.logsInAutomatically, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.provisioning.logsInAutomatically = on; });
    });
    addRow(tr("Auto Login"), autoLogin_);
    remoteLogin_ = makeSwitch(provisioning.enablesRemoteLogin, [this](bool on) {
        edit([on](VirtualMachineConfig& c) { c.provisioning.enablesRemoteLogin = on; });
    });
    addRow(tr("Remote Login"), remoteLogin_);
    refresh();
}

// The pointer to member selects the text to edit, so one function serves both names. The handler
// keeps that pointer and writes to the member the field was filled from.
QLineEdit* ProvisioningPage::makeField(ConfigText Provisioning::*field) {
    auto* line = new QLineEdit(QString::fromStdString(config().provisioning.*field), this);
    line->setFixedWidth(175);
    connect(line, &QLineEdit::textEdited, this, [this, field](const QString& text) {
        const std::string typed = text.toStdString();
        edit([&typed, field](VirtualMachineConfig& c) { c.provisioning.*field = typed; });
    });
    return line;
}

void ProvisioningPage::refresh() {
    const auto& provisioning = config().provisioning;
    const bool on = provisioning.enabled;
    // The casts give the list a single element type; QLineEdit and QCheckBox pointers side by side
    // would not compile.
    for (QWidget* row : {static_cast<QWidget*>(fullName_), static_cast<QWidget*>(username_),
                         static_cast<QWidget*>(password_), static_cast<QWidget*>(autoLogin_),
                         static_cast<QWidget*>(remoteLogin_)}) {
        setRowVisible(row, on);
    }
    // Shown only if leaving the field blank would keep something: with provisioning on, an
    // encrypted password stored and nothing typed it appears, and once a character is typed the
    // next refresh hides it.
    hint_->setVisible(on && !provisioning.encryptedPassword.empty() &&
                      model().credentials().provisioningPassword.empty());
}

}  // namespace brennix
