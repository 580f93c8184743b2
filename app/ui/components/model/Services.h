#pragma once

#include <QImage>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brennix {

// What an open or save panel says to the person.
struct PanelOptions {
    std::string title;
    std::string message;
    std::string prompt;
    bool canCreateFolders = false;
    // The files an open panel offers, as a Qt name filter ("Images (*.png *.jpg)"); empty: all.
    std::string nameFilter;
};

// What windows ask of the desktop: alerts, panels, the file manager, the browser, the clipboard,
// notifications, the clock and the battery. The application uses QtServices; tests a recording
// double. Main thread.
class Services {
public:
    virtual ~Services() = default;

    // Shows an alert as it is (no server-mode rule).
    virtual void alert(const std::string& title, const std::string& message, bool isError) = 0;
    // A failure or an information for the person, by the alert-or-log rule: in server mode or
    // during a remote request it is logged under "Server" and nothing is shown.
    virtual void report(const std::string& message, bool isError,
                        const std::optional<std::string>& logSource = std::nullopt);
    virtual bool confirm(const std::string& message,
                         const std::optional<std::string>& informative = std::nullopt) = 0;
    virtual void fileSuccess(const std::filesystem::path& path, const std::string& message,
                             bool allowOpen) = 0;

    virtual std::optional<std::filesystem::path> chooseFolder(const PanelOptions& options) = 0;
    virtual std::optional<std::filesystem::path> chooseFile(const PanelOptions& options) = 0;
    // Where to save a PNG picture; `title` names the panel (empty: the panel's own title).
    virtual std::optional<std::filesystem::path> choosePNGSave(const std::string& name,
                                                               const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> chooseTextSave(const std::string& name) = 0;
    // Does not block: `completion` runs once, with the chosen file or none.
    virtual void chooseMovieSave(
        const std::string& name,
        std::function<void(std::optional<std::filesystem::path>)> completion) = 0;

    // Shows the file or folder in the file manager; nothing when it does not exist.
    virtual void reveal(const std::filesystem::path& path) = 0;
    // Opens an http, https or file URL with the desktop; any other text is refused and logged
    // under "Brennix". True when it was handed on.
    bool openURL(const std::string& url);

    virtual void copyText(const std::string& text) = 0;
    virtual void copyImage(const QImage& image) = 0;
    // A desktop notification, under the notification settings and the server-mode rule.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    virtual std::chrono::system_clock::time_point now() const = 0;
    // The host's battery charge in percent; none without a battery.
    virtual std::optional<int> battery() const = 0;

    // The URLs openURL hands on: http, https and file only.
    static bool isOpenableURL(const std::string& url);

protected:
    virtual void openCheckedURL(const std::string& url) = 0;
};

}  // namespace brennix
