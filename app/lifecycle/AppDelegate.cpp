/*
 * Runs the application's start, its crash record and its end. A crash is stored in the settings by
 * the terminate handler and reported by the next launch sequence. requestQuit and systemStop both
 * end in pollTermination, which posts itself on the main queue until no machine runs or the
 * deadline passes. They share waiting_, which keeps a single poll under way, and systemStopping_,
 * which makes that poll force the machines and exit instead of giving up. Posted callbacks hold a
 * weak pointer to alive_, so one that fires after the delegate is gone does nothing.
 */
#include "lifecycle/AppDelegate.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <typeinfo>

#include "common/GroupUserDefaultManager.h"
#include "core/Alerts.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

constexpr const char* kPreviousCrashDetectedKey = "previousCrashDetected";
constexpr const char* kPreviousCrashMessageKey = "previousCrashMessage";
constexpr std::size_t kMaxStackFrames = 8;

std::string demangle(const char* name) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled is used as it stands; a demangled one is a malloc'd buffer,
    // which is copied and then freed.
    if (status != 0 || demangled == nullptr) return name;
    std::string result(demangled);
    std::free(demangled);
    return result;
}

// Runs as the std::terminate handler, which must not return, hence the abort at the end. Without a
// current exception, as when std::terminate is called directly, the name stays "std::terminate"
// and there is no reason.
[[noreturn]] void handleTerminate() {
    std::string name = "std::terminate";
    std::optional<std::string> reason;
    if (std::type_info* type = abi::__cxa_current_exception_type()) {
        name = demangle(type->name());
        try {
            // Rethrowing is the way to reach what() here. An exception not derived from
            // std::exception falls to the empty handler and leaves the reason unset, which
            // recordCrash words as "no reason".
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& error) {
            reason = error.what();
        } catch (...) {
        }
    }
    // Room for ten addresses; recordCrash uses the first eight of the frames it is given.
    void* addresses[kMaxStackFrames + 2];
    const int count = ::backtrace(addresses, int(std::size(addresses)));
    std::vector<std::string> frames;
    if (char** symbols = ::backtrace_symbols(addresses, count)) {
        for (int i = 0; i < count; ++i) frames.emplace_back(symbols[i]);
        // backtrace_symbols allocates one block for the array and its strings, so a single free
        // releases it all. When it answers null, the crash is recorded without frames.
        std::free(symbols);
    }
    AppDelegate::recordCrash(name, reason, frames);
    std::abort();
}

