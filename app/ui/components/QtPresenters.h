#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <utility>

#include "core/AlertPresenter.h"
#include "core/DesktopServices.h"
#include "core/GlobalHotkeyManager.h"
#include "core/MainWindowHook.h"
#include "core/NotificationPoster.h"

class QMessageBox;

namespace brennix {

// Gives an alert the width its texts need: prose wraps at a reading width, and a word longer
// than that (a path) widens the alert to stay on one line, up to two thirds of the screen; a
// path that would be split at a line end (Qt breaks after any "/") starts a line of its own.
// Call once the texts are set, before the alert shows.
void fitAlertToText(QMessageBox& box);

// Modal message boxes for the core's alerts. Main thread.
class QtAlertPresenter : public AlertPresenter {
public:
    void showAlert(const std::string& title, const std::string& message, bool isError) override;
    void showFileSuccessAlert(const std::string& path, const std::string& message,
                              bool allowOpen) override;
    bool confirmAlert(const std::string& message,
                      const std::optional<std::string>& informative) override;
};

// Desktop notifications through org.freedesktop.Notifications on the user's session bus;
// nothing when no session bus is reachable.
class DBusNotificationPoster : public NotificationPoster {
public:
    void post(const std::string& title, const std::string& body,
              const std::string& identifier) override;
};

// The file manager through org.freedesktop.FileManager1, else the parent folder through
// xdg-open, and an alert naming the folder when neither showed it; default applications
// through QDesktopServices.
class QtDesktopServices : public DesktopServices {
public:
    // `busName`: the name of the D-Bus connection the file manager is reached on; empty, the
    // user's session bus.
    explicit QtDesktopServices(QString busName = {}) : busName_(std::move(busName)) {}

    void revealInFileManager(const std::filesystem::path& path) override;
    void openWithDefaultApplication(const std::filesystem::path& path) override;

private:
    QString busName_;
};

// Server mode hides the registered main window (it stays registered); leaving it shows, raises
// and activates the window again. Any thread: the change is made on the main queue.
class QtMainWindowHook : public MainWindowHook {
public:
    void serverModeChanged(bool on) override;
};

// Turns key presses anywhere in the application into the switcher hotkey's form and consumes
// the ones the hotkey takes.
class SwitcherHotkeyFilter : public QObject {
    Q_OBJECT
public:
    // Decides on a key press; true takes it.
    using KeyHandler = std::function<bool(const KeyEvent&)>;

    // An empty `handler` hands key presses to GlobalHotkeyManager::shared().
    explicit SwitcherHotkeyFilter(KeyHandler handler = {}, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KeyHandler handler_;
};

}  // namespace brennix
