/*
 * Shows the SSH login settings and keeps two stores apart: user name, port, login kind and the
 * sealed secrets live in the configuration, while a typed password or key goes into the model's
 * typed credentials. Handlers write to one of these stores, and refresh() copies both back into
 * the widgets and decides which rows and hints are visible. Loading a key file also goes through
 * the credentials instead of the text box. The constructor ends with refresh(), which needs all
 * the widgets to exist.
 */
#include "ui/configeditor/view/SSHPage.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/AtomicFile.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

// Small grey text for the hints below a field: a 10 point font becomes 8.5 points. The colour
// comes from the palette's placeholder role, so it follows the theme.
QLabel* sshHintLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

// The decoding is only a check, and the caller gets the file's bytes unchanged. A file of exactly
// 65536 bytes passes the size check, while one of 65537 bytes is refused.
std::optional<std::string> readPrivateKeyFile(const std::filesystem::path& path) {
    // One byte more than the bound tells a larger file.
    const common::FileRead read = common::readRegularFileUpTo(path, kMaxPrivateKeyFileBytes + 1);
    if (!read.content || read.content->size() > kMaxPrivateKeyFileBytes) return std::nullopt;
    const std::string& text = *read.content;
    // Stateless: a sequence cut off at the end is an error, not input kept for later.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy result, and the conversion to QString is what runs the decoder.
    // hasError() therefore has to be asked after this line.
    const QString decoded = decoder.decode(QByteArrayView(text.data(), qsizetype(text.size())));
    if (decoder.hasError()) return std::nullopt;
    return text;
}

SSHPage::SSHPage(ConfigEditorModel& model, Services& services, QWidget* parent)
    : ConfigPage(model, parent), services_(services) {
    const auto& ssh = config().ssh;
    addNote(tr("Store SSH credentials for one-click web SSH access."));

    username_ = new QLineEdit(QString::fromStdString(ssh.username), this);
    username_->setFixedWidth(175);
    // textEdited reports typing only, so the setText() in refresh() does not come back here as an
    // edit.
    connect(username_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        edit([&typed](VirtualMachineConfig& c) { c.ssh.username = typed; });
    });
    addRow(tr("Username"), username_);

    port_ = new IntegerStepperField(ssh.port, 1, 65535, 1, this);
    port_->field()->setFixedWidth(60);
    connect(port_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        edit([value](VirtualMachineConfig& c) { c.ssh.port = value; });
    });
    addRow(tr("Port"), port_);

    auto* authRow = new QWidget(this);
    auto* authLayout = new QHBoxLayout(authRow);
    authLayout->setContentsMargins(0, 0, 0, 0);
    passwordButton_ = new QRadioButton(tr("Password"), authRow);
    keyButton_ = new QRadioButton(tr("Private Key"), authRow);
    auto* authGroup = new QButtonGroup(authRow);
    authGroup->addButton(passwordButton_);
    authGroup->addButton(keyButton_);
    authLayout->addWidget(passwordButton_);
    authLayout->addWidget(keyButton_);
    authLayout->addStretch(1);
    // clicked is not emitted by setChecked(), so refresh() can set the radio buttons without
    // writing the login kind again.
    connect(passwordButton_, &QRadioButton::clicked, this, [this] {
        edit([](VirtualMachineConfig& c) { c.ssh.authType = SSHAuthType::password; });
    });
    connect(keyButton_, &QRadioButton::clicked, this, [this] {
        edit([](VirtualMachineConfig& c) { c.ssh.authType = SSHAuthType::privateKey; });
    });
    addRow(tr("Auth Type"), authRow);

    keyColumn_ = new QWidget(this);
    auto* keyLayout = new QVBoxLayout(keyColumn_);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(6);
    chooseKey_ = new QPushButton(tr("Choose File\u2026"), keyColumn_);
    connect(chooseKey_, &QPushButton::clicked, this, [this] { chooseKeyFile(); });
    key_ = new QPlainTextEdit(keyColumn_);
    key_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    key_->setFixedSize(300, 120);
    key_->setPlainText(QString::fromStdString(model.credentials().sshPrivateKey));
    // QPlainTextEdit has no signal for typing alone: textChanged also fires when the program
    // replaces the text. The comparison below drops a change that matches what the credentials
    // already hold.
    connect(key_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string typed = key_->toPlainText().toStdString();
        if (typed == this->model().credentials().sshPrivateKey) return;
        this->model().editCredentials([&typed](TypedCredentials& t) { t.sshPrivateKey = typed; });
    });
    keyLayout->addWidget(chooseKey_, 0, Qt::AlignLeft);
    keyLayout->addWidget(key_, 0, Qt::AlignLeft);
    addRow(tr("Private Key"), keyColumn_);
    keyHint_ = sshHintLabel(tr("Leave blank to keep the existing key."), this);
    // rowCount() is the first row after those in use, and column 1 puts the hint under the fields
    // instead of the labels. Each hint must therefore be added right after the row it belongs to.
    grid().addWidget(keyHint_, grid().rowCount(), 1);
    keyNote_ = sshHintLabel(tr("Paste or load the full PEM private key (Ed25519 or ECDSA)."), this);
    grid().addWidget(keyNote_, grid().rowCount(), 1);

    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setFixedWidth(175);
    password_->setText(QString::fromStdString(model.credentials().sshPassword));
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        this->model().editCredentials([&typed](TypedCredentials& t) { t.sshPassword = typed; });
    });
    addRow(tr("Password"), password_);
    passwordHint_ = sshHintLabel(tr("Leave blank to keep the existing password."), this);
    grid().addWidget(passwordHint_, grid().rowCount(), 1);

    clear_ = new QPushButton(tr("Clear Stored Credentials"), this);
    setErrorTextStyle(*clear_);
    connect(clear_, &QPushButton::clicked, this, [this] { clearStoredCredentials(); });
    grid().addWidget(clear_, grid().rowCount(), 1, Qt::AlignLeft);

    refresh();
}

