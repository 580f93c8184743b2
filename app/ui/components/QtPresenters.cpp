#include "ui/components/QtPresenters.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextLayout>
#include <QUrl>
#include <QVariantMap>
#include <algorithm>
#include <utility>

#include "common/HostWords.h"
#include "core/Alerts.h"
#include "core/GlobalHotkeyManager.h"
#include "core/MainQueue.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/KeyRecorder.h"

namespace brennix {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// How long a file manager may take to show an item before its folder is opened instead.
constexpr int kFileManagerTimeoutMs = 3000;

// The width prose wraps at in an alert, and what an alert's frame and icon take beside the text.
constexpr int kAlertProseWidth = 560;
constexpr int kAlertChromeWidth = 160;
// An absolute or home path in a message, up to the colon, quote or line end that closes it.
const QRegularExpression kAlertPath(QStringLiteral("(?:^|(?<=[\\s\"“'(]))~?/[^:\"”'\\n]+"));

// `paragraph` (no line breaks) with a path that a word-wrapped layout `width` pixels wide would
// split across lines (Qt breaks after any "/", even a path's first) moved to the start of a line
// of its own: the space before it, or before its opening quote, becomes a line break. A path
// longer than a line still wraps.
QString keepPathsTogether(const QString& paragraph, const QFont& font, int width) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
    }
    layout.endLayout();
    auto paths = kAlertPath.globalMatch(paragraph);
    while (paths.hasNext()) {
        const auto path = paths.next();
        const int first = layout.lineForTextPosition(int(path.capturedStart())).lineNumber();
        const int last = layout.lineForTextPosition(int(path.capturedEnd()) - 1).lineNumber();
        if (first == last) continue;
        qsizetype at = path.capturedStart();
        if (at > 0 && QStringLiteral("\"“'(").contains(paragraph.at(at - 1))) --at;
        if (at > 0 && paragraph.at(at - 1) == ' ') {
            return paragraph.left(at - 1) + '\n' +
                   keepPathsTogether(paragraph.mid(at), font, width);
        }
    }
    return paragraph;
}

}  // namespace

void fitAlertToText(QMessageBox& box) {
    const QScreen* screen =
        box.screen() != nullptr ? box.screen() : QGuiApplication::primaryScreen();
    // Qt breaks words anywhere in an alert wider than 1000 pixels.
    const int limit =
        (screen != nullptr ? std::min(screen->availableGeometry().width() * 2 / 3, 1000) : 1000) -
        kAlertChromeWidth;
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = box.findChild<QLabel*>(name);
        if (label == nullptr || label->text().isEmpty()) continue;
        label->ensurePolished();
        const QFontMetrics metrics(label->font());
        int widestLine = 0;
        int longestWord = 0;
        for (const QString& line : label->text().split('\n')) {
            widestLine = std::max(widestLine, metrics.horizontalAdvance(line));
            for (const QString& word : line.split(' ', Qt::SkipEmptyParts)) {
                longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
            }
            // A path is read as one word, spaces in folder names included.
            auto paths = kAlertPath.globalMatch(line);
            while (paths.hasNext()) {
                longestWord = std::max(
                    longestWord, metrics.horizontalAdvance(paths.next().captured().trimmed()));
            }
        }
        // What the label adds around its text (margins, indent): its one-line width less the
        // text's.
        const bool wraps = label->wordWrap();
        label->setWordWrap(false);
        const int slack = std::max(0, label->sizeHint().width() - widestLine) + 1;
        label->setWordWrap(wraps);
        const int width =
            std::min({widestLine + slack, std::max(longestWord + slack, kAlertProseWidth), limit});
        label->setMinimumWidth(width);
        // Qt may break a path after any "/": one that would straddle a line end starts a line.
        QStringList paragraphs = label->text().split('\n');
        for (QString& paragraph : paragraphs) {
            paragraph = keepPathsTogether(paragraph, label->font(), width - slack);
        }
        label->setText(paragraphs.join('\n'));
    }
}

void QtAlertPresenter::showAlert(const std::string& title, const std::string& message,
                                 bool isError) {
    // The title is the window's; the text starts with the message. What follows its first
    // empty line is detail, shown smaller beneath.
    const QString text = qs(message);
    const qsizetype detail = text.indexOf(QStringLiteral("\n\n"));
    QMessageBox box(isError ? QMessageBox::Critical : QMessageBox::Information, qs(title),
                    detail < 0 ? text : text.left(detail), QMessageBox::Ok);
    if (detail >= 0) box.setInformativeText(text.mid(detail + 2));
    fitAlertToText(box);
    box.exec();
}

