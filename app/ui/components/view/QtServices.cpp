/*
 * Carries out each desktop request by handing it to a core presenter, a file panel function or Qt,
 * so the methods hold almost no logic of their own. The panel calls share one piece of state, the
 * window chosen by `parent()`, which is worked out afresh for every panel. Folder, file, PNG and
 * text choices come back as return values, while the movie save reports through its callback. Text
 * passes between `std::string` and `QString` as UTF-8.
 */
#include "ui/components/view/QtServices.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QUrl>

#include "core/Alerts.h"
#include "core/AppNotificationCenter.h"
#include "core/FileUtilities.h"
#include "core/PowerSource.h"
#include "ui/components/FilePanels.h"

namespace brennix {

QWidget* QtServices::parent() const {
    // `panelParent_` turns null by itself when its widget is destroyed, so a panel opened later
    // falls back to the active window. That may be null too, when no window of the application is
    // active.
    return panelParent_ ? panelParent_.data() : QApplication::activeWindow();
}

void QtServices::alert(const std::string& title, const std::string& message, bool isError) {
    showAlert(title, message, isError);
}

bool QtServices::confirm(const std::string& message,
                         const std::optional<std::string>& informative) {
    return confirmAlert(message, informative);
}

void QtServices::fileSuccess(const std::filesystem::path& path, const std::string& message,
                             bool allowOpen) {
    showFileSuccessAlert(path, message, allowOpen);
}

std::optional<std::filesystem::path> QtServices::chooseFolder(const PanelOptions& options) {
    return chooseDirectoryPanel(options, parent());
}

std::optional<std::filesystem::path> QtServices::chooseFile(const PanelOptions& options) {
    return chooseFilePanel(options, parent());
}

std::optional<std::filesystem::path> QtServices::choosePNGSave(const std::string& name,
                                                               const std::string& title) {
    return choosePNGSavePanel(name, parent(), title);
}

std::optional<std::filesystem::path> QtServices::chooseTextSave(const std::string& name) {
    return chooseTextSavePanel(name, parent());
}

void QtServices::chooseMovieSave(
    const std::string& name, std::function<void(std::optional<std::filesystem::path>)> completion) {
    // The callback is moved on, so it belongs to the panel function from here and must not be used
    // again in this method.
    beginSavePanel(name, std::move(completion), parent());
}

void QtServices::reveal(const std::filesystem::path& path) { revealInFolder(path); }

void QtServices::openCheckedURL(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void QtServices::copyText(const std::string& text) {
    QApplication::clipboard()->setText(QString::fromStdString(text));
}

// Replaces whatever the clipboard held, text included; `copyText` likewise replaces an image.
void QtServices::copyImage(const QImage& image) { QApplication::clipboard()->setImage(image); }

void QtServices::notify(const std::string& title, const std::string& body) {
    AppNotificationCenter::notify(title, body);
}

std::chrono::system_clock::time_point QtServices::now() const {
    return std::chrono::system_clock::now();
}

std::optional<int> QtServices::battery() const { return hostBatteryLevel(); }

}  // namespace brennix