// A cancelled dialog or a file that readPrivateKeyFile() refuses leaves the typed key as it was,
// without a message. The text goes to the credentials and not to key_, which takes it over in
// refresh().
void SSHPage::chooseKeyFile() {
    PanelOptions options;
    options.message = "Select a PEM private key file";
    const auto chosen = services_.chooseFile(options);
    if (!chosen) return;
    const auto text = readPrivateKeyFile(*chosen);
    if (!text) return;
    model().editCredentials([&text](TypedCredentials& t) { t.sshPrivateKey = *text; });
}

// Empties both stores once the person confirms. Clearing only the sealed values would leave a
// typed secret behind for the next save to seal.
void SSHPage::clearStoredCredentials() {
    if (!services_.confirm("Clear SSH Credentials?",
                           std::string("This will remove the stored SSH password and private key."))) {
        return;
    }
    edit([](VirtualMachineConfig& c) {
        c.ssh.encryptedPassword = std::string();
        c.ssh.encryptedPrivateKey = std::string();
    });
    model().editCredentials([](TypedCredentials& t) {
        t.sshPassword.clear();
        t.sshPrivateKey.clear();
    });
}

// Brings the widgets in line with the model. It may run while the person is typing, so a text is
// replaced only where that does not disturb the input.
void SSHPage::refresh() {
    const auto& ssh = config().ssh;
    const auto& typed = model().credentials();
    // A focused field keeps its text, as setText() would move the cursor to the end in the middle
    // of typing.
    if (!username_->hasFocus()) username_->setText(QString::fromStdString(ssh.username));
    port_->setValue(ssh.port);
    const bool keyMode = ssh.authType == SSHAuthType::privateKey;
    passwordButton_->setChecked(!keyMode);
    keyButton_->setChecked(keyMode);

    const QString key = QString::fromStdString(typed.sshPrivateKey);
    // setPlainText() resets the cursor and the undo history, so it runs only for a text that
    // differs, such as a key just loaded from a file. The blocker keeps textChanged from writing
    // the editor's version back into the credentials.
    if (key_->toPlainText() != key) {
        const QSignalBlocker block(key_);
        key_->setPlainText(key);
    }
    const QString password = QString::fromStdString(typed.sshPassword);
    if (password_->text() != password) password_->setText(password);

    setRowVisible(keyColumn_, keyMode);
    // The hint makes sense only while a sealed key exists and nothing new is typed: with a stored
    // key and an empty box it shows, and the first typed character hides it at the next refresh.
    // The password hint below follows the same rule.
    keyHint_->setVisible(keyMode && !ssh.encryptedPrivateKey.empty() &&
                         typed.sshPrivateKey.empty());
    keyNote_->setVisible(keyMode);
    setRowVisible(password_, !keyMode);
    passwordHint_->setVisible(!keyMode && !ssh.encryptedPassword.empty() &&
                              typed.sshPassword.empty());
    // Does not depend on the chosen login kind: a stored key can be cleared while the page shows
    // the password row.
    clear_->setVisible(!ssh.encryptedPassword.empty() || !ssh.encryptedPrivateKey.empty());
}

}  // namespace brennix