void QtAlertPresenter::showFileSuccessAlert(const std::string& path, const std::string& message,
                                            bool allowOpen) {
    QMessageBox box(QMessageBox::Information, "Success", qs(message));
    QPushButton* open = allowOpen ? box.addButton("Open", QMessageBox::ActionRole) : nullptr;
    QPushButton* reveal = box.addButton(common::kShowInFolder, QMessageBox::ActionRole);
    // Return and Escape close the alert; only a click launches another program.
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    fitAlertToText(box);
    box.exec();
    auto* services = DesktopServices::installed();
    if (services == nullptr) return;
    if (open != nullptr && box.clickedButton() == open) {
        services->openWithDefaultApplication(path);
    } else if (box.clickedButton() == reveal) {
        services->revealInFileManager(path);
    }
}

bool QtAlertPresenter::confirmAlert(const std::string& message,
                                    const std::optional<std::string>& informative) {
    QMessageBox box(QMessageBox::Warning, qs(message), qs(message),
                    QMessageBox::Ok | QMessageBox::Cancel);
    if (informative) box.setInformativeText(qs(*informative));
    fitAlertToText(box);
    return box.exec() == QMessageBox::Ok;
}

void DBusNotificationPoster::post(const std::string& title, const std::string& body,
                                  const std::string&) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusInterface notifications("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", bus);
    if (!notifications.isValid()) return;
    notifications.asyncCall("Notify", QString("Brennix"), 0u, QString("brennix"), qs(title),
                            qs(body), QStringList(), QVariantMap(), -1);
}

void QtDesktopServices::revealInFileManager(const std::filesystem::path& path) {
    const QUrl item = QUrl::fromLocalFile(QString::fromStdString(path.string()));
    QDBusConnection bus =
        busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
    if (bus.isConnected()) {
        // One call, no introspection first: the bus starts a file manager that is not running,
        // and a missing one answers at once.
        QDBusMessage showItems = QDBusMessage::createMethodCall(
            "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems");
        showItems << QStringList{item.toString()} << QString();
        const QDBusMessage reply = bus.call(showItems, QDBus::Block, kFileManagerTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
    // The folder goes to xdg-open, whose exit status tells whether anything showed it: it
    // fails ("no method available") on a desktop without a file manager. It runs beside the
    // window, which never waits for it; one that still runs when Brennix quits is ended, not
    // the file manager it started.
    const std::string folder = path.parent_path().string();
    const std::string failure =
        "No file manager could show " + path.string() + ". Open its folder yourself: " + folder;
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setObjectName("folderOpener");
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    opener->setStandardInputFile(QProcess::nullDevice());
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, failure](int code, QProcess::ExitStatus status) {
                         if (status != QProcess::NormalExit || code != 0) {
                             showAlert("Error", failure, true);
                         }
                         opener->deleteLater();
                     });
    QObject::connect(opener, &QProcess::errorOccurred, opener,
                     [opener, failure](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) return;
                         showAlert("Error", failure, true);
                         opener->deleteLater();
                     });
    opener->start("xdg-open", {QString::fromStdString(folder)});
}

void QtDesktopServices::openWithDefaultApplication(const std::filesystem::path& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

void QtMainWindowHook::serverModeChanged(bool on) {
    MainQueue::shared().post([on] {
        auto* window = dynamic_cast<QWidget*>(DockMenu::shared().mainView());
        if (window == nullptr) return;
        if (on) {
            window->hide();
        } else {
            WindowRouter::present(*window);
        }
    });
}

SwitcherHotkeyFilter::SwitcherHotkeyFilter(KeyHandler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

bool SwitcherHotkeyFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    // A shortcut being recorded goes to the recorder, even the switcher's own.
    if (auto* recorder = qobject_cast<KeyRecorderButton*>(QApplication::focusWidget());
        recorder != nullptr && recorder->isRecording()) {
        return false;
    }
    const auto pressed = keyEventFromQt(*static_cast<QKeyEvent*>(event));
    if (!pressed) return false;
    return handler_ ? handler_(*pressed) : GlobalHotkeyManager::shared().handleKeyEvent(*pressed);
}

}  // namespace brennix
