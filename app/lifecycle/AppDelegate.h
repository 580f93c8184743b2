#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/settings/model/ServerControl.h"

namespace brennix {

// What the delegate needs of the windowing platform, so that its rules run with a double.
class DelegatePlatform {
public:
    virtual ~DelegatePlatform() = default;

    // Runs a modal alert and answers the index of the chosen button (0 = the first).
    virtual int runModalAlert(const std::string& message, const std::string& informative,
                              const std::vector<std::string>& buttons) = 0;
    // True on a platform where nobody can answer a modal alert (offscreen).
    virtual bool isOffscreen() const = 0;
    virtual bool hasWindows() const = 0;
    // Opens a main window (the "File" > "New Window" command).
    virtual void openMainWindow() = 0;
    virtual void openWindow(const std::string& id, const nlohmann::json& value) = 0;
    // Installs the tray item (nothing when one is installed or no tray exists).
    virtual void installStatusItem() = 0;
    // Ends the event loop: the application quits.
    virtual void quit() = 0;
    // Ends the event loop without asking the windows, which cannot refuse.
    virtual void exit() { quit(); }
};

// The embedded HTTP server as the launch sequence starts it and the settings restart it.
using CommandLineServer = ServerControl;

// The application's start-up sequence, the report of a crash of the previous run, and the
// rules that keep the application from quitting under running machines. Main thread.
class AppDelegate {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds kPollInterval{500};
    static constexpr std::chrono::seconds kQuitDeadline{30};
    static constexpr std::chrono::milliseconds kWidgetRefreshDelay{1000};

    // Steps that later parts of the application plug in; each is skipped while unset.
    struct Hooks {
        CommandLineServer* server = nullptr;
        std::function<void()> refreshWidgetData;
        // Launch step 8: forwarded requests and the process's own arguments.
        std::function<void()> startHandlingRequests;
        std::function<void(bool force)> checkForUpdates;
        std::function<void()> startUSBListening;
        // Where "Application terminating" goes (standard output by default).
        std::function<void(const std::string& line)> printLine;
        // What the open configuration editors hold unsaved: one line each ("the configuration
        // of 'vm'"), none when every editor is saved.
        std::function<std::vector<std::string>()> unsavedEdits;
        Clock clock;
    };

    enum class QuitAnswer { now, cancel, later };

    AppDelegate(DelegatePlatform& platform, Hooks hooks);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence, steps 1 to 10.
    void runLaunchSequence();

    // Quits at once (answering now), refuses (cancel) or waits for the running machines to
    // stop (later), polling every 0.5 s up to 30 s. A request while waiting is ignored and
    // answered later. Unsaved changes in a configuration editor are asked about first: they
    // are lost only when the person chooses to quit anyway.
    QuitAnswer requestQuit();
    // The system's stop (SIGTERM, SIGINT): every running machine is stopped as its shutdown
    // behaviour says, or suspended when that is "Do Nothing"; a machine still running after
    // 30 s (a suspend the machine refused, a guest that ignores shutdown) is stopped. Once
    // none runs, or 30 s later, the application exits whatever its windows say. Unsaved
    // changes in a configuration editor are dropped, and the log says which.
    void systemStop();
    bool isWaitingToQuit() const { return waiting_; }

    // The two quit messages.
    static constexpr const char* kDoNothingMessage =
        "Please stop and close all virtual machines before quitting.";
    static constexpr const char* kTimeoutMessage =
        "Virtual machines could not be stopped in time. Please stop all virtual machines "
        "before shutting down.";

    // --- Crash capture.
    // Installs the terminate handler that records an uncaught exception.
    static void installCrashHandler();
    // Records a crash: the log line (with "logs" on) and the two settings keys. `frames` are
    // the stack's symbols, at most eight of them are used.
    static void recordCrash(const std::string& name, const std::optional<std::string>& reason,
                            const std::vector<std::string>& frames);

private:
    void reportPreviousCrash();
    void pollTermination(std::chrono::steady_clock::time_point deadline);
    std::chrono::steady_clock::time_point now() const;
    // A refused or timed-out quit: an error alert, or an error line under "Server".
    static void reportQuitMessage(const std::string& message);

    DelegatePlatform& platform_;
    Hooks hooks_;
    bool waiting_ = false;
    bool systemStopping_ = false;
    bool systemStopForced_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brennix
