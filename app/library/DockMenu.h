#pragma once

#include <boost/signals2/signal.hpp>
#include <cstdint>

namespace brennix {

class HelpViewActions;
class MainWindowActions;

// The process-wide registry through which code outside the windows reaches the main window.
// `mainView` is set when a main window is created (shown or not) and cleared when that window
// goes away. Main thread only.
class DockMenu {
public:
    static DockMenu& shared();

    // A number that moves, on the main thread, before each change of what the main view's
    // library lists: its machine names, the library itself, or which main view there is. Any
    // thread may read it; what was built from that state while the number stayed the same
    // still holds.
    static std::uint64_t listingGeneration();
    static void advanceListingGeneration();

    DockMenu() { advanceListingGeneration(); }
    ~DockMenu() { advanceListingGeneration(); }
    DockMenu(const DockMenu&) = delete;
    DockMenu& operator=(const DockMenu&) = delete;

    MainWindowActions* mainView() const { return mainView_; }

    // Registers `view` and then tells the subscribers of `mainViewSet`.
    void setMainView(MainWindowActions* view);
    // Clears the registration when `view` is the registered one.
    void clearMainView(MainWindowActions* view);

    // The open help window, if any. Clearing only ends the registration of `view` itself.
    HelpViewActions* helpView() const { return helpView_; }
    void setHelpView(HelpViewActions* view) { helpView_ = view; }
    void clearHelpView(HelpViewActions* view) {
        if (helpView_ == view) helpView_ = nullptr;
    }

    // Fires after a main window registered itself.
    boost::signals2::signal<void(MainWindowActions&)> mainViewSet;

private:
    MainWindowActions* mainView_ = nullptr;
    HelpViewActions* helpView_ = nullptr;
};

}  // namespace brennix
