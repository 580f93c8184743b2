/*
 * Offers the machine's lock password and four permission switches. A typed password goes into the
 * model's typed credentials, while the switches write their flags into the configuration through
 * edit().
 */
#include "ui/configeditor/view/SecurityPage.h"

#include <QCheckBox>
#include <QLineEdit>

namespace brennix {

SecurityPage::SecurityPage(ConfigEditorModel& model, QWidget* parent)
    : ConfigPage(model, parent), password_(new QLineEdit(this)) {
    addNote(tr("Protect the Virtual Machine"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setFixedWidth(175);
    password_->setText(QString::fromStdString(model.credentials().password));
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        this->model().editCredentials([&typed](TypedCredentials& t) { t.password = typed; });
    });
    addRow(tr("Password"), password_);

    const auto& security = config().security;
    // Makes the change handler for one flag from a pointer to its member, so the four switches
    // share one piece of code. The returned lambda holds the pointer by value and does not depend
    // on the local flag.
    const auto flag = [this](bool Security::*field) {
        return [this, field](bool on) {
            edit([field, on](VirtualMachineConfig& c) { c.security.*field = on; });
        };
    };
    addRow(tr("Share Clipboard"), makeSwitch(security.clipboard, flag(&Security::clipboard)));
    addRow(tr("Screenshot"), makeSwitch(security.screenshot, flag(&Security::screenshot)));
    addRow(tr("Screen Recording"), makeSwitch(security.screenRecord, flag(&Security::screenRecord)));
    addRow(tr("Dashboard Logs"), makeSwitch(security.stats, flag(&Security::stats)));
}

}  // namespace brennix
