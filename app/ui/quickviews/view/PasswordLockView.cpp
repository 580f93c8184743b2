/*
 * Asks for a machine's password and reports the outcome, as a plain view or wrapped in a modal
 * sheet. "Ok" runs confirm, which shows the refusal from verifyPassword or passes success to
 * report; "Cancel" goes to report directly. The sheet listens to the view's finished signal and
 * turns it into a dialog result, so each way of closing it that ends in done reaches the caller's
 * callback by one path. Unlocking itself is a separate step, markMachineUnlocked, left to the
 * caller.
 */
#include "ui/quickviews/view/PasswordLockView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/LogManager.h"
#include "library/BrennixManager.h"
#include "ui/components/view/SmallViews.h"
#include "ui/quickviews/model/PasswordCheck.h"

namespace brennix {

PasswordLockView::PasswordLockView(std::string name, BrennixManager& library, Callback callback,
                                   QWidget* parent)
    : QWidget(parent),
      name_(std::move(name)),
      library_(library),
      callback_(std::move(callback)),
      password_(new QLineEdit(this)),
      error_(new QLabel(this)),
      cancel_(new QPushButton("Cancel", this)),
      ok_(new QPushButton("Ok", this)) {
    setObjectName("passwordLockView");
    auto* column = new QVBoxLayout(this);
    column->addWidget(
        new TitleView("Unlock " + QString::fromStdString(name_), QString("lock.open"), this));
    column->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Password", this));
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setAccessibleName("Password");
    row->addWidget(password_, 1);
    column->addLayout(row);

    error_->setObjectName("error");
    error_->setWordWrap(true);
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd7, 0x3a, 0x49));
    error_->setPalette(palette);
    error_->hide();
    column->addWidget(error_);
    column->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_->setObjectName("cancel");
    ok_->setObjectName("ok");
    // Return in the field submits nothing: only the buttons act.
    for (QPushButton* button : {cancel_, ok_}) {
        // Qt makes push buttons inside a dialog auto-default, so Return would click one of them
        // once this view sits in the sheet. Both properties are therefore switched off.
        button->setAutoDefault(false);
        button->setDefault(false);
        buttons->addWidget(button);
    }
    column->addLayout(buttons);

    // textChanged does not fire for the field's initial empty text, so the starting state is set
    // by hand.
    ok_->setEnabled(false);
    connect(password_, &QLineEdit::textChanged, this,
            [this](const QString& text) { ok_->setEnabled(!text.isEmpty()); });
    connect(ok_, &QPushButton::clicked, this, [this] { confirm(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { report(false); });
    password_->setFocus();
}

std::optional<std::string> PasswordLockView::verifyPassword() {
    // Read anew on every attempt: a configuration that does not read says why.
    const auto config = library_.configRead(name_, false);
    if (!config) return config.message();
    // The stored hash is tested before it is dereferenced. A configuration without one is refused
    // with the same text as a wrong password.
    if (!config->security.passwordHashed ||
        !lockPasswordMatches(password_->text().toStdString(),
                             std::string(*config->security.passwordHashed))) {
        return std::string("Invalid Password");
    }
    return std::nullopt;
}

void PasswordLockView::confirm() {
    if (password_->text().isEmpty()) return;
    const auto refusal = verifyPassword();
    if (!refusal) {
        error_->clear();
        error_->hide();
        report(true);
        return;
    }
    error_->setText(QString::fromStdString(*refusal));
    error_->show();
}

// The signal is emitted from this object after the callback returns, so the callback must not
// delete the view.
void PasswordLockView::report(bool unlocked) {
    if (callback_) callback_(unlocked);
    emit finished(unlocked);
}

PasswordLockSheet::PasswordLockSheet(std::string name, BrennixManager& library,
                                     PasswordLockView::Callback callback, QWidget* parent)
    : Sheet(parent), callback_(std::move(callback)) {
    setObjectName("passwordLockSheet");
    setWindowTitle("Unlock " + QString::fromStdString(name));
    setFixedSize(300, 250);
    // The view gets no callback of its own; the sheet relies on finished, or the caller would be
    // answered before the sheet closes. The name is moved here, so the title above has to be set
    // first.
    view_ = new PasswordLockView(std::move(name), library, {}, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    connect(view_, &PasswordLockView::finished, this,
            [this](bool unlocked) { done(unlocked ? Accepted : Rejected); });
    view_->passwordField()->setFocus();
}

void PasswordLockSheet::done(int result) {
    // The base class closes the sheet before the caller hears of it, so a callback can open
    // another window without this one in the way.
    Sheet::done(result);
    if (reported_) return;
    // Set before the callback runs, so a call to done from inside it cannot report a second time.
    reported_ = true;
    if (callback_) callback_(result == Accepted);
}

PasswordLockSheet* showPasswordLock(QWidget* parent, const std::string& name,
                                    BrennixManager& library,
                                    PasswordLockView::Callback callback) {
    auto* sheet = new PasswordLockSheet(name, library, std::move(callback), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

void markMachineUnlocked(BrennixManager& library, const std::string& name) {
    LogManager::shared().log(name, LogType::info, "Virtual Machine Unlocked");
    // The lock is cleared before the refresh, so that whatever reacts to the refresh already finds
    // the machine unlocked.
    library.setLocked(name, false);
    library.refreshRunningState();
}

}  // namespace brennix
