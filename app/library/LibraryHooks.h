#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace brennix {

class BrennixManager;

// The optional hooks the application installs into the machine library. Each one is called
// only when set; setting and calling are safe from any thread, and a hook runs on the caller's
// thread outside the holder's lock.
class LibraryHooks {
public:
    // Rewrites the widget data (synchronously, from refreshRunningState).
    using RefreshWidgetData = std::function<void(BrennixManager& library)>;
    // Refreshes the shortcut parameters that list machines (before each search-index change).
    using RefreshShortcutParameters = std::function<void()>;
    // The number of running machines for the badge; 0 clears it. Called on the main thread.
    using RunningCountChanged = std::function<void(int count)>;
    // The icon asset name the main window shows for a machine; set while a main window exists.
    using MainWindowIconName = std::function<std::string(const std::string& machineName)>;

    void setRefreshWidgetData(RefreshWidgetData hook);
    void setRefreshShortcutParameters(RefreshShortcutParameters hook);
    void setRunningCountChanged(RunningCountChanged hook);
    void setMainWindowIconName(MainWindowIconName hook);  // an empty function removes it

    // Each call does nothing (or answers none) when its hook is not set.
    void refreshWidgetData(BrennixManager& library) const;
    void refreshShortcutParameters() const;
    void runningCountChanged(int count) const;
    std::optional<std::string> mainWindowIconName(const std::string& machineName) const;

private:
    mutable std::mutex mutex_;
    RefreshWidgetData refreshWidgetData_;
    RefreshShortcutParameters refreshShortcutParameters_;
    RunningCountChanged runningCountChanged_;
    MainWindowIconName mainWindowIconName_;
};

}  // namespace brennix