// Replaces each line break by a space, so that a reason spanning several lines still makes a
// single log line.
std::string withoutLineBreaks(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

AppDelegate::AppDelegate(DelegatePlatform& platform, Hooks hooks)
    : platform_(platform), hooks_(std::move(hooks)) {}

AppDelegate::~AppDelegate() { *alive_ = false; }

// Deadlines are set and compared through this one clock, so a clock given in the hooks governs
// both. The delay between polls comes from the main queue instead.
std::chrono::steady_clock::time_point AppDelegate::now() const {
    return hooks_.clock ? hooks_.clock() : std::chrono::steady_clock::now();
}

void AppDelegate::installCrashHandler() { std::set_terminate(handleTerminate); }

void AppDelegate::recordCrash(const std::string& name, const std::optional<std::string>& reason,
                              const std::vector<std::string>& frames) {
    // A std::runtime_error with the text "disk full" gives "std::runtime_error: disk full".
    const std::string message = name + ": " + reason.value_or("no reason");
    auto& settings = UserDefaultManager::shared();
    if (settings.boolForKey("logs")) {
        std::string stack;
        for (std::size_t i = 0; i < frames.size() && i < kMaxStackFrames; ++i) {
            if (i > 0) stack += " | ";
            stack += frames[i];
        }
        const LogEntry entry{
            std::chrono::system_clock::now(), "Brennix", LogType::error,
            withoutLineBreaks("Unhandled exception \u2014 " + message + " | " + stack)};
        auto& log = LogManager::shared();
        log.runSync([&] { log.writeImmediately(entry); });
    }
    // Set whether or not logging is on, because the next launch relies on this key to know of the
    // crash.
    settings.set(kPreviousCrashDetectedKey, true);
    settings.set(kPreviousCrashMessageKey, message);
}

void AppDelegate::runLaunchSequence() {
    // 1.
    installCrashHandler();
    // 2.
    reportPreviousCrash();
    // 3. (4., window tabbing, does not exist here.)
    if (!platform_.hasWindows()) platform_.openMainWindow();
    // 5.
    if (UserDefaultManager::shared().boolForKey("menuBarIcon", true)) {
        platform_.installStatusItem();
    }
    // 6. Reading the token creates it when missing.
    auto& group = common::GroupUserDefaultManager::shared();
    // A group store that does not read is left as it is, and said where the person looks: on
    // the standard error, in the log, and in the Settings window.
    (void)group.cliToken();
    // Either notice, both or neither may be present. They are reported without stopping the
    // launch, and the server below may still start.
    for (const auto& notice : {group.unreadableNotice(), group.cliTokenNotice()}) {
        if (!notice) continue;
        std::fprintf(stderr, "%s\n", notice->c_str());
        std::fflush(stderr);
        LogManager::shared().log("Brennix", LogType::error, *notice);
    }
    // Comes after the token was read above, so a missing token has been created before the server
    // starts.
    if (group.cliServer() && hooks_.server != nullptr) hooks_.server->start(group.httpPort());
    // 7.
    std::weak_ptr<bool> alive = alive_;
    MainQueue::shared().postAfter(kWidgetRefreshDelay, [this, alive] {
        if (alive.expired()) return;
        // Checked when the delay ends, not when it is posted, since the main window may register
        // or go away in between.
        if (DockMenu::shared().mainView() != nullptr && hooks_.refreshWidgetData) {
            hooks_.refreshWidgetData();
        }
    });
    // 8.
    if (hooks_.startHandlingRequests) hooks_.startHandlingRequests();
    // 9.
    if (hooks_.checkForUpdates) hooks_.checkForUpdates(false);
    // 10.
    if (UserDefaultManager::shared().boolForKey("usbPassthroughEnabled") &&
        hooks_.startUSBListening) {
        hooks_.startUSBListening();
    }
}

void AppDelegate::reportPreviousCrash() {
    auto& settings = UserDefaultManager::shared();
    if (!settings.boolForKey(kPreviousCrashDetectedKey)) return;
    // Cleared before any alert is shown, so one crash is reported at one launch, even if that
    // launch ends while the alert is open.
    settings.set(kPreviousCrashDetectedKey, false);
    settings.set(kPreviousCrashMessageKey, "");
    const bool logs = settings.boolForKey("logs");
    const std::string message = "Brennix crashed in the previous session";
    const std::string informative =
        logs ? "An unhandled exception was detected and written to the Logs. Open the Logs to "
               "review the details?"
             : "An unhandled exception was detected. Enable logging in Settings to capture "
               "details in future crashes.";
    // A modal alert would wait for an answer nobody can give, so the text goes to the log.
    if (platform_.isOffscreen()) {
        LogManager::shared().log("Brennix", LogType::info, message + ". " + informative);
        return;
    }
    if (logs) {
        const int choice = platform_.runModalAlert(message, informative, {"Open Logs", "Dismiss"});
        if (choice == 0 && DockMenu::shared().mainView() != nullptr) {
            platform_.openWindow("logs-view", "Logs");
        }
    } else {
        platform_.runModalAlert(message, informative, {"OK"});
    }
}

namespace {

std::string joinedEdits(const std::vector<std::string>& edits) {
    std::string joined;
    for (std::size_t index = 0; index < edits.size(); ++index) {
        // The last item is joined with " and ", those before it with a comma: three edits give "a,
        // b and c", two give "a and b".
        if (index > 0) joined += index + 1 == edits.size() ? " and " : ", ";
        joined += edits[index];
    }
    return joined;
}

}  // namespace

AppDelegate::QuitAnswer AppDelegate::requestQuit() {
    // A poll is already running; a second one would bring its own deadline and end the application
    // twice.
    if (waiting_) return QuitAnswer::later;
    if (const auto edits = hooks_.unsavedEdits ? hooks_.unsavedEdits() : std::vector<std::string>{};
        !edits.empty()) {
        if (platform_.isOffscreen()) {
            // Nobody can answer: the quit goes on, and the log says what it dropped.
            LogManager::shared().log("Brennix", LogType::error,
                                     "Unsaved changes were dropped at quit: " +
                                         joinedEdits(edits) + ".");
        } else if (platform_.runModalAlert(
                       "Do you want to quit Brennix and lose your unsaved changes?",
                       "Unsaved changes: " + joinedEdits(edits) + ".", {"Cancel", "Quit"}) != 1) {
            // Index 1 is "Quit"; whatever else the alert answers keeps the application open.
            return QuitAnswer::cancel;
        }
    }
    MainWindowActions* view = DockMenu::shared().mainView();
    // Without a registered main window there is no library to ask, so the quit is not held back.
    if (view == nullptr) {
        platform_.quit();
        return QuitAnswer::now;
    }
    BrennixManager& library = view->library();
    bool anyRunning = false;
    bool anyDoNothing = false;
    for (const auto& [name, handle] : library.virtualMachines()) {
        if (!handle || handle->state() == MachineState::stopped) continue;
        anyRunning = true;
        auto config = library.configRead(name, true);
        // A configuration that does not read counts as "do nothing", the cautious choice: it
        // blocks the quit instead of assuming that the machine will stop.
        const auto behavior =
            config ? config->startupShutdown.shutdownBehavior : ShutdownBehavior::doNothing;
        if (behavior == ShutdownBehavior::doNothing) anyDoNothing = true;
    }
    if (!anyRunning) {
        platform_.quit();
        return QuitAnswer::now;
    }
    // One such machine is enough to refuse, whatever the others are set to, and no wait begins.
    if (anyDoNothing) {
        reportQuitMessage(kDoNothingMessage);
        return QuitAnswer::cancel;
    }
    // Set before the first poll is posted, so that a further request meets the check at the top.
    // The poll clears it when it ends.
    waiting_ = true;
    const auto deadline = now() + kQuitDeadline;
    std::weak_ptr<bool> alive = alive_;
    MainQueue::shared().postAfter(kPollInterval, [this, alive, deadline] {
        if (!alive.expired()) pollTermination(deadline);
    });
    return QuitAnswer::later;
}

void AppDelegate::systemStop() {
    // A repeated signal changes nothing: the machines are told once and the deadline is not
    // extended.
    if (systemStopping_) return;
    systemStopping_ = true;
    LogManager::shared().log("Server", LogType::info, "Stop requested by the system");
    if (const auto edits = hooks_.unsavedEdits ? hooks_.unsavedEdits() : std::vector<std::string>{};
        !edits.empty()) {
        LogManager::shared().log("Brennix", LogType::error,
                                 "Unsaved changes were dropped at the system's stop: " +
                                     joinedEdits(edits) + ".");
    }
    MainWindowActions* view = DockMenu::shared().mainView();
    // A start still to reach its emulator (behind a snapshot or the host's probe) would only
    // be killed at the quit deadline, its state unsaved: it is cancelled, and said so.
    if (view != nullptr) view->library().cancelStartsForSystemStop();
    if (view == nullptr || !view->library().hasRunningVirtualMachine()) {
        platform_.exit();
        return;
    }
    for (const auto& [name, handle] : view->library().virtualMachines()) {
        // The cast gives null for an empty handle and for another kind of handle, and both are
        // skipped.
        if (auto* manager = dynamic_cast<VirtualMachineManager*>(handle.get())) {
            manager->handleHostWillPowerOff(true);
        }
    }
    // That poll keeps the deadline of the quit request. If the quit was asked at 0 s and the
    // system's stop comes at 20 s, machines still running are forced at about 30 s, not 50 s.
    if (waiting_) return;  // the poll under way exits
    waiting_ = true;
    const auto deadline = now() + kQuitDeadline;
    std::weak_ptr<bool> alive = alive_;
    MainQueue::shared().postAfter(kPollInterval, [this, alive, deadline] {
        if (!alive.expired()) pollTermination(deadline);
    });
}

// Looks once at the machines and then ends the application, posts the next look, forces the
// machines or gives up. The deadline travels as an argument, so the forced round simply polls with
// a new one.
void AppDelegate::pollTermination(std::chrono::steady_clock::time_point deadline) {
    MainWindowActions* view = DockMenu::shared().mainView();
    if (view == nullptr || !view->library().hasRunningVirtualMachine()) {
        // Cleared before the platform is told to end, so a quit request made from then on is
        // judged afresh instead of being answered "later".
        waiting_ = false;
        if (hooks_.printLine) {
            hooks_.printLine("Application terminating");
        } else {
            std::printf("Application terminating\n");
            std::fflush(stdout);
        }
        if (systemStopping_) {
            platform_.exit();
        } else {
            platform_.quit();
        }
        return;
    }
    if (now() < deadline) {
        std::weak_ptr<bool> alive = alive_;
        MainQueue::shared().postAfter(kPollInterval, [this, alive, deadline] {
            if (!alive.expired()) pollTermination(deadline);
        });
        return;
    }
    // Entered once, thanks to systemStopForced_. It allows a second 30 s, so a system stop that
    // began its own poll lasts about 60 s at most before the exit below.
    if (systemStopping_ && !systemStopForced_) {
        systemStopForced_ = true;
        LogManager::shared().log("Server", LogType::info,
                                 "Stopping the virtual machines still running");
        for (const auto& [name, handle] : view->library().virtualMachines()) {
            if (auto* manager = dynamic_cast<VirtualMachineManager*>(handle.get())) {
                manager->handleHostWillPowerOff(true, true);
            }
        }
        const auto next = now() + kQuitDeadline;
        std::weak_ptr<bool> alive = alive_;
        MainQueue::shared().postAfter(kPollInterval, [this, alive, next] {
            if (!alive.expired()) pollTermination(next);
        });
        return;
    }
    // The wait is over with machines still running. After an ordinary request the application
    // stays open and a new quit can be asked for.
    waiting_ = false;
    reportQuitMessage(kTimeoutMessage);
    // The system stops the application anyway.
    if (systemStopping_) platform_.exit();
}

void AppDelegate::reportQuitMessage(const std::string& message) {
    // A remote request or server mode gets a log line, so that no alert is raised on the machine
    // running the application.
    if (isHandlingRemoteRequest() || UserDefaultManager::shared().serverMode()) {
        LogManager::shared().log("Server", LogType::error, message);
    } else {
        showAlert("Error", message, true);
    }
}

}  // namespace brennix
