#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace brennix {

class BrennixManager;

// What the import window does with a machine bundle opened from outside: a bundle that lies in
// the bundles folder is started through the main window; any other one is copied into the
// bundles folder under its own file name when the person presses "Import". Main thread; only
// the copy runs on a worker thread.
class ImportModel {
public:
    static constexpr std::chrono::milliseconds kCloseDelay{300};
    static constexpr const char* kHelpTopic = "import";

    struct Hooks {
        // Opens a main window (called only when none is registered).
        std::function<void()> openMainWindow;
        // Closes the import window.
        std::function<void()> dismiss;
        // The path, the busy state or the imported state changed.
        std::function<void()> changed;
    };

    ImportModel(BrennixManager& library, Hooks hooks);
    // Waits for a running copy to finish; its completion is then dropped.
    ~ImportModel();
    ImportModel(const ImportModel&) = delete;
    ImportModel& operator=(const ImportModel&) = delete;

    // The window received a bundle.
    void receive(const std::filesystem::path& url);
    // "Import".
    void startImport();
    // The help button: the main window's help on importing.
    void showHelp();

    const std::string& path() const { return path_; }
    const std::optional<std::filesystem::path>& url() const { return url_; }
    bool isImporting() const { return isImporting_; }
    bool isImported() const { return isImported_; }
    // Whether "Import" is enabled: not after an import, and not without a bundles folder.
    bool canImport() const;

private:
    void finishImport(const std::filesystem::path& source, const std::optional<std::string>& error);
    void openMainWindowIfNeeded();
    // Runs `work` on the main queue after the close delay, unless the model is gone.
    void later(std::function<void(ImportModel&)> work);
    void notifyChanged();

    BrennixManager& library_;
    Hooks hooks_;
    std::string path_;
    std::optional<std::filesystem::path> url_;
    bool isImporting_ = false;
    bool isImported_ = false;
    std::thread copier_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brennix
