/*
 * Gives a test its own surroundings and puts the old ones back. Setup points three environment
 * variables into a new folder, resets the shared instances and installs the fixture's recording
 * members; teardown resets the instances while those members are still installed, then undoes the
 * rest. The log and alert helpers drain what is pending before they read.
 */
#include "support/CoreTestEnvironment.h"

#include <cstdlib>
#include <sstream>

#include "core/LogManager.h"
#include "core/SharedInstance.h"
#include "support/TestFiles.h"

namespace brennix::test {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable stays distinct from an empty one, so that `restore` removes the first and
    // sets the second to "".
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

void CoreTestEnvironment::SetUp() {
    // Must come first: `home()` and the paths built on it dereference this pointer.
    home_ = std::make_unique<TemporaryDirectory>();
    savedHome_ = variable("HOME");
    savedConfigHome_ = variable("XDG_CONFIG_HOME");
    savedDataHome_ = variable("XDG_DATA_HOME");
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
    setenv("XDG_DATA_HOME", dataHome().c_str(), 1);

    resetSharedInstances();
    MainQueue::install(&mainQueue);
    AlertPresenter::install(&alerts);
    NotificationPoster::install(&notifications);
    DesktopServices::install(&desktop);
    MainWindowHook::install(&mainWindow);
    SwitcherPanelHook::install(&switcher);
}

void CoreTestEnvironment::TearDown() {
    // Shared instances may still post to the queue or call a presenter while they stop.
    resetSharedInstances();
    MainQueue::install(nullptr);
    AlertPresenter::install(nullptr);
    NotificationPoster::install(nullptr);
    DesktopServices::install(nullptr);
    MainWindowHook::install(nullptr);
    SwitcherPanelHook::install(nullptr);
    restore("HOME", savedHome_);
    restore("XDG_CONFIG_HOME", savedConfigHome_);
    restore("XDG_DATA_HOME", savedDataHome_);
    // The folder goes last, once the variables no longer point into it.
    home_.reset();
}

std::vector<LogEntry> CoreTestEnvironment::logEntries() {
    LogManager::shared().flush();
    std::vector<LogEntry> entries;
    std::istringstream lines(readText(LogManager::shared().logFileURL()));
    for (std::string line; std::getline(lines, line);) {
        // A line that does not decode is skipped, not reported.
        if (auto entry = LogEntry::decodeLine(line)) entries.push_back(*entry);
    }
    return entries;
}

bool CoreTestEnvironment::logged(const std::string& vmName, const std::string& message) {
    for (const LogEntry& entry : logEntries()) {
        if (entry.vmName == vmName && entry.message == message) return true;
    }
    return false;
}

std::vector<std::string> CoreTestEnvironment::alertMessages() {
    // Runs the queue on the calling thread, so alerts still waiting there are counted.
    mainQueue.runPending();
    std::vector<std::string> messages;
    for (const auto& alert : alerts.alerts()) messages.push_back(alert.message);
    return messages;
}

}  // namespace brennix::test
