/*
 * Checks how AppDelegate launches, quits, stops on the system's demand and records a crash,
 * against doubles in place of the desktop. The platform, the command line server and the hooks
 * write into one list of calls, so a single comparison covers the order across them. The delegate
 * takes its time from the fixture's main queue, and a test lets thirty seconds pass by advancing
 * that queue. Crashes happen in a child process that shares the test's settings and log, which the
 * parent then reads back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "LifecycleTestFixture.h"
#include "common/GroupUserDefaultManager.h"
#include "core/SharedInstance.h"
#include "core/UserDefaultManager.h"
#include "library/DockMenu.h"
#include "lifecycle/AppDelegate.h"
#include "model/ShutdownBehavior.h"
#include "support/BadFileForms.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// A machine handle whose state the test sets directly. The test keeps a shared pointer to the
// handle the machine's manager was given, so setState plays the part of a machine that stops or
// pauses by itself. The state is atomic, so reading it on another thread is well defined.
class TestHandle : public MachineHandle {
public:
    explicit TestHandle(MachineState state) : state_(state) {}
    MachineState state() const override { return state_; }
    void setState(MachineState state) { state_ = state; }

private:
    std::atomic<MachineState> state_;
};

// Records the platform calls in order; answers alerts with a chosen button.
class RecordingPlatform : public DelegatePlatform {
public:
    // Writes the whole alert as one line, such as "alert M | I | [Cancel] [Quit]", so a test
    // compares text, buttons and button order at once. The returned answer is an index into the
    // buttons: 0 is the first, here Cancel.
    int runModalAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons) override {
        std::string line = "alert " + message + " | " + informative + " |";
        for (const auto& button : buttons) line += " [" + button + "]";
        calls.push_back(line);
        return answer;
    }
    bool isOffscreen() const override { return offscreen; }
    bool hasWindows() const override { return windows; }
    void openMainWindow() override { calls.push_back("openMainWindow"); }
    // The value is dumped as JSON, so a string keeps its quotes in the recorded line: openWindow
    // logs-view "Logs".
    void openWindow(const std::string& id, const nlohmann::json& value) override {
        calls.push_back("openWindow " + id + " " + value.dump());
    }
    void installStatusItem() override { calls.push_back("installStatusItem"); }
    void quit() override { calls.push_back("quit"); }
    void exit() override { calls.push_back("exit"); }

    std::vector<std::string> calls;
    int answer = 0;
    bool offscreen = false;
    // True by default, so a launch records no openMainWindow unless a test sets this to false
    // first.
    bool windows = true;
};

// Writes to the list it is given by reference, not to one of its own, so server starts keep their
// place among the platform calls. That list has to outlive the server.
class RecordingServer : public CommandLineServer {
public:
    explicit RecordingServer(std::vector<std::string>& calls) : calls_(calls) {}
    void start(int port) override { calls_.push_back("server " + std::to_string(port)); }
    void stop() override { calls_.push_back("server stop"); }

private:
    std::vector<std::string>& calls_;
};

class AppDelegateTest : public LifecycleTest {
protected:
    // Replaces the delegate of an earlier call, so a reference returned before is dangling after
    // the next call. The hooks capture the fixture and read its members when they run, so a test
    // can still change those after the delegate is made.
    AppDelegate& makeDelegate() {
        AppDelegate::Hooks hooks;
        hooks.server = &server;
        hooks.refreshWidgetData = [this] { platform.calls.push_back("refreshWidgetData"); };
        hooks.startHandlingRequests = [this] { platform.calls.push_back("handleRequests"); };
        hooks.checkForUpdates = [this](bool force) {
            // A forced check gets a different line, so the exact comparisons of the launch tests
            // fail if the launch forces one.
            platform.calls.push_back(force ? "checkForUpdates force" : "checkForUpdates");
        };
        hooks.printLine = [this](const std::string& line) { printed.push_back(line); };
        // Time is the queue's own time added to a fixed start, so the clock and the queued timers
        // move together when a test advances the queue.
        hooks.clock = [this] { return start + mainQueue.now(); };
        hooks.unsavedEdits = [this] { return unsavedEdits; };
        delegate = std::make_unique<AppDelegate>(platform, std::move(hooks));
        return *delegate;
    }

    // A machine with a run-time handle in the given state.
    std::shared_ptr<TestHandle> runMachine(const std::string& name, MachineState state,
                                           ShutdownBehavior behavior) {
        // The shutdown behavior is written into the machine's configuration before the library
        // loads its items, so the loaded machine already carries it.
        writeMachine(name, [behavior](VirtualMachineConfig& config) {
            config.startupShutdown.shutdownBehavior = behavior;
        });
        auto& lib = makeLibrary();
        lib.loadItems();
        auto handle = std::make_shared<TestHandle>(state);
        // The builder ignores its arguments and hands out the handle created above. It is set
        // before the manager is made, so the manager and the test share one handle and the state
        // passed in is the one the quit rules see.
        lib.setMachineBuilder([handle](BrennixManager&, const std::string&,
                                       const VirtualMachineConfig&,
                                       OperationSource) { return handle; });
        lib.makeVirtualMachineManager(name, OperationSource::ui);
        // Carries out what making the manager queued, so the test starts with an idle queue.
        mainQueue.runPending();
        return handle;
    }

    // Keeps the log's order, so back() on the result is the newest line of that source and type.
    std::vector<std::string> linesUnder(const std::string& source, LogType type) {
        std::vector<std::string> lines;
        for (const auto& entry : logEntries()) {
            if (entry.vmName == source && entry.type == type) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    }

    void TearDown() override {
        // The delegate goes before the base fixture takes down the shared objects the delegate was
        // working with.
        delegate.reset();
        LifecycleTest::TearDown();
    }

    std::vector<std::string> unsavedEdits;

    RecordingPlatform platform;
    // Binds to platform.calls, so platform has to stay declared above: members are built in order
    // of declaration and destroyed in reverse.
    RecordingServer server{platform.calls};
    std::unique_ptr<AppDelegate> delegate;
    std::vector<std::string> printed;
    std::chrono::steady_clock::time_point start{};
};

TEST_F(AppDelegateTest, LaunchStepsRunInOrder) {
    registerMainWindow();
    platform.windows = false;
    makeDelegate().runLaunchSequence();
    // The widget refresh is expected last, and within this first second. The comparison below is
    // exact, so a step that comes twice or in another place fails the test.
    mainQueue.advance(std::chrono::seconds(1));
    // The port is read from the group store, so the expected line follows whatever port is set
    // there.
    const int port = common::GroupUserDefaultManager::shared().httpPort();
    EXPECT_EQ(platform.calls,
              (std::vector<std::string>{"openMainWindow", "installStatusItem",
                                        "server " + std::to_string(port), "handleRequests",
                                        "checkForUpdates", "refreshWidgetData"}));
}

// With the server and the menu bar icon switched off, the status item and the widget refresh are
// missing too, even after two seconds. No main window is opened because the platform reports that
// it has windows. The token is still there with the server off.
TEST_F(AppDelegateTest, SwitchesLeaveOutTheServerAndTheTray) {
    auto& group = common::GroupUserDefaultManager::shared();
    group.setCliServer(false);
    UserDefaultManager::shared().set("menuBarIcon", false);
    makeDelegate().runLaunchSequence();
    mainQueue.advance(std::chrono::seconds(2));
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"handleRequests", "checkForUpdates"}));
    EXPECT_TRUE(group.stringForKey("cliToken"));
}

TEST_F(AppDelegateTest, CrashNoticeOffersTheLogsWhenLoggingIsOn) {
    struct Case {
        bool logs;
        int answer;
        std::vector<std::string> expected;
    };
    const std::string withLogs =
        "alert Brennix crashed in the previous session | An unhandled exception was detected "
        "and written to the Logs. Open the Logs to review the details? | [Open Logs] [Dismiss]";
    const std::string withoutLogs =
        "alert Brennix crashed in the previous session | An unhandled exception was detected. "
        "Enable logging in Settings to capture details in future crashes. | [OK]";
    // The answer matters where there is a choice: 0 opens the logs, 1 dismisses. With logging off
    // the alert has a single button, and its answer 0 opens nothing.
    const std::vector<Case> cases = {
        {true, 0, {withLogs, "openWindow logs-view \"Logs\""}},
        {true, 1, {withLogs}},
        {false, 0, {withoutLogs}},
    };
    registerMainWindow();
    UserDefaultManager::shared().set("menuBarIcon", false);
    common::GroupUserDefaultManager::shared().setCliServer(false);
    for (const auto& c : cases) {
        auto& settings = UserDefaultManager::shared();
        settings.set("logs", c.logs);
        // The launch clears both values, so they are set afresh for every case.
        settings.set("previousCrashDetected", true);
        settings.set("previousCrashMessage", "std::runtime_error: boom");
        platform.calls.clear();
        platform.answer = c.answer;
        makeDelegate().runLaunchSequence();
        // Drops the two steps that end this launch, handleRequests and checkForUpdates, and leaves
        // what came before. In the first case four calls are recorded and the alert and openWindow
        // remain. The subtraction needs at least two recorded calls. The server and the icon are
        // switched off above so that they add none.
        std::vector<std::string> calls(platform.calls.begin(), platform.calls.end() - 2);
        EXPECT_EQ(calls, c.expected);
        // Both values are cleared whichever button was chosen, so the same crash is not announced
        // again at the next launch.
        EXPECT_FALSE(settings.boolForKey("previousCrashDetected"));
        EXPECT_EQ(settings.stringForKey("previousCrashMessage"), "");
    }
}

// A group store that does not read is said at launch where the person looks, on the standard
// error and in the log, with why and what the server uses meanwhile; the file is kept as it is.
TEST_F(AppDelegateTest, AGroupStoreThatDoesNotReadIsSaidAtLaunchAndKept) {
    const std::filesystem::path file = common::GroupUserDefaultManager::shared().path();
    for (const auto& [form, label] : displayBadFileForms()) {
        // A missing file is not an unreadable one, and some forms cannot be made in every
        // environment; both are passed over.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(file, form);
        // symlink_status does not follow links, so a link put in place of the file is compared as
        // a link and not as its target.
        const auto before = fs::symlink_status(file).type();
        ::testing::internal::CaptureStderr();
        makeDelegate().runLaunchSequence();
        const std::string said = ::testing::internal::GetCapturedStderr();
        const auto logged = linesUnder("Brennix", LogType::error);
        // Looks at both places with the same checks. If nothing was logged, an empty string stands
        // in, so the searches below fail with a message instead of calling back() on an empty
        // vector.
        for (const std::string& where : {said, logged.empty() ? std::string() : logged.back()}) {
            EXPECT_NE(where.find("group.json"), std::string::npos) << where;
            EXPECT_NE(where.find("49152"), std::string::npos) << where;
            // Not every form has a reason to look for; where there is one, both texts have to
            // contain it.
            if (const auto reason = badFileFormReason(form)) {
                EXPECT_NE(where.find(*reason), std::string::npos) << where;
            }
        }
        EXPECT_EQ(fs::symlink_status(file).type(), before);
        delegate.reset();
        std::error_code ignored;
        // remove_all also takes away a directory with its contents, so the next form finds the
        // path free. A failure here is ignored.
        fs::remove_all(file, ignored);
    }
}

// Offscreen, the alert's two texts are joined with a full stop into one info line, and the buttons
// are left out. Other launch calls are allowed; none may be an alert.
TEST_F(AppDelegateTest, OffscreenCrashNoticeGoesToTheLog) {
    UserDefaultManager::shared().set("previousCrashDetected", true);
    platform.offscreen = true;
    makeDelegate().runLaunchSequence();
    for (const auto& call : platform.calls) EXPECT_FALSE(call.starts_with("alert"));
    EXPECT_EQ(linesUnder("Brennix", LogType::info),
              std::vector<std::string>{
                  "Brennix crashed in the previous session. An unhandled exception was detected "
                  "and written to the Logs. Open the Logs to review the details?"});
}

// The machine runs and says doNothing, which refuses a quit when there is a main window. None is
// registered here, so the quit goes through without that check.
TEST_F(AppDelegateTest, QuitsAtOnceWithoutMainWindowOrRunningMachine) {
    runMachine("alpha", MachineState::running, ShutdownBehavior::doNothing);
    EXPECT_EQ(makeDelegate().requestQuit(), AppDelegate::QuitAnswer::now);
    EXPECT_EQ(platform.calls, std::vector<std::string>{"quit"});
}

TEST_F(AppDelegateTest, QuitRulesFollowTheRunningMachines) {
    auto alpha = runMachine("alpha", MachineState::stopped, ShutdownBehavior::doNothing);
    registerMainWindow();
    auto& delegate = makeDelegate();
    EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::now);

    // A paused machine counts as running for the quit: the same delegate that just answered now
    // has to answer cancel.
    alpha->setState(MachineState::paused);
    platform.calls.clear();
    EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::cancel);
    // The alert is delivered through the main queue, so it has to be run before the presenter has
    // anything to show.
    mainQueue.runPending();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0], (RecordingAlertPresenter::Alert{
                                      "Error", AppDelegate::kDoNothingMessage, true}));
    EXPECT_TRUE(platform.calls.empty());
}

// A quit while a configuration editor holds unsaved changes asks first: Cancel keeps the
// application and the edits, Quit goes on as any quit. Offscreen, where nobody can answer, and
// at the system's stop, the quit goes on and the log says which changes were dropped.
TEST_F(AppDelegateTest, AQuitAsksFirstWhenAnEditorHoldsUnsavedChanges) {
    registerMainWindow();
    unsavedEdits = {"the configuration of the machine 'alpha'",
                    "the configuration of the template 'base'"};
    const std::string question =
        "alert Do you want to quit Brennix and lose your unsaved changes? | Unsaved changes: the "
        "configuration of the machine 'alpha' and the configuration of the template 'base'. | "
        "[Cancel] [Quit]";
    auto& delegate = makeDelegate();
    // 0 is the index of Cancel, the first button, and 1 below is Quit.
    platform.answer = 0;
    EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::cancel);
    EXPECT_EQ(platform.calls, std::vector<std::string>{question});

    platform.calls.clear();
    platform.answer = 1;
    EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::now);
    EXPECT_EQ(platform.calls, (std::vector<std::string>{question, "quit"}));

    platform.calls.clear();
    platform.offscreen = true;
    EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::now);
    EXPECT_EQ(platform.calls, std::vector<std::string>{"quit"});
    // The list holds exactly one line, from the offscreen quit. The quit the person confirmed just
    // before therefore logged nothing.
    EXPECT_EQ(linesUnder("Brennix", LogType::error),
              std::vector<std::string>{
                  "Unsaved changes were dropped at quit: the configuration of the machine "
                  "'alpha' and the configuration of the template 'base'."});

    platform.calls.clear();
    // Makes a new delegate and destroys the one the local reference names, so that reference must
    // not be used from here on. No machine runs, so the stop exits at once, and it calls exit
    // rather than quit.
    makeDelegate().systemStop();
    EXPECT_EQ(platform.calls, std::vector<std::string>{"exit"});
    EXPECT_EQ(linesUnder("Brennix", LogType::error).back(),
              "Unsaved changes were dropped at the system's stop: the configuration of the "
              "machine 'alpha' and the configuration of the template 'base'.");

    // Nothing unsaved: no question.
    unsavedEdits.clear();
    platform.offscreen = false;
    platform.calls.clear();
    EXPECT_EQ(makeDelegate().requestQuit(), AppDelegate::QuitAnswer::now);
    EXPECT_EQ(platform.calls, std::vector<std::string>{"quit"});
}

TEST_F(AppDelegateTest, WaitsForMachinesToStopThenQuits) {
    auto alpha = runMachine("alpha", MachineState::running, ShutdownBehavior::shutdown);
    registerMainWindow();
    auto& delegate = makeDelegate();
    // With a machine running and set to shut down, the quit is put off: the answer is later, and
    // the platform's quit is called once the machine has stopped.
    EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::later);
    EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::later);  // ignored
    mainQueue.advance(std::chrono::seconds(10));
    EXPECT_TRUE(platform.calls.empty());
    alpha->setState(MachineState::stopped);
    // The handle tells nobody that its state changed, so the waiting delegate has to notice by
    // itself, within half a second. One quit in the list shows that the repeated request did not
    // start a second wait.
    mainQueue.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(platform.calls, std::vector<std::string>{"quit"});
    EXPECT_EQ(printed, std::vector<std::string>{"Application terminating"});
    // The wait leaves no check queued behind it.
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

TEST_F(AppDelegateTest, GivesUpAfterThirtySeconds) {
    for (bool serverMode : {false, true}) {
        SCOPED_TRACE(serverMode);
        UserDefaultManager::shared().set("serverMode", serverMode);
        // The machine and the main window are made in the first round and kept for the second. The
        // delegate is new in each round, so no wait carries over.
        if (!library) runMachine("alpha", MachineState::running, ShutdownBehavior::stop);
        if (!mainWindow) registerMainWindow();
        auto& delegate = makeDelegate();
        platform.calls.clear();
        EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::later);
        // Together with the half second below this makes exactly thirty: at 29.5 seconds the
        // delegate still waits, at 30 it has given up without quitting and the application stays.
        mainQueue.advance(std::chrono::milliseconds(29500));
        EXPECT_TRUE(delegate.isWaitingToQuit());
        mainQueue.advance(std::chrono::milliseconds(500));
        EXPECT_FALSE(delegate.isWaitingToQuit());
        EXPECT_TRUE(platform.calls.empty());
        EXPECT_TRUE(printed.empty());
        if (serverMode) {
            // This one alert is left from the first round. In server mode the timeout goes to the
            // log under "Server" and adds no alert.
            EXPECT_EQ(alerts.alerts().size(), 1u);
            EXPECT_EQ(linesUnder("Server", LogType::error),
                      std::vector<std::string>{AppDelegate::kTimeoutMessage});
        } else {
            ASSERT_EQ(alerts.alerts().size(), 1u);
            EXPECT_EQ(alerts.alerts()[0], (RecordingAlertPresenter::Alert{
                                              "Error", AppDelegate::kTimeoutMessage, true}));
        }
    }
}

TEST_F(AppDelegateTest, TheSystemsStopIsNeverRefused) {
    // Not even by a machine that says "Do Nothing": the application exits once none runs, or
    // after thirty seconds more for the machines still running to stop, past any window.
    auto alpha = runMachine("alpha", MachineState::running, ShutdownBehavior::doNothing);
    registerMainWindow();
    // The round in which the machine stops has to come first: alerts add up over the rounds, and
    // it expects none.
    for (bool machineStops : {true, false}) {
        SCOPED_TRACE(machineStops);
        alpha->setState(MachineState::running);
        auto& delegate = makeDelegate();
        platform.calls.clear();
        delegate.systemStop();
        delegate.systemStop();  // a second signal changes nothing
        // A plain quit would be refused by this doNothing machine. During the system's stop it
        // answers later, because the exit is already on its way.
        EXPECT_EQ(delegate.requestQuit(), AppDelegate::QuitAnswer::later);
        mainQueue.advance(std::chrono::seconds(10));
        EXPECT_TRUE(platform.calls.empty());
        if (machineStops) alpha->setState(MachineState::stopped);
        // Now 40 seconds have passed. A machine that stopped at 10 seconds has let the application
        // exit; with one still running the first thirty seconds are over, but the second thirty
        // are not.
        mainQueue.advance(std::chrono::seconds(30));
        EXPECT_EQ(platform.calls,
                  machineStops ? std::vector<std::string>{"exit"} : std::vector<std::string>{});
        // At 70 seconds both waits of thirty are over, so the exit has come in either round. It is
        // listed once, although the stop was signalled twice.
        mainQueue.advance(std::chrono::seconds(30));
        EXPECT_EQ(platform.calls, std::vector<std::string>{"exit"});
        EXPECT_EQ(alerts.alerts().size(), machineStops ? 0u : 1u);
        EXPECT_EQ(mainQueue.pendingCount(), 0u);
    }
}

// The refusal takes the path of the alert in QuitRulesFollowTheRunningMachines, but in server mode
// it ends as an error line under "Server" and shows nothing.
TEST_F(AppDelegateTest, ServerModeLogsTheRefusal) {
    UserDefaultManager::shared().set("serverMode", true);
    runMachine("alpha", MachineState::running, ShutdownBehavior::doNothing);
    registerMainWindow();
    EXPECT_EQ(makeDelegate().requestQuit(), AppDelegate::QuitAnswer::cancel);
    mainQueue.runPending();
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_EQ(linesUnder("Server", LogType::error),
              std::vector<std::string>{AppDelegate::kDoNothingMessage});
}

[[noreturn]] void throwError(const char* reason) { throw std::runtime_error(reason); }

class CrashDeathTest : public LifecycleTest {
protected:
    // Lets a child process die of an uncaught exception whose reason holds line breaks. The
    // dying child runs the test afresh in its own temporary home; it is pointed at this one's
    // settings and log through the environment it inherits.
    void crashInChild() {
        // In this style the child starts the test program again and runs this test up to the death
        // statement, instead of going on from a fork. Code above that statement therefore runs in
        // both processes.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Unset in the parent, which then uses its own home. Set in the child, which so learns the
        // parent's home and not its own temporary one.
        const char* inherited = std::getenv("BRENNIX_CRASH_TEST_HOME");
        const std::string crashHome = inherited != nullptr ? inherited : home().string();
        ::setenv("BRENNIX_CRASH_TEST_HOME", crashHome.c_str(), 1);
        EXPECT_DEATH(
            {
                ::setenv("XDG_CONFIG_HOME", (crashHome + "/.config").c_str(), 1);
                ::setenv("XDG_DATA_HOME", (crashHome + "/.local/share").c_str(), 1);
                resetSharedInstances();
                AppDelegate::installCrashHandler();
                // An exception escaping a noexcept function ends in std::terminate.
                []() noexcept { throwError("first line\nsecond\rline"); }();
            },
            "");
        // Cleared by the process that set it, so the next crash test starts from its own home.
        if (inherited == nullptr) ::unsetenv("BRENNIX_CRASH_TEST_HOME");
    }

    // The setting keeps the reason as thrown, line breaks included, with the exception's type in
    // front. Only the log line is flattened.
    void expectCrashFlags() {
        auto& settings = UserDefaultManager::shared();
        EXPECT_TRUE(settings.boolForKey("previousCrashDetected"));
        EXPECT_EQ(settings.stringForKey("previousCrashMessage"),
                  "std::runtime_error: first line\nsecond\rline");
    }
};

TEST_F(CrashDeathTest, UncaughtExceptionIsLoggedOnOneLine) {
    crashInChild();
    expectCrashFlags();
    auto entries = logEntries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& message = entries.back().message;
    EXPECT_EQ(entries.back().vmName, "Brennix");
    EXPECT_EQ(entries.back().type, LogType::error);
    EXPECT_TRUE(message.starts_with(
        "Unhandled exception \u2014 std::runtime_error: first line second line | "))
        << message;
    // The prefix check above already shows both the line feed and the carriage return of the
    // reason turned into spaces; this covers the frames that follow.
    EXPECT_EQ(message.find('\n'), std::string::npos);
    // The separator after the message, then at most eight frames.
    EXPECT_LE(std::count(message.begin(), message.end(), '|'), 8) << message;
}

TEST_F(CrashDeathTest, WithoutLogsOnlyTheFlagsAreSet) {
    // Written to the parent's settings, which the child reads after it has been pointed at them,
    // so the handler finds logging off. The flags are kept all the same, for the notice at the
    // next launch.
    UserDefaultManager::shared().set("logs", false);
    crashInChild();
    expectCrashFlags();
    EXPECT_TRUE(logEntries().empty());
}

}  // namespace
}  // namespace brennix::test
