#include "ui/components/QtPresenters.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVariantMap>
#include <utility>

#include "common/HostWords.h"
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

}  // namespace

void QtAlertPresenter::showAlert(const std::string& title, const std::string& message,
                                 bool isError) {
    QMessageBox box(isError ? QMessageBox::Critical : QMessageBox::Information, qs(title),
                    qs(title), QMessageBox::Ok);
    box.setInformativeText(qs(message));
    box.exec();
}

void QtAlertPresenter::showFileSuccessAlert(const std::string& path, const std::string& message,
                                            bool allowOpen) {
    QMessageBox box(QMessageBox::Information, "Success", "Success");
    box.setInformativeText(qs(message));
    QPushButton* open = allowOpen ? box.addButton("Open", QMessageBox::ActionRole) : nullptr;
    QPushButton* reveal = box.addButton(common::kShowInFolder, QMessageBox::ActionRole);
    // Return and Escape close the alert; only a click launches another program.
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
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
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(path.parent_path().string())));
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
