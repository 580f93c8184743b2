#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "ui/components/view/Sheets.h"

namespace brennix {

class BrennixManager;

// The unlock prompt of a password-protected machine: "Unlock <name>", a password field, an
// error line and "Cancel" / "Ok". It only reports: "Ok" with the right password calls back with
// true, "Cancel" with false; a wrong password shows "Invalid Password" and keeps the prompt
// open. It changes nothing itself (no lock bookkeeping, no configuration) and never closes
// itself. The configuration is read anew on every attempt.
class PasswordLockView : public QWidget {
    Q_OBJECT
public:
    using Callback = std::function<void(bool unlocked)>;

    PasswordLockView(std::string name, BrennixManager& library, Callback callback,
                     QWidget* parent = nullptr);

    const std::string& machineName() const { return name_; }
    // None when the password matches the stored one, else why not.
    std::optional<std::string> verifyPassword();

    QLineEdit* passwordField() const { return password_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* errorLabel() const { return error_; }
    QString errorMessage() const { return error_->text(); }

signals:
    // After the callback: true unlocked, false cancelled.
    void finished(bool unlocked);

private:
    void confirm();
    void report(bool unlocked);

    std::string name_;
    BrennixManager& library_;
    Callback callback_;
    QLineEdit* password_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* ok_;
};

// A window-modal sheet of 300 x 250 over `parent`'s window holding a new PasswordLockView. On
// either outcome the sheet closes first, then `callback` runs; a sheet closed otherwise (the
// window manager, Escape) counts as "Cancel". The callback runs at most once.
class PasswordLockSheet : public Sheet {
    Q_OBJECT
public:
    PasswordLockSheet(std::string name, BrennixManager& library,
                      PasswordLockView::Callback callback, QWidget* parent);

    PasswordLockView* lockView() const { return view_; }

protected:
    void done(int result) override;

private:
    PasswordLockView::Callback callback_;
    PasswordLockView* view_;
    bool reported_ = false;
};

// Opens a PasswordLockSheet over `parent` (deleted once closed) and answers it.
PasswordLockSheet* showPasswordLock(QWidget* parent, const std::string& name,
                                    BrennixManager& library, PasswordLockView::Callback callback);

// What a caller does once the prompt called back with true: logs "Virtual Machine Unlocked"
// for the machine, marks it unlocked in the library and announces the run states.
void markMachineUnlocked(BrennixManager& library, const std::string& name);

}  // namespace brennix
